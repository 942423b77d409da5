// uPort: the port dialog TfmPort ("Выберите порт").
#pragma once

#include <QDialog>
#include <QStringList>

class QComboBox;
class QPushButton;

namespace tarvik::ui {

// The five fixed entries of the port list.
QStringList FixedPorts();
// The serial ports this machine has (device paths such as /dev/ttyUSB0), leaving out those
// that a fixed entry already names, and the virtual programmer while it runs.
QStringList MachinePorts();

// The virtual programmers (tarvik-sim, tarvik-openbox-sim) this session's tools announce in
// $XDG_RUNTIME_DIR/tarvik-sim.d while they run, by their links there.
QStringList AnnouncedProgrammers();

// Where scripts/run.sh links the virtual programmer's terminal while it runs
// ($XDG_RUNTIME_DIR/tarvik-sim); empty when there is no private runtime folder.
QString VirtualProgrammerLink();

// Without XDG_RUNTIME_DIR (root, a remote shell) the process takes a private folder of its
// own as its runtime folder: `cacheRoot`/tarvik/runtime, else /tmp/tarvik-<uid>, made with
// mode 0700 and owned by the user. scripts/run.sh makes the same choice for the link.
QString PrivateRuntimeDir(const QString& cacheRoot);
// Sets XDG_RUNTIME_DIR to that folder when it is not set ($XDG_CACHE_HOME or ~/.cache).
void EnsureRuntimeDir();

class TfmPort : public QDialog {
  Q_OBJECT
 public:
  explicit TfmPort(QWidget* parent = nullptr);

  // The list: "COM1" … "COM5", then the entries of `extra` not already in it. The
  // selection is cleared.
  void setPorts(const QStringList& extra);
  // Selects the entry whose text equals `name`, letter case ignored; none when none does.
  void selectPort(const QString& name);
  // The chosen entry's text, empty when none is chosen.
  QString chosenPort() const;

  QComboBox* cbxPort;
  QPushButton* btOk;
  QPushButton* btCancel;
};

}  // namespace tarvik::ui
