// uFavorName: the favourite name dialog TfmFavorName ("Введите символическое имя").
#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace tarvik::ui {

class TfmFavorName : public QDialog {
  Q_OBJECT
 public:
  explicit TfmFavorName(QWidget* parent = nullptr);
  // The name typed last; it stays for the rest of the run.
  QString name() const;

  QLineEdit* Edit1;
  QPushButton* Button1;  // "Ok"
  QPushButton* Button2;  // "Cancel"

 protected:
  void showEvent(QShowEvent* event) override;
};

}  // namespace tarvik::ui
