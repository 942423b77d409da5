// uDump: the dump viewer TfmDump ("Dump"): four pages of hex-dump grids and a tab strip.
#pragma once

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
  // Shows the window without making it modal and brings it up; centred the first time.
  void showDump();

  QStackedWidget* nbDump;
  QTabBar* TabSet1;
  std::array<QTableWidget*, 4> sgDump{};
  std::array<QLabel*, 4> lbDump{};

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool centred_ = false;
};

}  // namespace tarvik::ui
