#include "ui/port.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QPushButton>

#include "ui/dialog_frame.h"

namespace tarvik::ui {

QStringList FixedPorts() {
  return {"COM1", "COM2", "COM3", "COM4", "COM5"};
}

TfmPort::TfmPort(QWidget* parent) : QDialog(parent) {
  SetUpDialogFrame(*this, "fmPort", "Выберите порт", QSize(225, 80));

  cbxPort = new QComboBox(this);
  cbxPort->setObjectName("cbxPort");
  cbxPort->setEditable(false);
  cbxPort->setGeometry(12, 12, 201, 22);

  btOk = new QPushButton("Ok", this);
  btOk->setObjectName("btOk");
  btOk->setGeometry(12, 46, 95, 24);
  btOk->setDefault(true);
  connect(btOk, &QPushButton::clicked, this, &QDialog::accept);

  btCancel = new QPushButton("Отмена", this);
  btCancel->setObjectName("btCancel");
  btCancel->setGeometry(118, 46, 95, 24);
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);

  setPorts({});
}

void TfmPort::setPorts(const QStringList& extra) {
  QStringList entries = FixedPorts();
  for (const QString& e : extra)
    if (!e.isEmpty() && !entries.contains(e, Qt::CaseInsensitive)) entries << e;
  cbxPort->clear();
  cbxPort->addItems(entries);
  cbxPort->setCurrentIndex(-1);
  cbxPort->view()->setMinimumWidth(cbxPort->view()->sizeHintForColumn(0) + 24);
}

void TfmPort::selectPort(const QString& name) {
  // A whole-text match without Qt::MatchCaseSensitive ignores letter case.
  cbxPort->setCurrentIndex(cbxPort->findText(name, Qt::MatchFixedString));
}

QString TfmPort::chosenPort() const {
  return cbxPort->currentIndex() < 0 ? QString() : cbxPort->currentText();
}

}  // namespace tarvik::ui
