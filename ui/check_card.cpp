#include "ui/check_card.h"

#include <QCheckBox>
#include <QPushButton>

#include "ui/dialog_frame.h"

namespace tarvik::ui {

TfmCheckCard::TfmCheckCard(QWidget* parent) : QDialog(parent) {
  SetUpDialogFrame(*this, "fmCheckCard", "Настройки", QSize(300, 96));

  chbChEn = new QCheckBox("Проверять наличие карты", this);
  chbChEn->setObjectName("chbChEn");
  chbChEn->setGeometry(12, 10, 276, 20);

  chbChInv = new QCheckBox("Инвертировать сигнал наличия карты", this);
  chbChInv->setObjectName("chbChInv");
  chbChInv->setGeometry(12, 34, 276, 20);

  // Unticking greys the invert box out; its own tick stays as it was.
  connect(chbChEn, &QCheckBox::toggled, chbChInv, &QCheckBox::setEnabled);

  btOk = new QPushButton("Ok", this);
  btOk->setObjectName("btOk");
  btOk->setGeometry(102, 64, 95, 24);
  btOk->setDefault(true);
  connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
}

void TfmCheckCard::load(bool enable, bool invert) {
  chbChEn->setChecked(enable);
  chbChInv->setChecked(invert);
  chbChInv->setEnabled(enable);
}

bool TfmCheckCard::enableChecked() const {
  return chbChEn->isChecked();
}
bool TfmCheckCard::invertChecked() const {
  return chbChInv->isChecked();
}

}  // namespace tarvik::ui
