// What the card workflows that keep a card's firmware trust before they destroy it: what
// they read twice (a bit the line flipped in one read never becomes the firmware written
// back), and a card that does not hold what an unfinished rescue file of its type says it
// held (a retry after an interrupted run) refused until the user says it is another card.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "assets/loaders.h"
#include "ops/rescue.h"
#include "tests/ops/bench.h"

namespace tarvik::test {
namespace {

struct Flow {
  const char* name;
  int card;
  bool (Session::*run)();
  int saveDialogs;
};

// The six workflows that save the card's firmware, run the loader and write it back.
const Flow kFlows[] = {
    {"PIC read EEPROM", 0, &Session::btReadPIC_EEClick, 1},
    {"PIC read card", 3, &Session::btPicReadCardClick, 2},
    {"PIC write EEPROM", 6, &Session::btWritePicEEClick, 0},
    {"AVR read EEPROM", 8, &Session::btAVR_RD_EEClick, 1},
    {"AVR read card", 10, &Session::btAVR_RD_CARDClick, 3},
    {"AVR write EEPROM", 9, &Session::btAVR_WR_EEClick, 0},
};

bool IsPic(const Flow& f) {
  return FamilyOf(f.card) == Family::Pic;
}

void ExpectCardIs(Bench& b, const CardContents& card) {
  EXPECT_EQ(b.chip().program(), card.program);
  for (size_t i = 0; i < card.config.size(); ++i) {
    EXPECT_EQ(b.chip().picReadConfig(static_cast<int>(i)), card.config[i]) << "config " << i;
  }
  EXPECT_EQ(b.chip().data(), card.data);
}

size_t RescueFileCount(Bench& b) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(b.path("rescue"), ec)) {
    n += e.is_regular_file() ? 1 : 0;
  }
  return n;
}

bool Destroyed(const std::string& status) {
  return status.find("LOADER") != std::string::npos || status.find("Стираем") != std::string::npos;
}

// --- the second read ----------------------------------------------------------------------

// The memories a workflow destroys, and where in them the line flips a bit: three units in a
// row of the card's own contents (the byte that ends them arrives flipped).
enum class Memory { PicProgram, PicConfig, AvrFlash, AvrEeprom };

struct Spot {
  Memory memory;
  const char* name;     // as the message names it
  size_t first;         // the first of the three units
  int readsBeforeRun;   // reads of it before the workflow's own (the PIC protection check)
};

const Spot kSpots[] = {
    {Memory::PicProgram, "PIC PM", 50, 0},
    {Memory::PicConfig, "PIC CF", 1, 1},
    {Memory::AvrFlash, "AVR Flash", 100, 0},
    {Memory::AvrEeprom, "AVR Int EEPROM", 30, 0},
};

std::vector<uint8_t> Units(const CardContents& card, const Spot& s) {
  switch (s.memory) {
    case Memory::PicProgram:
    case Memory::AvrFlash:
      return WordsLE({card.program.begin() + s.first, card.program.begin() + s.first + 3});
    case Memory::PicConfig:
      return WordsLE({card.config.begin() + s.first, card.config.begin() + s.first + 3});
    case Memory::AvrEeprom:
      return {card.data.begin() + s.first, card.data.begin() + s.first + 3};
  }
  return {};
}

// The occurrence (from 1) of the spot's units on the line that the r-th read of the workflow
// brings first: an AVR read of a memory larger than the chip's (a JUPITER's flash) or a
// pattern that comes back holds them more than once.
int Occurrence(Bench& b, const CardContents& card, const Spot& s, int r) {
  std::vector<uint8_t> read;
  if (s.memory == Memory::AvrFlash) read = Wrapped(card.program, b.session.fields().AvrPmSize);
  if (s.memory == Memory::AvrEeprom) read = Wrapped(card.data, b.session.fields().AvrDmBytes);
  const std::vector<uint8_t> units = Units(card, s);
  int perRead = read.empty() ? 1 : 0;
  for (size_t i = 0; i + units.size() <= read.size(); ++i) {
    perRead += std::equal(units.begin(), units.end(), read.begin() + i) ? 1 : 0;
  }
  return s.readsBeforeRun + (r - 1) * perRead + 1;
}

bool Holds(const Flow& f, const Spot& s) {
  const bool picSpot = s.memory == Memory::PicProgram || s.memory == Memory::PicConfig;
  return IsPic(f) == picSpot;
}

