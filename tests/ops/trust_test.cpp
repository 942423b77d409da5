// What the card workflows that keep a card's firmware trust before they destroy it: what
// they read twice (a bit the line flipped in one read never becomes the firmware written
// back), and a card that does not hold what an unfinished rescue file of its type says it
// held (a retry after an interrupted run) refused until the user says it is another card.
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

// The card's own contents before a run.
struct Card {
  std::vector<uint16_t> program;
  std::vector<uint16_t> config;
  std::vector<uint8_t> data;
};

Card Prepare(Bench& b, const Flow& f) {
  if (IsPic(f)) {
    FillPicCard(b, 7);
    LoadPicFiles(b, 9, 100);
  } else {
    FillAvrCard(b, 7);
    LoadAvrFiles(b, 9, 64);
  }
  b.front.clearRecord();
  Card card{b.chip().program(), {}, b.chip().data()};
  if (IsPic(f)) {
    for (int i = 0; i < 8; ++i) card.config.push_back(b.chip().picReadConfig(i));
  }
  return card;
}

void AnswerSaves(Bench& b, const Flow& f) {
  const char* names[] = {"a.hex", "b.bin", "c.bin"};
  b.front.saveAnswers.clear();
  for (int i = 0; i < f.saveDialogs; ++i) b.front.saveAnswers.push_back(b.path(names[i]));
}

void ExpectCardIs(Bench& b, const Card& card) {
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

std::vector<uint8_t> Units(const Card& card, const Spot& s) {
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
int Occurrence(Bench& b, const Card& card, const Spot& s, int r) {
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
        const Card card = Prepare(b, f);
        AnswerSaves(b, f);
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
      const Card card = Prepare(b, f);
      AnswerSaves(b, f);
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
