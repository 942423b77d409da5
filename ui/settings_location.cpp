#include "ui/settings_location.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "files/settings.h"

namespace tarvik::ui {

QString ChooseSettingsPath(const QString& programDir, const QString& configDir) {
  const QString path = QString::fromStdString(
      tarvik::ChooseSettingsPath(programDir.toStdString(), configDir.toStdString()));
  QDir().mkpath(QFileInfo(path).path());  // the configuration folder, when that is chosen
  return path;
}

QString ChooseSettingsPath() {
  return ChooseSettingsPath(QCoreApplication::applicationDirPath(),
                            QString::fromStdString(tarvik::UserConfigFolder()));
}

}  // namespace tarvik::ui
