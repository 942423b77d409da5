// The dump viewer's grids as the Session fills them from msWork.
#include <QHeaderView>
#include <QScrollBar>
#include <QLabel>
#include <QStackedWidget>
#include <QTabBar>
#include <QTableWidget>

#include "tests/ui/fixture.h"
#include "ui/code_pages.h"

namespace tarvik::ui::test {
namespace {

class Dump : public UiTest {
 protected:
  void SetUp() override { start(); }
  void show(int page, std::vector<uint8_t> bytes) {
    app->session.images().msWork.assign(std::move(bytes));
    app->session.ShowDump(page);
  }
  QTableWidget* grid(int page) { return app->dump.sgDump[page - 1]; }
  // Data row `row` (from 1, as the grid counts under its header), column `column`.
  std::string cell(int page, int row, int column) {
    const QTableWidgetItem* item = grid(page)->item(row - 1, column);
    return item ? item->text().toStdString() : "";
  }
};

TEST_F(Dump, GridLayout) {
  for (int page = 1; page <= 4; ++page) {
    QTableWidget* g = grid(page);
    ASSERT_EQ(g->columnCount(), 19);
    EXPECT_EQ(g->objectName().toStdString(), "sgDump" + std::to_string(page));
    EXPECT_EQ(g->columnWidth(0), 32);
    for (int c = 1; c <= 16; ++c) EXPECT_EQ(g->columnWidth(c), 16);
    EXPECT_EQ(g->columnWidth(17), 20);
    EXPECT_EQ(g->columnWidth(18), 90);
    EXPECT_EQ(g->horizontalHeaderItem(1)->text(), "00");
    EXPECT_EQ(g->horizontalHeaderItem(16)->text(), "0F");
    EXPECT_EQ(g->horizontalHeaderItem(17)->text(), "SUM");
    EXPECT_EQ(g->verticalHeader()->defaultSectionSize(), 15);
    EXPECT_EQ(g->palette().color(QPalette::Base), g->palette().color(QPalette::ToolTipBase));
  }
  EXPECT_EQ(app->dump.size(), QSize(450, 501));
  EXPECT_EQ(app->dump.windowTitle(), "Dump");
}

// Sixteen of any one character fit the text column, and the column ends inside the grid's
// view beside its scroll bar: nothing of a row's text is cut at the right.
TEST_F(Dump, TextColumnHoldsAWholeRowOfTheWidestCharacters) {
  for (int page = 1; page <= 4; ++page) {
    std::vector<uint8_t> bytes(16 * 64);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 16 * 4 + i % 4);
    show(page, bytes);
    app->dump.selectPage(page - 1);
    app->dump.show();
    QTableWidget* g = grid(page);
    QCoreApplication::processEvents();
    ASSERT_TRUE(g->verticalScrollBar()->isVisible()) << "enough rows to scroll";
    const QFontMetrics fm(g->font());
    int widest = 0;
    for (int b = 0; b < 256; ++b) {
      const std::string run(16, static_cast<char>(b));
      const QString text = page == 4 ? Cp1251Text(run) : Cp866Text(run);
      widest = std::max(widest, fm.horizontalAdvance(text));
    }
    EXPECT_LE(widest + 1, g->columnWidth(18)) << "page " << page;
    EXPECT_GE(g->columnWidth(18), 90) << "page " << page;
    EXPECT_LE(g->columnViewportPosition(18) + g->columnWidth(18), g->viewport()->width())
        << "page " << page;
  }
}

TEST_F(Dump, SixteenErasedBytesMakeOneRowWithChecksumZero) {
  show(1, std::vector<uint8_t>(16, 0xFF));
  ASSERT_EQ(grid(1)->rowCount(), 1);
  EXPECT_EQ(cell(1, 1, 0), "0000");
  for (int c = 1; c <= 16; ++c) EXPECT_EQ(cell(1, 1, c), "FF");
  EXPECT_EQ(cell(1, 1, 17), "00");
  EXPECT_EQ(grid(1)->item(0, 18)->text(), QString(16, QChar(0x00A0)));  // CP866 0xFF
}

TEST_F(Dump, ShortLastRowCountsItsLengthAndShowsNoBytesOfAnEarlierDump) {
  show(2, std::vector<uint8_t>(32, 0x11));
  show(2, std::vector<uint8_t>(20, 0x22));
  ASSERT_EQ(grid(2)->rowCount(), 2);
  EXPECT_EQ(cell(2, 2, 0), "0010");
  for (int c = 1; c <= 4; ++c) EXPECT_EQ(cell(2, 2, c), "22");
  for (int c = 5; c <= 16; ++c) EXPECT_EQ(cell(2, 2, c), "") << c;
  // 0x10 (offset) + 4 × 0x22 + 4 (length) = 0x9C → 0x64
  EXPECT_EQ(cell(2, 2, 17), "64");
  EXPECT_EQ(grid(2)->item(1, 18)->text(), "\"\"\"\"");
  // An empty image leaves the page as it was.
  show(2, {});
  EXPECT_EQ(grid(2)->rowCount(), 2);
  EXPECT_EQ(cell(2, 2, 1), "22");
}

TEST_F(Dump, RowAddressBytesCountInTheChecksum) {
  show(3, std::vector<uint8_t>(0x1240, 0x00));
  ASSERT_EQ(grid(3)->rowCount(), 0x124);
  EXPECT_EQ(cell(3, 0x124, 0), "1230");
  // 0x30 + 0x12 + 16 = 0x52 → 0xAE
  EXPECT_EQ(cell(3, 0x124, 17), "AE");
}

// The first three pages show the text in code page 866, the card's EEPROM page in
// Windows-1251; control codes keep their screen glyphs on every page.
TEST_F(Dump, TextColumnShowsBytesInThePagesCharacterSet) {
  const std::vector<uint8_t> bytes = {0x00, 0x01, 0x1F, 0x41, 0x7F, 0x80, 0x98, 0x9F,
                                      0xA8, 0xB0, 0xB9, 0xC0, 0xDF, 0xE0, 0xF0, 0xFF};
  const QString cp866 = QString::fromUtf8(" ☺▼A⌂АШЯи░╣└▀рЁ") + QChar(0x00A0);
  const QString cp1251 = QString::fromUtf8(" ☺▼A⌂Ђ\uFFFDџЁ°№АЯаря");
  for (int page = 1; page <= 4; ++page) {
    show(page, bytes);
    EXPECT_EQ(grid(page)->item(0, 18)->text(), page == 4 ? cp1251 : cp866) << page;
  }
}

TEST_F(Dump, EachReadBringsTheWindowUpAgainEvenWhenMinimised) {
  answer(AcceptFile(dir.filePath("a.hex")));
  click("btReadPic");
  ASSERT_TRUE(app->dump.isVisible());
  app->dump.showMinimized();
  answer(AcceptFile(dir.filePath("b.hex")));
  click("btReadPic");
  EXPECT_TRUE(app->dump.isVisible());
  EXPECT_FALSE(app->dump.isMinimized());
}

TEST_F(Dump, TabsFollowTheCardFamily) {
  auto tabs = [&] {
    std::vector<std::string> t;
    for (int i = 0; i < app->dump.TabSet1->count(); ++i)
      t.push_back(app->dump.TabSet1->tabText(i).toStdString());
    return t;
  };
  EXPECT_EQ(tabs(), (std::vector<std::string>{"PIC PM", "PIC Config", "PIC DM", "EEPROM"}));
  chooseCard(11);
  EXPECT_EQ(tabs(), (std::vector<std::string>{"AVR Flash", "AVR Int EEPROM", "AVR Ext EEPROM"}));
  app->dump.TabSet1->setCurrentIndex(2);
  EXPECT_EQ(app->dump.nbDump->currentIndex(), 2);
}

}  // namespace
}  // namespace tarvik::ui::test
