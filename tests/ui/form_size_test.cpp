// The main window holds its whole form at its designed size: the menu bar, then the fixed
// client area with the status line and the progress bar at its bottom. Without a window
// manager nobody corrects the size the program asks for, so the same check also runs on a
// bare X display (Xvfb, no window manager), where the window's size is read back from the
// X server.
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMenuBar>
#include <QProcess>
#include <QProgressBar>
#include <QThread>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "tests/ui/bare_x.h"
#include "tests/ui/fixture.h"

// Failed expectations show sizes and rectangles as numbers.
inline void PrintTo(const QSize& size, std::ostream* out) {
  *out << size.width() << "x" << size.height();
}
inline void PrintTo(const QRect& r, std::ostream* out) {
  *out << r.width() << "x" << r.height() << "+" << r.x() << "+" << r.y();
}

namespace tarvik::ui::test {
namespace {

// A window as the X server holds it: mapped or not, and where, in the root window's pixels.
struct ServerWindow {
  bool viewable = false;
  QRect rect;
  QSize root;
};

ServerWindow QueryServer(WId id) {
  ServerWindow w;
  // A connection of its own, so that nothing the toolkit remembers stands in for the server.
  xcb_connection_t* c = xcb_connect(qgetenv("DISPLAY").constData(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return w;
  }
  const auto window = static_cast<xcb_window_t>(id);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  w.root = QSize(screen->width_in_pixels, screen->height_in_pixels);
  std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr),
      &std::free);
  std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr), &std::free);
  std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> origin(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, screen->root, 0, 0),
                                      nullptr),
      &std::free);
  if (attributes && geometry && origin) {
    w.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    w.rect = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
  }
  xcb_disconnect(c);
  return w;
}

QRect InWindow(const QWidget& w, const QWidget& window) {
  return QRect(w.mapTo(&window, QPoint(0, 0)), w.size());
}

// `inner` lies wholly inside `outer`.
::testing::AssertionResult Holds(const QRect& outer, const QRect& inner) {
  if (outer.contains(inner)) return ::testing::AssertionSuccess();
  std::ostringstream text;
  text << "the rectangle ";
  PrintTo(inner, &text);
  text << " is not wholly inside ";
  PrintTo(outer, &text);
  return ::testing::AssertionFailure() << text.str();
}

// On the X11 platform the window's size is the server's, once it has mapped the window;
// elsewhere (the offscreen platform of the other GUI tests) it is the toolkit's own.
TEST_F(UiTest, MainWindowHoldsItsWholeForm) {
  app = std::make_unique<TarvikApp>(link, settingsPath());
  app->front.scriptAnswers(true);
  TfmMain& main = app->main;
  main.show();
  const bool x11 = QGuiApplication::platformName() == "xcb";
  // A display server maps and exposes the window in its own time: wait for it by the clock.
  ServerWindow server;
  QElapsedTimer waited;
  waited.start();
  while ((!main.formShown() || (x11 && !(server = QueryServer(main.winId())).viewable)) &&
         waited.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  ASSERT_TRUE(main.formShown());
  QSize size = main.size();
  if (x11) {
    ASSERT_TRUE(server.viewable) << "the X server never mapped the main window";
    const qreal scale = main.windowHandle()->devicePixelRatio();
    size = (QSizeF(server.rect.size()) / scale).toSize();
    // All of it on the screen.
    EXPECT_TRUE(Holds(QRect(QPoint(0, 0), server.root), server.rect)) << "the screen";
  }
  const QRect window(QPoint(0, 0), size);
  const QWidget* client = main.centralWidget();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->size(), QSize(TfmMain::kClientWidth, TfmMain::kClientHeight));
  // No more than the menu bar and the client area either.
  EXPECT_EQ(size, QSize(TfmMain::kClientWidth, main.menuBar()->height() + TfmMain::kClientHeight));
  EXPECT_LE(main.menuBar()->geometry().bottom(), InWindow(*client, main).top() - 1);
  EXPECT_TRUE(Holds(window, InWindow(*client, main))) << "the client area";
  for (const QWidget* w : client->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    EXPECT_TRUE(Holds(window, InWindow(*w, main))) << w->objectName().toStdString();
  EXPECT_TRUE(Holds(window, InWindow(*main.lbStatus, main))) << "the status line";
  EXPECT_TRUE(Holds(window, InWindow(*find<QProgressBar>("ProgressBar1"), main)));
}

// The check above in a run of this program of its own, on a fresh Xvfb server that no
// window manager ever looks at.
TEST(BareDisplay, MainWindowHoldsItsWholeFormWithoutAWindowManager) {
  BareX x;
  ASSERT_TRUE(x.start()) << x.why().toStdString();
  QProcess run;
  x.run(run, "UiTest.MainWindowHoldsItsWholeForm");
  ASSERT_TRUE(run.waitForStarted(10000));
  const bool ended = run.waitForFinished(120000);
  const QString out = QString::fromLocal8Bit(run.readAll());
  if (!ended) run.kill();
  // The case ran there, and passed.
  EXPECT_TRUE(ended && run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0 &&
              out.contains("[  PASSED  ] 1 test."))
      << out.toStdString();
}

}  // namespace
}  // namespace tarvik::ui::test
