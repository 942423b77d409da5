// The program ended under the user (a signal, the desktop's logout) and close requests during
// a transfer: where the run stops, what the box, the card, the settings and the user are left
// with, and the messages at the exit that must wait for their answer.
#include "ui/session_end.h"

#include <signal.h>
#include <xcb/xcb.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <csignal>
#include <qpa/qwindowsysteminterface.h>
#include <cstring>

#include "card/catalogue.h"
#include "tests/ui/fixture.h"
#include "ui/window_close.h"

namespace tarvik::ui::test {
namespace {

bool Ends(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class SessionEndTest : public UiTest {
 protected:
  void TearDown() override {
    end.reset();
    QGuiApplication::setQuitOnLastWindowClosed(true);
    UiTest::TearDown();
  }
  // The program with the signals and the logout watched; the exit status is recorded.
  void startWatched() {
    start();
    app->session.setRescueFolder(file("rescue"));
    end = std::make_unique<SessionEnd>(*app, link);
    end->quit = [this](int code) { exitCodes.push_back(code); };
  }
  bool logHas(const std::string& text) const {
    for (const QString& line : app->log.lines())
      if (line.contains(QString::fromStdString(text))) return true;
    return false;
  }
  // Lets the event loop see the signal's byte in the pipe.
  static void letEventsRun() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  // A message at the exit as the user met it: what it said and when it came, was answered
  // and the event loop was left (ms from the start), and what the program was like then.
  struct ExitMessage {
    int code = -1;  // the event loop's exit status
    std::string text;
    bool modal = false;  // application-modal
    bool windowOpen = true, settingsWritten = false;
    qint64 shownAt = -1, answeredAt = -1, returnedAt = -1;
  };
  // Runs the watched program's own event loop from `begin` to its exit, the dialogs shown as
  // to the user: a file dialog is accepted at once with the next of `files`; a message box
  // is answered Ok once it has waited 300 ms. After `limitMs` the case ends the loop (99).
  ExitMessage runToTheExit(const std::function<void()>& begin, int limitMs,
                           const QStringList& files = {}) {
    end->quit = [](int code) { QCoreApplication::exit(code); };
    app->front.scriptAnswers(false);
    ExitMessage m;
    QElapsedTimer clock;
    qsizetype fileDialogs = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      QWidget* modalWidget = QApplication::activeModalWidget();
      if (auto* dialog = qobject_cast<QFileDialog*>(modalWidget);
          dialog && fileDialogs < files.size()) {
        AcceptFile(files[fileDialogs++])(*dialog);
        return;
      }
      auto* box = qobject_cast<QMessageBox*>(modalWidget);
      if (!box) return;
      if (m.shownAt < 0) {
        m.shownAt = clock.elapsed();
        m.text = box->text().toStdString();
        m.modal = box->isModal() && box->windowModality() == Qt::ApplicationModal;
        m.windowOpen = app->main.isVisible();
        m.settingsWritten = QFile::exists(settingsPath());
      }
      if (clock.elapsed() - m.shownAt >= 300) {
        m.answeredAt = clock.elapsed();
        box->button(QMessageBox::Ok)->click();
      }
    });
    probe.start(10);
    QTimer::singleShot(0, [&] {
      clock.start();
      begin();
    });
    QTimer::singleShot(limitMs, [] { QCoreApplication::exit(99); });  // the case's own limit
    testing::internal::CaptureStderr();
    m.code = QApplication::exec();
    testing::internal::GetCapturedStderr();
    m.returnedAt = clock.elapsed();
    probe.stop();
    return m;
  }

