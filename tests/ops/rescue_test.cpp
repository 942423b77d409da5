// Card rescue: what the card workflows that keep a card's firmware leave on disk when they
// fail with the loader in the card, that a second run does not take the loader for the
// firmware, and that the rescue file puts the card back as it was.
#include "ops/rescue.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "assets/loaders.h"
#include "files/hex.h"
#include "tests/ops/bench.h"
#include "tests/support/writer_calls.h"

namespace tarvik::test {
namespace {

constexpr const char* kLoaderInCard = "В карточке LOADER вместо её прошивки.";

struct Fault {
  const char* status;  // the step that falls silent half-way
  // The card then holds (part of) the loader: a new run is refused. An erased AVR or one
  // whose flash is partly back holds no loader, and a new run keeps what it holds.
  bool loaderLeft;
};

struct Flow {
  const char* name;
  int card;
  bool (Session::*run)();
  int saveDialogs;
  std::vector<Fault> faults;
};

const std::vector<Flow>& Flows() {
  static const std::vector<Flow> flows = {
      {"PIC read EEPROM",
       0,
       &Session::btReadPIC_EEClick,
       1,
       {{"PM...CF...LOADER...", true},
        {"PM...CF...LOADER...ZU CF...", true},
        {"PM...CF...LOADER...ZU CF...EEPROM...", true},
        {"PM...CF...LOADER...ZU CF...EEPROM...PM...", true},
        {"PM...CF...LOADER...ZU CF...EEPROM...PM...CF...", false}}},
      {"PIC read card",
       3,
       &Session::btPicReadCardClick,
       2,
       {{"PM...DM...Config...LOADER >...", true},
        {"PM...DM...Config...LOADER >...Zu CF...EEPROM...", true},
        {"PM...DM...Config...LOADER >...Zu CF...EEPROM...< LOADER...", true},
        {"PM...DM...Config...LOADER >...Zu CF...EEPROM...< LOADER...CF...", false}}},
      {"PIC write EEPROM",
       6,
       &Session::btWritePicEEClick,
       0,
       {{"PM...CF...LOADER...ZU CF...", true},
        {"PM...CF...LOADER...ZU CF...EEPROM...", true},
        {"PM...CF...LOADER...ZU CF...EEPROM...VERIFY...", true},
        {"PM...CF...LOADER...ZU CF...EEPROM...VERIFY...PM...", true}}},
      {"AVR read EEPROM",
       8,
       &Session::btAVR_RD_EEClick,
       1,
       {{"Читаем AVR Flash..Int EEPROM..Стираем AVR..Записываем LOADER..", true},
        {"Читаем AVR Flash..Int EEPROM..Стираем AVR..Записываем LOADER..Проверяем..", true},
        {"..Читаем Ext EEPROM..", true},
        {"..Читаем Ext EEPROM..Стираем AVR..", false},  // erased: no loader, no firmware
        {"..Записываем AVR Flash..", false},
        {"..Записываем AVR Flash..Проверяем..Записываем Int EEPROM..", false}}},
      {"AVR read card",
       10,
       &Session::btAVR_RD_CARDClick,
       3,
       {{"Читаем AVR Flash..Int EEPROM..Стираем AVR..Записываем LOADER..", true},
        {"..Читаем Ext EEPROM..", true},
        {"..Записываем AVR Flash..Проверяем..", false}}},
      {"AVR write EEPROM",
       9,
       &Session::btAVR_WR_EEClick,
       0,
       {{"Читаем AVR Flash..Int EEPROM..Стираем AVR..Записываем LOADER..", true},
        {"..Записываем Ext EEPROM..Проверяем Ext EEPROM..", true},
        {"..Стираем AVR..", false},
        {"..Записываем AVR Flash..", false}}},
  };
  return flows;
}

bool IsPic(const Flow& f) {
  return FamilyOf(f.card) == Family::Pic;
}

std::vector<std::string> RescueFiles(Bench& b) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(b.path("rescue"), ec)) {
    files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The rescue file holds what the card held: the words the loader covers and the eight
// configuration words of a PIC; the flash and internal EEPROM of an AVR as read.
void ExpectRescueHolds(Bench& b, const Flow& f, const CardContents& card, const std::string& path) {
  if (IsPic(f)) {
    MemImage text, all;
    uint64_t size = 0;
    ASSERT_TRUE(LoadWholeFile(path, text, kHexTextLimit, size));
    RecordingNotifier n;
    ASSERT_TRUE(ReadHexFile(text, all, n));
    const size_t words = LoaderImage(PicLoaderSlotFor(b.session.fields().EeType)).size() / 2;
    const std::vector<uint16_t> area(card.program.begin(), card.program.begin() + words);
    EXPECT_EQ(std::vector<uint8_t>(all.bytes().begin(), all.bytes().begin() + 2 * words),
              WordsLE(area));
    const std::vector<uint16_t> config(card.config.begin(), card.config.end());
    ASSERT_GE(all.size(), kPicConfigStart + 16);
    EXPECT_EQ(std::vector<uint8_t>(all.bytes().begin() + kPicConfigStart,
                                   all.bytes().begin() + kPicConfigStart + 16),
              WordsLE(config));
  } else {
    EXPECT_EQ(ReadBytes(path), Wrapped(card.program, b.session.fields().AvrPmSize));
    EXPECT_EQ(ReadBytes(RescuePartner(path)), card.data);
  }
}

// Where each step of the flow begins, from a run that nothing disturbs.
Marks DryRunMarks(const Flow& f) {
  Bench dry(f.card);
  PrepareCardAndFiles(dry);
  AnswerSaveDialogs(dry, f.saveDialogs);
  return StepMarks(dry, f.run);
}

void ExpectCardIs(Bench& b, const Flow& f, const CardContents& card) {
  EXPECT_EQ(b.chip().program(), card.program);
  if (IsPic(f)) {
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b.chip().picReadConfig(i), card.config[size_t(i)]) << i;
  } else {
    EXPECT_EQ(b.chip().data(), card.data);
  }
}

TEST(Rescue, AGoodRunKeepsItsRescueFileOnlyWhileTheLoaderIsInTheCard) {
  for (const Flow& f : Flows()) {
    SCOPED_TRACE(f.name);
    Bench b(f.card);
    const CardContents card = PrepareCardAndFiles(b);
    AnswerSaveDialogs(b, f.saveDialogs);
    bool rescueDuringRun = false;
    b.front.onStatus = [&](const std::string& s) {
      if (s.find("LOADER") != std::string::npos) {
        rescueDuringRun = rescueDuringRun || std::filesystem::exists(b.session.rescuePath());
      }
    };
    ASSERT_TRUE((b.session.*f.run)()) << ::testing::PrintToString(b.front.messages());
    EXPECT_TRUE(rescueDuringRun) << "the card's firmware was on disk while the loader ran";
    EXPECT_EQ(RescueFiles(b), std::vector<std::string>{});
    EXPECT_EQ(b.session.rescuePath(), "");
    EXPECT_FALSE(b.session.loaderInCard());
    ExpectCardIs(b, f, card);
  }
}

TEST(Rescue, AFailureWithTheLoaderInTheCardLeavesItsFirmwareOnDiskAndTheRescuePutsItBack) {
  for (const Flow& f : Flows()) {
    const Marks marks = DryRunMarks(f);
    for (const Fault& fault : f.faults) {
      SCOPED_TRACE(std::string(f.name) + " / " + fault.status);
      Bench b(f.card);
      const CardContents card = PrepareCardAndFiles(b);
      AnswerSaveDialogs(b, f.saveDialogs);
      SilenceInStep(b, marks, fault.status);
      EXPECT_FALSE((b.session.*f.run)());

      // One rescue file (an AVR pair), named in one more message after the step's own.
      const auto files = RescueFiles(b);
      ASSERT_EQ(files.size(), IsPic(f) ? 1u : 2u);
      const std::string rescue = b.session.rescuePath();
      ASSERT_EQ(rescue, IsPic(f) ? files[0] : files[1]) << "the .flash.bin of a pair";
      EXPECT_EQ(RescueCardType(rescue), f.card);
      EXPECT_TRUE(b.session.loaderInCard());
      const auto messages = b.front.messages();
      ASSERT_GE(messages.size(), 2u) << ::testing::PrintToString(messages);
      const std::string where =
          IsPic(f) ? " Прошивка сохранена в файле: " + rescue
                   : " Прошивка сохранена в файлах: " + rescue + " и " + RescuePartner(rescue);
      EXPECT_EQ(messages.back(), kLoaderInCard +
                                     std::string(" Верните её: \"Файл\" → \"Восстановить "
                                                 "карточку\".") +
                                     where);
      ExpectRescueHolds(b, f, card, rescue);

      // A second run does not keep the loader as the card's firmware.
      Recover(b);
      const auto left = b.chip().program();
      AnswerSaveDialogs(b, f.saveDialogs);
      const bool again = (b.session.*f.run)();
      if (fault.loaderLeft) {
        EXPECT_FALSE(again);
        EXPECT_EQ(b.front.messages(),
                  std::vector<std::string>{
                      kLoaderInCard +
                      std::string(" Если последний файл спасения с этой карточки, верните её "
                                  "прошивку: \"Файл\" → \"Восстановить карточку\"; если нет, "
                                  "запишите карточку её прошивкой. Последний файл спасения: ") +
                      rescue});
        EXPECT_EQ(b.chip().program(), left) << "nothing written";
        EXPECT_EQ(RescueFiles(b), files);
      }

      // The rescue file puts the card back, byte for byte.
      Recover(b);
      b.front.answers = {true};
      ASSERT_TRUE(b.session.restoreCard(rescue)) << ::testing::PrintToString(b.front.messages());
      ExpectCardIs(b, f, card);
      EXPECT_TRUE(std::filesystem::exists(rescue)) << "the file stays until the user drops it";
    }
  }
}

TEST(Rescue, ARescueFileThatCannotBeWrittenStopsTheRunBeforeTheCardIsTouched) {
  for (const Flow& f : Flows()) {
    SCOPED_TRACE(f.name);
    Bench b(f.card);
    const CardContents card = PrepareCardAndFiles(b);
    AnswerSaveDialogs(b, f.saveDialogs);
    // A plain file where the rescue folder should be.
    WriteBytes(b.path("taken"), {1});
    b.session.setRescueFolder(b.path("taken"));
    EXPECT_FALSE((b.session.*f.run)());
    const auto messages = b.front.messages();
    ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[0].rfind(std::string(kCannotWriteFile) + b.path("taken") + "/", 0), 0u)
        << messages[0];
    EXPECT_EQ(b.front.statusText.find("LOADER"), std::string::npos);
    EXPECT_EQ(b.front.statusText.find("Стираем"), std::string::npos);
    ExpectCardIs(b, f, card);
    EXPECT_EQ(b.session.rescuePath(), "");
    EXPECT_FALSE(b.session.loaderInCard());
  }
}

