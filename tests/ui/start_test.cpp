// Start, port choice, card-presence settings, the run-only port and the settings' place.
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>
#include <QWindow>

#include "tests/ui/fixture.h"
#include "ui/settings_location.h"

namespace tarvik::ui::test {
namespace {

TEST_F(UiTest, TitleHasTheInitialCaptionUntilTheBoardCheck) {
  app = std::make_unique<TarvikApp>(link, settingsPath());
  EXPECT_EQ(title(), "Tarvik! V3.21");
  EXPECT_EQ(app->main.windowIconText().toStdString(), "Tarvik!");
}

TEST_F(UiTest, TitleShowsTheBoardTextAndPort) {
  start();
  const std::string head = " Tarvik! V3.22. Плата: ";
  ASSERT_EQ(title().rfind(head, 0), 0u) << title();
  EXPECT_EQ(title().substr(title().size() - 7), " (COM2)");
  EXPECT_EQ(title().size(), head.size() + 9 + 7);  // the box's nine characters
}

TEST_F(UiTest, TitleWhenTheBoardIsSilent) {
  link.mute = true;
  start();
  EXPECT_EQ(title(), " Tarvik! V3.22. Плата: не обнаружена (COM2)");
}

TEST_F(UiTest, TitleWhenThePortCannotBeOpened) {
  link.sim.setOpenResult(OpenResult::CannotOpen);
  Settings s;
  s.PortName = "COM4";
  writeSettings(s);
  start();
  EXPECT_EQ(title(), " Tarvik! V3.22. Порт не открыт (COM4)");
  EXPECT_EQ(countShown("Не могу открыть порт"), 1);
}

// The window is on the screen, drawn, before the board check: its message (and the wait for
// a silent box) stand in front of it, not before it.
TEST_F(UiTest, WindowIsOnTheScreenBeforeTheFirstMessage) {
  link.sim.setOpenResult(OpenResult::CannotOpen);
  app = std::make_unique<TarvikApp>(link, settingsPath());
  app->front.scriptAnswers(true);
  bool exposed = false;
  std::string titleThen;
  answer([&](QDialog&) {
    exposed = app->main.windowHandle() && app->main.windowHandle()->isExposed();
    titleThen = title();
  });
  showMain();
  EXPECT_TRUE(exposed);
  EXPECT_EQ(titleThen, "Tarvik! V3.21");  // the message comes before the title is set
  EXPECT_EQ(app->front.shown, std::vector<std::string>{"Не могу открыть порт"});
  EXPECT_EQ(title(), " Tarvik! V3.22. Порт не открыт (COM2)");
}

// What the port dialog shows when it opens, and then one way of leaving it.
struct PortCase {
  const char* stored;
  int selectedAtOpen;  // index in the list when the dialog opens
  int choose;          // index chosen before leaving (-2: leave the selection)
  const char* button;  // "btOk" or "btCancel"; nullptr: the frame's close button
  const char* portAfter;
};

class PortDialog : public UiTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortDialog, OkChoosesAndAnythingElseKeepsThePort) {
  const PortCase& c = GetParam();
  Settings s;
  s.PortName = c.stored;
  writeSettings(s);
  start();
  int seenAtOpen = -99;
  answer([&](QDialog& d) {
    auto* list = d.findChild<QComboBox*>("cbxPort");
    seenAtOpen = list->currentIndex();
    EXPECT_EQ(list->itemText(0).toStdString(), "COM1");
    EXPECT_EQ(list->itemText(4).toStdString(), "COM5");
    if (c.choose != -2) list->setCurrentIndex(c.choose);
    if (c.button) ClickButton(c.button)(d);
  });
  trigger("miPort");
  EXPECT_EQ(seenAtOpen, c.selectedAtOpen);
  EXPECT_EQ(app->session.portName(), c.portAfter);
  // The next opening shows the port in use.
  answer([&](QDialog& d) { seenAtOpen = d.findChild<QComboBox*>("cbxPort")->currentIndex(); });
  trigger("miPort");
  const int inUse = std::string(c.portAfter).empty() ? -1 : std::string(c.portAfter).back() - '1';
  EXPECT_EQ(seenAtOpen, inUse);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortDialog,
                         ::testing::Values(PortCase{"COM2", 1, 4, "btOk", "COM5"},
                                           PortCase{"com3", 2, 4, "btCancel", "com3"},
                                           PortCase{"COM2", 1, 0, nullptr, "COM2"},
                                           PortCase{"COM7", -1, -2, "btOk", ""}));

TEST_F(UiTest, EmptyPortChoiceGivesTheNotOpenTitle) {
  Settings s;
  s.PortName = "COM7";
  writeSettings(s);
  start();
  answer(ClickButton("btOk"));
  trigger("miPort");
  EXPECT_EQ(title(), " Tarvik! V3.22. Порт не открыт ()");
}

TEST_F(UiTest, CardPresenceDialogGreysTheInvertBoxAndStoresBothOnEveryClose) {
  start();
  bool invertEnabledAfterUntick = true;
  answer([&](QDialog& d) {
    auto* enable = d.findChild<QCheckBox*>("chbChEn");
    auto* invert = d.findChild<QCheckBox*>("chbChInv");
    EXPECT_TRUE(enable->isChecked());
    EXPECT_TRUE(invert->isEnabled());
    invert->click();
    enable->click();
    invertEnabledAfterUntick = invert->isEnabled();
    EXPECT_TRUE(invert->isChecked());  // the tick stays while greyed out
    // no button: closed by the frame
  });
  trigger("miCard");
  EXPECT_FALSE(invertEnabledAfterUntick);
  EXPECT_FALSE(app->session.checkCardEnable());
  EXPECT_TRUE(app->session.checkCardInvert());

  bool invertEnabledAtOpen = true;
  answer([&](QDialog& d) {
    invertEnabledAtOpen = d.findChild<QCheckBox*>("chbChInv")->isEnabled();
    d.findChild<QCheckBox*>("chbChEn")->click();
    ClickButton("btOk")(d);
  });
  trigger("miCard");
  EXPECT_FALSE(invertEnabledAtOpen);
  EXPECT_TRUE(app->session.checkCardEnable());
  EXPECT_TRUE(app->session.checkCardInvert());
  stop();
  EXPECT_TRUE(savedSettings().CheckCardEnable);
  EXPECT_TRUE(savedSettings().CheckCardInvert);
}

TEST_F(UiTest, PortGivenOnTheCommandLineIsUsedButNotWrittenBack) {
  Settings s;
  s.PortName = "COM3";
  writeSettings(s);
  start("/dev/virtual-box");
  EXPECT_NE(title().find("(/dev/virtual-box)"), std::string::npos) << title();
  chooseCard(9);  // other changes of the run are kept
  stop();
  EXPECT_EQ(savedSettings().PortName, "COM3");
  EXPECT_EQ(savedSettings().ChipId, kCardTypes[9].text);
}

TEST_F(UiTest, PortChosenInTheDialogOutlivesTheCommandLinePort) {
  start("/dev/virtual-box");
  answer([](QDialog& d) {
    d.findChild<QComboBox*>("cbxPort")->setCurrentIndex(3);
    ClickButton("btOk")(d);
  });
  trigger("miPort");
  stop();
  EXPECT_EQ(savedSettings().PortName, "COM4");
}

TEST_F(UiTest, HomePageOpensOnlyWebAddresses) {
  const std::pair<const char*, bool> cases[] = {{"https://example.org/tarvik", true},
                                                {"http://example.org", true},
                                                {"file:///etc/passwd", false},
                                                {"javascript:alert(1)", false},
                                                {"example.org", false}};
  for (const auto& [address, opens] : cases) {
    start(std::nullopt, address);
    QString opened;
    app->main.openUrl = [&](const QUrl& url) {
      opened = url.toString();
      return true;
    };
    EXPECT_EQ(app->main.miHomePage->text().toStdString(), address);
    trigger("miHomePage");
    EXPECT_EQ(!opened.isEmpty(), opens) << address;
    stop();
  }
}

TEST(SettingsLocation, BesideTheProgramWhenPortableElseInTheConfigFolder) {
  QTemporaryDir dir;
  const QString program = dir.filePath("bin");
  const QString config = dir.filePath("config/tarvik");
  QDir().mkpath(program);
  EXPECT_EQ(ChooseSettingsPath(program, config), program + "/Zu.ini");  // writable
  EXPECT_EQ(ChooseSettingsPath(dir.filePath("missing"), config), config + "/Zu.ini");
  EXPECT_TRUE(QDir(config).exists());
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  QFile(program + "/Zu.ini").open(QIODevice::WriteOnly);
  const QString readOnly = dir.filePath("ro");
  QDir().mkpath(readOnly);
  QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ExeOwner);
  EXPECT_EQ(ChooseSettingsPath(readOnly, config), config + "/Zu.ini");
  QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner);
  EXPECT_EQ(ChooseSettingsPath(program, config), program + "/Zu.ini");  // holds one
  QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(PortList, OffersTheVirtualProgrammerOnlyWhileItRuns) {
  QTemporaryDir runtime;
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
  const QString link = runtime.filePath("tarvik-sim");
  EXPECT_FALSE(MachinePorts().contains(link));
  ASSERT_TRUE(QFile::link("/dev/null", link));
  EXPECT_TRUE(MachinePorts().contains(link));
  TfmPort dialog;
  dialog.setPorts(MachinePorts());
  EXPECT_EQ(dialog.cbxPort->itemText(dialog.cbxPort->count() - 1), link);
  QFile::remove(link);
  ASSERT_TRUE(QFile::link(runtime.filePath("gone"), link));  // left behind by a dead one
  EXPECT_FALSE(MachinePorts().contains(link));
  if (saved.isEmpty())
    qunsetenv("XDG_RUNTIME_DIR");
  else
    qputenv("XDG_RUNTIME_DIR", saved);
}

