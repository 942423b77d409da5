// The user's guide in a window of the program's own: the guide is HTML already, so it opens
// without a browser or xdg-open; its links to web pages still go to the desktop's browser.
#pragma once

#include <QUrl>
#include <QWidget>
#include <functional>

class QTextBrowser;

namespace tarvik::ui {

class TfmGuide : public QWidget {
  Q_OBJECT
 public:
  explicit TfmGuide(QWidget* parent = nullptr);

  // Shows the guide at `path` and brings the window up.
  void showGuide(const QString& path);
  // Opens a link that leads out of the guide (a web address).
  std::function<bool(const QUrl&)> openExternal;

  QTextBrowser* tbGuide;
};

}  // namespace tarvik::ui