TEST(Rescue, RestoreRefusesAFileOfAnotherCardOrNoRescueFile) {
  Bench b(3);
  FillPicCard(b, 1);
  const auto program = b.chip().program();
  WriteBytes(b.path("20261224-101010-PICCARD1_GOLDWAFER_PIC16F84_A_24C16.hex"), {});
  WriteBytes(b.path("20261224-101010-PICCARD2_PIC16F628_24C64.hex"), {':'});
  WriteBytes(b.path("card.hex"), {});
  struct Row {
    const char* file;
    const char* message;
  };
  const Row rows[] = {
      {"20261224-101010-PICCARD1_GOLDWAFER_PIC16F84_A_24C16.hex",
       "сохранён с карточки PICCARD1/GOLDWAFER (PIC16F84(A) + 24C16), а выбрана карточка "
       "PICCARD2 (PIC16F628 + 24C64)"},
      {"card.hex", "Это не файл спасения карточки: "},
      {"20261224-101010-PICCARD2_PIC16F628_24C64.hex", "Это не файл спасения карточки: "},
      {"20261224-101010-PICCARD2_PIC16F628_24C64.flash.bin", "Это не файл спасения карточки: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    b.front.clearRecord();
    b.front.answers = {true};
    const uint64_t before = b.box().hostBytes();
    EXPECT_FALSE(b.session.restoreCard(b.path(r.file)));
    const auto messages = b.front.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages.back().find(r.message), std::string::npos) << messages.back();
    EXPECT_EQ(b.box().hostBytes(), before) << "nothing reaches the box";
  }
  EXPECT_EQ(b.chip().program(), program);
}

