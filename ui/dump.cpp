#include "ui/dump.h"

#include <QApplication>
#include <QDockWidget>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QPainter>
#include <QScreen>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTableWidget>

#include "ui/code_pages.h"

namespace tarvik::ui {
namespace {

constexpr int kGridWidth = 435;
constexpr int kGridHeight = 433;

// Draws a cell's text over the whole cell, without the style's text margins: two hex digits
// must fit a 16-pixel column.
class DumpCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString text = opt.text;
    opt.text.clear();
    const QWidget* view = opt.widget;
    QStyle* style = view ? view->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, view);  // background only
    painter->save();
    painter->setFont(opt.font);
    painter->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                         : QPalette::Text));
    const bool textColumn = index.column() == TfmDump::kColumns - 1;
    const QRect r = opt.rect.adjusted(1, 0, 0, 0);
    painter->drawText(r, (textColumn ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter, text);
    painter->restore();
  }
};

// A monospace font with a glyph for every code page 866 and Windows-1251 character.
QFont DumpFont() {
  QFont font("DejaVu Sans Mono");
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  font.setPixelSize(9);
  return font;
}

QTableWidget* MakeGrid(QWidget* parent, int n) {
  auto* grid = new QTableWidget(0, TfmDump::kColumns, parent);
  grid->setObjectName(QString("sgDump%1").arg(n));
  grid->setGeometry(7, 4, kGridWidth, kGridHeight);
  grid->setFont(DumpFont());
  grid->setItemDelegate(new DumpCellDelegate(grid));
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  grid->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  grid->setWordWrap(false);
  grid->setTextElideMode(Qt::ElideNone);

  QPalette pal = grid->palette();
  pal.setColor(QPalette::Base, pal.color(QPalette::ToolTipBase));
  pal.setColor(QPalette::Text, QColor(Qt::darkBlue));  // navy
  grid->setPalette(pal);

  QHeaderView* rows = grid->verticalHeader();
  rows->hide();
  rows->setMinimumSectionSize(1);
  rows->setDefaultSectionSize(TfmDump::kRowHeight);
  rows->setSectionResizeMode(QHeaderView::Fixed);

  QHeaderView* columns = grid->horizontalHeader();
  columns->setFont(DumpFont());
  columns->setMinimumSectionSize(1);
  columns->setDefaultSectionSize(16);
  columns->setSectionResizeMode(QHeaderView::Fixed);
  columns->setFixedHeight(TfmDump::kRowHeight + 2);
  columns->setHighlightSections(false);
  columns->setDefaultAlignment(Qt::AlignCenter);
  QStringList header;
  header << "";
  for (int i = 0; i < 16; ++i) header << QString("%1").arg(i, 2, 16, QChar('0')).toUpper();
  header << "SUM"
         << "";
  grid->setHorizontalHeaderLabels(header);
  grid->setColumnWidth(0, 32);
  grid->setColumnWidth(17, 20);
  grid->setColumnWidth(18, 90);
  return grid;
}

void SetCell(QTableWidget* grid, int row, int column, const QString& text) {
  QTableWidgetItem* item = grid->item(row, column);
  if (item)
    item->setText(text);
  else
    grid->setItem(row, column, new QTableWidgetItem(text));
}

}  // namespace

DumpPlaces DumpPlacement(const QRect& mainFrame, const QSize& dumpFrame, const QRect& screen,
                         int statusTop) {
  const QPoint main = mainFrame.topLeft();
  const int w = dumpFrame.width(), h = dumpFrame.height();
  if (h > screen.height()) {
    return {main, QPoint(screen.left() + (screen.width() - w) / 2,
                         screen.top() + (screen.height() - h) / 2)};
  }
  // Level with the main window's top, moved up as far as needed to stay on the screen.
  const int top = std::max(screen.top(), std::min(mainFrame.top(), screen.bottom() + 1 - h));
  const int roomRight = screen.right() - mainFrame.right();
  const int roomLeft = mainFrame.left() - screen.left();
  if (roomRight >= w) return {main, {mainFrame.right() + 1, top}};
  if (roomLeft >= w) return {main, {mainFrame.left() - w, top}};
  const bool right = roomRight >= roomLeft;
  if (screen.width() >= mainFrame.width() + w) {
    // The main window moves aside as little as it must.
    const int x = right ? screen.right() + 1 - w - mainFrame.width() : screen.left() + w;
    const QPoint moved(x, mainFrame.top());
    return {moved, {right ? x + mainFrame.width() : x - w, top}};
  }
  // Too narrow for the pair: each at its own edge, the main window at the bottom, the dump
  // ending above its status line where the screen is high enough for that.
  const QPoint moved(right ? screen.left() : screen.right() + 1 - mainFrame.width(),
                     std::max(screen.top(), screen.bottom() + 1 - mainFrame.height()));
  const int above = moved.y() + statusTop - h;
  return {moved, {right ? screen.right() + 1 - w : screen.left(),
                  above >= screen.top() ? above : screen.top()}};
}

bool WindowsPlaceable() {
  return !QGuiApplication::platformName().startsWith("wayland");
}

