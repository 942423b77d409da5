#include "ui/app.h"

#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyleFactory>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "card/catalogue.h"
#include "files/settings.h"

// The icon and the logo, compiled into the program's static library.
static void LoadResources() {
  Q_INIT_RESOURCE(resources);
}

namespace tarvik::ui {

QString HomePage() {
  return QStringLiteral(TARVIK_HOME_PAGE);
}

QString GuidePath() {
  const QDir program(QCoreApplication::applicationDirPath());
  const QString beside = program.filePath("user-guide.html");
  const QString installed = QDir::cleanPath(program.filePath("../share/tarvik/user-guide.html"));
  return QFile::exists(beside) ? beside : installed;
}

void ApplyLook(QApplication& app) {
  LoadResources();
  app.setStyle(QStyleFactory::create("Fusion"));
  QFont font("DejaVu Sans");
  font.setPointSize(8);
  app.setFont(font);
  app.setWindowIcon(QIcon(":/tarvik/tarvik.png"));
}

namespace {

// The program's options, for the early look at --help and --version and for the full read.
struct CommandLine {
  QCommandLineParser parser;
  QCommandLineOption help = parser.addHelpOption();
  QCommandLineOption version = parser.addVersionOption();
  QCommandLineOption port{
      "port",
      "Use the serial port NAME for this run only, instead of the one in the settings file "
      "Zu.ini; it is not written back. NAME is COM1..COM99 (/dev/ttyS0..) or a device path "
      "such as /dev/ttyUSB0.",
      "NAME"};
  QCommandLineOption card{
      "card",
      "Start with this card type chosen: its index 0..12 in the card-type list, or the "
      "entry's text.",
      "N|TEXT"};
  QCommandLineOption screenshot{
      "screenshot",
      "Save a picture of every window into DIR and quit (settings untouched). The pictures "
      "of a whole-card read and of the dump need the box, or tarvik-sim's terminal, given "
      "with --port; without them the exit status is 1 and stderr says why.",
      "DIR"};

