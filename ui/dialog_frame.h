// The frame every dialog of the program shares: a fixed size, a caption and a close button,
// nothing to resize, minimise or maximise.
#pragma once

#include <QDialog>
#include <QSize>
#include <QString>

namespace tarvik::ui {

inline void SetUpDialogFrame(QDialog& dialog, const char* name, const QString& title, QSize size) {
  dialog.setObjectName(name);
  dialog.setWindowTitle(title);
  dialog.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                        Qt::WindowCloseButtonHint);
  dialog.setFixedSize(size);
}

}  // namespace tarvik::ui