// The configuration words of a PIC rescue file are read back after the write: a bit the chip
// does not have (bit 9 of a PIC16F628) cannot be put back, and the restore says so.
TEST(Rescue, RestoreReadsThePicConfigurationBack) {
  Bench b(3);
  FillPicCard(b, 2);
  MemImage area, config, none;
  const auto words = static_cast<std::ptrdiff_t>(LoaderWords(PIC_L3).size());  // the loader area
  for (int i = 0; i < words; ++i) area.appendWord(static_cast<uint16_t>(0x0100 + i));
  for (int i = 0; i < 8; ++i) config.appendWord(i == 7 ? 0x3DFF : 0x3FFF);
  const std::string file = b.path("20261224-101010-PICCARD2_PIC16F628_24C64.hex");
  RecordingNotifier n;
  ASSERT_TRUE(SavePicHex(file, area, config, none, n));
  b.front.answers = {true};
  EXPECT_FALSE(b.session.restoreCard(file));
  EXPECT_EQ(b.front.messages().back(), "Ошибка записи PIC CF 0007:3DFF<>3FFF");
  EXPECT_EQ(WordsLE({b.chip().program().begin(), b.chip().program().begin() + words}), area.bytes());
}

// A chip in lock mode 3 reads as a pattern: the runs that keep the firmware refuse it before
// anything is erased, as the PIC runs refuse a protected chip; the whole-card write, which
// writes everything from the files, still runs.
TEST(Rescue, ALockedAvrIsRefusedBeforeTheEraseAndTheWholeCardWriteStillRuns) {
  for (const Flow& f : Flows()) {
    if (IsPic(f)) continue;
    SCOPED_TRACE(f.name);
    Bench b(f.card);
    const CardContents card = PrepareCardAndFiles(b);
    b.chip().setLockBits(0x00);
    ASSERT_EQ(b.chip().avrLockMode(), 3);
    AnswerSaveDialogs(b, f.saveDialogs);
    EXPECT_FALSE((b.session.*f.run)());
    EXPECT_EQ(b.front.messages(), std::vector<std::string>{"Установлен бит защиты"});
    EXPECT_EQ(b.chip().avrLockMode(), 3) << "not erased";
    ExpectCardIs(b, f, card);
    EXPECT_EQ(RescueFiles(b), std::vector<std::string>{});
    for (const char* name : {"a.hex", "b.bin", "c.bin"})
      EXPECT_FALSE(std::filesystem::exists(b.path(name)));

    b.front.clearRecord();
    ASSERT_TRUE(b.session.btAVR_WR_CARDClick()) << ::testing::PrintToString(b.front.messages());
    EXPECT_EQ(b.chip().avrLockMode(), 1);
    EXPECT_EQ(b.chip().data(), b.im().msAVR_DM.bytes());
  }
}