  CommandLine() {
    parser.setApplicationDescription(
        "Tarvik! - reads, writes, verifies and erases smart cards through a serial-port "
        "programmer box.");
    parser.addOption(port);
    parser.addOption(card);
    parser.addOption(screenshot);
  }
};

// A card type by its index or its entry text; -1 for neither.
int ParseCardType(const QString& text) {
  bool number = false;
  const int index = text.toInt(&number);
  if (number) return index >= 0 && index < kCardTypeCount ? index : -1;
  return FindCardType(text.toStdString());
}

}  // namespace

void HandleInfoOptions(const QStringList& arguments) {
  CommandLine cl;
  cl.parser.parse(arguments);  // the toolkit's own options are not known yet: no error here
#ifdef _WIN32
  // The toolkit would show these in a message box wherever it sees no console window (a
  // console of wine's, a pipe): they go to standard output as on Linux.
  if (cl.parser.isSet(cl.help) || cl.parser.isSet(cl.version)) {
    const QString text = cl.parser.isSet(cl.help) ? cl.parser.helpText()
                                                  : QCoreApplication::applicationName() + ' ' +
                                                        QCoreApplication::applicationVersion() +
                                                        '\n';
    std::fputs(text.toUtf8().constData(), stdout);
    std::exit(0);
  }
#endif
  if (cl.parser.isSet(cl.help)) cl.parser.showHelp(0);
  if (cl.parser.isSet(cl.version)) cl.parser.showVersion();
  if (!DisplayOffered(arguments)) {
    std::fputs(kNoDisplayText, stderr);
    std::exit(1);
  }
}

bool PreferX11WhereOffered() {
#ifdef _WIN32
  return false;
#else
  if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || qEnvironmentVariableIsEmpty("DISPLAY") ||
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return false;
  qputenv("QT_QPA_PLATFORM", "xcb");
  return true;
#endif
}

bool DisplayOffered(const QStringList& arguments) {
#ifdef _WIN32
  (void)arguments;
  return true;
#else
  // A platform chosen by name (offscreen, vnc, …) brings its own; X11 and Wayland need a
  // server named in the environment, which is what the toolkit would otherwise abort on.
  QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
  const qsizetype option = arguments.indexOf("-platform");
  if (option >= 0 && option + 1 < arguments.size()) platform = arguments[option + 1];
  platform = platform.section(':', 0, 0).toLower();
  if (!platform.isEmpty() && platform != "xcb" && !platform.startsWith("wayland")) return true;
  if (platform != "xcb" && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return true;
  return !qEnvironmentVariableIsEmpty("DISPLAY") && !platform.startsWith("wayland");
#endif
}

Options ParseOptions(const QStringList& arguments) {
  CommandLine cl;
  cl.parser.process(arguments);
  Options options;
  if (cl.parser.isSet(cl.port)) options.port = cl.parser.value(cl.port).toStdString();
  options.screenshotDir = cl.parser.value(cl.screenshot);
  if (cl.parser.isSet(cl.card)) {
    const int index = ParseCardType(cl.parser.value(cl.card));
    if (index < 0) {
      std::fprintf(stderr, "tarvik: unknown card type: %s\n", qPrintable(cl.parser.value(cl.card)));
      std::exit(2);
    }
    options.card = index;
  }
  return options;
}

TarvikApp::TarvikApp(ByteLink& link, const QString& settingsPath,
                     std::optional<std::string> portOverride, const QString& homePage)
    : front(main, dump),
      session(front, link),
      settingsPath_(settingsPath),
      portOverride_(std::move(portOverride)) {
  main.log = &log;
  main.guidePath = GuidePath;
  dump.beside = &main;
  dump.statusLine = main.lbStatus;
  main.attach(session, front, port, checkCard, items, favorName, homePage);
  main.onFormShow = [this] { formShow(); };
  main.onFormDestroy = [this] { formDestroy(); };
  main.extraPorts = [this] {
    QStringList ports = MachinePorts();
    if (portOverride_) ports << QString::fromStdString(*portOverride_);
    return ports;
  };
}

void TarvikApp::formShow() {
  startSession();
  if (startCard && *startCard != session.cardIndex()) {
    front.setCardSelection(*startCard);
    session.cbxChipChange(*startCard);
  }
}

void TarvikApp::startSession() {
  if (!portOverride_) {
    session.FormShow(settingsPath_.toStdString());
    return;
  }
  // The run works on a copy of the settings that names the chosen port, so that the
  // stored port is never opened and never overwritten.
  runDir_ = std::make_unique<QTemporaryDir>();
  const QString runPath = runDir_->filePath("Zu.ini");
  if (QFile::exists(settingsPath_)) QFile::copy(settingsPath_, runPath);
  Settings settings = LoadSettings(settingsPath_.toStdString());
  storedPort_ = settings.PortName;
  settings.PortName = *portOverride_;
  SaveSettings(runPath.toStdString(), settings, front);
  session.FormShow(runPath.toStdString());
}

void TarvikApp::formDestroy() {
  session.FormDestroy();
  if (!portOverride_ || !runDir_) return;
  Settings settings = LoadSettings(runDir_->filePath("Zu.ini").toStdString());
  if (settings.PortName == *portOverride_) settings.PortName = storedPort_;
  SaveSettings(settingsPath_.toStdString(), settings, front);
}

namespace {

// A picture of a window (or of the part given) with a plain caption bar drawn over it (the
// desktop draws the real one, which a grab does not hold), so that the caption shows in the
// documentation.
void SaveFramed(QWidget& window, const QString& file,
                const QRect& part = QRect(QPoint(0, 0), QSize(-1, -1))) {
  QCoreApplication::processEvents();
  const QPixmap client = window.grab(part);
  const int bar = 22;
  QPixmap framed(client.width() + 2, client.height() + bar + 1);
  framed.fill(QColor(0x1d, 0x4f, 0x91));
  QPainter painter(&framed);
  painter.drawPixmap(1, bar, client);
  painter.drawPixmap(4, 3, QIcon(":/tarvik/tarvik.png").pixmap(16, 16));
  QFont font = QApplication::font();
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(QRect(24, 0, framed.width() - 28, bar), Qt::AlignLeft | Qt::AlignVCenter,
                   window.windowTitle());
  painter.end();
  framed.save(file);
}

// The main window's own part: its menu bar and page, without a dump shown inside it.
QRect MainPart(const TfmMain& main) {
  const QRect client = main.centralWidget()->geometry();
  return QRect(0, 0, client.right() + 1, client.bottom() + 1);
}

// Pictures a dialog while it is shown, then leaves it by the given answer.
QtFront::Answer GrabThen(const QString& file, QtFront::Answer then) {
  return [file, then](QDialog& dialog) {
    SaveFramed(dialog, file);
    if (then) then(dialog);
  };
}

// Windows as the window manager draws them, frames included, on a plain background.
void SaveScreen(const QWidget& window, const std::vector<QRect>& frames, const QString& file) {
  QScreen* screen = window.screen();
  if (!screen || frames.empty()) return;
  QRect area;
  for (const QRect& r : frames) area |= r;
  QPixmap shot(area.size());
  shot.fill(QColor(0x4a, 0x5a, 0x6a));
  QPainter painter(&shot);
  for (const QRect& r : frames)
    painter.drawPixmap(r.topLeft() - area.topLeft(),
                       screen->grabWindow(0, r.x(), r.y(), r.width(), r.height()));
  painter.end();
  shot.save(file);
}

// Gives the window manager time to place and frame what was just shown.
void LetTheDesktopSettle() {
  QElapsedTimer wait;
  wait.start();
  while (wait.elapsed() < 1500) {
    QCoreApplication::processEvents();
    QThread::msleep(20);
  }
}

// The pictures of a whole-card read need the read to have ended with the dump shown; when it
// did not (no box on the port, a wrong card), stderr says why and which pictures are left out.
bool ReadRanToItsEnd(TarvikApp& app, size_t shownBefore, const char* pictures) {
  if (app.dump.isVisible()) return true;
  std::string why = "status line \"" + app.main.lbStatus->text().toStdString() + "\"";
  for (size_t i = shownBefore; i < app.front.shown.size(); ++i)
    why += ", message \"" + app.front.shown[i] + "\"";
  std::fprintf(stderr,
               "tarvik: the whole-card read on the port %s did not run to its end (%s), so %s "
               "were not made; the programmer box (or tarvik-sim's terminal, as "
               "scripts/screenshots.sh uses) is given with --port\n",
               app.session.portName().c_str(), why.c_str(), pictures);
  return false;
}

// With an AVR card type: the page after a whole-card read, and the dump beside the window.
int RunAvrScreenshots(TarvikApp& app, const QString& dir) {
  QTemporaryDir work;
  auto path = [&dir](const char* name) { return QDir(dir).filePath(name); };
  for (const char* name : {"flash.hex", "int-ee.hex", "ext-ee.bin"})
    app.front.answers.push_back(AcceptFile(work.filePath(name)));
  for (int i = 0; i < 8; ++i) app.front.answers.push_back(ClickMessageButton(QMessageBox::Ok));
  const size_t shownBefore = app.front.shown.size();
  app.main.findChild<QPushButton*>("btAVR_RD_CARD")->click();
  app.front.answers.clear();
  const bool read = ReadRanToItsEnd(app, shownBefore, "dump-beside.png");
  LetTheDesktopSettle();
  if (!WindowsPlaceable()) {
    // A Wayland compositor gives no picture of the screen; the dump is inside the main
    // window there (TfmDump::showDump): the main window's own picture without it and with it.
    SaveFramed(app.main, path("main-avr.png"), MainPart(app.main));
    if (read) SaveFramed(app.main, path("dump-beside.png"));
  } else {
    // A window's frame as Qt last heard of it may still lack the caption bar: the larger of
    // the two windows' frame margins stands for both.
    auto margins = [](const QWidget& w) {
      const QRect f = w.frameGeometry(), g = w.geometry();
      return QMargins(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(),
                      f.bottom() - g.bottom());
    };
    const QMargins m = margins(app.main).top() >= margins(app.dump).top() || !app.dump.isVisible()
                           ? margins(app.main)
                           : margins(app.dump);
    const QRect mainFrame = app.main.geometry().marginsAdded(m);
    SaveScreen(app.main, {mainFrame}, path("main-avr.png"));
    if (read)
      SaveScreen(app.main, {mainFrame, app.dump.geometry().marginsAdded(m)},
                 path("dump-beside.png"));
  }
  app.main.close();
  QCoreApplication::processEvents();
  std::printf("screenshots saved in %s\n", qPrintable(dir));
  return read ? 0 : 1;
}

}  // namespace

int RunScreenshots(TarvikApp& app, const QString& dir) {
  QDir().mkpath(dir);
  QTemporaryDir work;
  auto path = [&dir](const char* name) { return QDir(dir).filePath(name); };
  auto settle = [] {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  };

  app.front.scriptAnswers(true);
  app.main.show();
  // The first-showing steps (settings, board check) run once the window is on the screen,
  // or a second after it was shown: wait for them by the clock, not by a count of event
  // passes (which can all go by before the window manager has mapped the window).
  QElapsedTimer started;
  started.start();
  while (!app.main.formShown() && started.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  settle();
  if (app.session.pageIndex() == 1) return RunAvrScreenshots(app, dir);

  // A whole-card read of the PIC card in the box, saving into a scratch folder.
  app.front.answers.push_back(
      GrabThen(path("save-dialog.png"), AcceptFile(work.filePath("card.hex"))));
  app.front.answers.push_back(AcceptFile(work.filePath("card-ee.bin")));
  for (int i = 0; i < 8; ++i) app.front.answers.push_back(ClickMessageButton(QMessageBox::Ok));
  const size_t shownBefore = app.front.shown.size();
  app.main.findChild<QPushButton*>("btPicReadCard")->click();
  app.front.answers.clear();
  settle();
  const bool read = ReadRanToItsEnd(app, shownBefore, "dump.png and dump-eeprom.png");
  if (read) {
    app.dump.selectPage(0);
    SaveFramed(app.dump, path("dump.png"));
    app.dump.selectPage(3);
    SaveFramed(app.dump, path("dump-eeprom.png"));
  }

  // The files just saved, kept as a favourite: its name shows on the page.
  app.favorName.Edit1->setText("Карта 1");
  app.front.answers.push_back(ClickButton("Button1"));
  app.main.acAddFavorExecute();
  settle();
  SaveFramed(app.main, path("main-pic.png"), MainPart(app.main));

  app.front.answers.push_back(GrabThen(path("port-dialog.png"), ClickButton("btCancel")));
  app.main.miPortClick();
  app.front.answers.push_back(GrabThen(path("card-check-dialog.png"), ClickButton("btOk")));
  app.main.miCardClick();
  for (const char* name : {"Карта 2", "Карта 3"}) {
    app.favorName.Edit1->setText(QString::fromUtf8(name));
    app.front.answers.push_back(ClickButton("Button1"));
    app.main.acAddFavorExecute();
  }
  app.favorName.Edit1->setText("Избранное 1");
  app.front.answers.push_back(GrabThen(path("favourite-name-dialog.png"), ClickButton("Button2")));
  app.main.acAddFavorExecute();
  app.front.answers.push_back(GrabThen(path("favourites-dialog.png"), ClickButton("btEx")));
  app.main.miSortFavorClick();

  app.main.close();
  settle();
  std::printf("screenshots saved in %s\n", qPrintable(dir));
  return read ? 0 : 1;
}

}  // namespace tarvik::ui
