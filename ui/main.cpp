// tarvik: the desktop program for the serial-port smart-card programmer.
#include <QApplication>
#include <QTemporaryDir>

#include "link/serial_posix.h"
#include "ui/app.h"
#include "ui/settings_location.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("tarvik");
  QApplication::setApplicationVersion(TARVIK_VERSION);
  const tarvik::ui::Options options = tarvik::ui::ParseOptions(QApplication::arguments());
  tarvik::ui::ApplyLook(app);

  tarvik::SerialPort port;
  if (!options.screenshotDir.isEmpty()) {
    // Pictures for the documentation: a scratch settings file, the user's stays untouched.
    QTemporaryDir scratch;
    tarvik::ui::TarvikApp ui(port, scratch.filePath("Zu.ini"), options.port);
    return tarvik::ui::RunScreenshots(ui, options.screenshotDir);
  }
  tarvik::ui::TarvikApp ui(port, tarvik::ui::ChooseSettingsPath(), options.port);
  ui.main.show();
  return QApplication::exec();
}