TEST(Rescue, LoaderRecognition) {
  const auto words = [](int slot) {
    MemImage m;
    m.assign(WordsLE(LoaderWords(slot)));
    return m;
  };
  MemImage ordinary;
  for (int i = 0; i < 300; ++i) ordinary.appendWord(static_cast<uint16_t>(i * 37 & 0x3FFF));
  MemImage erased;
  erased.resize(600, 0xFF);
  // A loader written half-way over a firmware; and a firmware written half-way back.
  MemImage half = words(PIC_L2);
  for (size_t i = 200; i < half.size(); ++i) half[i] = ordinary[i];
  MemImage back = words(PIC_L1);
  for (size_t i = 0; i < 200; ++i) back[i] = ordinary[i];
  MemImage few = words(AVR_L3);  // fewer loader words than a run
  for (size_t i = 2 * (kLoaderRunWords - 1); i < few.size(); ++i) few[i] = 0xFF;
  // 14-bit words read with other high bits still match a PIC loader.
  MemImage high = words(PIC_L3);
  for (size_t i = 1; i < high.size(); i += 2) high[i] |= 0xC0;
  struct Row {
    const char* name;
    MemImage program;
    Family family;
    bool loader;
  };
  const Row rows[] = {
      {"PIC_L1", words(PIC_L1), Family::Pic, true},
      {"AVR_L4", words(AVR_L4), Family::Avr, true},
      {"PIC loader, AVR card", words(PIC_L2), Family::Avr, false},
      {"ordinary", ordinary, Family::Pic, false},
      {"erased", erased, Family::Pic, false},
      {"erased AVR", erased, Family::Avr, false},
      {"half written", half, Family::Pic, true},
      {"half restored", back, Family::Pic, true},
      {"too few", few, Family::Avr, false},
      {"high bits", high, Family::Pic, true},
  };
  for (const Row& r : rows) EXPECT_EQ(HoldsLoader(r.program, r.family), r.loader) << r.name;
}