  std::unique_ptr<SessionEnd> end;
  std::vector<int> exitCodes;
};

// Where in a whole-card read the stop request comes.
enum class StopAt {
  ProgramRead,     // the card's firmware is being read: no loader yet
  LoaderGoingIn,   // the first command after the loader's write began
  EepromStream,    // in the middle of the EEPROM stream through the loader
  FailureMessage,  // the box fell dumb; its message waits for an answer
};

struct StopCase {
  const char* name;
  int sig;  // 0: the desktop's logout
  StopAt at;
  bool rescueNamed;
  int exitCode;
};

class StopDuringATransfer : public SessionEndTest,
                            public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopDuringATransfer, StopsBetweenCommandsPowersOffNamesTheRescueAndSavesTheSettings) {
  const StopCase& c = GetParam();
  startWatched();
  chooseCard(0);
  const size_t dialogsBefore = app->front.dialogTitles.size();
  int sends = 0, loaderAt = 0, streamAt = 0;
  bool requested = false;
  const auto stop = [&] {
    requested = true;
    if (c.sig)
      std::raise(c.sig);
    else
      end->sessionEnding();
  };
  link.onSend = [&] {
    ++sends;
    if (requested) return;
    if (!loaderAt && app->session.loaderInCard()) loaderAt = sends;
    if (!streamAt && Ends(status(), "EEPROM...")) streamAt = sends;
    if ((c.at == StopAt::ProgramRead && sends == 40) ||
        (c.at == StopAt::LoaderGoingIn && loaderAt && sends == loaderAt + 1) ||
        (c.at == StopAt::EepromStream && streamAt && sends == streamAt + 300))
      stop();
    if (c.at == StopAt::FailureMessage && loaderAt && sends == loaderAt + 50) link.mute = true;
  };
  answer(AcceptFile(dir.filePath("card.hex")));
  answer(AcceptFile(dir.filePath("card-ee.bin")));
  bool messageClosedByTheStop = false;
  answer([&](QDialog& d) {  // the dumb box's first message, if it comes
    if (requested) return;  // the ending's own message: closed as by its frame
    link.mute = false;
    stop();
    letEventsRun();  // the signal reaches the window while the message waits
    messageClosedByTheStop = !d.isVisible();
  });
  testing::internal::CaptureStderr();
  click("btPicReadCard");
  letEventsRun();
  const std::string err = testing::internal::GetCapturedStderr();
  link.onSend = nullptr;
  app->front.answers.clear();

  ASSERT_TRUE(requested);
  EXPECT_TRUE(end->ended());
  EXPECT_EQ(exitCodes, std::vector<int>{c.exitCode});
  if (c.at == StopAt::FailureMessage) {
    EXPECT_TRUE(messageClosedByTheStop);
  }
  // Stopped before the read's end, the box told to power off between two commands.
  EXPECT_FALSE(Ends(status(), "Ok!")) << status();
  EXPECT_FALSE(link.sim.box().powered());
  EXPECT_NE(err.find(c.sig ? "tarvik: stopped by " : "tarvik: the desktop session is ending"),
            std::string::npos)
      << err;
  EXPECT_TRUE(logHas(c.sig ? "Программа остановлена сигналом SIG"
                           : "Сеанс рабочего стола завершается; карта обесточена."));
  // The rescue copy of a card that holds the loader stays, named on stderr and in the log;
  // a message box names it too unless the desktop session is ending.
  const std::string rescue = app->session.rescuePath();
  if (c.rescueNamed) {
    ASSERT_FALSE(rescue.empty());
    EXPECT_TRUE(QFile::exists(QString::fromStdString(rescue)));
    EXPECT_NE(err.find("its own firmware is in " + rescue), std::string::npos) << err;
    const std::string named =
        "В карточке LOADER вместо её прошивки. Верните её: \"Файл\" → \"Восстановить карточку\". "
            "Прошивка сохранена в файле: " + rescue;
    EXPECT_TRUE(logHas(named));
    EXPECT_EQ(!app->front.shown.empty() && app->front.shown.back() == named, c.sig != 0);
  } else {
    EXPECT_EQ(err.find("its own firmware"), std::string::npos) << err;
    EXPECT_FALSE(app->session.loaderInCard());
  }
  if (!c.sig) {
    EXPECT_EQ(app->front.dialogTitles.size(), dialogsBefore + 2);  // the two save dialogs only
  }
  // Closed as at a normal exit: the settings written, with the card type of the run.
  EXPECT_TRUE(app->main.formDestroyed());
  EXPECT_FALSE(app->main.isVisible());
  EXPECT_EQ(savedSettings().ChipId, kCardTypes[0].text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopDuringATransfer,
    ::testing::Values(
        StopCase{"sigint_program_read", SIGINT, StopAt::ProgramRead, false, 130},
        StopCase{"sigterm_loader_going_in", SIGTERM, StopAt::LoaderGoingIn, true, 143},
        StopCase{"sighup_eeprom_stream", SIGHUP, StopAt::EepromStream, true, 129},
        StopCase{"sigterm_failure_message", SIGTERM, StopAt::FailureMessage, true, 143},
        StopCase{"logout_eeprom_stream", 0, StopAt::EepromStream, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionEndTest, ASignalWhenIdleClosesAsANormalExitWith128PlusTheSignal) {
  const struct {
    int sig;
    int code;
  } cases[] = {{SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    startWatched();
    chooseCard(3);
    exitCodes.clear();
    std::raise(c.sig);
    EXPECT_TRUE(exitCodes.empty());  // acted on in the event loop, not in the handler
    letEventsRun();
    EXPECT_EQ(exitCodes, std::vector<int>{c.code});
    EXPECT_EQ(end->exitCode(0), c.code);
    EXPECT_TRUE(app->main.formDestroyed());
    EXPECT_EQ(savedSettings().ChipId, kCardTypes[3].text);
    EXPECT_TRUE(app->front.shown.empty());
    end.reset();
    stop();
    QFile::remove(settingsPath());
  }
}

// A message at the exit (the settings cannot be written) is application-modal and waits
// for its answer, whichever way the exit came: the window manager's close, the toolkit's
// quit (the desktop's logout), a signal.
TEST_F(SessionEndTest, TheExitMessageWaitsForItsAnswer) {
  const char* ways[] = {"window manager", "quit", "signal"};
  for (const char* way : ways) {
    SCOPED_TRACE(way);
    startWatched();
    QDir().mkpath(settingsPath());  // a folder where the file should be: the save fails
    const ExitMessage m = runToTheExit(
        [&] {
          if (std::string(way) == "window manager")
            app->main.windowHandle()->close();
          else if (std::string(way) == "quit")
            QCoreApplication::quit();
          else
            std::raise(SIGTERM);
        },
        5000);
    EXPECT_EQ(m.text, "Не удалось записать файл: " + settingsPath().toStdString());
    EXPECT_TRUE(m.modal);
    ASSERT_GE(m.shownAt, 0);
    ASSERT_GE(m.answeredAt, m.shownAt + 300);
    EXPECT_GE(m.returnedAt, m.answeredAt);
    EXPECT_EQ(m.code, std::string(way) == "signal" ? 143 : 0);
    end.reset();
    app.reset();
    QDir(settingsPath()).removeRecursively();
    QGuiApplication::setQuitOnLastWindowClosed(true);
  }
}

// The rescue message of a signal ending comes after the window has closed (its settings
// written) and still waits for its answer; the exit status follows the answer.
TEST_F(SessionEndTest, TheRescueMessageOfASignalWaitsForItsAnswer) {
  startWatched();
  chooseCard(0);
  bool raised = false;
  link.onSend = [&] {
    if (!raised && app->session.loaderInCard()) {
      raised = true;
      std::raise(SIGTERM);
    }
  };
  const ExitMessage m = runToTheExit([&] { click("btPicReadCard"); }, 10000,
                                     {dir.filePath("card.hex"), dir.filePath("card-ee.bin")});
  link.onSend = nullptr;
  ASSERT_TRUE(raised);
  EXPECT_EQ(m.code, 143);
  EXPECT_EQ(m.text, "В карточке LOADER вместо её прошивки. Верните её: \"Файл\" → \"Восстановить карточку\". "
            "Прошивка сохранена в файле: " +
                        app->session.rescuePath());
  EXPECT_TRUE(m.modal);
  EXPECT_FALSE(m.windowOpen);
  EXPECT_TRUE(m.settingsWritten);
  ASSERT_GE(m.shownAt, 0);
  ASSERT_GE(m.answeredAt, m.shownAt + 300);
  EXPECT_GE(m.returnedAt, m.answeredAt);
}

// A close request at any point of a transfer is kept: the window closes once the handler
// has ended, as the handler ends without it. The request comes from the program (the menu's
// "Выход"), from an X11 window manager, or from a Wayland compositor (its close, or the close
// button of the frame the toolkit draws there: both the windowing system's close event); the
// toolkit drops the last two while a dialog blocks the window (the program sees them first
// in the X11 events, or in the windowing system's events).
struct CloseCase {
  const char* name;
  int atSend;         // the close comes with this byte (the read sends 1099); 0: in the save
                      // dialog, between the card check and the read's first command
  int muteAfter;      // the box falls dumb after this many bytes (0: never)
  bool inTheMessage;  // the close comes in the message of the dumb box
};

class CloseDuringATransfer : public UiTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseDuringATransfer, IsKeptUntilTheHandlerEnds) {
  const CloseCase& c = GetParam();
  for (const std::string from : {"program", "window manager", "compositor"}) {
    SCOPED_TRACE(from);
    start();
    const WindowCloseFilter::Atoms atoms{301, 302};
    WindowCloseFilter filter(app->main, atoms);
    QCoreApplication::instance()->installNativeEventFilter(&filter);
    CloseEventWatch watch(app->main);
    const auto requestClose = [&] {
      if (from == "program") return app->main.close();
      if (from == "compositor") {
        QWindowSystemInterface::handleCloseEvent(app->main.windowHandle());
        return false;
      }
      xcb_client_message_event_t event;
      std::memset(&event, 0, sizeof event);
      event.response_type = XCB_CLIENT_MESSAGE;
      event.format = 32;
      event.window = static_cast<xcb_window_t>(app->main.winId());
      event.type = atoms.protocols;
      event.data.data32[0] = atoms.deleteWindow;
      qintptr result = 0;
      QAbstractEventDispatcher::instance()->filterNativeEvent("xcb_generic_event_t", &event,
                                                              &result);
      return false;
    };
    // A dialog as the user meets it: application-modal, blocking the main window, with the
    // requests that waited for it handled while it is shown.
    const auto asShown = [](QDialog& d) {
      d.hide();
      d.setWindowModality(Qt::ApplicationModal);
      d.show();
      QCoreApplication::processEvents();
    };
    int sends = 0;
    bool openAfterTheRequest = false;
    link.onSend = [&] {
      ++sends;
      if (c.atSend && sends == c.atSend) {
        requestClose();
        openAfterTheRequest = app->main.isVisible();
      }
      if (c.muteAfter && sends > c.muteAfter) link.mute = true;
    };
    answer([&](QDialog& d) {
      asShown(d);
      if (!c.atSend && !c.inTheMessage) {
        requestClose();
        asShown(d);
        openAfterTheRequest = app->main.isVisible();
      }
      AcceptFile(dir.filePath(QString::fromStdString(from) + ".hex"))(d);
    });
    answer([&](QDialog& d) {  // the first failure message, if one comes
      asShown(d);
      if (c.inTheMessage) {
        requestClose();
        asShown(d);
        openAfterTheRequest = app->main.isVisible();
      }
      ClickMessageButton(QMessageBox::Ok)(d);
    });
    answer([&](QDialog& d) {
      asShown(d);
      ClickMessageButton(QMessageBox::Ok)(d);
    });
    click("btReadPic");
    link.onSend = nullptr;
    link.mute = false;
    app->front.answers.clear();
    QCoreApplication::instance()->removeNativeEventFilter(&filter);
    EXPECT_TRUE(openAfterTheRequest);
    EXPECT_EQ(Ends(status(), "Ok!"), c.muteAfter == 0) << status();
    EXPECT_FALSE(app->main.isVisible());
    EXPECT_TRUE(app->main.formDestroyed());
    EXPECT_TRUE(QFile::exists(settingsPath()));  // written at the close
    app.reset();
    QFile::remove(settingsPath());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseDuringATransfer,
                         ::testing::Values(CloseCase{"save_dialog", 0, 0, false},
                                           CloseCase{"card_check", 1, 0, false},
                                           CloseCase{"early", 20, 0, false},
                                           CloseCase{"midway", 300, 0, false},
                                           CloseCase{"last_command", 1099, 0, false},
                                           CloseCase{"before_a_failure", 30, 60, false},
                                           CloseCase{"failure_message", 0, 60, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program itself, as a process on the virtual programmer's terminal: SIGTERM when idle
// ends it with 143 and the settings written as at a normal exit (the stored port kept); with
// the settings unwritable the exit message waits, and a second signal ends it at once.
class ProgramProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings file is the one beside the program: a copy of it in a folder of its own.
    ASSERT_TRUE(QFile::copy(TARVIK_PROGRAM, dir.filePath("tarvik")));
    QFile::setPermissions(dir.filePath("tarvik"), QFile::permissions(TARVIK_PROGRAM));
    sim.start(TARVIK_SIM_PROGRAM, {"--card", "0"});
    ASSERT_TRUE(sim.waitForReadyRead(10000));
    port = QString::fromUtf8(sim.readLine()).trimmed();
    ASSERT_TRUE(port.startsWith("/dev/")) << port.toStdString();
  }
  void TearDown() override {
    if (program.state() != QProcess::NotRunning) program.kill();
    program.waitForFinished(5000);
    sim.terminate();
    sim.waitForFinished(5000);
  }
  void startProgram() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.start(dir.filePath("tarvik"), {"--port", port});
    ASSERT_TRUE(program.waitForStarted(10000));
    // Until the program catches SIGTERM (its handlers are installed before the window shows).
    const QString status = QString("/proc/%1/status").arg(program.processId());
    bool catching = false;
    for (int i = 0; i < 1000 && !catching; ++i) {
      QFile f(status);
      if (f.open(QIODevice::ReadOnly))
        for (const QByteArray& line : f.readAll().split('\n'))
          if (line.startsWith("SigCgt:"))
            catching = line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ULL << (SIGTERM - 1));
      if (!catching) QThread::msleep(10);
    }
    ASSERT_TRUE(catching);
  }
  void signal(int sig) { ::kill(static_cast<pid_t>(program.processId()), sig); }

  QTemporaryDir dir;
  QProcess sim, program;
  QString port;
};

TEST_F(ProgramProcess, SigtermWhenIdleExits143WithTheSettingsWritten) {
  startProgram();
  signal(SIGTERM);
  ASSERT_TRUE(program.waitForFinished(20000));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 143);
  EXPECT_TRUE(program.readAllStandardError().contains(
      "tarvik: stopped by Terminated; the card is powered off"));
  const Settings saved = LoadSettings(dir.filePath("Zu.ini").toStdString());
  EXPECT_EQ(saved.PortName, "COM2");  // the stored one, not the run's --port
  EXPECT_EQ(saved.ChipId, kCardTypes[0].text);
}

TEST_F(ProgramProcess, TheExitMessageWaitsAndASecondSignalEndsAtOnce) {
  startProgram();
  QThread::msleep(500);  // the window's first steps (nothing depends on it)
  ASSERT_TRUE(QDir().mkpath(dir.filePath("Zu.ini")));  // the settings cannot be written
  signal(SIGHUP);
  QByteArray err;
  for (int i = 0; i < 2000 && !err.contains("stopped by Hangup"); ++i) {
    program.waitForReadyRead(10);
    err += program.readAllStandardError();
  }
  ASSERT_TRUE(err.contains("stopped by Hangup")) << err.toStdString();
  EXPECT_FALSE(program.waitForFinished(500));  // the message waits for its answer
  signal(SIGTERM);
  ASSERT_TRUE(program.waitForFinished(5000));
  EXPECT_EQ(program.exitCode(), 143);
}

}  // namespace
}  // namespace tarvik::ui::test
