// Where the settings file "Zu.ini" lives.
#pragma once

#include <QString>

namespace tarvik::ui {

// Beside the executable when that folder already holds a "Zu.ini" or is writable (portable
// use); otherwise, as for an installed program, in the user's configuration folder for the
// application (created when missing).
QString ChooseSettingsPath();
// The same rule for a given program folder and configuration folder.
QString ChooseSettingsPath(const QString& programDir, const QString& configDir);

}  // namespace tarvik::ui