// The order of the rescue files is the order of their names' times, then of the numbers a
// second file in the same second gets (".10" after ".9"); what is no rescue file of the card
// type is not listed.
TEST(Rescue, WithTwoRescueFilesOfOneCardTypeTheNewestIsNamed) {
  const std::string folder = FreshFolder();
  const std::string avr = "-" + RescueTag(10);
  const auto put = [&](const std::string& name, std::vector<uint8_t> bytes = {1}) {
    WriteBytes(folder + "/" + name, bytes);
    return folder + "/" + name;
  };
  struct Row {
    const char* name;
    std::vector<std::string> older, newer;  // stems; every one gets its pair
  };
  const Row rows[] = {
      {"two seconds", {"20261224-041529"}, {"20261224-041530"}},
      {"two days", {"20261223-235959"}, {"20261224-000000"}},
      {"a second file in one second", {"20261224-041530"}, {"20261224-041530.2"}},
      {"the tenth in one second", {"20261224-041530.9"}, {"20261224-041530.10"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::vector<std::string> expected;
    for (const auto* stems : {&r.newer, &r.older}) {
      for (const std::string& stem : *stems) {
        expected.push_back(put(stem + avr + kRescueFlashSuffix));
        put(stem + avr + kRescueEepromSuffix);
      }
    }
    // Newer names that are no rescue files of the card type.
    put("20991231-235959" + avr + kRescueFlashSuffix);  // a lone .flash.bin
    put("20991231-235958" + avr + kRescueFlashSuffix, {});  // empty
    put("20991231-235958" + avr + kRescueEepromSuffix);
    put("20991231-235957-" + RescueTag(9) + kRescueFlashSuffix);  // another card type
    put("20991231-235957-" + RescueTag(9) + kRescueEepromSuffix);
    put("20991231-235956" + avr + kRescueFlashSuffix + ".tmp-abc123");
    std::filesystem::create_directories(folder + "/" + kRescueAsideFolder);
    put(std::string(kRescueAsideFolder) + "/20991231-235955" + avr + kRescueFlashSuffix);
    put(std::string(kRescueAsideFolder) + "/20991231-235955" + avr + kRescueEepromSuffix);

    EXPECT_EQ(RescueFilesOf(folder, 10), expected);
    EXPECT_EQ(NewestRescueFile(folder, 10), expected.front());
  }
  std::filesystem::remove_all(folder);
}

// What the failed run left on disk loads as what the card held; set aside, it stays on disk
// (and restores) but is no longer the card type's rescue file.
TEST(Rescue, ARescueFileLoadsAsTheCardWasAndSetAsideItStaysButIsNoLongerListed) {
  for (const Flow& f : Flows()) {
    SCOPED_TRACE(f.name);
    const Marks marks = DryRunMarks(f);
    Bench b(f.card);
    const CardContents card = PrepareCardAndFiles(b);
    AnswerSaveDialogs(b, f.saveDialogs);
    SilenceInStep(b, marks, f.faults.front().status);
    EXPECT_FALSE((b.session.*f.run)());
    const std::string rescue = b.session.rescuePath();
    const std::string folder = b.session.rescueFolder();
    ASSERT_EQ(RescueFilesOf(folder, f.card), std::vector<std::string>{rescue});

    RescueContent content;
    ASSERT_EQ(LoadRescueFile(rescue, f.card, content, b.front), "");
    if (IsPic(f)) {
      const size_t words = content.program.size() / 2;
      ASSERT_GE(card.program.size(), words);
      EXPECT_EQ(content.program.bytes(),
                WordsLE({card.program.begin(), card.program.begin() + long(words)}));
      EXPECT_EQ(content.second.bytes(), WordsLE({card.config.begin(), card.config.end()}));
    } else {
      EXPECT_EQ(content.program.bytes(), Wrapped(card.program, b.session.fields().AvrPmSize));
      EXPECT_EQ(content.second.bytes(), card.data);
      RescueContent viaPartner;
      EXPECT_EQ(LoadRescueFile(RescuePartner(rescue), f.card, viaPartner, b.front), "");
      EXPECT_EQ(viaPartner.program.bytes(), content.program.bytes());
    }
    EXPECT_NE(LoadRescueFile(rescue, f.card == 0 ? 1 : 0, content, b.front), "");

    const std::string aside = SetRescueFileAside(rescue);
    const std::string name = rescue.substr(rescue.find_last_of('/') + 1);
    EXPECT_EQ(aside, folder + "/" + kRescueAsideFolder + "/" + name);
    EXPECT_EQ(RescueFilesOf(folder, f.card), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(rescue));
    ASSERT_TRUE(std::filesystem::exists(aside));
    if (!IsPic(f)) {
      EXPECT_FALSE(std::filesystem::exists(RescuePartner(rescue)));
      EXPECT_TRUE(std::filesystem::exists(RescuePartner(aside)));
    }
    EXPECT_EQ(SetRescueFileAside(rescue), "") << "nothing left to move";

    Recover(b);
    b.front.answers = {true};
    ASSERT_TRUE(b.session.restoreCard(aside)) << ::testing::PrintToString(b.front.messages());
    ExpectCardIs(b, f, card);
  }
}


MemImage Bytes(size_t n, uint8_t seed) {
  MemImage m;
  m.assign(Pattern(n, seed));
  return m;
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Two runs of one card type in the same second: each claims a name of its own; the one that
// ends well removes only its own files, and a file that came under its name since is not its.
TEST(Rescue, RunsInOneSecondGetFilesOfTheirOwnAndRemoveOnlyTheirOwn) {
  const std::string folder = FreshFolder() + "/rescue";
  RecordingNotifier n;
  Rescue failing, good;
  for (int attempt = 0; attempt < 5; ++attempt) {  // both names in one second
    ASSERT_TRUE(failing.saveAvr(folder, 10, Bytes(8192, 1), Bytes(512, 2), n));
    ASSERT_TRUE(good.saveAvr(folder, 10, Bytes(8192, 3), Bytes(512, 4), n));
    if (failing.path().substr(0, folder.size() + 16) == good.path().substr(0, folder.size() + 16))
      break;
    failing.remove();
    good.remove();
  }
  ASSERT_NE(failing.path(), good.path());
  EXPECT_EQ(good.path(), failing.path().substr(0, folder.size() + 16) + ".2-" + RescueTag(10) +
                             kRescueFlashSuffix);
  // While their runs go on, the files are no unfinished ones; a run that has ended unlocks.
  EXPECT_TRUE(RescueFileInUse(good.path()));
  EXPECT_EQ(RescueFilesOf(folder, 10), std::vector<std::string>{});
  failing.unlock();
  EXPECT_FALSE(RescueFileInUse(failing.path()));
  EXPECT_EQ(RescueFilesOf(folder, 10), std::vector<std::string>{failing.path()});
  good.remove();
  EXPECT_EQ(good.path(), "");
  EXPECT_EQ(FilesIn(folder),
            (std::vector<std::string>{RescuePartner(failing.path()), failing.path()}));
  EXPECT_EQ(ReadBytes(failing.path()), Pattern(8192, 1));
  EXPECT_EQ(ReadBytes(RescuePartner(failing.path())), Pattern(512, 2));

  // Another file under a run's name (put there by something that replaces files) stays.
  Rescue pic;
  ASSERT_TRUE(pic.savePic(folder, 3, Bytes(444, 5), Bytes(16, 6), n));
  const std::string path = pic.path();
  WriteBytes(path + ".other", {':'});
  std::filesystem::rename(path + ".other", path);
  pic.remove();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(n.messages(), std::vector<std::string>{});
  std::filesystem::remove_all(std::filesystem::path(folder).parent_path());
}

// Processes at once, as tarvik-cli runs of one card type: every one that fails still has its
// own pair, with its own content, after the ones that ended well removed theirs.
TEST(Rescue, RunsAtOnceNeverRemoveOrReplaceAnotherRunsFile) {
  const std::string folder = FreshFolder() + "/rescue";
  constexpr int kRuns = 8;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<std::pair<pid_t, int>> runs;  // the process, the pipe its file's name comes on
    for (int i = 0; i < kRuns; ++i) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        ::close(out[0]);
        char go;
        [[maybe_unused]] const ssize_t k = ::read(start[0], &go, 1);  // all start together
        RecordingNotifier quiet;
        Rescue r;
        const auto seed = static_cast<uint8_t>(16 * round + 2 * i);
        if (!r.saveAvr(folder, 10, Bytes(8192, seed), Bytes(512, seed + 1), quiet)) ::_exit(1);
        const std::string kept = i % 2 == 0 ? "" : r.path();
        if (kept.empty()) r.remove();  // this run ended well
        [[maybe_unused]] const ssize_t w = ::write(out[1], kept.data(), kept.size());
        ::_exit(0);
      }
      ::close(out[1]);
      runs.emplace_back(pid, out[0]);
    }
    ::close(start[0]);
    ::close(start[1]);
    std::vector<std::string> expected;
    for (int i = 0; i < kRuns; ++i) {
      std::string kept;
      char buf[512];
      for (ssize_t k; (k = ::read(runs[size_t(i)].second, buf, sizeof buf)) > 0;) kept.append(buf, size_t(k));
      ::close(runs[size_t(i)].second);
      int status = 0;
      ASSERT_EQ(::waitpid(runs[size_t(i)].first, &status, 0), runs[size_t(i)].first);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i;
      if (i % 2 == 0) continue;
      const auto seed = static_cast<uint8_t>(16 * round + 2 * i);
      ASSERT_FALSE(kept.empty()) << i;
      EXPECT_EQ(ReadBytes(kept), Pattern(8192, seed)) << kept;
      EXPECT_EQ(ReadBytes(RescuePartner(kept)), Pattern(512, seed + 1)) << kept;
      expected.push_back(kept);
      expected.push_back(RescuePartner(kept));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesIn(folder), expected);
    for (const std::string& f : expected) std::filesystem::remove(f);
  }
  std::filesystem::remove_all(std::filesystem::path(folder).parent_path());
}


