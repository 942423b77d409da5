// The machine's own ports and the virtual programmer's terminals on Linux (ui/port.h).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <cerrno>

#include "link/serial_posix.h"
#include "ui/port.h"

namespace tarvik::ui {

QStringList MachinePorts() {
  QStringList fixedPaths;
  for (const QString& name : FixedPorts())
    fixedPaths << QString::fromStdString(SerialPort::devicePath(name.toStdString()));
  QStringList ports;
  for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
    const QString path = info.systemLocation();
    if (!fixedPaths.contains(path) && !ports.contains(path)) ports << path;
  }
  ports.sort();
  const QString virtualBox = VirtualProgrammerLink();
  if (!virtualBox.isEmpty() && QFileInfo::exists(virtualBox)) ports << virtualBox;
  for (const QString& p : AnnouncedProgrammers())
    if (!ports.contains(p)) ports << p;
  return ports;
}

QStringList AnnouncedProgrammers() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.isEmpty()) return {};
  const QDir dir(runtime + "/tarvik-sim.d");
  QStringList found;
  for (const QFileInfo& entry : dir.entryInfoList(QDir::System | QDir::Files, QDir::Name)) {
    bool isNumber = false;
    const qint64 pid = entry.fileName().toLongLong(&isNumber);
    if (!isNumber || pid <= 0 || !entry.isSymLink()) continue;
    // Its process still runs, and is one of the programmer tools (not another program that
    // took the same id after a tool was killed), and its terminal is still there.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) continue;
    const QFileInfo exe(QString("/proc/%1/exe").arg(pid));
    if (exe.exists() && !QFileInfo(exe.symLinkTarget()).fileName().startsWith("tarvik-")) continue;
    struct stat st {};
    if (::stat(QFile::encodeName(entry.filePath()).constData(), &st) != 0 || !S_ISCHR(st.st_mode))
      continue;
    found << entry.filePath();
  }
  return found;
}

QString VirtualProgrammerLink() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return runtime.isEmpty() ? QString() : runtime + "/tarvik-sim";
}

namespace {

// A folder only this user can enter: made with mode 0700, or already there, a real folder
// (not a link) owned by the user, its mode then set to 0700.
bool MakePrivateDir(const QString& path) {
  const QByteArray p = QFile::encodeName(path);
  QDir().mkpath(QFileInfo(path).absolutePath());
  if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(p.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  return (st.st_mode & 0777) == 0700 || ::chmod(p.constData(), 0700) == 0;
}

}  // namespace

QString PrivateRuntimeDir(const QString& cacheRoot) {
  const QString inCache = cacheRoot + "/tarvik/runtime";
  if (!cacheRoot.isEmpty() && MakePrivateDir(inCache)) return inCache;
  const QString inTmp = QString("/tmp/tarvik-%1").arg(::geteuid());
  return MakePrivateDir(inTmp) ? inTmp : QString();
}

void EnsureRuntimeDir() {
  if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) return;
  QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
  if (cache.isEmpty() && !qEnvironmentVariableIsEmpty("HOME"))
    cache = qEnvironmentVariable("HOME") + "/.cache";
  const QString dir = PrivateRuntimeDir(cache);
  if (!dir.isEmpty()) qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir));
}

}  // namespace tarvik::ui
