// The window in a Wayland session of its own (weston, no X11 beside it): a close request
// made with the pointer while a message is open, the dump shown inside the main window, since
// a Wayland program cannot place its windows, and the pictures of --screenshot, which a
// Wayland compositor gives no picture of the screen for.
#include <QDockWidget>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QThread>

#include "card/catalogue.h"
#include "tests/ui/fixture.h"
#include "tests/ui/weston.h"

namespace tarvik::ui::test {
namespace {

// Cases of this program run again under weston by WestonSession.
class OnWayland : public UiTest {
 protected:
  void SetUp() override {
    if (!QGuiApplication::platformName().startsWith("wayland"))
      GTEST_SKIP() << "run on the Wayland platform under weston, by WestonSession.*";
  }
  // The compositor answers a change of the window's size in its own time.
  static void settle() {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  QRect inMain(const QWidget& w) const {
    return QRect(w.mapTo(&app->main, QPoint(0, 0)), w.size());
  }
};

TEST_F(OnWayland, TheDumpIsShownInsideTheMainWindowBesideItsPage) {
  start();
  const QSize alone = app->main.size();
  answer(AcceptFile(dir.filePath("a.hex")));
  click("btReadPic");
  ASSERT_TRUE(app->dump.isVisible());
  EXPECT_EQ(app->dump.window(), &app->main);
  ASSERT_NE(app->dump.dock(), nullptr);
  const QRect window(QPoint(0, 0), app->main.size());
  const QRect dump = inMain(app->dump);
  EXPECT_EQ(dump.size(), QSize(TfmDump::kClientWidth, TfmDump::kClientHeight));
  EXPECT_TRUE(window.contains(dump)) << "the whole dump in the window";
  // The page, its status line included, uncovered and whole.
  const QRect page = inMain(*app->main.centralWidget());
  EXPECT_EQ(page.size(), QSize(TfmMain::kClientWidth, TfmMain::kClientHeight));
  EXPECT_FALSE(page.intersects(dump));
  EXPECT_TRUE(window.contains(page));
  EXPECT_GT(window.width(), alone.width());

  // Its own close button hides it, and the window narrows to the page again; the next read
  // shows it again.
  app->dump.dock()->close();
  settle();
  EXPECT_FALSE(app->dump.isVisible());
  EXPECT_EQ(app->main.size(), alone);
  answer(AcceptFile(dir.filePath("b.hex")));
  click("btReadPic");
  EXPECT_TRUE(app->dump.isVisible());
  EXPECT_EQ(app->main.size(), window.size());
}

// Under weston: the cases above, and the program's --screenshot on an AVR card of the
// virtual programmer (the smallest, JUPITER: its whole-card read takes some 15 s).
class WestonSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!weston.start()) GTEST_SKIP() << "not run: " << weston.why().toStdString();
  }
  static bool finish(QProcess& p, int ms, QString& out) {
    const bool ended = p.state() == QProcess::NotRunning || p.waitForFinished(ms);
    out = QString::fromLocal8Bit(p.readAll());
    if (!ended) p.kill();
    return ended && p.exitStatus() == QProcess::NormalExit;
  }
  Weston weston;
};

TEST_F(WestonSession, TheDumpIsShownInsideTheMainWindow) {
  QProcess run;
  weston.run(run, {"--gtest_filter=OnWayland.*"});
  QString out;
  const bool ended = finish(run, 60000, out);
  EXPECT_TRUE(ended && run.exitCode() == 0 && out.contains("[  PASSED  ] 1 test.") &&
              !out.contains("SKIPPED"))
      << out.toStdString();
}

// The windows on the compositor's black background: the main window (the first from the
// top as wide as its page, by its caption bar) and a point inside another window beside it.
struct OnScreen {
  QRect main;
  std::optional<QPoint> other;
};
std::optional<OnScreen> FindWindows(const QImage& image) {
  const auto lit = [&](int x, int y) { return (image.pixel(x, y) & 0xFFFFFF) != 0; };
  OnScreen seen;
  for (int y = 0; y < image.height() && seen.main.isNull(); ++y) {
    for (int x = 0, run = 0; x < image.width(); ++x) {
      run = lit(x, y) ? run + 1 : 0;
      if (run >= TfmMain::kClientWidth && (x + 1 == image.width() || !lit(x + 1, y))) {
        int bottom = y;
        while (bottom + 1 < image.height() && lit(x - 1, bottom + 1)) ++bottom;
        seen.main = QRect(QPoint(x + 1 - run, y), QPoint(x, bottom));
        break;
      }
    }
  }
  if (seen.main.isNull()) return std::nullopt;
  // The lowest row of lit pixels outside it is another window's lower edge: a little above
  // its middle is inside that window.
  for (int y = image.height() - 1; y >= 0 && !seen.other; --y) {
    int first = -1, last = -1;
    for (int x = 0; x < image.width(); ++x)
      if (lit(x, y) && !seen.main.contains(x, y)) {
        if (first < 0) first = x;
        last = x;
      }
    if (first >= 0 && last - first > 60) seen.other = QPoint((first + last) / 2, y - 12);
  }
  return seen;
}

