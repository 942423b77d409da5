// The PICs' serial programming interface at the card's contacts: command sequences on
// RB6/RB7 with what the memories hold afterwards and the bits read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/box/card.h"
#include "sim/box/pin_programmer.h"
#include "sim/card/pin_card.h"

namespace tarvik::sim {
namespace {

using P = PicSerialPort;
constexpr uint64_t kCycle = 10000000;  // as long as the longest of the chips' cycles

// One step on the pins: a command, a command with data, a read that must give `value`, a
// wait, MCLR down to 0 V and up to Vpp again; `repeat` times.
struct Step {
  enum Kind { Cmd, Load, Read, Wait, Reenter } kind;
  uint8_t cmd = 0;
  uint16_t value = 0;
  int repeat = 1;
};
Step C(uint8_t c, int repeat = 1) {
  return {Step::Cmd, c, 0, repeat};
}
Step L(uint8_t c, uint16_t v) {
  return {Step::Load, c, v};
}
Step R(uint8_t c, uint16_t v) {
  return {Step::Read, c, v};
}
Step W(uint64_t ns = kCycle) {
  return {Step::Wait, 0, static_cast<uint16_t>(ns / 1000)};
}
Step Reenter() {
  return {Step::Reenter};
}

enum class Space { Program, Data, Config };
struct Cell {
  Space space;
  uint32_t address;
  uint16_t value;
};

struct Case {
  const char* name;
  std::vector<int> cards;
  bool protect;  // the card starts with every protection bit programmed
  std::vector<Step> steps;
  std::vector<Cell> expect;
  bool broken = false;  // the steps break a rule of the programming specification
};

constexpr uint16_t kProtectAll = 0x0000;  // every CP and CPD bit programmed, on every chip

// The card before the steps: a few cells that differ from the erased state.
void Prepare(Card& card, bool protect) {
  card.chip.program()[0] = 0x1234;
  card.chip.program()[1] = 0x0155;
  card.chip.data()[0] = 0x55;
  if (protect) card.chip.picWriteConfig(kPicConfigWordIndex, kProtectAll);
}

uint16_t At(const Card& card, const Cell& c) {
  switch (c.space) {
    case Space::Program:
      return card.chip.program()[c.address % card.chip.program().size()];
    case Space::Data:
      return card.chip.data()[c.address];
    case Space::Config:
      return card.chip.config()[c.address];
  }
  return 0;
}

const std::vector<int> kAllPics = {0, 2, 3, 4, 5, 6, 7};
const std::vector<int> kF84AndF87x = {0, 4, 5, 6, 7};
const std::vector<int> kF62x = {2, 3};
const std::vector<int> kF84AndF62x = {0, 2, 3};
const std::vector<int> kF87x = {4, 5, 6, 7};
const std::vector<Step> kF84AndF87xErase = {L(P::kLoadConfig, 0x3FFF), C(P::kIncrement, 7),
                                            C(P::kEraseSetup1),        C(P::kEraseSetup2),
                                            C(P::kBeginEraseProgram),  W(),
                                            C(P::kEraseSetup1),        C(P::kEraseSetup2)};
const std::vector<Step> kF62xErase = {L(P::kLoadConfig, 0x3FFF),
                                      C(P::kEraseSetup1),
                                      C(P::kEraseSetup2),
                                      C(P::kBeginEraseProgram),
                                      W(),
                                      C(P::kEraseSetup1),
                                      C(P::kEraseSetup2)};

const Case kCases[] = {
    {"a program word is written and read back",
     kAllPics,
     false,
     {C(P::kIncrement, 2), L(P::kLoadProgram, 0x2ABC), C(P::kBeginEraseProgram), W(),
      R(P::kReadProgram, 0x2ABC)},
     {{Space::Program, 2, 0x2ABC}, {Space::Program, 0, 0x1234}}},
    {"a data cell is written and read back",
     kAllPics,
     false,
     {C(P::kIncrement, 3), L(P::kLoadData, 0xA5), C(P::kBeginEraseProgram), W(),
      R(P::kReadData, 0xA5)},
     {{Space::Data, 3, 0xA5}, {Space::Data, 0, 0x55}}},
    {"a user ID and the configuration word are written through Load Configuration",
     kAllPics,
     false,
     {L(P::kLoadConfig, 0x0123), C(P::kBeginEraseProgram), W(), R(P::kReadProgram, 0x0123),
      C(P::kIncrement, 7), L(P::kLoadProgram, 0x3FF9), C(P::kBeginEraseProgram), W(),
      R(P::kReadProgram, 0x3FF9)},
     {{Space::Config, 0, 0x0123}, {Space::Config, 7, 0x3FF9}, {Space::Program, 0, 0x1234}}},
    {"Programming Only clears bits and sets none",
     kAllPics,
     false,
     {L(P::kLoadProgram, 0x30FF), C(P::kBeginProgramOnly), W(), R(P::kReadProgram, 0x1034)},
     {{Space::Program, 0, 0x1034}}},
    {"program memory wraps at 0x2000 and stays out of the configuration space",
     kAllPics,
     false,
     {C(P::kIncrement, 0x2001), R(P::kReadProgram, 0x0155)},
     {}},
    {"a command during the programming time is not obeyed and leaves the cell undefined",
     kAllPics,
     false,
     {L(P::kLoadProgram, 0x1111), C(P::kBeginEraseProgram), C(P::kIncrement),
      L(P::kLoadProgram, 0x2222), C(P::kBeginEraseProgram), W(),
      R(P::kReadProgram, P::kUndefinedWord)},
     {{Space::Program, 0, P::kUndefinedWord}, {Space::Program, 1, 0x0155}},
     true},
    {"MCLR leaving Vpp during the cycle leaves the cell undefined",
     kAllPics,
     false,
     {C(P::kIncrement), L(P::kLoadData, 0x11), C(P::kBeginEraseProgram), W(1000000), Reenter(),
      C(P::kIncrement), R(P::kReadData, P::kUndefinedData)},
     {{Space::Data, 1, P::kUndefinedData}, {Space::Data, 0, 0x55}},
     true},
    {"an erase cut short leaves the memories undefined",
     kF84AndF87x,
     true,
     {L(P::kLoadConfig, 0x3FFF), C(P::kIncrement, 7), C(P::kEraseSetup1), C(P::kEraseSetup2),
      C(P::kBeginEraseProgram), W(4000000), Reenter()},
     {{Space::Program, 0, P::kUndefinedWord}, {Space::Data, 0, P::kUndefinedData}},
     true},
    {"a protected part reads zeros and takes no writes",
     kAllPics,
     true,
     {R(P::kReadProgram, 0x0000), R(P::kReadData, 0x00), L(P::kLoadProgram, 0x0777),
      C(P::kBeginEraseProgram), W(), L(P::kLoadData, 0x77), C(P::kBeginEraseProgram), W()},
     {{Space::Program, 0, 0x1234}, {Space::Data, 0, 0x55}}},
    {"a plain bulk erase of program memory leaves a protected part alone",
     kF84AndF62x,
     true,
     {L(P::kLoadProgram, 0x3FFF), C(P::kBulkEraseProgram), C(P::kBeginEraseProgram), W()},
     {{Space::Program, 0, 0x1234}}},
    {"bulk erase of an unprotected part: program memory, then data memory",
     kF84AndF62x,
     false,
     {L(P::kLoadProgram, 0x3FFF), C(P::kBulkEraseProgram), C(P::kBeginEraseProgram), W(),
      L(P::kLoadData, 0xFF), C(P::kBulkEraseData), C(P::kBeginEraseProgram), W(),
      R(P::kReadProgram, 0x3FFF), R(P::kReadData, 0xFF)},
     {{Space::Program, 0, 0x3FFF}, {Space::Program, 1, 0x3FFF}, {Space::Data, 0, 0xFF}}},
    {"the PIC16F87x does not know those bulk erases: it ignores them (counted), and Begin "
     "Erase/Programming writes one word",
     kF87x,
     false,
     {L(P::kLoadProgram, 0x3FFF), C(P::kBulkEraseProgram), C(P::kBeginEraseProgram), W(),
      L(P::kLoadData, 0xFF), C(P::kBulkEraseData), C(P::kBeginEraseProgram), W()},
     {{Space::Program, 0, 0x3FFF}, {Space::Program, 1, 0x0155}, {Space::Data, 0, 0xFF}},
     true},
    {"the PIC16F87x's bulk erase from program memory clears an unprotected part",
     kF87x,
     false,
     {L(P::kLoadProgram, 0x3FFF), C(P::kEraseSetup1), C(P::kEraseSetup2), C(P::kBeginEraseProgram),
      W(8000000), C(P::kEraseSetup1), C(P::kEraseSetup2)},
     {{Space::Program, 1, 0x3FFF}, {Space::Data, 0, 0xFF}, {Space::Config, 0, 0x3FFF}}},
    {"the PIC16F62x's bulk erase does not work on a protected part",
     kF62x,
     true,
     {L(P::kLoadConfig, 0x3FFF), C(P::kBulkEraseProgram), C(P::kBeginEraseProgram), W()},
     {{Space::Program, 0, 0x1234}, {Space::Config, 7, 0x0200}}},
    {"the erase sequence at the configuration word clears a protected part",
     kF84AndF87x,
     true,
     kF84AndF87xErase,
     {{Space::Program, 0, 0x3FFF}, {Space::Data, 0, 0xFF}, {Space::Config, 7, 0x3FFF}}},
    {"the PIC16F62x sequence without the increments clears a protected part",
     kF62x,
     true,
     kF62xErase,
     {{Space::Program, 0, 0x3FFF}, {Space::Data, 0, 0xFF}, {Space::Config, 7, 0x3FFF}}},
    {"without the increments the sequence does nothing on the PIC16F84(A) and PIC16F87x",
     kF84AndF87x,
     true,
     kF62xErase,
     {{Space::Program, 0, 0x1234}, {Space::Data, 0, 0x55}}},
};

TEST(PicPins, CommandSequences) {
  for (const Case& k : kCases) {
    for (int index : k.cards) {
      SCOPED_TRACE(std::string(k.name) + ", card " + std::to_string(index));
      auto card = MakeCard(index);
      Prepare(*card, k.protect);
      PinCard pins(*card);
      PinProgrammer prog(pins);
      prog.picEnter();
      ASSERT_TRUE(pins.pic()->active());
      for (const Step& s : k.steps) {
        for (int i = 0; i < s.repeat; ++i) {
          switch (s.kind) {
            case Step::Cmd:
              prog.picCommand(s.cmd);
              break;
            case Step::Load:
              prog.picLoad(s.cmd, s.value);
              break;
            case Step::Read:
              EXPECT_EQ(prog.picRead(s.cmd), s.value) << "read of command " << int(s.cmd);
              break;
            case Step::Wait:
              prog.wait(uint64_t{s.value} * 1000);
              break;
            case Step::Reenter:
              pins.setReset(ResetLevel::Low, prog.now());
              prog.wait(PinProgrammer::kSettleNs);
              prog.picEnter();
              break;
          }
        }
      }
      for (const Cell& c : k.expect) {
        EXPECT_EQ(At(*card, c), c.value) << "space " << int(c.space) << " address " << c.address;
      }
      EXPECT_EQ(pins.faultCount(prog.now()) > 0, k.broken) << pins.faultCount(prog.now());
    }
  }
}

TEST(PicPins, TheAddressCounterEntersTheConfigurationSpaceOnlyThroughLoadConfiguration) {
  for (int index : kAllPics) {
    SCOPED_TRACE(index);
    auto card = MakeCard(index);
    card->chip.program()[5] = 0x0AAA;
    card->chip.config()[0] = 0x0011;
    PinCard pins(*card);
    PinProgrammer prog(pins);
    prog.picEnter();
    EXPECT_EQ(pins.pic()->address(), 0u);
    for (int i = 0; i < 5; ++i) prog.picCommand(P::kIncrement);
    EXPECT_EQ(prog.picRead(P::kReadProgram), 0x0AAA);
    prog.picLoad(P::kLoadConfig, 0x3FFF);  // loads the latch only: nothing is programmed
    EXPECT_EQ(pins.pic()->address(), 0x2000u);
    EXPECT_EQ(prog.picRead(P::kReadProgram), 0x0011);
    for (int i = 0; i < 6; ++i) prog.picCommand(P::kIncrement);
    EXPECT_EQ(prog.picRead(P::kReadProgram), card->chip.info().deviceId);
    prog.picCommand(P::kIncrement);
    prog.picCommand(P::kIncrement);
    EXPECT_EQ(pins.pic()->address(), 0x2008u);
    EXPECT_EQ(prog.picRead(P::kReadProgram), 0x3FFF) << "past the configuration word";
    for (int i = 0; i < 0x2000 - 8; ++i) prog.picCommand(P::kIncrement);
    EXPECT_EQ(pins.pic()->address(), 0x2000u) << "the configuration space wraps on itself";
    EXPECT_EQ(card->chip.config()[0], 0x0011);
    // Leaving programming mode and entering again is the way back to program memory.
    pins.setReset(ResetLevel::Low, prog.now());
    prog.wait(PinProgrammer::kSettleNs);
    prog.picEnter();
    EXPECT_EQ(pins.pic()->address(), 0u);
  }
}

// Drives one command's six clocks by hand, then its data frame `gapNs` after it.
void RawLoad(PinCard& pins, uint64_t& t, uint8_t cmd, uint16_t word, uint64_t gapNs) {
  auto bit = [&](bool b) {
    pins.drive(CardLine::Pgc, true, t);
    pins.drive(CardLine::Io, b, t + 500);
    pins.drive(CardLine::Pgc, false, t + 1000);
    t += 2000;
  };
  for (int i = 0; i < 6; ++i) bit((cmd >> i) & 1);
  t += gapNs - 1000;
  const uint16_t frame = static_cast<uint16_t>(word << 1);
  for (int i = 0; i < 16; ++i) bit((frame >> i) & 1);
}

TEST(PicPins, ADataFrameSoonerThanOneMicrosecondAfterItsCommandIsNotTaken) {
  for (uint64_t gap : {uint64_t{1500}, uint64_t{600}}) {
    SCOPED_TRACE(gap);
    auto card = MakeCard(3);
    PinCard pins(*card);
    PinProgrammer prog(pins);
    prog.picEnter();
    uint64_t t = prog.now();
    RawLoad(pins, t, P::kLoadProgram, 0x0042, gap);
    prog.setNow(t + 2000);
    prog.picCommand(P::kBeginEraseProgram);
    prog.wait(kCycle);
    const bool inTime = gap >= P::kCommandToDataNs;
    EXPECT_EQ(card->chip.program()[0], inTime ? 0x0042 : 0x3FFF);
    EXPECT_EQ(pins.pic()->timingFaults(), inTime ? 0u : 1u);
  }
}

// Each family's cycles at their documented maximum: a programmer that waits the figure
// gets its cell; one that comes back 20 µs sooner cuts the cycle, the cell is undefined
// and the cut is counted.
TEST(PicPins, EachFamilysCyclesTakeTheirDocumentedMaximum) {
  for (int index : {0, 2, 7}) {
    const CardCpu cpu = CpuOfCardType(index);
    for (bool erase : {false, true}) {
      for (bool shortWait : {false, true}) {
        SCOPED_TRACE(std::to_string(index) + (erase ? " erase" : " program") +
                     (shortWait ? " short" : " full"));
        auto card = MakeCard(index);
        Prepare(*card, erase);
        PinCard pins(*card);
        PinProgrammer prog(pins);
        prog.picEnter();
        const uint64_t figure = erase ? PicEraseNs(cpu) : PicProgramNs(cpu);
        // picCommand() leaves 4 µs between the cycle's start and the next clock edge.
        const uint64_t wait = figure - 4000 - (shortWait ? 20000 : 0);
        if (erase) {
          prog.picLoad(P::kLoadConfig, 0x3FFF);
          // The protected-part erase: at 0x2007, or anywhere in the configuration space.
          for (int i = 0; i < kPicConfigWordIndex; ++i) prog.picCommand(P::kIncrement);
          prog.picCommand(P::kEraseSetup1);
          prog.picCommand(P::kEraseSetup2);
          prog.picCommand(P::kBeginEraseProgram);
          prog.wait(wait);
          prog.picCommand(P::kEraseSetup1);
          EXPECT_EQ(card->chip.program()[0], shortWait ? P::kUndefinedWord : kPicErased);
        } else {
          prog.picLoad(P::kLoadProgram, 0x0ABC);
          prog.picCommand(P::kBeginEraseProgram);
          prog.wait(wait);
          prog.picCommand(P::kIncrement);
          EXPECT_EQ(card->chip.program()[0], shortWait ? P::kUndefinedWord : 0x0ABC);
        }
        EXPECT_EQ(pins.pic()->cutCycles(), shortWait ? 1u : 0u);
        EXPECT_EQ(pins.faultCount(prog.now()) > 0, shortWait);
      }
    }
  }
}

// The timing rules of entry and of each bit, one broken at a time and counted: RB6/RB7 low
// 100 ns before MCLR rises and 5 µs after, RB7 stable 100 ns either side of each falling
// edge of RB6, 1 µs from one command to the next.
TEST(PicPins, EntryAndBitTimingRulesAreCounted) {
  struct Timing {
    const char* name;
    uint64_t entrySetup = 1000, entryHold = 10000, setup = 500, hold = 0, gap = 1000;
    uint64_t entryFaults = 0, setupHoldFaults = 0, timingFaults = 0;
  };
  const Timing rows[] = {
      {"all in time"},
      {"lines low 50 ns before MCLR rises", 50, 10000, 500, 0, 1000, 1, 0, 0},
      {"RB6 moves 4 µs after MCLR rose", 1000, 4000, 500, 0, 1000, 1, 0, 0},
      {"RB7 set 60 ns before the falling edge", 1000, 10000, 60, 0, 1000, 0, 12, 0},
      {"RB7 changed 60 ns after the falling edge", 1000, 10000, 500, 60, 1000, 0, 12, 0},
      {"the second command 600 ns after the first", 1000, 10000, 500, 0, 600, 0, 0, 1},
  };
  for (const Timing& k : rows) {
    SCOPED_TRACE(k.name);
    auto card = MakeCard(4);
    PinCard pins(*card);
    constexpr uint64_t kVpp = 20000;
    pins.setVcc(true, 0);
    pins.drive(CardLine::Pgc, false, 0);
    pins.drive(CardLine::Io, std::nullopt, 0);
    pins.drive(CardLine::Io, false, kVpp - k.entrySetup);
    pins.setReset(ResetLevel::Vpp, kVpp);
    ASSERT_TRUE(pins.pic()->active());
    // Two commands of alternating bits (0x2A, not a command of these chips).
    uint64_t t = kVpp + k.entryHold;
    bool level = false;
    for (int command = 0; command < 2; ++command) {
      for (int bit = 0; bit < 6; ++bit) {
        pins.drive(CardLine::Pgc, true, t);
        level = !level;
        pins.drive(CardLine::Io, level, t + 1000 - k.setup);
        pins.drive(CardLine::Pgc, false, t + 1000);
        if (k.hold != 0) {
          pins.drive(CardLine::Io, !level, t + 1000 + k.hold);
          pins.drive(CardLine::Io, level, t + 1000 + k.hold + 200);
        }
        t += 2000;
      }
      t += k.gap - 1000;
    }
    EXPECT_EQ(pins.pic()->entryFaults(), k.entryFaults);
    EXPECT_EQ(pins.pic()->setupHoldFaults(), k.setupHoldFaults);
    EXPECT_EQ(pins.pic()->timingFaults(), k.timingFaults);
  }
}

TEST(PicPins, ProgrammingModeNeedsRb6AndRb7LowWhenMclrRisesToVpp) {
  auto card = MakeCard(0);
  PinCard pins(*card);
  pins.setVcc(true, 0);
  pins.drive(CardLine::Pgc, false, 0);
  pins.drive(CardLine::Io, std::nullopt, 0);  // released: the pull-up holds RB7 high
  pins.setReset(ResetLevel::Vpp, 1000);
  EXPECT_FALSE(pins.pic()->active());
  EXPECT_EQ(pins.refusedEntries(), 1u);
  pins.setReset(ResetLevel::Low, 2000);
  pins.drive(CardLine::Io, false, 2000);
  pins.setReset(ResetLevel::Vpp, 3000);
  EXPECT_TRUE(pins.pic()->active());
}

// MCLR must rise from 0 V to the programming voltage: resting at Vcc on the way for 72
// oscillator clocks or more (the chip runs meanwhile) refuses the entry, and counts it.
TEST(PicPins, MclrRisesFromZeroWithoutRestingAtVcc) {
  struct Row {
    const char* name;
    bool clock;
    uint64_t atVccNs;  // 0: straight from 0 V
    bool enters;
  };
  const uint64_t limit = FigureValue(Fig::PicMclrRiseClocks) * 1000000000ull / kCardClockHz;
  const Row rows[] = {{"straight", true, 0, true},
                      {"a moment at Vcc", true, limit - 100, true},
                      {"72 clocks at Vcc", true, limit + 100, false},
                      {"at Vcc with the clock stopped", false, 1000000, true}};
  for (const Row& k : rows) {
    SCOPED_TRACE(k.name);
    auto card = MakeCard(4);
    PinCard pins(*card);
    pins.drive(CardLine::Pgc, false, 0);
    pins.drive(CardLine::Io, false, 0);
    pins.setVcc(true, 0);
    pins.setClock(k.clock, 0);
    uint64_t t = 10000;
    if (k.atVccNs != 0) {
      pins.setReset(ResetLevel::High, t);
      t += k.atVccNs;
    }
    pins.setReset(ResetLevel::Vpp, t);
    EXPECT_EQ(pins.pic()->active(), k.enters);
    EXPECT_EQ(pins.refusedEntries(), k.enters ? 0u : 1u);
  }
}

TEST(PicPins, LowVoltageEntryOnlyWhereTheLvpBitAllowsIt) {
  struct Case {
    int card;
    uint16_t config;
    bool programming;  // releasing MCLR to Vcc enters programming mode instead of running
  };
  const Case cases[] = {
      {3, 0x3FFF, true},   // PIC16F628, LVP set: RB4/PGM is held high by SCL's pull-up
      {2, 0x3F29, false},  // PIC16F627 with the loader's word: LVP clear
      {7, 0x3FFF, false},  // PIC16F877: its PGM pin (RB3) is not wired, taken as low
      {0, 0x3FFF, false},  // PIC16F84(A): no low-voltage programming
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.card);
    auto card = MakeCard(k.card);
    card->chip.config()[kPicConfigWordIndex] = k.config;
    PinCard pins(*card);
    pins.setVcc(true, 0);
    pins.setClock(true, 0);
    pins.setReset(ResetLevel::High, 1000);
    EXPECT_EQ(pins.programming(), k.programming);
    EXPECT_EQ(pins.running() == nullptr, k.programming);
  }
}

}  // namespace
}  // namespace tarvik::sim