// An AVR rescue is a pair: when either file does not reach the disk, nothing of the pair is
// left (a lone .flash.bin would be named as the card's rescue later) and the card is not
// touched.
TEST(Rescue, AFailedEepromBinRescueWriteLeavesNoLoneFlashBin) {
  struct Row {
    const char* call;
    const char* file;
  };
  const Row rows[] = {{"rename-noreplace", kRescueEepromSuffix},
                      {"rename-noreplace", kRescueFlashSuffix},
                      {"fsync", ".eeprom.bin.tmp-XXXXXX"},
                      {"fsync", ".flash.bin.tmp-XXXXXX"}};
  for (const Flow& f : Flows()) {
    if (IsPic(f)) continue;
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(f.name) + ": " + r.call + " " + r.file);
      Bench b(f.card);
      const CardContents card = PrepareCardAndFiles(b);
      AnswerSaveDialogs(b, f.saveDialogs);
      test::WriterCallLog log;
      log.failOn(r.call, r.file);
      EXPECT_FALSE((b.session.*f.run)());
      const auto messages = b.front.messages();
      ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
      EXPECT_EQ(messages[0].rfind(kCannotWriteFile + b.session.rescueFolder() + "/", 0), 0u);
      EXPECT_NE(messages[0].find(std::string(r.file).substr(0, 6)), std::string::npos);
      EXPECT_EQ(RescueFiles(b), std::vector<std::string>{});
      EXPECT_EQ(b.front.statusText.find("Стираем"), std::string::npos);
      ExpectCardIs(b, f, card);
    }
  }
}

