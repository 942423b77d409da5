#include "ui/settings_location.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace tarvik::ui {

QString ChooseSettingsPath(const QString& programDir, const QString& configDir) {
  const QString beside = QDir(programDir).filePath("Zu.ini");
  const QFileInfo dir(programDir);
  if (QFileInfo::exists(beside) || (dir.isDir() && dir.isWritable())) return beside;
  QDir().mkpath(configDir);
  return QDir(configDir).filePath("Zu.ini");
}

QString ChooseSettingsPath() {
  return ChooseSettingsPath(QCoreApplication::applicationDirPath(),
                            QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation));
}

}  // namespace tarvik::ui