// A tarvik-sim started by hand announces itself in the session's runtime folder, and the
// port dialog lists it while it runs; a link a killed tool left, or one whose process id now
// belongs to another program, is not listed.
TEST(PortList, OffersAVirtualProgrammerStartedByHand) {
  QTemporaryDir runtime;
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
  QProcess sim;
  sim.start(TARVIK_SIM_PROGRAM, {"--card", "0"});
  ASSERT_TRUE(sim.waitForStarted(10000));
  QByteArray out;
  while (!out.contains('\n') && sim.waitForReadyRead(10000)) out += sim.readAllStandardOutput();
  const QString pty = QString::fromUtf8(out.left(out.indexOf('\n')));
  const QString announced = runtime.filePath(QString("tarvik-sim.d/%1").arg(sim.processId()));
  EXPECT_EQ(QFileInfo(announced).symLinkTarget(), pty);
  EXPECT_TRUE(MachinePorts().contains(announced));
  TfmPort dialog;
  dialog.setPorts(MachinePorts());
  EXPECT_GE(dialog.cbxPort->findText(announced), 5) << "after the fixed five";

  // Another program under a tool's old id, and an id no process has.
  const QString foreign =
      runtime.filePath(QString("tarvik-sim.d/%1").arg(QCoreApplication::applicationPid()));
  ASSERT_TRUE(QFile::link("/dev/null", foreign));
  const QString dead = runtime.filePath("tarvik-sim.d/2147483646");
  ASSERT_TRUE(QFile::link("/dev/null", dead));
  EXPECT_FALSE(MachinePorts().contains(foreign));
  EXPECT_FALSE(MachinePorts().contains(dead));

  sim.terminate();
  ASSERT_TRUE(sim.waitForFinished(10000));
  EXPECT_FALSE(QFileInfo(announced).isSymLink()) << "the tool removes its announcement";
  EXPECT_FALSE(MachinePorts().contains(announced));
  if (saved.isEmpty())
    qunsetenv("XDG_RUNTIME_DIR");
  else
    qputenv("XDG_RUNTIME_DIR", saved);
}

}  // namespace
}  // namespace tarvik::ui::test

