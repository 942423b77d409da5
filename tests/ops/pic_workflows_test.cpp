// The PIC page's workflows end to end on the virtual programmer: one card type of each PIC
// group, checking the status line, the files written, the dump captions and what the card
// holds afterwards.
#include "files/hex.h"
#include "files/writers.h"
#include "tests/ops/bench.h"
#include "tests/support/recording.h"

namespace tarvik::test {
namespace {

struct PicGroup {
  int card;
  const char* chip;
};
const PicGroup kGroups[] = {{0, "PIC16F84"}, {3, "PIC16F628"}, {6, "PIC16F876"}};

struct PicFile {
  MemImage pm, dm, cf;
};

PicFile ReadPicFile(const std::string& path) {
  RecordingNotifier n;
  MemImage hex, work;
  uint64_t size = 0;
  EXPECT_TRUE(LoadWholeFile(path, hex, kHexTextLimit, size)) << path;
  PicFile f;
  EXPECT_TRUE(SizePicHex(hex, f.pm, f.dm, n)) << path;
  EXPECT_TRUE(ReadHexFile(hex, work, n)) << path;
  SplitPicImage(work, f.pm, f.dm, f.cf);
  return f;
}

class PicWorkflows : public ::testing::TestWithParam<PicGroup> {};

TEST_P(PicWorkflows, ReadCardSavesBothFilesShowsFourPagesAndPutsTheFirmwareBack) {
  Bench b(GetParam().card);
  FillPicCard(b, 5);
  const auto program = b.chip().program();
  const auto config = b.chip().config();
  const auto eeprom = b.eeprom().cells();
  const std::string pic = b.path("card.hex"), ee = b.path("card.bin");
  b.front.saveAnswers = {pic, ee};
  b.front.labels[static_cast<int>(Label::PicFavor)] = "old favourite";

  ASSERT_TRUE(b.session.btPicReadCardClick()) << ::testing::PrintToString(b.front.messages());
  EXPECT_EQ(b.front.statusText,
            "PM...DM...Config...LOADER >...Zu CF...EEPROM...< LOADER...CF...Ok!");
  EXPECT_TRUE(b.front.messages().empty());
  EXPECT_EQ(b.front.text(Label::PicFileName), pic);
  EXPECT_EQ(b.front.text(Label::EEFileName), ee);
  EXPECT_EQ(b.front.text(Label::PicFavor), "");

  // The files, read back.
  const PicFile file = ReadPicFile(pic);
  EXPECT_EQ(file.pm.bytes(), WordsLE(program));
  EXPECT_EQ(file.dm.bytes(), CellsOf(b.chip().data()));
  EXPECT_EQ(file.cf.wordAt(14), config[7]);
  EXPECT_EQ(ReadBytes(ee), eeprom);

  // The dump pages and their captions.
  const CardFields& f = b.session.fields();
  EXPECT_EQ(b.front.text(Label::Dump1),
            pic + " PIC PM (" + std::to_string(f.PicPmWords * 2) + " байт)");
  EXPECT_EQ(b.front.text(Label::Dump2), pic + " PIC CF(16 байт)");
  EXPECT_EQ(b.front.text(Label::Dump3),
            pic + " PIC DM(" + std::to_string(f.PicDmBytes * 2) + " байт)");
  EXPECT_EQ(b.front.text(Label::Dump4), ee + " (" + std::to_string(f.EeBytes) + " байт)");
  EXPECT_EQ(b.front.dumpRows[3].size(), f.EeBytes / 16);
  EXPECT_EQ(b.front.dumpPage, 0);
  EXPECT_EQ(b.front.dumpShown, 1);

  // The card keeps its firmware and its configuration; the EEPROM was only read.
  EXPECT_EQ(b.chip().program(), program);
  EXPECT_EQ(b.chip().config()[7], config[7]);
  EXPECT_EQ(b.eeprom().cells(), eeprom);
  EXPECT_FALSE(b.box().powered());
  EXPECT_EQ(b.front.progress.back(), 100);
}

TEST_P(PicWorkflows, ReadPicSavesTheHexFileAndShowsThreePages) {
  Bench b(GetParam().card);
  FillPicCard(b, 9);
  const std::string pic = b.path("pic.hex");
  b.front.saveAnswers = {pic};
  ASSERT_TRUE(b.session.btReadPicClick());
  EXPECT_EQ(b.front.statusText, "Читаем PIC PM...Читаем PIC DM...Читаем конфигурацию...Ok!");
  const PicFile file = ReadPicFile(pic);
  EXPECT_EQ(file.pm.bytes(), WordsLE(b.chip().program()));
  EXPECT_EQ(file.dm.bytes(), CellsOf(b.chip().data()));
  EXPECT_EQ(b.front.config, Hex4(b.chip().config()[7]));
  EXPECT_EQ(b.front.text(Label::PicId), Hex4(b.chip().info().deviceId));
  EXPECT_EQ(b.front.text(Label::Dump2), pic + " PIC CF(16 байт)");
  EXPECT_EQ(b.front.text(Label::Dump4), "");
  EXPECT_EQ(b.im().msWork, b.im().msPIC_DM);
}

TEST_P(PicWorkflows, WriteCardWritesTheEepromThenTheFirmware) {
  Bench b(GetParam().card);
  FillPicCard(b, 1);
  LoadPicFiles(b, 3, 1000);
  const MemImage pm = b.im().msPIC_PM, dm = b.im().msPIC_DM;
  const uint16_t configWord = b.im().msPIC_CF.wordAt(14);
  b.front.clearRecord();

  ASSERT_TRUE(b.session.btPicWriteCardClick()) << ::testing::PrintToString(b.front.messages());
  const std::vector<std::string> expected = {"",
                                             "Чистим PIC...",
                                             "Чистим PIC...LOADER...",
                                             "Чистим PIC...LOADER...ZU CF...",
                                             "Чистим PIC...LOADER...ZU CF...EEPROM...",
                                             "Чистим PIC...LOADER...ZU CF...EEPROM...VERIFY...",
                                             "Чистим PIC...LOADER...ZU CF...EEPROM...VERIFY...Ok! ",
                                             "Чистим PIC...",
                                             "Чистим PIC...PM...",
                                             "Чистим PIC...PM...DM...",
                                             "Чистим PIC...PM...DM...CF...",
                                             "Чистим PIC...PM...DM...CF...Ok!"};
  EXPECT_EQ(b.front.statuses(), expected);
  EXPECT_EQ(WordsLE(b.chip().program()), pm.bytes());
  EXPECT_EQ(CellsOf(b.chip().data()), dm.bytes());
  const uint16_t implemented = b.chip().info().configImplemented;
  EXPECT_EQ(b.chip().config()[7] & implemented, configWord & implemented);
  const auto written = Pattern(1000, 3);
  EXPECT_TRUE(std::equal(written.begin(), written.end(), b.eeprom().cells().begin()));
  EXPECT_EQ(b.session.fields().EraseDelay, GetParam().card <= 1 ? 155 : 75);
  EXPECT_EQ(b.box().delayByte(), GetParam().card <= 1 ? 155 : 75);
}

TEST_P(PicWorkflows, EepromOnlyWriteKeepsTheCardsFirmwareAndTheLoadedProgram) {
  Bench b(GetParam().card);
  FillPicCard(b, 2);
  LoadPicFiles(b, 4, b.session.fields().EeBytes);
  const auto program = b.chip().program();
  const auto config = b.chip().config();
  const MemImage loadedPm = b.im().msPIC_PM;

  ASSERT_TRUE(b.session.btWritePicEEClick()) << ::testing::PrintToString(b.front.messages());
  EXPECT_EQ(b.front.statusText, "PM...CF...LOADER...ZU CF...EEPROM...VERIFY...PM...CF...Ok!");
  EXPECT_EQ(b.eeprom().cells(), Pattern(b.session.fields().EeBytes, 4));
  EXPECT_EQ(b.chip().program(), program);
  EXPECT_EQ(b.chip().config()[7], config[7]);
  // The loaded program stays whole, so a later PIC write writes all of it.
  EXPECT_EQ(b.im().msPIC_PM, loadedPm);
  EXPECT_EQ(b.im().msPIC_LoaderArea.size(),
            b.im().msLoader[PicLoaderSlotFor(b.session.fields().EeType)].size());
  b.front.clearRecord();
  ASSERT_TRUE(b.session.btWritePicClick());
  EXPECT_EQ(WordsLE(b.chip().program()), loadedPm.bytes());
}

TEST_P(PicWorkflows, EepromOnlyReadKeepsTheFirmwareAndShowsPageFour) {
  Bench b(GetParam().card);
  FillPicCard(b, 6);
  const auto program = b.chip().program();
  const std::string ee = b.path("ee.hex");
  b.front.saveAnswers = {ee};
  ASSERT_TRUE(b.session.btReadPIC_EEClick());
  EXPECT_EQ(b.front.statusText, "PM...CF...LOADER...ZU CF...EEPROM...PM...CF...Ok!");
  EXPECT_EQ(b.chip().program(), program);
  EXPECT_EQ(b.im().msPIC_EE.bytes(), b.eeprom().cells());
  RecordingNotifier n;
  MemImage hex, work;
  uint64_t size = 0;
  ASSERT_TRUE(LoadWholeFile(ee, hex, kHexTextLimit, size));
  ASSERT_TRUE(ReadHexFile(hex, work, n));
  EXPECT_EQ(work.bytes(), b.eeprom().cells());
  EXPECT_EQ(b.front.dumpPage, 3);
  EXPECT_EQ(b.front.text(Label::Dump4),
            ee + " (" + std::to_string(b.session.fields().EeBytes) + " байт)");
  EXPECT_EQ(b.front.text(Label::Dump1), "");
}

TEST_P(PicWorkflows, ConfigurationReadWriteAndErase) {
  Bench b(GetParam().card);
  FillPicCard(b, 7);
  ASSERT_TRUE(b.session.btPIC_Read_CFClick());
  EXPECT_EQ(b.front.statusText, "Читаем конфигурацию PICа ...OK!");
  EXPECT_EQ(b.front.config, Hex4(b.chip().config()[7]));

  const uint16_t mask = PicProtectionMask(GetParam().card);
  const std::string typed = Hex4(mask | 0x1);
  b.front.config = typed;
  b.session.edPIC_CFChange(typed);
  ASSERT_TRUE(b.session.btPIC_Write_CFClick());
  EXPECT_EQ(b.front.statusText, "Пишем конфигурацию PICа ...OK!");
  EXPECT_EQ(b.chip().config()[7] & mask, mask);
  EXPECT_EQ(b.front.config, Hex4(b.chip().config()[7]));

  b.front.answers = {true};
  ASSERT_TRUE(b.session.SpeedButton22Click());
  EXPECT_EQ(b.front.statusText, "Стираем PIC..OK!");
  EXPECT_EQ(b.chip().program(), std::vector<uint16_t>(b.chip().program().size(), 0x3FFF));
  EXPECT_EQ(b.front.config, "3FFF");
}

INSTANTIATE_TEST_SUITE_P(Groups, PicWorkflows, ::testing::ValuesIn(kGroups),
                         [](const auto& info) { return std::string(info.param.chip); });

// Each PIC card type programs its chip with its own delay: 155 for the two PIC16F84(A)
// types, 75 for the others. The write sets it, whatever the field held before.
TEST(PicWriteDelay, EveryPicCardTypeSendsItsOwn) {
  const struct {
    int card;
    uint8_t delay;
  } rows[] = {{0, 155}, {1, 155}, {2, 75}, {3, 75}, {4, 75}, {5, 75}, {6, 75}, {7, 75}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.card);
    Bench b(r.card);
    FillPicCard(b, 5);
    LoadPicFiles(b, 6, 16);
    b.session.fields().EraseDelay = 0;
    ASSERT_TRUE(b.session.btWritePicClick()) << ::testing::PrintToString(b.front.messages());
    EXPECT_EQ(b.box().delayByte(), r.delay);
    EXPECT_EQ(WordsLE(b.chip().program()), b.im().msPIC_PM.bytes());
  }
}

// The configuration edit box stores a text of one to four hex digits in word 7 of msPIC_CF;
// any other text leaves word 7 at its last valid value. It sends nothing and shows only
// HexWord's message; the other words stay.
TEST(PicConfigEditBox, OnlyOneToFourHexDigitsChangeWordSeven) {
  const auto pattern = Pattern(16, 9);
  const auto kept = static_cast<uint16_t>(pattern[14] | pattern[15] << 8);
  struct Case {
    const char* text;
    uint16_t stored;
    size_t messages;
  };
  const Case cases[] = {{"3F", 0x003F, 0},  {"3FF9", 0x3FF9, 0}, {"0", 0x0000, 0},
                        {"3FF90", kept, 0}, {"", kept, 0},       {"3X", kept, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    Bench b(0);
    b.im().msPIC_CF.assign(Pattern(16, 9));
    const uint64_t before = b.box().hostBytes();
    const int repaints = b.front.repaints;
    b.session.edPIC_CFChange(k.text);
    EXPECT_EQ(b.front.messages().size(), k.messages);
    EXPECT_EQ(b.im().msPIC_CF.wordAt(14), k.stored);
    EXPECT_EQ(b.im().msPIC_CF.bytes().size(), 16u);
    const auto first = Pattern(14, 9);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), b.im().msPIC_CF.bytes().begin()));
    EXPECT_EQ(b.box().hostBytes(), before);
    EXPECT_GT(b.front.repaints, repaints);
  }
}