// The rescue folder removed while the loader is in the card: the failure's message names
// files that are on disk, written again from memory; where they cannot be written, it says so.
TEST(Rescue, TheRescueFolderRemovedDuringTheRunIsWrittenAgainBeforeItIsNamed) {
  for (const Flow& f : Flows()) {
    const Marks marks = DryRunMarks(f);
    for (const bool writable : {true, false}) {
      SCOPED_TRACE(std::string(f.name) + (writable ? "" : ", the folder cannot be made again"));
      Bench b(f.card);
      const CardContents card = PrepareCardAndFiles(b);
      AnswerSaveDialogs(b, f.saveDialogs);
      SilenceInStep(b, marks, f.faults.front().status);
      const std::string folder = b.session.rescueFolder();
      std::string first;
      b.front.onStatus = [&](const std::string& s) {
        if (first.empty() && s.find("LOADER") != std::string::npos) {
          first = b.session.rescuePath();
          std::filesystem::remove_all(folder);
          if (!writable) WriteBytes(folder, {1});  // a plain file where the folder was
        }
      };
      EXPECT_FALSE((b.session.*f.run)());
      ASSERT_FALSE(first.empty());
      const auto messages = b.front.messages();
      ASSERT_GE(messages.size(), 2u);
      if (writable) {
        const std::string rescue = b.session.rescuePath();
        EXPECT_EQ(RescueFilesOf(folder, f.card), std::vector<std::string>{rescue});
        EXPECT_EQ(messages.back(), LoaderInCardMessage(rescue));
        ExpectRescueHolds(b, f, card, rescue);
      } else {
        EXPECT_EQ(messages.back(), std::string(kLoaderInCard) +
                                       " Записать её прошивку в файл не удалось.");
        EXPECT_EQ(messages[messages.size() - 2].rfind(kCannotWriteFile + folder + "/", 0), 0u)
            << messages[messages.size() - 2];
        EXPECT_EQ(b.session.rescuePath(), "");
      }
      EXPECT_TRUE(b.session.loaderInCard());
    }
  }
}

// A run killed while it wrote its rescue file leaves its temporary copy, whose name no later
// save takes again: the next rescue file written removes it once it is a minute old.
TEST(Rescue, ATemporaryCopyAKilledRunLeftIsRemovedByTheNextRescueFile) {
  const std::string folder = FreshFolder();
  const std::string tag = "-" + RescueTag(3) + kRescuePicSuffix;
  const std::string old = folder + "/20261224-041530" + tag + ".tmp-AbC123";
  const std::string fresh = folder + "/20261224-041531" + tag + ".tmp-XyZ789";
  const std::string other = folder + "/notes.txt.tmp-AbC123";
  for (const std::string& f : {old, fresh, other}) WriteBytes(f, {1});
  const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  std::filesystem::last_write_time(old, longAgo);
  std::filesystem::last_write_time(other, longAgo);
  RecordingNotifier n;
  Rescue r;
  ASSERT_TRUE(r.savePic(folder, 3, Bytes(444, 5), Bytes(16, 6), n));
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{fresh, r.path(), other}));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarvik::test
