// uItems: the favourites ordering dialog TfmItems ("Избранное").
#pragma once

#include <QDialog>
#include <QListWidget>
#include <string>
#include <vector>

class QPushButton;

namespace tarvik::ui {

// The list of favourites. A line is dragged only inside the list: the drag takes the line
// selected when it starts, and the drop puts it at the line under the drop point (below the
// last line: the last position).
class FavouriteList : public QListWidget {
  Q_OBJECT
 public:
  explicit FavouriteList(QWidget* parent);
  // The selected line, -1 when none is selected.
  int selectedLine() const;
  // Takes line `from` out and inserts it at `to` (counted before the removal), keeping it
  // selected.
  void moveLine(int from, int to);
  // A drop of the dragged (or else the selected) line at `pos` in the viewport.
  void dropLineAt(const QPoint& pos);

 protected:
  void startDrag(Qt::DropActions supportedActions) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  int dragged_ = -1;
};

class TfmItems : public QDialog {
  Q_OBJECT
 public:
  explicit TfmItems(QWidget* parent = nullptr);

  // One line per favourite, in menu order; each line remembers its position.
  void fill(const std::vector<std::string>& names);
  // The favourites that remain, as their positions at fill(), in the list's order.
  std::vector<int> order() const;

  FavouriteList* ListBox1;
  QPushButton* btUp;
  QPushButton* btDown;
  QPushButton* btDel;
  QPushButton* btOk;
  QPushButton* btEx;
};

}  // namespace tarvik::ui
