// The desktop program as a whole: its six windows, the Front over them and the Session,
// created in the order the program starts them, and the start and end of a run.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <string>

#include "ops/session.h"
#include "ui/check_card.h"
#include "ui/dump.h"
#include "ui/favor_name.h"
#include "ui/items.h"
#include "ui/log_window.h"
#include "ui/main_window.h"
#include "ui/port.h"
#include "ui/qt_front.h"

class QApplication;

namespace tarvik::ui {

// The address of the "Помощь" item (a build setting); empty: the user's guide.
QString HomePage();
// The user's guide: beside the program (build folder), else where the package puts it.
QString GuidePath();

// Fusion style, the window font, the program's icon.
void ApplyLook(QApplication& app);

struct Options {
  std::optional<std::string> port;  // --port NAME: this run only, never written back
  QString screenshotDir;            // --screenshot DIR
  std::optional<int> card;          // --card N|TEXT: the card type chosen at start
};
// --help and --version: the text is printed and the process ends. Needs a QCoreApplication
// only, so it runs before the windowing system is reached (and before any translation is
// installed: the whole text is in one language).
void HandleInfoOptions(const QStringList& arguments);
// Without a display the window cannot start: HandleInfoOptions prints this one line and
// ends the program with 1, instead of the toolkit's abort.
inline constexpr const char* kNoDisplayText =
    "tarvik: нет графического дисплея (DISPLAY, WAYLAND_DISPLAY); без окна работает "
    "tarvik-cli / no graphical display: use tarvik-cli without a window\n";
// Whether the windowing system the toolkit will use has a display to show on.
bool DisplayOffered(const QStringList& arguments);
// Where a session offers both X11 (DISPLAY, XWayland included) and Wayland and no platform
// is chosen, the program takes X11: there the window manager's close request is seen while
// a modal box is open, and the dump window can be placed beside the main window, which a
// Wayland compositor does not let a program do. Sets QT_QPA_PLATFORM; true when it did.
bool PreferX11WhereOffered();
// Reads the command line; a bad option or value prints why and ends the process.
Options ParseOptions(const QStringList& arguments);

class TarvikApp {
 public:
  // `settingsPath` is the "Zu.ini" the run reads at start and writes at the end. With
  // `portOverride` the run uses that port, and the file keeps its own port (unless the
  // user chooses another one in the port dialog).
  TarvikApp(ByteLink& link, const QString& settingsPath,
            std::optional<std::string> portOverride = std::nullopt,
            const QString& homePage = HomePage());

  // The card type chosen, as the user does in the list, once the settings are applied.
  std::optional<int> startCard;

  // The windows, in the order they are created.
  TfmMain main;
  TfmPort port;
  TfmDump dump;
  TfmCheckCard checkCard;
  TfmItems items;
  TfmFavorName favorName;
  TfmLog log;
  QtFront front;
  Session session;

 private:
  void formShow();
  void startSession();
  void formDestroy();

  QString settingsPath_;
  std::optional<std::string> portOverride_;
  std::string storedPort_;
  std::unique_ptr<QTemporaryDir> runDir_;  // holds the run's copy of the settings
};

// --screenshot: runs through the windows on the given link and saves a picture of each
// into `dir`; when the run starts on an AVR card type, the AVR page after a whole-card read
// and the dump window beside the main window, as the screen shows them. Returns the process
// exit code.
int RunScreenshots(TarvikApp& app, const QString& dir);

}  // namespace tarvik::ui
