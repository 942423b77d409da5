#include "ui/log_window.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTime>
#include <QVBoxLayout>

namespace tarvik::ui {

TfmLog::TfmLog(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("fmLog");
  setWindowTitle("Журнал");
  setAttribute(Qt::WA_QuitOnClose, false);
  resize(560, 300);

  meLog = new QPlainTextEdit(this);
  meLog->setObjectName("meLog");
  meLog->setReadOnly(true);
  meLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  meLog->setMaximumBlockCount(kMaxLines);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(meLog);
}

void TfmLog::add(const QString& text) {
  const QString time = QTime::currentTime().toString("hh:mm:ss");
  QStringList lines = text.split('\n');
  for (qsizetype i = 1; i < lines.size(); ++i) lines[i] = "          " + lines[i];
  meLog->appendPlainText(time + "  " + lines.join('\n'));
}

QStringList TfmLog::lines() const {
  return meLog->toPlainText().split('\n', Qt::SkipEmptyParts);
}

void TfmLog::showLog() {
  if (isMinimized())
    showNormal();
  else
    show();
  raise();
  activateWindow();
  meLog->verticalScrollBar()->setValue(meLog->verticalScrollBar()->maximum());
}

}  // namespace tarvik::ui
