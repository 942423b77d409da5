// tarvik: the desktop program for the serial-port smart-card programmer.
#include <QApplication>
#include <QLibraryInfo>
#include <QTemporaryDir>
#include <QTranslator>
#include <optional>

#include "link/serial_port.h"
#include "ui/app.h"
#include "ui/port.h"
#include "ui/session_end.h"
#include "ui/stop_signals.h"
#include "ui/settings_location.h"
#include "ui/window_close.h"

int main(int argc, char** argv) {
  QCoreApplication::setApplicationName("tarvik");
  QCoreApplication::setApplicationVersion(TARVIK_VERSION);
  {
    // --help and --version need no display.
    QCoreApplication early(argc, argv);
    tarvik::ui::HandleInfoOptions(QCoreApplication::arguments());
  }
  tarvik::ui::ReleaseOwnConsole();
  // Before the toolkit asks for the session's runtime folder.
  tarvik::ui::EnsureRuntimeDir();
  tarvik::ui::PreferX11WhereOffered();
  QApplication app(argc, argv);
  // The interface is Russian whatever the desktop's language, so Qt's own dialog texts
  // (file dialogs, message box buttons) are too, where the translations are installed.
  QTranslator qtTexts;
  if (qtTexts.load(QLocale(QLocale::Russian), "qtbase", "_",
                   QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QApplication::installTranslator(&qtTexts);
  }
  const tarvik::ui::Options options = tarvik::ui::ParseOptions(QApplication::arguments());
  tarvik::ui::ApplyLook(app);

  tarvik::SerialPort port;
  if (!options.screenshotDir.isEmpty()) {
    // Pictures for the documentation: a scratch settings file, the user's stays untouched.
    QTemporaryDir scratch;
    tarvik::ui::TarvikApp ui(port, scratch.filePath("Zu.ini"), options.port);
    ui.startCard = options.card;
    return tarvik::ui::RunScreenshots(ui, options.screenshotDir);
  }
  tarvik::ui::TarvikApp ui(port, tarvik::ui::ChooseSettingsPath(), options.port);
  ui.startCard = options.card;
  // A signal or the desktop's logout ends the run between two commands, as tarvik-cli does.
  tarvik::ui::SessionEnd end(ui, port);
  std::optional<tarvik::ui::WindowCloseFilter> closeFilter;
#ifndef _WIN32
  std::optional<tarvik::ui::CloseEventWatch> closeWatch;
#endif
  if (const auto atoms = tarvik::ui::WindowCloseFilter::displayAtoms()) {
    closeFilter.emplace(ui.main, *atoms);
    app.installNativeEventFilter(&*closeFilter);
  }
#ifndef _WIN32
  else {
    closeWatch.emplace(ui.main);  // no X11 events to read: a Wayland session
  }
#endif
  ui.main.show();
  const int code = end.exitCode(QApplication::exec());
  if (closeFilter) app.removeNativeEventFilter(&*closeFilter);
  return code;
}
