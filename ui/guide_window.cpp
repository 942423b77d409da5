#include "ui/guide_window.h"

#include <QTextBrowser>
#include <QVBoxLayout>

namespace tarvik::ui {

TfmGuide::TfmGuide(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("fmGuide");
  setWindowTitle("Руководство пользователя");
  tbGuide = new QTextBrowser(this);
  tbGuide->setObjectName("tbGuide");
  // Links inside the guide (its headings) are followed here, those to the web outside.
  tbGuide->setOpenLinks(false);
  connect(tbGuide, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
    if (url.isRelative() || url.isLocalFile() || url.scheme() == "qrc") {
      tbGuide->setSource(tbGuide->source().resolved(url));
    } else if (openExternal && (url.scheme() == "http" || url.scheme() == "https")) {
      openExternal(url);
    }
  });
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(tbGuide);
  resize(760, 640);
}

void TfmGuide::showGuide(const QString& path) {
  tbGuide->setSource(QUrl::fromLocalFile(path), QTextDocument::HtmlResource);
  show();
  raise();
  activateWindow();
}

}  // namespace tarvik::ui
