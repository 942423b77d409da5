// Where the settings file "Zu.ini" lives.
#pragma once

#include <QString>

namespace tarvik::ui {

// The rule of tarvik::ChooseSettingsPath (files/settings.h), which tarvik-cli shares, for
// this executable's folder; the configuration folder is created when it is the one chosen.
QString ChooseSettingsPath();
// The same rule for a given program folder and configuration folder.
QString ChooseSettingsPath(const QString& programDir, const QString& configDir);

}  // namespace tarvik::ui
