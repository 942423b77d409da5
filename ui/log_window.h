// The log window ("Журнал"): every message shown and every workflow's last status line,
// with the time, in order. Kept in memory for this run only.
#pragma once

#include <QStringList>
#include <QWidget>

class QPlainTextEdit;

namespace tarvik::ui {

class TfmLog : public QWidget {
  Q_OBJECT
 public:
  // Lines kept; the oldest go first.
  static constexpr int kMaxLines = 5000;

  explicit TfmLog(QWidget* parent = nullptr);

  // One entry: "hh:mm:ss  text"; a text of several lines gives as many lines.
  void add(const QString& text);
  QStringList lines() const;
  // Shows the window and brings it up, scrolled to the newest line.
  void showLog();

  QPlainTextEdit* meLog;
};

}  // namespace tarvik::ui
