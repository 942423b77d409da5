// The AVR page's workflows end to end on the virtual programmer, for each AVR card type:
// status line, files written, dump captions and what the card holds afterwards.
#include <functional>

#include "files/hex.h"
#include "files/writers.h"
#include "tests/ops/bench.h"
#include "tests/support/recording.h"

namespace tarvik::test {
namespace {

struct AvrType {
  int card;
  const char* name;
};
const AvrType kTypes[] = {{8, "Jupiter2323"},
                          {9, "Jupiter8535"},
                          {10, "Funcard24C64"},
                          {11, "Funcard24C128"},
                          {12, "Funcard24C256"}};

std::vector<uint8_t> HexFileBytes(const std::string& path) {
  RecordingNotifier n;
  MemImage hex, work;
  uint64_t size = 0;
  EXPECT_TRUE(LoadWholeFile(path, hex, kHexTextLimit, size));
  EXPECT_TRUE(ReadHexFile(hex, work, n));
  return work.bytes();
}

class AvrWorkflows : public ::testing::TestWithParam<AvrType> {};

TEST_P(AvrWorkflows, ReadCardSavesThreeFilesAndPutsTheFirmwareBack) {
  Bench b(GetParam().card);
  FillAvrCard(b, 3);
  const auto program = b.chip().program();
  const auto data = b.chip().data();
  const auto cells = b.eeprom().cells();
  const std::string pm = b.path("flash.bin"), dm = b.path("int.hex"), ee = b.path("ext.bin");
  b.front.saveAnswers = {pm, dm, ee};
  b.front.labels[static_cast<int>(Label::AvrFavor)] = "fav";

  ASSERT_TRUE(b.session.btAVR_RD_CARDClick()) << ::testing::PrintToString(b.front.messages());
  EXPECT_EQ(b.front.statusText,
            "..Записываем AVR Flash..Проверяем..Записываем Int EEPROM..Проверяем..Ok!");
  const std::vector<std::string> firstSteps = {
      "Читаем AVR Flash..",
      "Читаем AVR Flash..Int EEPROM..",
      "Читаем AVR Flash..Int EEPROM..Стираем AVR..",
      "Читаем AVR Flash..Int EEPROM..Стираем AVR..Записываем LOADER..",
      "Читаем AVR Flash..Int EEPROM..Стираем AVR..Записываем LOADER..Проверяем..",
      "..Читаем Ext EEPROM..",
      "..Читаем Ext EEPROM..Стираем AVR.."};
  const auto statuses = b.front.statuses();
  ASSERT_GE(statuses.size(), firstSteps.size());
  EXPECT_EQ(std::vector<std::string>(statuses.begin(), statuses.begin() + 7), firstSteps);
  EXPECT_TRUE(b.front.messages().empty());
  EXPECT_EQ(b.front.text(Label::AvrFavor), "");

  const CardFields& f = b.session.fields();
  const auto flash = Wrapped(program, f.AvrPmSize);
  EXPECT_EQ(ReadBytes(pm), flash);
  EXPECT_EQ(HexFileBytes(dm), Wrapped(data, f.AvrDmBytes));
  EXPECT_EQ(ReadBytes(ee), cells);
  EXPECT_EQ(b.im().msAVR_PM.bytes(), flash);
  EXPECT_EQ(b.front.text(Label::Dump1), pm + " (" + std::to_string(f.AvrPmSize * 2) + " байт)");
  EXPECT_EQ(b.front.text(Label::Dump2), dm + " (" + std::to_string(f.AvrDmBytes) + " байт)");
  EXPECT_EQ(b.front.text(Label::Dump3), ee + " (" + std::to_string(f.EeBytes) + " байт)");
  EXPECT_EQ(b.front.dumpPage, 0);
  EXPECT_EQ(b.front.dumpTabs, DumpTabs(Family::Avr));

  EXPECT_EQ(b.chip().program(), program);
  EXPECT_EQ(b.chip().data(), data);
  EXPECT_EQ(b.eeprom().cells(), cells);
  EXPECT_FALSE(b.box().powered());
}

TEST_P(AvrWorkflows, WriteCardWritesExtEepromThenFlashAndIntEeprom) {
  Bench b(GetParam().card);
  FillAvrCard(b, 1);
  LoadAvrFiles(b, 7, b.session.fields().EeBytes);
  ASSERT_TRUE(b.session.btAVR_WR_CARDClick()) << ::testing::PrintToString(b.front.messages());
  const std::vector<std::string> expected = {"Стираем AVR..",
                                             "Стираем AVR..Записываем LOADER..",
                                             "Стираем AVR..Записываем LOADER..Проверяем..",
                                             "..Записываем Ext EEPROM..",
                                             "..Записываем Ext EEPROM..Проверяем..",
                                             "..Записываем Ext EEPROM..Проверяем..Стираем AVR..",
                                             "..",
                                             "..Записываем AVR Flash..",
                                             "..Записываем AVR Flash..Проверяем..",
                                             "..Записываем Int EEPROM..",
                                             "..Записываем Int EEPROM..Проверяем..",
                                             "..Записываем Int EEPROM..Проверяем..Ok!"};
  EXPECT_EQ(b.front.statuses(), expected);
  EXPECT_EQ(FlashBytes(b, b.im().msAVR_PM.size()), b.im().msAVR_PM.bytes());
  for (size_t i = b.im().msAVR_PM.size() / 2; i < b.chip().program().size(); ++i) {
    ASSERT_EQ(b.chip().program()[i], 0xFFFF) << "word " << i << " was erased, never written";
  }
  EXPECT_EQ(Wrapped(b.chip().data(), b.im().msAVR_DM.size()), b.im().msAVR_DM.bytes());
  EXPECT_EQ(b.eeprom().cells(), b.im().msAVR_EE.bytes());
}

TEST_P(AvrWorkflows, ExtEepromWriteKeepsTheFirmware) {
  Bench b(GetParam().card);
  FillAvrCard(b, 2);
  LoadAvrFiles(b, 9, 1000);
  const auto program = b.chip().program();
  const auto data = b.chip().data();
  ASSERT_TRUE(b.session.btAVR_WR_EEClick()) << ::testing::PrintToString(b.front.messages());
  EXPECT_EQ(b.front.statusText,
            "..Записываем AVR Flash..Проверяем..Записываем Int EEPROM..Проверяем..Ok!");
  const auto written = Pattern(1000, 11);
  EXPECT_TRUE(std::equal(written.begin(), written.end(), b.eeprom().cells().begin()));
  EXPECT_EQ(b.chip().program(), program);
  EXPECT_EQ(b.chip().data(), data);
  // The images now hold the card's own contents; the labels still name the loaded files.
  EXPECT_EQ(b.im().msAVR_PM.bytes(), Wrapped(program, b.session.fields().AvrPmSize));
  EXPECT_EQ(b.front.text(Label::AvrPmFile), b.path("in_flash.bin"));
  EXPECT_EQ(b.front.dumpShown, 0);
}

TEST_P(AvrWorkflows, ExtEepromReadShowsPageThree) {
  Bench b(GetParam().card);
  FillAvrCard(b, 4);
  const auto program = b.chip().program();
  const std::string ee = b.path("ext.hex");
  b.front.saveAnswers = {ee};
  ASSERT_TRUE(b.session.btAVR_RD_EEClick());
  EXPECT_EQ(HexFileBytes(ee), b.eeprom().cells());
  EXPECT_EQ(b.front.dumpPage, 2);
  EXPECT_EQ(b.front.text(Label::Dump3), ee + " (" + std::to_string(b.eeprom().size()) + " байт)");
  EXPECT_EQ(b.front.text(Label::Dump1), "");
  EXPECT_EQ(b.chip().program(), program);
}

TEST_P(AvrWorkflows, FlashAndIntEepromAloneSignatureLockAndErase) {
  Bench b(GetParam().card);
  FillAvrCard(b, 5);
  const std::string pm = b.path("f.hex");
  b.front.saveAnswers = {pm};
  ASSERT_TRUE(b.session.btAVR_RD_PMClick());
  EXPECT_EQ(b.front.statusText, "Читаем AVR Flash..Ok!");
  EXPECT_EQ(HexFileBytes(pm), Wrapped(b.chip().program(), b.session.fields().AvrPmSize));
  EXPECT_EQ(b.front.text(Label::Dump1),
            pm + " (" + std::to_string(b.session.fields().AvrPmSize * 2) + " байт)");

  LoadAvrFiles(b, 6, 16);
  b.front.answers = {true};
  ASSERT_TRUE(b.session.btAVR_WR_PMClick());
  EXPECT_EQ(b.front.statusText, "Стираем AVR..Пишем AVR Flash..Проверяем..Ok!");
  EXPECT_EQ(FlashBytes(b, b.im().msAVR_PM.size()), b.im().msAVR_PM.bytes());
  ASSERT_TRUE(b.session.btAVR_WR_DMClick());
  EXPECT_EQ(b.front.statusText, "Пишем AVR Int EEPROM..Проверяем..Ok!");
  EXPECT_EQ(b.chip().data(), b.im().msAVR_DM.bytes());

  ASSERT_TRUE(b.session.btAVR_RD_LBClick());
  const auto sig = b.chip().info().signature;
  EXPECT_EQ(b.front.text(Label::AvrId), Hex2(sig[0]) + " " + Hex2(sig[1]) + " " + Hex2(sig[2]));
  EXPECT_EQ(b.front.statusText, "Ok!");
  ASSERT_TRUE(b.session.btAVR_WR_LBClick());
  EXPECT_EQ(b.front.statusText, "Устанавливаем биты защиты..Ok!");
  EXPECT_EQ(b.chip().avrLockMode(), 3);

  b.front.answers = {false, true};
  EXPECT_FALSE(b.session.btAVR_EraseClick());
  EXPECT_EQ(b.chip().avrLockMode(), 3);
  ASSERT_TRUE(b.session.btAVR_EraseClick());
  EXPECT_EQ(b.front.statusText, "Стираем AVR .. Ok!");
  EXPECT_EQ(b.chip().avrLockMode(), 1);
  EXPECT_EQ(b.chip().program(), std::vector<uint16_t>(b.chip().program().size(), 0xFFFF));
}

INSTANTIATE_TEST_SUITE_P(Types, AvrWorkflows, ::testing::ValuesIn(kTypes),
                         [](const auto& info) { return std::string(info.param.name); });

// The box falls silent from the command that follows `prefix` (run here once to count its
// host bytes, then switched off and on).
void SilentAfter(Bench& b, const std::function<void()>& prefix) {
  const uint64_t before = b.box().hostBytes();
  prefix();
  const uint64_t used = b.box().hostBytes() - before;
  b.box().switchOffOn();
  b.box().faults().silentFromHostByte = b.box().hostBytes() + used + 1;
}

// Edges of the page's handlers: empty images, a box that stops answering at a given
// command, a lock-bit write that makes no card test, the whole-card write's empty images.
TEST(AvrEdges, StatusResultAndMessages) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> setup;
    bool (Session::*run)();
    bool result;
    const char* status;  // the whole status line at the end ("X" is the text before)
    // Every message shown; a silent box fails the wrapper's power-off too.
    std::vector<std::string> messages;
  };
  const std::string offLost = "Нет связи с программатором (power off)";
  auto present = [](Bench& b) { b.session.CardPresent(); };
  const Case cases[] = {
      {"flash write, empty image",
       [](Bench& b) { b.front.answers = {true}; },
       &Session::btAVR_WR_PMClick,
       true,
       "Стираем AVR..Пишем AVR Flash..Проверяем..Ok!",
       {}},
      {"int eeprom write, empty image",
       nullptr,
       &Session::btAVR_WR_DMClick,
       true,
       "Пишем AVR Int EEPROM..Проверяем..Ok!",
       {}},
      {"int eeprom read, no programming mode",
       [&](Bench& b) {
         b.front.saveAnswers = {b.path("dm.bin")};
         SilentAfter(b, [&] { present(b); });
       },
       &Session::btAVR_RD_DMClick,
       false,
       "Читаем AVR Int EEPROM..",
       {offLost, "Нет связи с программатором (avr_prog_mode)"}},
      {"flash read, no programming mode",
       [&](Bench& b) {
         b.front.saveAnswers = {b.path("pm.bin")};
         SilentAfter(b, [&] { present(b); });
       },
       &Session::btAVR_RD_PMClick,
       false,
       "X",
       {offLost, "Нет связи с программатором (avr_prog_mode)"}},
      {"signature unanswered",
       [&](Bench& b) {
         SilentAfter(b, [&] {
           present(b);
           b.session.commands().AvrProgMode();
         });
       },
       &Session::btAVR_RD_LBClick,
       false,
       "X",
       {offLost, "Нет связи с программатором (rd_sig)"}},
      {"lock bits with no card in the slot",
       [](Bench& b) { b.box().setPresenceSwitch(false); },
       &Session::btAVR_WR_LBClick,
       true,
       "Устанавливаем биты защиты..Ok!",
       {}},
      {"whole-card write, flash only",
       [](Bench& b) {
         b.im().msAVR_PM.assign(std::vector<uint8_t>{1, 2, 3, 4, 5});
       },
       &Session::btAVR_WR_CARDClick,
       true,
       "Стираем AVR..Записываем AVR Flash..Проверяем..Ok!",
       {}},
      {"ext eeprom write, nothing loaded",
       nullptr,
       &Session::btAVR_WR_EEClick,
       true,
       "..Записываем AVR Flash..Проверяем..Записываем Int EEPROM..Проверяем..Ok!",
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b(9);
    FillAvrCard(b, 6);
    if (k.setup) k.setup(b);
    b.front.clearRecord();
    b.front.statusText = "X";
    b.front.labels[static_cast<int>(Label::AvrId)] = "1E 93 03";
    EXPECT_EQ((b.session.*k.run)(), k.result);
    EXPECT_EQ(b.front.statusText, k.status);
    EXPECT_EQ(b.front.messages(), k.messages);
    if (k.run == &Session::btAVR_RD_LBClick) {
      EXPECT_EQ(b.front.text(Label::AvrId), "-- -- --");
    }
  }
}

// A file of the card reads that cannot be written stops the run, but never with the card
// powered, and never with the loader in place of the card's own firmware: a flash or
// internal-EEPROM file fails before the erase, an external-EEPROM file after it, when the
// firmware is written back first.
TEST(AvrReadFileFailures, TheCardIsPoweredOffAndKeepsItsFirmware) {
  struct Case {
    const char* name;
    bool (Session::*run)();
    int failing;  // which save answer names a missing folder
    const char* status;
  };
  const char* restored =
      "..Записываем AVR Flash..Проверяем..Записываем Int EEPROM..Проверяем..Ошибка!";
  const Case cases[] = {
      {"card flash file", &Session::btAVR_RD_CARDClick, 0, "Читаем AVR Flash..Int EEPROM.."},
      {"card int eeprom file", &Session::btAVR_RD_CARDClick, 1, "Читаем AVR Flash..Int EEPROM.."},
      {"card ext eeprom file", &Session::btAVR_RD_CARDClick, 2, restored},
      {"ext eeprom file", &Session::btAVR_RD_EEClick, 0, restored}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b(10);
    FillAvrCard(b, 8);
    const auto program = b.chip().program();
    const auto data = b.chip().data();
    const size_t dialogs = k.run == &Session::btAVR_RD_CARDClick ? 3 : 1;
    std::deque<std::optional<std::string>> answers;
    for (size_t i = 0; i < dialogs; ++i)
      answers.push_back(b.path("f" + std::to_string(i) + ".bin"));
    const std::string missing = b.path("no-such-folder/x.bin");
    answers[k.failing] = missing;
    b.front.saveAnswers = answers;

    EXPECT_FALSE((b.session.*k.run)());
    const auto messages = b.front.messages();
    ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
    EXPECT_NE(messages[0].find(missing), std::string::npos) << messages[0];
    EXPECT_FALSE(b.box().powered());
    EXPECT_EQ(b.chip().program(), program);
    EXPECT_EQ(b.chip().data(), data);
    EXPECT_EQ(b.front.statusText, k.status);
    EXPECT_EQ(b.front.dumpShown, 0);
  }
}

// The whole-card write with permanent protection: lock bits and signature after the write,
// and a second "Ok!".
TEST(AvrProtectAlways, WholeCardWriteEndsWithLockAndSignature) {
  Bench b(10);
  LoadAvrFiles(b, 1, 0);
  b.session.GroupBox5DblClick();
  EXPECT_EQ(b.front.messages(),
            std::vector<std::string>{"Защита от записи будет устанавливаться постоянно"});
  ASSERT_TRUE(b.session.btAVR_WR_CARDClick());
  EXPECT_EQ(b.front.statusText, "Ok!Ok!");
  EXPECT_EQ(b.chip().avrLockMode(), 3);
  EXPECT_EQ(b.front.text(Label::AvrId).size(), 8u);
}

}  // namespace
}  // namespace tarvik::test