// A picture of a window holds what the window shows: more than a few colours.
int Colours(const QImage& image) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) seen.insert(image.pixel(x, y));
  return static_cast<int>(seen.size());
}

TEST_F(WestonSession, ScreenshotsOfAnAvrCardShowTheWindows) {
  QTemporaryDir dir;
  QProcess sim;
  sim.start(TARVIK_SIM_PROGRAM, {"--card", "8"});
  ASSERT_TRUE(sim.waitForReadyRead(10000));
  const QString port = QString::fromUtf8(sim.readLine()).trimmed();
  ASSERT_TRUE(port.startsWith("/dev/")) << port.toStdString();
  QProcess program;
  weston.run(program, {"--port", port, "--card", "8", "--screenshot", dir.path()},
             TARVIK_PROGRAM, {"HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.path()});
  // The screen while it runs: the widest main window seen, the dump in it once read.
  QRect widest;
  QElapsedTimer waited;
  waited.start();
  while (program.state() != QProcess::NotRunning && waited.elapsed() < 60000) {
    if (const auto seen = FindWindows(weston.picture()); seen && seen->main.width() > widest.width())
      widest = seen->main;
    program.waitForFinished(200);
  }
  QString out;
  const bool ended = finish(program, 0, out);
  sim.terminate();
  sim.waitForFinished(5000);
  ASSERT_TRUE(ended && program.exitCode() == 0) << out.toStdString();
  // The compositor put the widened window whole on its output: not cut at the edge.
  EXPECT_GE(widest.width(), TfmMain::kClientWidth + TfmDump::kClientWidth);
  EXPECT_LT(widest.right(), Weston::kWidth - 1);
  EXPECT_LT(widest.bottom(), Weston::kHeight - 1);
  const QImage main(dir.filePath("main-avr.png")), beside(dir.filePath("dump-beside.png"));
  ASSERT_FALSE(main.isNull()) << out.toStdString();
  ASSERT_FALSE(beside.isNull()) << out.toStdString();
  EXPECT_GE(main.width(), TfmMain::kClientWidth);
  EXPECT_GE(main.height(), TfmMain::kClientHeight);
  EXPECT_GE(beside.width(), main.width() + TfmDump::kClientWidth);
  EXPECT_GE(beside.height(), TfmDump::kClientHeight);
  EXPECT_GT(Colours(main), 16);
  EXPECT_GT(Colours(beside), 16);
}

// The program itself, started on a port that does not open: its first-showing steps say so
// in a message, which waits for its answer. The close button of the main window's frame is
// clicked meanwhile (the frame the toolkit draws on Wayland; its close request is the one a
// compositor's close makes), then the message is answered: the program ends, the settings
// written, as on X11.
TEST_F(WestonSession, ACloseRequestMadeWhileAMessageIsOpenEndsTheProgramOnceItIsAnswered) {
  QTemporaryDir dir;
  // The settings file is the one beside the program: a copy of it in a folder of its own.
  const QString program = dir.filePath("tarvik");
  ASSERT_TRUE(QFile::copy(TARVIK_PROGRAM, program));
  QFile::setPermissions(program, QFile::permissions(TARVIK_PROGRAM));
  QProcess run;
  weston.run(run, {"--port", dir.filePath("no-such-port")}, program);
  ASSERT_TRUE(run.waitForStarted(10000));
  std::optional<OnScreen> seen;
  QElapsedTimer waited;
  waited.start();
  while ((!seen || !seen->other) && waited.elapsed() < 20000 &&
         run.state() == QProcess::Running) {
    QThread::msleep(200);
    seen = FindWindows(weston.picture());
  }
  // Where a case fails, what the screen showed is kept for a look.
  const QString kept = QDir::temp().filePath(
      QString("tarvik-weston-%1.png").arg(QCoreApplication::applicationPid()));
  if (!seen || !seen->other) weston.picture().save(kept);
  ASSERT_TRUE(seen && seen->other) << "the main window and its message, not seen (the screen "
                                      "is in " << kept.toStdString() << "):\n"
                                   << run.readAll().toStdString();
  QThread::msleep(300);
  // The frame's close button: the right one of the three at its caption bar's end.
  weston.click(QPoint(seen->main.right() - 17, seen->main.top() + 14));
  EXPECT_FALSE(run.waitForFinished(1000)) << "closed before the message was answered";
  // The message takes the focus, and its Ok button the Return key.
  weston.click(*seen->other);
  weston.key("Return");
  const bool ended = run.waitForFinished(10000);
  if (!ended) {
    weston.picture().save(kept);
    run.kill();
    run.waitForFinished(5000);
  }
  ASSERT_TRUE(ended) << "still open after the message was answered (the screen is in "
                     << kept.toStdString() << ")";
  EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(run.exitCode(), 0) << run.readAll().toStdString();
  EXPECT_EQ(LoadSettings(dir.filePath("Zu.ini").toStdString()).ChipId, kCardTypes[0].text);
}

}  // namespace
}  // namespace tarvik::ui::test