// One bit flipped in one of the first two reads: the third read sides with the other, and the
// card gets back exactly what it held. (Before the second read, the flipped word went into
// the rescue file and back into the card, and the run ended "Ok!".)
TEST(ReadTwice, ABitFlippedInOneReadNeverBecomesTheFirmware) {
  for (const Flow& f : kFlows) {
    for (const Spot& s : kSpots) {
      if (!Holds(f, s)) continue;
      for (int read : {1, 2}) {
        SCOPED_TRACE(std::string(f.name) + ", " + s.name + ", read " + std::to_string(read));
        Bench b(f.card);
        const CardContents card = PrepareCardAndFiles(b);
        AnswerSaveDialogs(b, f.saveDialogs);
        b.link.flipOnLine(Units(card, s), {{Occurrence(b, card, s, read), 0x04}});
        EXPECT_TRUE((b.session.*f.run)()) << ::testing::PrintToString(b.front.messages());
        EXPECT_EQ(b.front.messages(), std::vector<std::string>{});
        ExpectCardIs(b, card);
        if (f.run == &Session::btPicReadCardClick) {
          EXPECT_EQ(b.im().msPIC_PM.bytes(), WordsLE(card.program));
        }
        if (IsPic(f)) {
          EXPECT_EQ(b.im().msPIC_CF.bytes(), WordsLE(card.config));
        } else {
          EXPECT_EQ(b.im().msAVR_PM.bytes(), Wrapped(card.program, b.session.fields().AvrPmSize));
          EXPECT_EQ(b.im().msAVR_DM.bytes(), card.data);
        }
      }
    }
  }
}

// Three reads that all differ: nothing is destroyed, the message says where, no rescue file.
TEST(ReadTwice, ThreeReadsThatDisagreeStopTheRunBeforeAnythingIsDestroyed) {
  for (const Flow& f : kFlows) {
    for (const Spot& s : kSpots) {
      if (!Holds(f, s)) continue;
      SCOPED_TRACE(std::string(f.name) + ", " + s.name);
      Bench b(f.card);
      const CardContents card = PrepareCardAndFiles(b);
      AnswerSaveDialogs(b, f.saveDialogs);
      b.link.flipOnLine(Units(card, s), {{Occurrence(b, card, s, 1), 0x04},
                                         {Occurrence(b, card, s, 2), 0x08},
                                         {Occurrence(b, card, s, 3), 0x10}});
      EXPECT_FALSE((b.session.*f.run)());
      const std::vector<uint8_t> units = Units(card, s);
      const bool bytes = s.memory == Memory::AvrEeprom;
      const size_t at = bytes ? s.first + 2 : 2 * (s.first + 2);
      const uint16_t value =
          bytes ? units[2] : static_cast<uint16_t>(units[4] | units[5] << 8);
      const int shift = bytes ? 0 : 8;
      EXPECT_EQ(b.front.messages(),
                std::vector<std::string>{"Ошибка сравнения при чтении " + std::string(s.name) +
                                         " " + Hex4(static_cast<uint32_t>(at)) + ":" +
                                         Hex4(value ^ (0x08 << shift)) + "<>" +
                                         Hex4(value ^ (0x10 << shift)) +
                                         ". Карточка не изменена."});
      EXPECT_FALSE(Destroyed(b.front.statusText)) << b.front.statusText;
      EXPECT_FALSE(b.box().powered());
      ExpectCardIs(b, card);
      EXPECT_EQ(RescueFileCount(b), 0u);
      EXPECT_FALSE(b.session.loaderInCard());
    }
  }
}

}  // namespace
}  // namespace tarvik::test

