// The faults of the original design that the session mends, each shown where it would bite.
#include "tests/ops/bench.h"

namespace tarvik::test {
namespace {

// The EEPROM-only PIC read and write keep the card's loader area apart from msPIC_PM, so a
// later PIC write still writes the whole program that the file named.
TEST(Mends, EepromOnlyPicRunsKeepTheLoadedProgramWhole) {
  struct Run {
    const char* name;
    bool (Session::*run)();
  };
  for (const auto& r :
       {Run{"read", &Session::btReadPIC_EEClick}, Run{"write", &Session::btWritePicEEClick}}) {
    SCOPED_TRACE(r.name);
    Bench b(0);
    FillPicCard(b, 3);
    LoadPicFiles(b, 5, 100);
    const MemImage loaded = b.im().msPIC_PM;
    b.front.saveAnswers = {b.path("ee.bin")};
    ASSERT_TRUE((b.session.*r.run)()) << ::testing::PrintToString(b.front.messages());
    EXPECT_EQ(b.im().msPIC_PM, loaded);
    ASSERT_TRUE(b.session.btPicWriteCardClick());
    EXPECT_EQ(WordsLE(b.chip().program()), loaded.bytes());
  }
}

// A file that is named but gave no image (or was rejected, which clears its name): the
// writes that would write it end "Ошибка!" with a message naming the file before anything
// reaches the box, instead of erasing the card, writing an earlier file's images or none,
// and ending "Ok!". Good files were loaded first, so stale images would show.
TEST(Mends, FileThatGaveNoImageStopsTheWritesBeforeTheCard) {
  struct Write {
    const char* name;
    int card;
    Label label;
    void (Session::*load)();
    bool (Session::*run)();
  };
  const Write writes[] = {
      {"PIC card", 3, Label::EEFileName, &Session::acPIC_EE_File_Select,
       &Session::btPicWriteCardClick},
      {"PIC EEPROM", 3, Label::EEFileName, &Session::acPIC_EE_File_Select,
       &Session::btWritePicEEClick},
      {"AVR card", 9, Label::AvrEeFile, &Session::acAVR_EE_File_Select,
       &Session::btAVR_WR_CARDClick},
      {"AVR EEPROM", 9, Label::AvrEeFile, &Session::acAVR_EE_File_Select,
       &Session::btAVR_WR_EEClick},
      {"PIC write", 3, Label::PicFileName, &Session::acPIC_File_Select, &Session::btWritePicClick},
      {"PIC card, PIC file", 3, Label::PicFileName, &Session::acPIC_File_Select,
       &Session::btPicWriteCardClick},
      {"AVR flash", 9, Label::AvrPmFile, &Session::acAVR_PM_File_Select,
       &Session::btAVR_WR_PMClick},
      {"AVR int EEPROM", 9, Label::AvrDmFile, &Session::acAVR_DM_File_Select,
       &Session::btAVR_WR_DMClick},
      {"AVR card, flash file", 9, Label::AvrPmFile, &Session::acAVR_PM_File_Select,
       &Session::btAVR_WR_CARDClick},
      {"AVR card, int EEPROM file", 9, Label::AvrDmFile, &Session::acAVR_DM_File_Select,
       &Session::btAVR_WR_CARDClick}};
  struct File {
    const char* name;
    std::vector<uint8_t> bytes;
    bool create;
  };
  const File files[] = {
      {"gone.bin", {}, false},
      {"ee.dat", Pattern(100, 1), true},
      {"empty.bin", {}, true},
      {"bad.hex", {'x', 'y', 'z'}, true},
      {"none.hex", {':', '0', '0', '0', '0', '0', '0', '0', '1', 'F', 'F'}, true}};
  for (const auto& w : writes) {
    for (const auto& f : files) {
      SCOPED_TRACE(std::string(w.name) + ", " + f.name);
      Bench b(w.card);
      FillCard(b, 3);
      LoadFiles(b, 5, 100);
      const std::string file = b.path(f.name);
      if (f.create) WriteBytes(file, f.bytes);
      b.front.labels[static_cast<int>(w.label)] = file;
      (b.session.*w.load)();
      EXPECT_EQ(b.session.unloadedFile(w.label), file);
      b.front.clearRecord();
      const auto program = b.chip().program();
      const auto eeprom = b.eeprom().cells();
      const uint64_t before = b.box().hostBytes();

      EXPECT_FALSE((b.session.*w.run)());
      EXPECT_EQ(b.front.statusText, "Ошибка!");
      EXPECT_EQ(b.front.messages(), std::vector<std::string>{"Файл не загружен: " + file});
      EXPECT_EQ(b.box().hostBytes(), before) << "nothing reaches the box";
      EXPECT_EQ(b.chip().program(), program);
      EXPECT_EQ(b.eeprom().cells(), eeprom);
    }
  }
}

TEST(Mends, FailedEepromLoadIsForgottenOnceTheFileLoadsOrTheNamesAreCleared) {
  Bench b(9);
  FillAvrCard(b, 3);
  LoadAvrFiles(b, 5, 100);
  const std::string file = b.path("late.bin");
  b.front.labels[static_cast<int>(Label::AvrEeFile)] = file;
  b.session.acAVR_EE_File_Select();
  ASSERT_EQ(b.session.unloadedFile(Label::AvrEeFile), file);
  b.session.N4Click();
  EXPECT_EQ(b.session.unloadedFile(Label::AvrEeFile), "");

  WriteBytes(file, Pattern(100, 4));
  b.front.labels[static_cast<int>(Label::AvrEeFile)] = file;
  b.session.acAVR_EE_File_Select();
  EXPECT_EQ(b.session.unloadedFile(Label::AvrEeFile), "");
  b.front.clearRecord();
  ASSERT_TRUE(b.session.btAVR_WR_CARDClick()) << ::testing::PrintToString(b.front.messages());
  const auto cells = b.eeprom().cells();
  EXPECT_EQ(std::vector<uint8_t>(cells.begin(), cells.begin() + 100), Pattern(100, 4));
}

// A failed write of the loader's configuration word leaves the card's own word in msPIC_CF,
// so the next configuration write does not program the loader's word into the card.
TEST(Mends, FailedLoaderConfigWriteGivesTheCardsWordBack) {
  Bench b(4);
  b.im().msPIC_CF.assign(std::vector<uint8_t>(16, 0xFF));
  b.im().msPIC_CF.setWordAt(14, 0x3F72);
  b.session.fields().EraseDelay = 75;
  OpContext c{b.session.commands(), b.session.comm(), b.im(), b.session.fields(), 4, b.front};
  b.session.commands().PicProgMode();
  b.box().faults().silentFromHostByte = b.box().hostBytes() + 6;  // inside the eight words
  EXPECT_FALSE(PicWriteLoaderCf(c));
  EXPECT_EQ(b.im().msPIC_CF.wordAt(14), 0x3F72);
}

// The AVR EEPROM-only write still puts the firmware back after a failed EEPROM write, but
// no longer ends with "Ok!".
TEST(Mends, AvrEepromWriteFailureEndsWithErrorAfterRestoringTheFirmware) {
  Bench b(9);
  FillAvrCard(b, 2);
  LoadAvrFiles(b, 3, 200);
  const auto program = b.chip().program();
  const auto data = b.chip().data();
  b.box().faults().badRequestAt = 17;
  EXPECT_FALSE(b.session.btAVR_WR_EEClick());
  EXPECT_EQ(b.front.statusText,
            "..Записываем AVR Flash..Проверяем..Записываем Int EEPROM..Проверяем..Ошибка!");
  const auto messages = b.front.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Карточка не отвечает (bad ask) 17 49");
  EXPECT_EQ(messages[1].rfind("Обнаружено ", 0), 0u) << messages[1];
  EXPECT_EQ(b.chip().program(), program);
  EXPECT_EQ(b.chip().data(), data);

  // With no EEPROM image there is nothing to fail: the run ends with "Ok!".
  Bench e(9);
  FillAvrCard(e, 2);
  EXPECT_TRUE(e.session.btAVR_WR_EEClick());
  EXPECT_EQ(e.front.statusText.substr(e.front.statusText.size() - 3), "Ok!");
  EXPECT_TRUE(e.front.messages().empty());
}

// A configuration text that is not one to four hex digits never reaches the chip: word 7
// keeps the file's word, and the three writes that would program it refuse before the card
// is touched.
TEST(Mends, ConfigurationTextThatIsNotOneToFourHexDigitsIsRefusedByEveryWrite) {
  struct Write {
    const char* name;
    bool (Session::*run)();
  };
  const Write writes[] = {{"configuration", &Session::btPIC_Write_CFClick},
                          {"PIC", &Session::btWritePicClick},
                          {"card", &Session::btPicWriteCardClick}};
  struct Typed {
    const char* text;
    size_t hexWordMessages;  // shown while typing
  };
  const Typed texts[] = {{"3FG9", 1}, {"3FF90", 0}, {"", 0}, {"3f", 1}};
  for (const auto& w : writes) {
    for (const auto& t : texts) {
      SCOPED_TRACE(std::string(w.name) + ", \"" + t.text + "\"");
      Bench b(0);
      FillPicCard(b, 2);
      LoadPicFiles(b, 5, 100);
      const uint16_t fileWord = b.im().msPIC_CF.wordAt(14);
      b.front.config = t.text;
      b.session.edPIC_CFChange(t.text);
      EXPECT_EQ(b.front.messages().size(), t.hexWordMessages);
      EXPECT_EQ(b.im().msPIC_CF.wordAt(14), fileWord);
      b.front.clearRecord();
      const auto config = b.chip().config();
      const auto program = b.chip().program();
      const uint64_t before = b.box().hostBytes();

      EXPECT_FALSE((b.session.*w.run)());
      EXPECT_EQ(b.box().hostBytes(), before) << "nothing reaches the box";
      EXPECT_EQ(b.front.messages(),
                std::vector<std::string>{std::string("Неверное слово конфигурации PIC: \"") +
                                         t.text + "\""});
      EXPECT_EQ(b.front.statusText, "Ошибка!");
      EXPECT_EQ(b.chip().config(), config);
      EXPECT_EQ(b.chip().program(), program);
      EXPECT_EQ(b.im().msPIC_CF.wordAt(14), fileWord);
    }
  }
  Bench b(0);
  b.front.config = "3FF5";
  ASSERT_TRUE(b.session.btPIC_Write_CFClick());
  EXPECT_EQ(b.chip().config()[7], 0x3FF5);
}

// A PIC file that the pre-scan rejects loses its name, and the PIC write refuses it instead
// of erasing the card to write empty images.
TEST(Mends, PicFileRejectedByThePreScanClearsTheLabel) {
  Bench b(0);
  FillPicCard(b, 1);
  const auto program = b.chip().program();
  WriteBytes(b.path("bad.hex"), {'x', 'y', 'z'});
  b.front.labels[static_cast<int>(Label::PicFileName)] = b.path("bad.hex");
  b.session.acPIC_File_Select();
  EXPECT_FALSE(b.front.messages().empty());
  EXPECT_EQ(b.front.text(Label::PicFileName), "");
  b.front.clearRecord();
  EXPECT_FALSE(b.session.btWritePicClick());
  EXPECT_EQ(b.chip().program(), program);
  EXPECT_EQ(b.front.messages(), std::vector<std::string>{"Файл не загружен: " + b.path("bad.hex")});
}

// A shorter last dump row shows no bytes of an earlier, longer dump.
TEST(Mends, ShorterLastDumpRowHasEmptyCells) {
  Bench b(0);
  b.im().msWork.assign(Pattern(32, 1));
  b.session.ShowDump(2);
  b.im().msWork.assign(Pattern(20, 9));
  b.session.ShowDump(2);
  const auto& rows = b.front.dumpRows[1];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].count, 4);
  for (int col = 4; col < 16; ++col) EXPECT_EQ(rows[1].cells[col], "") << col;
  EXPECT_EQ(rows[1].text.size(), 4u);
}

}  // namespace
}  // namespace tarvik::test
