// The machine's own ports on Windows (ui/port.h): the COM ports the system names
// (HARDWARE\DEVICEMAP\SERIALCOMM) beyond COM1…COM5. The virtual programmer is Linux's.
#include "link/serial_win32.h"
#include "ui/port.h"

namespace tarvik::ui {

QStringList MachinePorts() {
  const QStringList fixed = FixedPorts();
  QStringList ports;
  for (const std::string& port : SerialPort::systemPorts()) {
    const QString name = QString::fromStdString(port);
    if (!fixed.contains(name, Qt::CaseInsensitive)) ports << name;
  }
  return ports;
}

QStringList AnnouncedProgrammers() {
  return {};
}

QString VirtualProgrammerLink() {
  return {};
}

QString PrivateRuntimeDir(const QString&) {
  return {};
}

void EnsureRuntimeDir() {}

}  // namespace tarvik::ui
