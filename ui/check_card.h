// uCheckCard: the card-presence dialog TfmCheckCard ("Настройки").
#pragma once

#include <QDialog>

class QCheckBox;
class QPushButton;

namespace tarvik::ui {

class TfmCheckCard : public QDialog {
  Q_OBJECT
 public:
  explicit TfmCheckCard(QWidget* parent = nullptr);

  // Shows the current settings; the invert box is usable only while checking is on.
  void load(bool enable, bool invert);
  bool enableChecked() const;
  bool invertChecked() const;

  QCheckBox* chbChEn;
  QCheckBox* chbChInv;
  QPushButton* btOk;
};

}  // namespace tarvik::ui
