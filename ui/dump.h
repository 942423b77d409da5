// uDump: the dump viewer TfmDump ("Dump"): four pages of hex-dump grids and a tab strip.
#pragma once

#include <QRect>
#include <QWidget>
#include <array>
#include <string>
#include <vector>

#include "ops/front.h"

class QLabel;
class QStackedWidget;
class QTabBar;
class QTableWidget;

namespace tarvik::ui {

// Where the dump window's frame goes on its first showing: beside the main window's frame,
// on its right when the screen has room there, else on its left, else centred on the screen.
QPoint DumpPlacement(const QRect& mainFrame, const QSize& dumpFrame, const QRect& screen);

class TfmDump : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kClientWidth = 450;
  static constexpr int kClientHeight = 501;
  static constexpr int kColumns = 19;
  static constexpr int kRowHeight = 15;

  explicit TfmDump(QWidget* parent = nullptr);

  void setTabs(const std::vector<std::string>& tabs);
  // Fills page 1..4. Cells past a row's byte count are emptied: a shorter last row shows no
  // bytes of an earlier dump.
  void setRows(int page, const std::vector<DumpRow>& rows);
  void selectPage(int index);
  // Shows the window without making it modal and brings it up. The first time it is placed
  // beside `beside` (the main window); later it stays where the user put it.
  void showDump();
  QWidget* beside = nullptr;

  QStackedWidget* nbDump;
  QTabBar* TabSet1;
  std::array<QTableWidget*, 4> sgDump{};
  std::array<QLabel*, 4> lbDump{};

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool placed_ = false;
};

}  // namespace tarvik::ui
