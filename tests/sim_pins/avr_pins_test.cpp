// Serial downloading of the AT90S chips at the card's contacts: 4-byte instructions on
// SCK/MOSI/MISO with what the memories hold afterwards and the bytes read back.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sim/box/card.h"
#include "sim/box/pin_programmer.h"
#include "sim/card/pin_card.h"

namespace tarvik::sim {
namespace {

constexpr uint64_t kMs = 1000000;

// The longest programming time (chip erase).
constexpr uint64_t kLongest = FigureValue(Fig::AvrEraseNs);

// One instruction and the byte expected during its fourth byte (none when `check` is off),
// a wait, a RESET pulse and Programming Enable, or RESET high.
struct Step {
  std::array<uint8_t, 4> bytes;
  int expect = -1;
  uint64_t waitNs = 0;
  enum Kind { Instruction, Wait, Reenable, Release } kind = Instruction;
};
Step I(std::array<uint8_t, 4> b, int expect = -1) {
  return {b, expect, 0};
}
Step W(uint64_t ns = kLongest) {
  return {{}, -1, ns, Step::Wait};
}
Step Reenable() {
  return {{}, -1, 0, Step::Reenable};
}
Step Release() {
  return {{}, -1, 0, Step::Release};
}

struct Cell {
  bool flash;
  uint32_t address;
  uint16_t value;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<Cell> expect;
  bool broken = false;  // the steps break a rule of the data sheet
};

constexpr uint8_t kFlashPoll = uint8_t(FigureValue(Fig::AvrFlashPoll));
constexpr uint8_t kP1 = uint8_t(FigureValue(Fig::AvrEepromPollP1));
constexpr uint8_t kP2 = uint8_t(FigureValue(Fig::AvrEepromPollP2));

// Lock bits: a 0 in bit 1 programs LB1, in bit 2 LB2.
constexpr uint8_t kMode2 = 0xFD, kMode3 = 0xF9;

const Case kCases[] = {
    {"a flash word is written a byte at a time and read back",
     {I({0x40, 0x00, 0x05, 0x34}), W(), I({0x48, 0x00, 0x05, 0x12}), W(),
      I({0x20, 0x00, 0x05, 0x00}, 0x34), I({0x28, 0x00, 0x05, 0x00}, 0x12)},
     {{true, 5, 0x1234}, {true, 0, 0xBEEF}}},
    {"an EEPROM byte is written and read back",
     {I({0xC0, 0x00, 0x07, 0xA5}), W(), I({0xA0, 0x00, 0x07, 0x00}, 0xA5)},
     {{false, 7, 0xA5}, {false, 0, 0x5A}}},
    {"flash bits only go from 1 to 0 without an erase",
     {I({0x40, 0x00, 0x00, 0xF0}), W(), I({0x20, 0x00, 0x00, 0x00}, 0xE0)},
     {{true, 0, 0xBEE0}}},
    {"an instruction during the programming time is not obeyed",
     {I({0x40, 0x00, 0x01, 0x34}), I({0x48, 0x00, 0x01, 0x12}), W(),
      I({0x28, 0x00, 0x01, 0x00}, 0xFF)},
     {{true, 1, 0xFF34}},
     true},
    {"the flash byte being programmed reads $7F until it is done",
     {I({0x40, 0x00, 0x05, 0x34}), I({0x20, 0x00, 0x05, 0x00}, kFlashPoll),
      W(FigureValue(Fig::AvrFlashWriteNs)), I({0x20, 0x00, 0x05, 0x00}, 0x34)},
     {{true, 5, 0xFF34}}},
    {"the EEPROM byte being programmed reads P1, then P2, until it is done",
     {I({0xC0, 0x00, 0x07, 0x11}), I({0xA0, 0x00, 0x07, 0x00}, kP1),
      W(FigureValue(Fig::AvrEepromWriteNs) / 2), I({0xA0, 0x00, 0x07, 0x00}, kP2),
      W(FigureValue(Fig::AvrEepromWriteNs) / 2), I({0xA0, 0x00, 0x07, 0x00}, 0x11)},
     {{false, 7, 0x11}}},
    {"a read of another location during the programming time is refused",
     {I({0xC0, 0x00, 0x07, 0x11}), I({0xA0, 0x00, 0x08, 0x00}), W()},
     {{false, 7, 0x11}},
     true},
    {"RESET released during a write leaves the byte undefined",
     {I({0x40, 0x00, 0x02, 0x34}), W(FigureValue(Fig::AvrFlashWriteNs) / 2), Release(), Reenable(),
      I({0x20, 0x00, 0x02, 0x00}, AvrSerialPort::kUndefined)},
     {{true, 2, 0xFF00 | AvrSerialPort::kUndefined}},
     true},
    {"after Chip Erase a write without a RESET pulse and Programming Enable does not take",
     {I({0xAC, 0x80, 0x00, 0x00}), W(), I({0x40, 0x00, 0x00, 0x12}), W(),
      I({0xC0, 0x00, 0x00, 0x34}), W()},
     {{true, 0, 0xFFFF}, {false, 0, 0xFF}},
     true},
    {"after Chip Erase, the RESET pulse and Programming Enable, writes take",
     {I({0xAC, 0x80, 0x00, 0x00}), W(), Reenable(), I({0x40, 0x00, 0x00, 0x12}), W(),
      I({0xC0, 0x00, 0x00, 0x34}), W()},
     {{true, 0, 0xFF12}, {false, 0, 0x34}}},
    {"lock mode 2: no more programming, the memories still read",
     {I({0xAC, kMode2, 0x00, 0x00}), W(), I({0x40, 0x00, 0x00, 0x00}), W(),
      I({0xC0, 0x00, 0x00, 0x00}), W(), I({0x28, 0x00, 0x00, 0x00}, 0xBE),
      I({0xA0, 0x00, 0x00, 0x00}, 0x5A)},
     {{true, 0, 0xBEEF}, {false, 0, 0x5A}}},
    {"lock mode 3: reads give back the low address byte, the signature its index",
     {I({0xAC, kMode3, 0x00, 0x00}), W(), I({0x20, 0x00, 0x00, 0x00}, 0x00),
      I({0x28, 0x00, 0x33, 0x00}, 0x33), I({0xA0, 0x00, 0x44, 0x00}, 0x44),
      I({0x30, 0x00, 0x00, 0x00}, 0x00), I({0x30, 0x00, 0x01, 0x00}, 0x01),
      I({0x30, 0x00, 0x02, 0x00}, 0x02)},
     {{true, 0, 0xBEEF}, {false, 0, 0x5A}}},
    {"chip erase clears memories and lock bits",
     {I({0xAC, kMode3, 0x00, 0x00}), W(), I({0xAC, 0x80, 0x00, 0x00}), W(),
      I({0x28, 0x00, 0x00, 0x00}, 0xFF), I({0xA0, 0x00, 0x00, 0x00}, 0xFF),
      I({0x30, 0x00, 0x00, 0x00}, 0x1E)},
     {{true, 0, 0xFFFF}, {false, 0, 0xFF}}},
};

std::unique_ptr<Card> AvrCard(int variant) {
  // The four AT90S chips: 2323, 2343 (card 8), 8535 (card 9), 8515 (card 10).
  switch (variant) {
    case 0:
      return MakeCard(8, CardCpu::At90S2323);
    case 1:
      return MakeCard(8, CardCpu::At90S2343);
    case 2:
      return MakeCard(9);
    default:
      return MakeCard(10);
  }
}

TEST(AvrPins, InstructionSequences) {
  for (const Case& k : kCases) {
    for (int variant = 0; variant < 4; ++variant) {
      auto card = AvrCard(variant);
      SCOPED_TRACE(std::string(k.name) + ", " + card->chip.info().name);
      card->chip.program()[0] = 0xBEEF;
      card->chip.data()[0] = 0x5A;
      PinCard pins(*card);
      PinProgrammer prog(pins);
      ASSERT_TRUE(prog.avrEnable());
      for (const Step& s : k.steps) {
        if (s.kind == Step::Wait) {
          prog.wait(s.waitNs);
          continue;
        }
        if (s.kind == Step::Reenable) {
          ASSERT_TRUE(prog.avrEnable());
          continue;
        }
        if (s.kind == Step::Release) {
          pins.setReset(ResetLevel::High, prog.now());
          prog.wait(PinProgrammer::kSettleNs);
          continue;
        }
        const uint8_t got = prog.avrInstruction(s.bytes);
        if (s.expect >= 0) {
          EXPECT_EQ(got, s.expect) << "instruction " << int(s.bytes[0]);
        }
      }
      for (const Cell& c : k.expect) {
        const uint16_t v = c.flash ? card->chip.program()[c.address] : card->chip.data()[c.address];
        EXPECT_EQ(v, c.value) << (c.flash ? "flash " : "eeprom ") << c.address;
      }
      EXPECT_EQ(pins.faultCount(prog.now()) > 0, k.broken) << pins.faultCount(prog.now());
    }
  }
}

TEST(AvrPins, TheSignatureIsEachChipsOwn) {
  for (int variant = 0; variant < 4; ++variant) {
    auto card = AvrCard(variant);
    PinCard pins(*card);
    PinProgrammer prog(pins);
    ASSERT_TRUE(prog.avrEnable());
    for (uint8_t i = 0; i < 3; ++i) {
      EXPECT_EQ(prog.avrInstruction({0x30, 0x00, i, 0x00}), card->chip.info().signature[i]);
    }
  }
}

// SCK driven by hand with `halfNs` per phase; returns what MISO gave during the bytes.
std::array<uint8_t, 4> Transfer(PinCard& pins, uint64_t& t, std::array<uint8_t, 4> out,
                                uint64_t halfNs) {
  std::array<uint8_t, 4> in{};
  for (size_t k = 0; k < 4; ++k) {
    for (int i = 7; i >= 0; --i) {
      pins.drive(CardLine::Mosi, (out[k] >> i) & 1, t);
      t += halfNs;
      pins.drive(CardLine::Sck, true, t);
      in[k] = static_cast<uint8_t>(in[k] << 1 | pins.level(CardLine::Miso));
      t += halfNs;
      pins.drive(CardLine::Sck, false, t);
    }
  }
  return in;
}

TEST(AvrPins, ProgrammingEnableWithoutTheEcho) {
  struct Case {
    const char* name;
    bool clock;
    uint64_t afterResetNs;  // RESET low this long before the instruction
    uint64_t halfNs;        // each SCK phase
    bool echo;
  };
  const Case cases[] = {
      {"in step", true, 20 * kMs, 4000, true},
      {"the chip's clock is stopped", false, 20 * kMs, 4000, false},
      {"sooner than 20 ms after RESET went low", true, 19 * kMs, 4000, false},
      // Two clock periods of 3.579545 MHz are 559 ns: shorter phases are not seen.
      {"SCK phases of two card clocks", true, 20 * kMs, 500, false},
      {"SCK phases just over two card clocks", true, 20 * kMs, 600, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto card = MakeCard(10);
    PinCard pins(*card);
    pins.drive(CardLine::Sck, false, 0);
    pins.setVcc(true, 0);
    pins.setClock(k.clock, 0);
    uint64_t t = k.afterResetNs;
    const auto in = Transfer(pins, t, {0xAC, 0x53, 0x00, 0x00}, k.halfNs);
    EXPECT_EQ(in[2] == 0x53, k.echo) << int(in[2]);
    EXPECT_EQ(pins.avr()->programmingEnabled(), k.echo);
  }
}

// The AT90S2343 with RCEN programmed samples SCK with its internal RC oscillator (its
// slowest documented-conservative frequency): the card-clock SCK phases are not seen, a
// slow SCK is; and a RESET pulse shorter than two periods is not a pulse.
TEST(AvrPins, TheAt90S2343OnItsRcOscillatorNeedsASlowSck) {
  const uint64_t rcPeriod = 1000000000 / FigureValue(Fig::AvrRcHz);
  for (uint64_t half : {uint64_t{625}, rcPeriod * 2, rcPeriod * 2 + 100}) {
    SCOPED_TRACE(half);
    auto card = MakeCard(8, CardCpu::At90S2343);
    card->chip.setAvrRcOscillator(true);
    PinCard pins(*card);
    pins.drive(CardLine::Sck, false, 0);
    pins.setVcc(true, 0);  // no clock from the box: the RC oscillator runs anyway
    uint64_t t = 20 * kMs;
    const bool seen = half > rcPeriod * 2;
    EXPECT_EQ(Transfer(pins, t, {0xAC, 0x53, 0x00, 0x00}, half)[2] == 0x53, seen);
    EXPECT_EQ(pins.avr()->missedEdges() == 0, seen);
  }
  auto card = MakeCard(8, CardCpu::At90S2343);
  card->chip.setAvrRcOscillator(true);
  PinCard pins(*card);
  pins.setVcc(true, 0);
  pins.setReset(ResetLevel::High, 1 * kMs);
  pins.setReset(ResetLevel::Low, 1 * kMs + rcPeriod);  // one period: too short
  EXPECT_EQ(pins.avr()->shortResetPulses(), 1u);
}

// Powered with SCK high, the chip waits for a positive RESET pulse: a programmer that gives
// none gets no echo and its clock edges are counted; one that pulses RESET gets in.
TEST(AvrPins, PoweredWithSckHighTheChipNeedsAResetPulse) {
  for (bool pulse : {false, true}) {
    SCOPED_TRACE(pulse);
    auto card = MakeCard(10);
    PinCard pins(*card);
    pins.drive(CardLine::Sck, true, 0);
    pins.setVcc(true, 0);
    pins.setClock(true, 0);
    pins.drive(CardLine::Sck, false, 1000);
    uint64_t t = 2000;
    if (pulse) {
      pins.setReset(ResetLevel::High, t);
      pins.setReset(ResetLevel::Low, t += 1000);
    }
    t += 20 * kMs;
    EXPECT_EQ(Transfer(pins, t, {0xAC, 0x53, 0x00, 0x00}, 4000)[2] == 0x53, pulse);
    EXPECT_EQ(pins.faultCount(t) == 0, pulse) << pins.faultCount(t);
  }
}

TEST(AvrPins, AChipOutOfStepComesBackAfterSckPulses) {
  auto card = MakeCard(9);
  PinCard pins(*card);
  pins.drive(CardLine::Sck, false, 0);
  pins.setVcc(true, 0);
  pins.setClock(true, 0);
  uint64_t t = 20 * kMs;
  auto pulse = [&] {
    pins.drive(CardLine::Sck, true, t += 4000);
    pins.drive(CardLine::Sck, false, t += 4000);
  };
  pulse();  // a stray clock: the chip is one bit ahead of the programmer
  EXPECT_NE(Transfer(pins, t, {0xAC, 0x53, 0x00, 0x00}, 4000)[2], 0x53);
  EXPECT_FALSE(pins.avr()->programmingEnabled());
  for (int i = 0; i < 7; ++i) pulse();  // eight in all: back on a byte boundary
  EXPECT_EQ(Transfer(pins, t, {0xAC, 0x53, 0x00, 0x00}, 4000)[2], 0x53);
  EXPECT_TRUE(pins.avr()->programmingEnabled());
}

TEST(AvrPins, ResetHighEndsProgrammingAndRunsTheChip) {
  auto card = MakeCard(10);
  PinCard pins(*card);
  PinProgrammer prog(pins);
  ASSERT_TRUE(prog.avrEnable());
  EXPECT_TRUE(pins.programming());
  EXPECT_EQ(pins.running(), nullptr);
  pins.setReset(ResetLevel::High, prog.now());
  EXPECT_FALSE(pins.programming());
  EXPECT_NE(pins.running(), nullptr);
}

}  // namespace
}  // namespace tarvik::sim