TfmDump::TfmDump(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("fmDump");
  setWindowTitle("Dump");
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setAttribute(Qt::WA_QuitOnClose, false);
  setFixedSize(kClientWidth, kClientHeight);

  nbDump = new QStackedWidget(this);
  nbDump->setObjectName("nbDump");
  nbDump->setGeometry(0, 0, kClientWidth, kClientHeight - 24);
  for (int i = 0; i < 4; ++i) {
    auto* page = new QWidget(nbDump);
    sgDump[i] = MakeGrid(page, i + 1);
    lbDump[i] = new QLabel(page);
    lbDump[i]->setObjectName(QString("lbDump%1").arg(i + 1));
    lbDump[i]->setTextFormat(Qt::PlainText);  // it shows a file name
    lbDump[i]->setGeometry(7, 4 + kGridHeight + 4, kGridWidth, 18);
    nbDump->addWidget(page);
  }

  TabSet1 = new QTabBar(this);
  TabSet1->setObjectName("TabSet1");
  TabSet1->setShape(QTabBar::RoundedSouth);
  TabSet1->setExpanding(false);
  TabSet1->setDrawBase(true);
  TabSet1->setGeometry(0, kClientHeight - 24, kClientWidth, 24);
  connect(TabSet1, &QTabBar::currentChanged, this, [this](int index) {
    if (index >= 0 && index < nbDump->count()) nbDump->setCurrentIndex(index);
  });
}

void TfmDump::setTabs(const std::vector<std::string>& tabs) {
  QSignalBlocker block(TabSet1);
  while (TabSet1->count() > 0) TabSet1->removeTab(0);
  for (const std::string& t : tabs) TabSet1->addTab(QString::fromStdString(t));
  TabSet1->setCurrentIndex(tabs.empty() ? -1 : 0);
  nbDump->setCurrentIndex(0);
}

void TfmDump::setRows(int page, const std::vector<DumpRow>& rows) {
  if (page < 1 || page > 4 || rows.empty()) return;
  QTableWidget* grid = sgDump[page - 1];
  grid->setUpdatesEnabled(false);
  grid->setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const DumpRow& row = rows[r];
    SetCell(grid, r, 0, QString::fromStdString(row.address));
    for (int c = 0; c < 16; ++c) SetCell(grid, r, c + 1, QString::fromStdString(row.cells[c]));
    SetCell(grid, r, 17, QString::fromStdString(row.sum));
    // The first three pages show the text in the OEM character set, the card's EEPROM in the
    // default one.
    SetCell(grid, r, 18, page == 4 ? Cp1251Text(row.text) : Cp866Text(row.text));
  }
  grid->setUpdatesEnabled(true);
}

void TfmDump::selectPage(int index) {
  if (index < 0 || index >= nbDump->count()) return;
  if (index < TabSet1->count()) TabSet1->setCurrentIndex(index);
  nbDump->setCurrentIndex(index);
}

void TfmDump::showDump() {
  if (!dock_ && beside && !WindowsPlaceable()) dockInto(*beside);
  if (dock_) {
    const bool widens = dock_->isHidden();
    dock_->show();
    // A compositor keeps a window where it put it as the window grows, past the screen's
    // edge if need be; one that is shown anew it places whole on the screen.
    if (widens && beside->isVisible() && !beside->isMinimized()) {
      beside->hide();
      beside->show();
    }
    return;
  }
  // A minimised window is brought back too: each read shows what it read.
  if (isMinimized())
    showNormal();
  else
    show();
  raise();
}

void TfmDump::dockInto(QWidget& main) {
  auto* window = qobject_cast<QMainWindow*>(&main);
  if (!window) return;
  // The main window's size is fixed: it takes the size of what it holds, with or without
  // the dump.
  const auto fit = [window] {
    window->layout()->invalidate();
    window->layout()->activate();
    window->setFixedSize(window->layout()->totalSizeHint());
  };
  dock_ = new QDockWidget(windowTitle(), window);
  dock_->setObjectName("dkDump");
  dock_->setFeatures(QDockWidget::DockWidgetClosable);
  dock_->setAllowedAreas(Qt::RightDockWidgetArea);
  dock_->hide();
  setWindowFlags(Qt::Widget);
  dock_->setWidget(this);
  show();
  window->addDockWidget(Qt::RightDockWidgetArea, dock_);
  connect(dock_, &QDockWidget::visibilityChanged, window, fit);
}

void TfmDump::showEvent(QShowEvent* event) {
  if (!placed_ && isWindow()) {
    placed_ = true;
    QScreen* screen = beside ? beside->screen() : QGuiApplication::primaryScreen();
    if (screen) {
      // The own frame is not known before the first showing: the main window's is the guess.
      const QRect mainFrame = beside && beside->isVisible() && !beside->isMinimized()
                                  ? beside->frameGeometry()
                                  : QRect();
      const QSize frame = beside ? beside->frameGeometry().size() - beside->size() : QSize();
      const QRect available = screen->availableGeometry();
      const QSize dumpFrame = size() + frame;
      if (mainFrame.isValid()) {
        const int statusTop = statusLine ? statusLine->mapTo(beside, QPoint(0, 0)).y() +
                                               (beside->geometry().top() - mainFrame.top())
                                         : mainFrame.height();
        const DumpPlaces places = DumpPlacement(mainFrame, dumpFrame, available, statusTop);
        if (places.main != mainFrame.topLeft()) beside->move(places.main);
        move(places.dump);
      } else {
        move(available.center() - QRect(QPoint(), dumpFrame).center());
      }
    }
  }
  QWidget::showEvent(event);
}

}  // namespace tarvik::ui
