#include "ui/items.h"

#include <QDropEvent>
#include <QPushButton>

#include "ui/dialog_frame.h"

namespace tarvik::ui {

FavouriteList::FavouriteList(QWidget* parent) : QListWidget(parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setDragEnabled(true);
  setAcceptDrops(true);
  setDropIndicatorShown(true);
  setDragDropMode(QAbstractItemView::InternalMove);
  setDefaultDropAction(Qt::MoveAction);
}

int FavouriteList::selectedLine() const {
  const QList<QListWidgetItem*> selected = selectedItems();
  return selected.isEmpty() ? -1 : row(selected.first());
}

void FavouriteList::moveLine(int from, int to) {
  if (from < 0 || from >= count() || to < 0 || to >= count() || from == to) return;
  QListWidgetItem* item = takeItem(from);
  insertItem(to, item);
  setCurrentItem(item);
}

void FavouriteList::startDrag(Qt::DropActions supportedActions) {
  dragged_ = selectedLine();
  if (dragged_ < 0) return;
  QListWidget::startDrag(supportedActions);
  dragged_ = -1;
}

void FavouriteList::dragEnterEvent(QDragEnterEvent* event) {
  dragMoveEvent(event);  // the same rule on entering as on moving
}

void FavouriteList::dragMoveEvent(QDragMoveEvent* event) {
  if (event->source() == this)
    event->acceptProposedAction();
  else
    event->ignore();
}

void FavouriteList::dropEvent(QDropEvent* event) {
  // The list moves the line itself; the view's own move is never run.
  event->setDropAction(Qt::IgnoreAction);
  event->accept();
  if (event->source() == this) dropLineAt(event->position().toPoint());
}

void FavouriteList::dropLineAt(const QPoint& pos) {
  const int from = dragged_ >= 0 ? dragged_ : selectedLine();
  if (from < 0 || count() == 0 || !viewport()->rect().contains(pos)) return;
  const QListWidgetItem* under = itemAt(pos);
  moveLine(from, under ? row(under) : count() - 1);
}

TfmItems::TfmItems(QWidget* parent) : QDialog(parent) {
  SetUpDialogFrame(*this, "fmItems", "Избранное", QSize(320, 220));

  ListBox1 = new FavouriteList(this);
  ListBox1->setObjectName("ListBox1");
  ListBox1->setGeometry(12, 12, 200, 196);

  auto make = [this](const char* name, const QString& caption, int y) {
    auto* b = new QPushButton(caption, this);
    b->setObjectName(name);
    b->setGeometry(222, y, 86, 24);
    b->setAutoDefault(false);
    return b;
  };
  btUp = make("btUp", "Вверх", 12);
  btDown = make("btDown", "Вниз", 42);
  btDel = make("btDel", "Удалить", 72);
  btOk = make("btOk", "Ok", 154);
  btEx = make("btEx", "Выход", 184);

  connect(btUp, &QPushButton::clicked, this, [this] {
    const int i = ListBox1->selectedLine();
    if (i > 0) ListBox1->moveLine(i, i - 1);
  });
  connect(btDown, &QPushButton::clicked, this, [this] {
    const int i = ListBox1->selectedLine();
    if (i >= 0 && i + 1 < ListBox1->count()) ListBox1->moveLine(i, i + 1);
  });
  connect(btDel, &QPushButton::clicked, this, [this] {
    const int i = ListBox1->selectedLine();
    if (i < 0) return;
    delete ListBox1->takeItem(i);
    // The list would select the next line; a second press must not remove it as well.
    ListBox1->clearSelection();
  });
  connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btEx, &QPushButton::clicked, this, &QDialog::reject);
}

void TfmItems::fill(const std::vector<std::string>& names) {
  ListBox1->clear();
  for (size_t i = 0; i < names.size(); ++i) {
    auto* line = new QListWidgetItem(QString::fromStdString(names[i]), ListBox1);
    line->setData(Qt::UserRole, static_cast<int>(i));
  }
}

std::vector<int> TfmItems::order() const {
  std::vector<int> positions;
  for (int i = 0; i < ListBox1->count(); ++i)
    positions.push_back(ListBox1->item(i)->data(Qt::UserRole).toInt());
  return positions;
}

}  // namespace tarvik::ui
