// uDump: the dump viewer TfmDump ("Dump"): four pages of hex-dump grids and a tab strip.
#pragma once

#include <QRect>
#include <QWidget>
#include <array>
#include <string>
#include <vector>

#include "ops/front.h"

class QDockWidget;
class QLabel;
class QStackedWidget;
class QTabBar;
class QTableWidget;

namespace tarvik::ui {

// Where the two windows' frames go on the dump's first showing, so that both are seen: the
// dump beside the main window, on its right when the screen has room there, else on its
// left; where neither side has room but the screen is wide enough for both, the main window
// moves aside just enough (the dump on the side with more room); on a screen narrower than
// the pair, each goes to its own edge and the dump ends above the main window's status line
// (`statusTop`, from the main frame's top) where the height allows. A dump taller than the
// screen is centred on it.
struct DumpPlaces {
  QPoint main, dump;
};
DumpPlaces DumpPlacement(const QRect& mainFrame, const QSize& dumpFrame, const QRect& screen,
                         int statusTop);

// Whether the windowing system lets the program put its windows where it wants (X11 and
// Windows do; a Wayland compositor places every window itself, wherever it likes).
bool WindowsPlaceable();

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
  // beside `beside` (the main window); later it stays where the user put it. Where windows
  // cannot be placed (WindowsPlaceable) it is shown inside the main window instead, at the
  // right of its page, the main window widened to hold it (and shown anew, so that the
  // compositor places the wider window whole on the screen); its own close button hides it
  // and the main window narrows again.
  void showDump();
  QWidget* beside = nullptr;
  // The frame that holds the dump inside the main window; null while it is a window of its own.
  QDockWidget* dock() const { return dock_; }
  // The main window's status line, which the dump never covers where it can help it.
  QWidget* statusLine = nullptr;

  QStackedWidget* nbDump;
  QTabBar* TabSet1;
  std::array<QTableWidget*, 4> sgDump{};
  std::array<QLabel*, 4> lbDump{};

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void dockInto(QWidget& main);
  bool placed_ = false;
  QDockWidget* dock_ = nullptr;
};

}  // namespace tarvik::ui