namespace tarvik::ui::test {
namespace {

// Without a display the program says so in one line, pointing at tarvik-cli, and ends with 1
// instead of the toolkit's abort; with one, or with a platform that needs none, it starts.
TEST(NoDisplay, OneLinePointsAtTheCommandLineProgram) {
  QProcess run;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
  run.setProcessEnvironment(env);
  run.start(TARVIK_PROGRAM, {});
  ASSERT_TRUE(run.waitForFinished(20000));
  EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(run.exitCode(), 1);
  EXPECT_EQ(QString::fromUtf8(run.readAllStandardError()), QString::fromUtf8(kNoDisplayText));

  // The three variables that choose the display, set (or unset: nullptr) for one case, and
  // as they were again at the end.
  struct DisplayEnvironment {
    const char* names[3] = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"};
    QByteArray saved[3];
    bool had[3];
    DisplayEnvironment() {
      for (int i = 0; i < 3; ++i) {
        had[i] = qEnvironmentVariableIsSet(names[i]);
        saved[i] = qgetenv(names[i]);
      }
    }
    ~DisplayEnvironment() {
      for (int i = 0; i < 3; ++i) set(i, had[i] ? saved[i].constData() : nullptr);
    }
    void set(int i, const char* value) {
      if (value)
        qputenv(names[i], value);
      else
        qunsetenv(names[i]);
    }
    void set(const char* platform, const char* display, const char* wayland) {
      set(0, platform);
      set(1, display);
      set(2, wayland);
    }
  } vars;
  auto shown = [](const char* v) { return v ? v : "-"; };

  struct Case {
    const char *platform, *display, *wayland;  // nullptr: unset
    bool offered;
  };
  const Case cases[] = {{nullptr, nullptr, nullptr, false}, {nullptr, ":0", nullptr, true},
                        {nullptr, nullptr, "wayland-0", true}, {"xcb", nullptr, "wayland-0", false},
                        {"wayland", ":0", nullptr, false},   {"offscreen", nullptr, nullptr, true},
                        {"xcb", ":1", nullptr, true}};
  for (const Case& c : cases) {
    vars.set(c.platform, c.display, c.wayland);
    EXPECT_EQ(DisplayOffered({"tarvik"}), c.offered)
        << shown(c.platform) << " " << shown(c.display) << " " << shown(c.wayland);
  }
  vars.set(nullptr, nullptr, nullptr);
  EXPECT_TRUE(DisplayOffered({"tarvik", "-platform", "offscreen"}));

  // Both X11 and Wayland offered, nothing chosen: X11. One of them only, or a choice made:
  // left alone.
  struct Choice {
    const char *platform, *display, *wayland, *chosen;
  };
  const Choice choices[] = {{nullptr, ":0", "wayland-0", "xcb"},
                            {nullptr, nullptr, "wayland-0", nullptr},
                            {nullptr, ":0", nullptr, nullptr},
                            {"wayland", ":0", "wayland-0", "wayland"}};
  for (const Choice& c : choices) {
    vars.set(c.platform, c.display, c.wayland);
    PreferX11WhereOffered();
    EXPECT_EQ(qEnvironmentVariable("QT_QPA_PLATFORM"), QString(c.chosen ? c.chosen : ""))
        << shown(c.display) << " " << shown(c.wayland);
  }
}

}  // namespace
}  // namespace tarvik::ui::test
