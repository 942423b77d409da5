#include "ui/favor_name.h"

#include <QLineEdit>
#include <QPushButton>

#include "ui/dialog_frame.h"

namespace tarvik::ui {

TfmFavorName::TfmFavorName(QWidget* parent) : QDialog(parent) {
  SetUpDialogFrame(*this, "fmFavorName", "Введите символическое имя", QSize(280, 80));

  Edit1 = new QLineEdit("Избранное 1", this);
  Edit1->setObjectName("Edit1");
  Edit1->setGeometry(12, 12, 256, 22);

  // Enter in the edit box presses the default button: Ok.
  Button1 = new QPushButton("Ok", this);
  Button1->setObjectName("Button1");
  Button1->setGeometry(62, 46, 95, 24);
  Button1->setDefault(true);
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);

  Button2 = new QPushButton("Cancel", this);
  Button2->setObjectName("Button2");
  Button2->setGeometry(168, 46, 95, 24);
  Button2->setAutoDefault(false);
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
}

QString TfmFavorName::name() const {
  return Edit1->text();
}

void TfmFavorName::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  Edit1->setFocus(Qt::OtherFocusReason);
  Edit1->selectAll();
}

}  // namespace tarvik::ui
