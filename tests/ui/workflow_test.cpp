// The buttons, the space bar and the page handling driving the Session on the virtual box.
#include <gtest/gtest-spi.h>

#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>

#include "tests/ui/fixture.h"

namespace tarvik::ui::test {
namespace {

QByteArray ReadAll(const std::string& path) {
  QFile f(QString::fromStdString(path));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST_F(UiTest, MainWindowControls) {
  start();
  EXPECT_EQ(app->main.centralWidget()->size(), QSize(417, 303));
  EXPECT_EQ(app->main.minimumSize(), app->main.maximumSize());  // not resizable
  EXPECT_FALSE(app->main.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(app->main.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(app->main.edPIC_CF->text(), "FFFF");
  EXPECT_EQ(app->main.ProgressBar1->height(), 10);
  EXPECT_EQ(app->main.ProgressBar1->width(), 417);
  EXPECT_EQ(app->main.cbxChip->count(), 13);
  EXPECT_EQ(app->main.cbxChip->toolTip(), app->main.cbxChip->currentText());
  EXPECT_FALSE(app->main.cbxChip->focusPolicy() & Qt::TabFocus);
  EXPECT_TRUE(find<QPushButton>("btPicReadCard")->font().bold());
  EXPECT_FALSE(find<QPushButton>("btReadPic")->font().bold());

  // Typed letters become capitals and reach the Session's change handling.
  QTest::keyClicks(app->main.edPIC_CF, "");
  app->main.edPIC_CF->clear();
  QTest::keyClicks(app->main.edPIC_CF, "3ff1");
  EXPECT_EQ(app->main.edPIC_CF->text(), "3FF1");
  EXPECT_EQ(app->session.images().msPIC_CF.wordAt(14), 0x3FF1);
}

TEST_F(UiTest, EmulationModeFreesThePortWhileTheProgramIsMinimised) {
  start();
  const std::string before = title();
  bool portOpen = true;
  bool minimised = false;
  answer([&](QDialog& d) {
    portOpen = link.isOpen();
    minimised = app->main.isMinimized();
    ClickMessageButton(QMessageBox::Ok)(d);
  });
  trigger("SmartMouse1");
  EXPECT_FALSE(portOpen);
  EXPECT_TRUE(minimised);
  EXPECT_EQ(app->front.shown.back(),
            "Для перехода в обычный режим следует ВЫКЛЮЧИТЬ и включить программатор.");
  EXPECT_FALSE(app->main.isMinimized());
  EXPECT_TRUE(link.isOpen());
  EXPECT_EQ(title(), before);
}

TEST_F(UiTest, DoubleClickOnTheAvrProtectionGroupSetsProtectAlways) {
  start();
  chooseCard(8);
  EXPECT_FALSE(app->session.protectAlways());
  answer(ClickMessageButton(QMessageBox::Ok));
  QTest::mouseDClick(find<QWidget>("GroupBox5"), Qt::LeftButton, {}, QPoint(160, 60));
  EXPECT_TRUE(app->session.protectAlways());
}

TEST_F(UiTest, SpaceBarWritesTheWholeCardOfThePageInView) {
  start();
  auto* focused = find<QPushButton>("btReadPic");
  app->main.lbStatus->setText("x");
  QTest::keyClick(focused, Qt::Key_A);
  EXPECT_EQ(status(), "x");  // other keys: nothing of the window's own
  QTest::keyClick(focused, Qt::Key_Space);
  EXPECT_EQ(status(), "");  // the PIC whole-card write started (and found no files)
  EXPECT_TRUE(app->front.dialogTitles.empty());  // the focused read button did not run

  link.sim.box().insertCard(8);
  chooseCard(8);
  ASSERT_EQ(app->main.Notebook1->currentIndex(), 1);
  app->main.lbStatus->setText("x");
  QTest::keyClick(find<QPushButton>("btAVR_RD_PM"), Qt::Key_Space);
  EXPECT_EQ(status().rfind("Стираем AVR..", 0), 0u) << status();
  EXPECT_NE(status().find("Ok!"), std::string::npos) << status();
  EXPECT_TRUE(app->front.dialogTitles.empty());
}

TEST_F(UiTest, OtherFamilyReloadsThatPageFilesOnce) {
  Settings s;
  s.PIC = file("gone.hex");
  s.AVR_PM = file("gone-flash.hex");
  writeSettings(s);
  start();
  const std::string picMissing = "Файл не найден: " + file("gone.hex");
  const std::string avrMissing = "Файл не найден: " + file("gone-flash.hex");
  const int picAtStart = countShown(picMissing);
  EXPECT_EQ(countShown(avrMissing), 0);

  chooseCard(9);
  EXPECT_EQ(app->main.Notebook1->currentIndex(), 1);
  EXPECT_EQ(countShown(avrMissing), 1);
  chooseCard(12);  // same family: nothing reloaded
  EXPECT_EQ(countShown(avrMissing), 1);
  EXPECT_EQ(app->main.cbxChip->toolTip().toStdString(), kCardTypes[12].text);
  chooseCard(3);
  EXPECT_EQ(app->main.Notebook1->currentIndex(), 0);
  EXPECT_EQ(countShown(picMissing), picAtStart + 1);
  EXPECT_EQ(countShown(avrMissing), 1);
}

// A case that awaits a file dialog and meets a message box fails, and the box is closed;
// the program (and the cases after it) go on.
TEST_F(UiTest, AnUnexpectedDialogFailsTheCaseCleanly) {
  start();
  bool answered = false;
  EXPECT_NONFATAL_FAILURE(
      {
        answerAs<QFileDialog>([&](QFileDialog&) { answered = true; });
        app->front.message("Не удалось записать файл: /x");
      },
      "expected a QFileDialog, got a QMessageBox");
  EXPECT_FALSE(answered);
  EXPECT_TRUE(app->front.answers.empty());
}

TEST_F(UiTest, SaveDialogTypeChangeSetsTheDefaultExtension) {
  start();
  QStringList filters;
  QString atStart, afterSecond, afterFirst;
  answerAs<QFileDialog>([&](QFileDialog& files) {
    filters = files.nameFilters();
    atStart = files.defaultSuffix();
    auto* types = files.findChild<QComboBox*>("fileTypeCombo");
    ASSERT_NE(types, nullptr);
    QTest::keyClick(types, Qt::Key_Down);
    afterSecond = files.defaultSuffix();
    QTest::keyClick(types, Qt::Key_Up);
    afterFirst = files.defaultSuffix();
  });
  click("btReadPIC_EE");
  EXPECT_EQ(filters, (QStringList{"hex (*.hex)", "bin (*.bin)"}));
  EXPECT_EQ(atStart, "HEX");
  EXPECT_EQ(afterSecond, "bin");
  EXPECT_EQ(afterFirst, "hex");
  EXPECT_EQ(QtFileFilter("bin, hex|*.bin; *.hex"), "bin, hex (*.bin *.hex)");
}

// The save dialog keeps the file type chosen in the previous read, and the default extension
// it gave, for the next read that offers that type; a dialog without it starts on its first.
TEST_F(UiTest, SaveDialogKeepsTheFileTypeOfThePreviousRead) {
  start();
  struct Seen {
    QString type, suffix;
  };
  auto look = [this](Seen& seen, const QString& name, bool chooseSecond) {
    answer([&seen, name, chooseSecond, this](QDialog& d) {
      auto& files = static_cast<QFileDialog&>(d);
      seen = {files.selectedNameFilter(), files.defaultSuffix()};
      if (chooseSecond) {
        auto* types = files.findChild<QComboBox*>("fileTypeCombo");
        ASSERT_NE(types, nullptr);
        QTest::keyClick(types, Qt::Key_Down);
      }
      AcceptFile(dir.filePath(name))(d);
    });
  };
  Seen first, second, pic, third;
  look(first, "ee-first", true);
  click("btReadPIC_EE");
  look(second, "ee-second", false);
  click("btReadPIC_EE");
  look(pic, "program", false);
  click("btReadPic");
  look(third, "ee-third", false);
  click("btReadPIC_EE");

  EXPECT_EQ(first.type, "hex (*.hex)");
  EXPECT_EQ(first.suffix, "HEX");
  EXPECT_EQ(second.type, "bin (*.bin)");
  EXPECT_EQ(second.suffix, "bin");
  // Raw bytes under the name the dialog completed, the card's whole 24C16.
  EXPECT_EQ(ReadAll(file("ee-first.bin")).size(), 2048);
  EXPECT_EQ(ReadAll(file("ee-second.bin")).size(), 2048);
  // The PIC file's dialog offers only HEX files; the next EEPROM dialog follows it.
  EXPECT_EQ(pic.type, "hex (*.hex)");
  EXPECT_EQ(pic.suffix, "HEX");
  EXPECT_TRUE(QFile::exists(dir.filePath("program.HEX")));
  EXPECT_EQ(third.type, "hex (*.hex)");
  EXPECT_EQ(third.suffix, "HEX");
}

TEST_F(UiTest, WholeCardReadAndWriteThroughTheButtons) {
  start();
  answer(AcceptFile(dir.filePath("card.hex")));
  answer(AcceptFile(dir.filePath("card-ee.bin")));
  click("btPicReadCard");
  ASSERT_EQ(status().substr(status().size() - 3), "Ok!") << status();
  EXPECT_TRUE(app->front.shown.empty());
  EXPECT_TRUE(app->dump.isVisible());
  EXPECT_EQ(app->dump.sgDump[0]->rowCount(), 2048 / 16);  // PIC16F84: 1024 words
  EXPECT_EQ(app->main.labelText(Label::PicFileName), dir.filePath("card.hex"));
  EXPECT_EQ(ReadAll(file("card-ee.bin")).size(), 2048);  // 24C16

  QByteArray pattern(2048, 0);
  for (int i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 + 3);
  QFile ee(dir.filePath("pattern.bin"));
  ASSERT_TRUE(ee.open(QIODevice::WriteOnly));
  ee.write(pattern);
  ee.close();
  answer(AcceptFile(dir.filePath("pattern.bin")));
  click("btPic_EE_File_Name");
  ASSERT_EQ(app->main.labelText(Label::EEFileName), dir.filePath("pattern.bin"));

  click("btPicWriteCard");
  EXPECT_NE(status().find("Ok!"), std::string::npos) << status();
  EXPECT_TRUE(app->front.shown.empty());

  answer(AcceptFile(dir.filePath("back.hex")));
  answer(AcceptFile(dir.filePath("back-ee.bin")));
  click("btPicReadCard");
  EXPECT_EQ(ReadAll(file("back-ee.bin")), pattern);
  EXPECT_EQ(ReadAll(file("back.hex")), ReadAll(file("card.hex")));
}

TEST_F(UiTest, BusyWindowRefusesASecondHandlerAndClosesWhenTheFirstEnds) {
  start();
  bool openMidway = false;
  answer([&](QDialog& d) {
    click("btReadPic");  // would ask for a file of its own
    app->main.close();   // waits for the read to end
    openMidway = app->main.isVisible();
    AcceptFile(dir.filePath("a.hex"))(d);
  });
  answer(AcceptFile(dir.filePath("a-ee.bin")));
  click("btPicReadCard");
  EXPECT_EQ(app->front.dialogTitles.size(), 2u);
  EXPECT_TRUE(openMidway);
  EXPECT_EQ(status().substr(status().size() - 3), "Ok!") << status();
  EXPECT_FALSE(app->main.isVisible());
  EXPECT_TRUE(QFile::exists(settingsPath()));  // the settings were written at the close
}

}  // namespace
}  // namespace tarvik::ui::test