namespace tarvik::test {
namespace {

// Garbage on the line in the middle of the first read of what the loader or the erase will
// destroy: the host takes it for part of the answers and the purge throws the rest away, so
// the first read is shifted. The second and third reads agree, and the card keeps its own
// firmware. (Before, the shifted words went into the card; the EEPROM writes even ended "Ok!".)
TEST(ReadTwice, GarbageInTheFirstReadNeverBecomesTheFirmware) {
  for (const Flow& f : kFlows) {
    SCOPED_TRACE(f.name);
    Marks marks;
    {
      Bench dry(f.card);
      PrepareCardAndFiles(dry);
      AnswerSaveDialogs(dry, f.saveDialogs);
      marks = StepMarks(dry, f.run);
    }
    Bench b(f.card);
    const CardContents card = PrepareCardAndFiles(b);
    AnswerSaveDialogs(b, f.saveDialogs);
    const std::string first = IsPic(f) ? "PM..." : "Читаем AVR Flash..";
    ASSERT_NE(marks.find(first), marks.end());
    b.box().faults().strayBytesAtHostByte = marks[first] + 100;
    b.box().faults().strayBytes = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    (b.session.*f.run)();
    ExpectCardIs(b, card);
    EXPECT_GT(b.link.discarded(), 0u) << "the garbage did come";
    EXPECT_TRUE(b.front.statusText.find("Ok!") != std::string::npos ||
                b.front.statusText.find(kNoisyLineStatus) != std::string::npos)
        << b.front.statusText;
  }
}

// --- a card that does not hold what an unfinished rescue file says ------------------------

// The rescue file a run that did not end well left of this card: what the workflow saves.
std::string WriteRescueFile(Bench& b, const Flow& f, const CardContents& card) {
  std::filesystem::create_directories(b.path("rescue"));
  const std::string stem = b.path("rescue/20270102-060000-" + RescueTag(f.card));
  if (IsPic(f)) {
    const size_t words = LoaderImage(PicLoaderSlotFor(b.session.fields().EeType)).size() / 2;
    MemImage area, config, none;
    area.assign(WordsLE({card.program.begin(), card.program.begin() + words}));
    config.assign(WordsLE(card.config));
    RecordingNotifier n;
    EXPECT_TRUE(SavePicHex(stem + kRescuePicSuffix, area, config, none, n));
    return stem + kRescuePicSuffix;
  }
  WriteBytes(stem + kRescueFlashSuffix, Wrapped(card.program, b.session.fields().AvrPmSize));
  WriteBytes(stem + kRescueEepromSuffix, card.data);
  return stem + kRescueFlashSuffix;
}

std::vector<uint16_t> Loader(Bench& b, const Flow& f) {
  const int slot = IsPic(f) ? PicLoaderSlotFor(b.session.fields().EeType)
                            : AvrLoaderSlotFor(b.session.fields().EeType);
  return LoaderWords(slot);
}

void EraseAvr(Bench& b) {
  std::fill(b.chip().program().begin(), b.chip().program().end(), 0xFFFF);
  std::fill(b.chip().data().begin(), b.chip().data().end(), 0xFF);
}

// What an interrupted run left in the card: none of these holds the 16 loader words in a row
// that the loader check looks for.
struct Interrupted {
  const char* name;
  const Flow& flow;
  void (*leave)(Bench&, const Flow&);
};

const Interrupted kInterrupted[] = {
    {"AVR erased", kFlows[3], [](Bench& b, const Flow&) { EraseAvr(b); }},
    {"AVR partly rewritten", kFlows[4],
     [](Bench& b, const Flow&) {
       auto& program = b.chip().program();
       const auto own = program;
       EraseAvr(b);
       std::copy(own.begin(), own.begin() + own.size() / 2, program.begin());
     }},
    {"AVR loader write stopped early", kFlows[5],
     [](Bench& b, const Flow& f) {
       EraseAvr(b);
       const auto loader = Loader(b, f);
       std::copy(loader.begin(), loader.begin() + 12, b.chip().program().begin());
     }},
    {"PIC with 15 loader words", kFlows[0],
     [](Bench& b, const Flow& f) {
       const auto loader = Loader(b, f);
       for (size_t i = 0; i < 15; ++i) b.chip().program()[i] = loader[i] & 0x3FFF;
     }},
    {"PIC with only erased words where the loader goes", kFlows[1],
     [](Bench& b, const Flow& f) {
       const auto loader = Loader(b, f);
       std::fill(b.chip().program().begin(), b.chip().program().begin() + loader.size(), 0x3FFF);
     }},
    {"PIC configuration word of the loader left", kFlows[2],
     [](Bench& b, const Flow&) {
       b.chip().picWriteConfig(7, PicLoaderConfigWord(b.session.cardIndex()));
     }},
};

std::vector<std::string> Questions(const ScriptedFront& front) {
  std::vector<std::string> out;
  for (const std::string& e : front.events) {
    if (e.rfind("question: ", 0) == 0) out.push_back(e);
  }
  return out;
}

// A retry on a card an interrupted run left damaged is refused, naming the rescue file and
// the way back; the user can say it is another card, and the file is then set aside, not
// deleted. (Before, each of these retries ended "Ok!" and saved the damage as the card's own.)
TEST(InterruptedRun, ARetryOnADamagedCardIsRefusedUntilTheUserSaysItIsAnotherCard) {
  for (const Interrupted& row : kInterrupted) {
    SCOPED_TRACE(row.name);
    const Flow& f = row.flow;
    Bench b(f.card);
    const CardContents card = PrepareCardAndFiles(b);
    const std::string rescue = WriteRescueFile(b, f, card);
    row.leave(b, f);
    const auto program = b.chip().program();
    const auto data = b.chip().data();
    const MemImage loadedPm = IsPic(f) ? b.im().msPIC_PM : b.im().msAVR_PM;
    ASSERT_FALSE(HoldsLoader([&] {
      MemImage m;
      m.assign(WordsLE(program));
      return m;
    }(), FamilyOf(f.card)));

    AnswerSaveDialogs(b, f.saveDialogs);
    EXPECT_FALSE((b.session.*f.run)());
    EXPECT_EQ(Questions(b.front),
              std::vector<std::string>{"question: ВНИМАНИЕ!: " + OtherCardQuestion(rescue) +
                                       " -> Cancel"});
    EXPECT_NE(OtherCardQuestion(rescue).find("\"Файл\" → \"Восстановить карточку\""),
              std::string::npos);
    EXPECT_EQ(b.front.messages(), std::vector<std::string>{});
    EXPECT_FALSE(Destroyed(b.front.statusText)) << b.front.statusText;
    EXPECT_FALSE(b.box().powered());
    EXPECT_EQ(b.chip().program(), program);
    EXPECT_EQ(b.chip().data(), data);
    EXPECT_TRUE(std::filesystem::exists(rescue));
    EXPECT_EQ(RescueFileCount(b), IsPic(f) ? 1u : 2u) << "no file of the refused card";
    EXPECT_EQ(IsPic(f) ? b.im().msPIC_PM : b.im().msAVR_PM, loadedPm);

    // "Another card": the file goes aside, under its own name, and the run goes on.
    b.front.clearRecord();
    b.front.answers = {true};
    AnswerSaveDialogs(b, f.saveDialogs);
    EXPECT_TRUE((b.session.*f.run)()) << ::testing::PrintToString(b.front.messages());
    const std::string aside =
        b.path("rescue/aside/") + std::filesystem::path(rescue).filename().string();
    EXPECT_TRUE(std::filesystem::exists(aside));
    EXPECT_FALSE(std::filesystem::exists(rescue));
    EXPECT_EQ(RescueFilesOf(b.path("rescue"), f.card), std::vector<std::string>{});
    EXPECT_EQ(b.chip().program(), program) << "the other card keeps what it holds";
  }
}

// The card that an unfinished file came from, holding its firmware again (restored, or never
// lost), is trusted without a question; so is any card when no file is unfinished.
TEST(InterruptedRun, ACardThatHoldsWhatTheFileSaysIsTrusted) {
  for (const Flow& f : kFlows) {
    SCOPED_TRACE(f.name);
    Bench b(f.card);
    const CardContents card = PrepareCardAndFiles(b);
    const std::string rescue = WriteRescueFile(b, f, card);
    AnswerSaveDialogs(b, f.saveDialogs);
    EXPECT_TRUE((b.session.*f.run)()) << ::testing::PrintToString(b.front.messages());
    EXPECT_EQ(Questions(b.front), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::exists(rescue)) << "another run's file is not this run's";
    ExpectCardIs(b, card);
  }
}

// A whole-card read refused because the card holds a loader, or because it does not hold
// what an unfinished file says: the images are the loaded file's, not what the card read.
TEST(InterruptedRun, AfterARefusedWholeCardReadTheImagesAreTheFilesNotTheCards) {
  for (const Flow& f : {kFlows[1], kFlows[4]}) {
    for (const bool loader : {true, false}) {
      SCOPED_TRACE(std::string(f.name) + (loader ? ", loader in the card" : ", erased card"));
      Bench b(f.card);
      const CardContents card = PrepareCardAndFiles(b);
      WriteRescueFile(b, f, card);
      if (loader) {
        const auto words = Loader(b, f);
        std::copy(words.begin(), words.end(), b.chip().program().begin());
      } else if (IsPic(f)) {
        b.chip().picBulkErase();
      } else {
        EraseAvr(b);
      }
      const Images before = b.im();
      AnswerSaveDialogs(b, f.saveDialogs);
      EXPECT_FALSE((b.session.*f.run)());
      if (IsPic(f)) {
        EXPECT_EQ(b.im().msPIC_PM, before.msPIC_PM);
        EXPECT_EQ(b.im().msPIC_DM, before.msPIC_DM);
        EXPECT_EQ(b.im().msPIC_CF, before.msPIC_CF);
        EXPECT_EQ(b.front.configText(), Hex4(before.msPIC_CF.wordAt(14)));
      } else {
        EXPECT_EQ(b.im().msAVR_PM, before.msAVR_PM);
        EXPECT_EQ(b.im().msAVR_DM, before.msAVR_DM);
      }
      for (const char* name : {"a.hex", "b.bin", "c.bin"}) {
        EXPECT_FALSE(std::filesystem::exists(b.path(name))) << name;
      }
    }
  }
}

// A rescue file another run holds locked is that run's, still in progress (another
// programmer, a card of the same type): it is not one to compare with.
TEST(InterruptedRun, TheFileOfARunInProgressIsLeftAlone) {
  const Flow& f = kFlows[3];
  Bench b(f.card);
  const CardContents card = PrepareCardAndFiles(b);
  const std::string rescue = WriteRescueFile(b, f, card);
  EraseAvr(b);
  const int fd = ::open(rescue.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  AnswerSaveDialogs(b, f.saveDialogs);
  EXPECT_TRUE((b.session.*f.run)()) << ::testing::PrintToString(b.front.messages());
  EXPECT_EQ(Questions(b.front), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(rescue));
  ::close(fd);
  AnswerSaveDialogs(b, f.saveDialogs);
  EXPECT_FALSE((b.session.*f.run)()) << "the run that held it is over";
  EXPECT_EQ(Questions(b.front).size(), 1u);
}

// --- restoring a rescue file ----------------------------------------------------------------

// The restore reads the card first: onto a card that holds a program that is not the file's
// (another card of the type, with its own firmware) the question says so, and Cancel, the
// default, leaves the card as it is. What an interrupted run or restore leaves (the file's
// words, the loader's, erased ones, in any mix) gets the plain question. (Before, the same
// plain question was asked whatever the card held.)
TEST(RestoreCard, TheQuestionSaysWhenTheCardHoldsAnotherProgramAndCancelLeavesIt) {
  for (const Flow& f : {kFlows[1], kFlows[4]}) {
    struct State {
      const char* name;
      void (*leave)(Bench&, const Flow&);
      bool program;
    };
    const State states[] = {
        {"another card's firmware",
         [](Bench& b, const Flow&) { FillCard(b, 40); },
         true},
        {"the file's firmware", [](Bench&, const Flow&) {}, false},
        {"the loader",
         [](Bench& b, const Flow& f) {
           const auto words = Loader(b, f);
           std::copy(words.begin(), words.end(), b.chip().program().begin());
         },
         false},
        {"erased where the loader goes",
         [](Bench& b, const Flow& f) {
           if (IsPic(f)) {
             const size_t words = Loader(b, f).size();
             std::fill(b.chip().program().begin(), b.chip().program().begin() + words, 0x3FFF);
           } else {
             EraseAvr(b);
           }
         },
         false},
        {"a restore stopped half-way",
         [](Bench& b, const Flow& f) {
           const auto own = b.chip().program();
           if (IsPic(f)) {
             const auto words = Loader(b, f);
             for (size_t i = 0; i < words.size(); ++i) b.chip().program()[i] = words[i] & 0x3FFF;
           } else {
             EraseAvr(b);
           }
           std::copy(own.begin(), own.begin() + 50, b.chip().program().begin());
         },
         false},
    };
    for (const State& state : states) {
      SCOPED_TRACE(std::string(f.name) + ", the card holds " + state.name);
      Bench b(f.card);
      const CardContents card = PrepareCardAndFiles(b);
      const std::string rescue = WriteRescueFile(b, f, card);
      state.leave(b, f);
      const auto program = b.chip().program();
      EXPECT_FALSE(b.session.restoreCard(rescue));
      const std::string question = std::string(state.program ? kRestoreOntoProgram : "") +
                                   "Прошивка карточки будет заменена содержимым файла " +
                                   rescue + ". Продолжить?";
      EXPECT_EQ(Questions(b.front),
                std::vector<std::string>{"question: ВНИМАНИЕ!: " + question + " -> Cancel"});
      EXPECT_EQ(b.chip().program(), program);
      EXPECT_FALSE(b.box().powered());

      // OK: the card holds the file's firmware (a PIC file holds the loader area and the
      // configuration words only).
      b.front.clearRecord();
      b.front.answers = {true};
      EXPECT_TRUE(b.session.restoreCard(rescue)) << ::testing::PrintToString(b.front.messages());
      if (IsPic(f)) {
        const size_t words = Loader(b, f).size();
        EXPECT_EQ(std::vector<uint16_t>(b.chip().program().begin(),
                                        b.chip().program().begin() + words),
                  std::vector<uint16_t>(card.program.begin(), card.program.begin() + words));
        for (int i : {0, 1, 2, 3, 7}) {
          EXPECT_EQ(b.chip().picReadConfig(i), card.config[size_t(i)]) << i;
        }
      } else {
        ExpectCardIs(b, card);
      }
    }
  }
}

}  // namespace
}  // namespace tarvik::test