// The configuration handlers reset the progress bar; the erase leaves it alone.
TEST(PicConfigHandlers, ProgressResetByTheReadAndWriteButNotByTheErase) {
  struct Handler {
    const char* name;
    bool (Session::*run)();
    std::vector<int> progress;
  };
  const Handler handlers[] = {{"read", &Session::btPIC_Read_CFClick, {0}},
                              {"write", &Session::btPIC_Write_CFClick, {0}},
                              {"erase", &Session::SpeedButton22Click, {}}};
  for (const auto& h : handlers) {
    SCOPED_TRACE(h.name);
    Bench b(6);
    FillPicCard(b, 1);
    b.front.config = "3FFF";
    b.front.answers = {true};
    ASSERT_TRUE((b.session.*h.run)()) << ::testing::PrintToString(b.front.messages());
    EXPECT_EQ(b.front.progress, h.progress);
  }
}

// The erase's missing acknowledgement is reported but counts as done: each handler goes on
// with its next step.
TEST(PicErase, MissingAcknowledgementIsReportedAndTheHandlerGoesOn) {
  struct Handler {
    const char* name;
    bool (Session::*run)();
    const char* status;
  };
  const Handler handlers[] = {
      {"write PIC", &Session::btWritePicClick, "Чистим PIC...PM...DM...CF...Ok!"},
      {"erase", &Session::SpeedButton22Click, "Стираем PIC..OK!"},
      {"write card", &Session::btPicWriteCardClick, "Чистим PIC...PM...DM...CF...Ok!"},
  };
  for (const auto& h : handlers) {
    SCOPED_TRACE(h.name);
    Bench b(0);
    FillPicCard(b, 4);
    LoadPicFiles(b, 6, 64);
    b.front.clearRecord();
    b.front.answers = {true};
    // 'c', then 'i' 'k' for programming mode, then 'h' and the delay: the 6th byte is 'r'.
    b.box().faults().wrongAnswerAtHostByte = b.box().hostBytes() + 6;
    ASSERT_TRUE((b.session.*h.run)()) << ::testing::PrintToString(b.front.messages());
    EXPECT_EQ(b.front.messages(),
              std::vector<std::string>{"Нет связи с программатором (pic erase)"});
    EXPECT_EQ(b.front.statusText, h.status);
  }
}

