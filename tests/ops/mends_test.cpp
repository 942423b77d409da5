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

// An EEPROM file that is named but gave no image (unreadable, or neither .hex nor .bin):
// the EEPROM-only write leaves the card alone, and the whole-card write writes the PIC
// without the EEPROM part, instead of stopping silently with the loader in the card.
TEST(Mends, NamedEepromFileWithoutAnImageLeavesNoLoaderInTheCard) {
  for (const char* file : {"gone.bin", "ee.dat"}) {
    SCOPED_TRACE(file);
    Bench b(3);
    FillPicCard(b, 3);
    LoadPicFiles(b, 5, 100);
    const auto program = b.chip().program();
    const auto eeprom = b.eeprom().cells();
    b.front.labels[static_cast<int>(Label::EEFileName)] = b.path(file);
    if (std::string(file) == "ee.dat") WriteBytes(b.path(file), Pattern(100, 1));
    b.session.acPIC_EE_File_Select();
    ASSERT_TRUE(b.im().msPIC_EE.empty());
    b.front.clearRecord();
    const uint64_t before = b.box().hostBytes();

    EXPECT_FALSE(b.session.btWritePicEEClick());
    EXPECT_EQ(b.box().hostBytes(), before) << "nothing reaches the box";
    EXPECT_EQ(b.chip().program(), program);

    ASSERT_TRUE(b.session.btPicWriteCardClick()) << ::testing::PrintToString(b.front.messages());
    EXPECT_EQ(b.front.statusText, "Чистим PIC...PM...DM...CF...Ok!");
    EXPECT_EQ(WordsLE(b.chip().program()), b.im().msPIC_PM.bytes());
    EXPECT_EQ(b.eeprom().cells(), eeprom);
    EXPECT_TRUE(b.front.messages().empty());
  }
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
  b.box().faults().badRequestAt = 20;
  EXPECT_FALSE(b.session.btAVR_WR_EEClick());
  EXPECT_EQ(b.front.statusText,
            "..Записываем AVR Flash..Проверяем..Записываем Int EEPROM..Проверяем..Ошибка!");
  const auto messages = b.front.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Карточка не отвечает (bad ask) 20 49");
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

// The configuration write sends only a word typed as one to four hex digits.
TEST(Mends, ConfigurationWriteRefusesATextThatIsNotOneToFourHexDigits) {
  struct Case {
    const char* text;
    std::vector<std::string> messages;  // HexWord's, and nothing of the write's own
  };
  const Case cases[] = {{"3FG9", {"Не правильный HEX формат (HexToBin error)"}},
                        {"3FF90", {}},
                        {"", {}},
                        {"3f", {"Не правильный HEX формат (HexToBin error)"}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    Bench b(0);
    b.chip().picWriteConfig(7, 0x3FF9);
    const uint64_t before = b.box().hostBytes();
    b.front.config = k.text;
    EXPECT_FALSE(b.session.btPIC_Write_CFClick());
    EXPECT_EQ(b.box().hostBytes(), before) << "nothing reaches the box";
    EXPECT_EQ(b.front.messages(), k.messages);
    EXPECT_EQ(b.chip().config()[7], 0x3FF9);
  }
  Bench b(0);
  b.front.config = "3FF5";
  ASSERT_TRUE(b.session.btPIC_Write_CFClick());
  EXPECT_EQ(b.chip().config()[7], 0x3FF5);
}

// A PIC file that the pre-scan rejects loses its name, so the PIC write does not erase the
// card to write empty images.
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
  EXPECT_TRUE(b.front.events.empty());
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
