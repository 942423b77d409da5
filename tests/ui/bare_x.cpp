#include "tests/ui/bare_x.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>

namespace tarvik::ui::test {

BareX::~BareX() {
  if (server_.state() == QProcess::NotRunning) return;
  server_.terminate();
  server_.waitForFinished(10000);
}

bool BareX::start() {
  const QString xvfb = QStandardPaths::findExecutable("Xvfb");
  if (xvfb.isEmpty()) {
    why_ = "Xvfb (package xvfb, scripts/packages.txt) is not installed";
    return false;
  }
  server_.start(xvfb, {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
  if (!server_.waitForStarted(10000)) {
    why_ = "Xvfb did not start";
    return false;
  }
  QByteArray line;
  while (!line.contains('\n') && server_.waitForReadyRead(10000))
    line += server_.readAllStandardOutput();
  bool isNumber = false;
  const int display = line.trimmed().toInt(&isNumber);
  if (!isNumber || !line.contains('\n')) {
    why_ = "Xvfb gave no display: " + QString::fromLocal8Bit(server_.readAllStandardError());
    return false;
  }
  display_ = QString(":%1").arg(display);
  return true;
}

void BareX::run(QProcess& process, const QString& filter, const QStringList& extra) const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display_);
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.remove("XAUTHORITY");
  env.remove("WAYLAND_DISPLAY");
  // Under the leak checker: the X11 platform's session-bus library keeps a buffer to the end
  // of the process, which is none of this program's. The file lives as long as the run.
  const QString supp = QDir::temp().filePath(
      QString("tarvik-bare-x-%1.supp").arg(QCoreApplication::applicationPid()));
  if (QFile f(supp); f.open(QIODevice::WriteOnly)) f.write("leak:libdbus-1.so\n");
  const QString lsan = env.value("LSAN_OPTIONS");
  env.insert("LSAN_OPTIONS", (lsan.isEmpty() ? "" : lsan + ":") + "suppressions=" + supp);
  for (const QString& kv : extra) env.insert(kv.section('=', 0, 0), kv.section('=', 1));
  process.setProcessEnvironment(env);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=" + filter});
}

}  // namespace tarvik::ui::test
