#include "tests/ui/weston.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>
#include <cstdlib>

namespace tarvik::ui::test {
namespace {
constexpr const char* kSocket = "tarvik-test";
}

Weston::~Weston() {
  if (server_.state() == QProcess::NotRunning) return;
  server_.terminate();
  server_.waitForFinished(10000);
}

bool Weston::start() {
  const QString weston = QStandardPaths::findExecutable("weston");
  xdotool_ = QStandardPaths::findExecutable("xdotool");
  const QString plugin = QDir(QLibraryInfo::path(QLibraryInfo::PluginsPath))
                             .filePath("platforms/libqwayland-generic.so");
  if (weston.isEmpty()) {
    why_ = "weston (package weston, scripts/packages.txt) is not installed";
  } else if (xdotool_.isEmpty()) {
    why_ = "xdotool (scripts/packages.txt) is not installed";
  } else if (!QFile::exists(plugin)) {
    why_ = "the toolkit's Wayland platform " + plugin +
           " (package qt6-wayland, scripts/packages.txt) is not installed";
  } else if (!runtime_.isValid()) {
    why_ = "no folder for the compositor's socket";
  } else if (!x_.start()) {
    why_ = x_.why();
  }
  if (!why_.isEmpty()) return false;

  const QString config = QDir(runtime_.path()).filePath("weston.ini");
  if (QFile f(config); f.open(QIODevice::WriteOnly))
    f.write("[core]\nidle-time=0\n[shell]\npanel-position=none\nbackground-color=0xff000000\n");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_RUNTIME_DIR", runtime_.path());
  env.insert("DISPLAY", x_.display());
  env.remove("XAUTHORITY");
  env.remove("WAYLAND_DISPLAY");
  server_.setProcessEnvironment(env);
  server_.setProcessChannelMode(QProcess::MergedChannels);
  server_.start(weston, {"--backend=x11-backend.so", "--use-pixman",
                         QString("--width=%1").arg(kWidth), QString("--height=%1").arg(kHeight),
                         "--config=" + config, QString("--socket=") + kSocket});
  if (!server_.waitForStarted(10000)) {
    why_ = "weston did not start";
    return false;
  }
  // The socket is there once the compositor listens.
  const QString socket = QDir(runtime_.path()).filePath(kSocket);
  for (int i = 0; i < 500 && !QFile::exists(socket); ++i) {
    if (server_.state() == QProcess::NotRunning) break;
    QThread::msleep(20);
  }
  if (!QFile::exists(socket)) {
    server_.waitForFinished(100);
    why_ = "weston gave no socket: " + QString::fromLocal8Bit(server_.readAll());
    return false;
  }
  return true;
}

void Weston::run(QProcess& process, const QStringList& arguments, const QString& program,
                 const QStringList& extra) const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_RUNTIME_DIR", runtime_.path());
  env.insert("WAYLAND_DISPLAY", kSocket);
  env.insert("QT_QPA_PLATFORM", "wayland");
  env.remove("DISPLAY");
  // Under the leak checker: the Wayland client library keeps objects the toolkit never
  // destroys, and Mesa's EGL (which the toolkit's Wayland platform loads) a buffer of a
  // driver it unloads, to the end of the process; none of it is this program's. The leak's
  // whole call stack names the library. The file lives as long as the compositor.
  const QString supp = QDir(runtime_.path()).filePath("lsan.supp");
  if (QFile f(supp); f.open(QIODevice::WriteOnly))
    f.write("leak:libwayland-client.so\nleak:libEGL_mesa.so\n");
  const QString lsan = env.value("LSAN_OPTIONS");
  env.insert("LSAN_OPTIONS", (lsan.isEmpty() ? "" : lsan + ":") + "suppressions=" + supp +
                                 ":fast_unwind_on_malloc=0");
  for (const QString& kv : extra) env.insert(kv.section('=', 0, 0), kv.section('=', 1));
  process.setProcessEnvironment(env);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program.isEmpty() ? QCoreApplication::applicationFilePath() : program, arguments);
}

QImage Weston::picture() const {
  xcb_connection_t* c = xcb_connect(x_.display().toLocal8Bit().constData(), nullptr);
  QImage image;
  if (!xcb_connection_has_error(c)) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, kWidth, kHeight, ~0u),
        nullptr);
    // Xvfb's screen: 24 bits a pixel in 32, as the toolkit's RGB32.
    if (reply && xcb_get_image_data_length(reply) >= kWidth * kHeight * 4)
      image = QImage(xcb_get_image_data(reply), kWidth, kHeight, QImage::Format_RGB32).copy();
    std::free(reply);
  }
  xcb_disconnect(c);
  return image;
}

void Weston::xdotool(const QStringList& arguments) const {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", x_.display());
  p.setProcessEnvironment(env);
  p.start(xdotool_, arguments);
  p.waitForFinished(5000);
  QThread::msleep(100);
}

void Weston::click(QPoint at) const {
  // The compositor takes the pointer's place from where it enters the output's window, and
  // follows its moves from there: it enters anew at the place of each click.
  xdotool({"mousemove", QString::number(kWidth + 100), QString::number(kHeight + 100)});
  xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
  xdotool({"click", "1"});
}

void Weston::key(const QString& name) const {
  xdotool({"key", name});
}

}  // namespace tarvik::ui::test