// The whole-card write by the names shown: the card test always runs first; each part runs
// only when its file is named.
TEST(PicWholeCardWrite, EachPartRunsOnlyWhenItsFileIsNamed) {
  struct Case {
    bool pic, ee;
    const char* status;
    bool loaderLeft;  // the card ends holding the loader
  };
  const Case cases[] = {{true, false, "Чистим PIC...PM...DM...CF...Ok!", false},
                        {false, true, "Чистим PIC...LOADER...ZU CF...EEPROM...VERIFY...Ok! ", true},
                        {false, false, "", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    Bench b(3);
    FillPicCard(b, 2);
    LoadPicFiles(b, 7, 300);
    const auto program = b.chip().program();
    if (!k.pic) b.front.labels[static_cast<int>(Label::PicFileName)] = "";
    if (!k.ee) b.front.labels[static_cast<int>(Label::EEFileName)] = "";
    b.front.clearRecord();
    b.session.fields().EraseDelay = 0;
    const uint64_t before = b.box().hostBytes();
    EXPECT_EQ(b.session.btPicWriteCardClick(), k.pic || k.ee);
    EXPECT_EQ(b.front.statusText, k.status);
    EXPECT_EQ(b.session.fields().EraseDelay, 75);
    EXPECT_TRUE(b.front.messages().empty()) << ::testing::PrintToString(b.front.messages());
    const auto& loader = b.im().msLoader[PicLoaderSlotFor(b.session.fields().EeType)];
    if (k.pic) {
      EXPECT_EQ(WordsLE(b.chip().program()), b.im().msPIC_PM.bytes());
    }
    if (k.loaderLeft) {
      const auto chip = WordsLE(b.chip().program());
      EXPECT_TRUE(std::equal(loader.bytes().begin(), loader.bytes().end(), chip.begin()));
      const uint16_t implemented = b.chip().info().configImplemented;
      EXPECT_EQ(b.chip().config()[7] & implemented, PicLoaderConfigWord(3) & implemented);
    }
    if (!k.pic && !k.ee) {
      EXPECT_EQ(b.box().hostBytes(), before + 1) << "only the card test";
      EXPECT_EQ(b.chip().program(), program);
    }
  }
}

// A code-protected card: the reads and the EEPROM-only write refuse it before anything is
// written; the whole-card write erases it and writes it.
TEST(PicProtection, ProtectedCardRefusedByReadsWrittenByWholeCardWrite) {
  struct Handler {
    const char* name;
    bool (Session::*run)();
  };
  const Handler refused[] = {{"read PIC", &Session::btReadPicClick},
                             {"read EEPROM", &Session::btReadPIC_EEClick},
                             {"read card", &Session::btPicReadCardClick},
                             {"write EEPROM", &Session::btWritePicEEClick}};
  for (const auto& h : refused) {
    SCOPED_TRACE(h.name);
    Bench b(3);
    FillPicCard(b, 1);
    b.chip().picWriteConfig(7, 0x0000);  // every protection bit programmed
    const auto program = b.chip().program();
    const auto eeprom = b.eeprom().cells();
    b.front.labels[static_cast<int>(Label::EEFileName)] = "named.bin";
    b.im().msPIC_EE.assign(Pattern(64, 1));
    b.front.saveAnswers = {b.path("x.hex"), b.path("y.bin")};
    EXPECT_FALSE((b.session.*h.run)());
    EXPECT_EQ(b.front.messages(), std::vector<std::string>{"Установлен бит защиты"});
    for (const auto& e : b.front.events) EXPECT_EQ(e.rfind("save:", 0), std::string::npos) << e;
    EXPECT_EQ(b.chip().program(), program);
    EXPECT_EQ(b.eeprom().cells(), eeprom);
    EXPECT_FALSE(b.box().powered());
  }
  Bench b(3);
  b.chip().picWriteConfig(7, 0x0000);
  LoadPicFiles(b, 8, 512);
  ASSERT_TRUE(b.session.btPicWriteCardClick()) << ::testing::PrintToString(b.front.messages());
  EXPECT_EQ(WordsLE(b.chip().program()), b.im().msPIC_PM.bytes());
  const auto written = Pattern(512, 8);
  EXPECT_TRUE(std::equal(written.begin(), written.end(), b.eeprom().cells().begin()));
}

}  // namespace
}  // namespace tarvik::test
