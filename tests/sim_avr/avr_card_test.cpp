// The running AVR card's wiring: open-drain pins on the I/O line and on the EEPROM's lines,
// bus fights, the reset delay, and the batches it runs in.
#include "sim/avr/avr_card.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/card/eeprom24.h"

namespace tarvik::sim::avr {
namespace {

// A few hand-assembled words (opcode layouts of the instruction set manual).
constexpr uint16_t Ldi(int d, int k) {
  return uint16_t(0xE000 | (k & 0xF0) << 4 | (d - 16) << 4 | (k & 0x0F));
}
constexpr uint16_t Out(int a, int r) {
  return uint16_t(0xB800 | (a & 0x30) << 5 | r << 4 | (a & 0x0F));
}
constexpr uint16_t Sbi(int a, int b) {
  return uint16_t(0x9A00 | a << 3 | b);
}
constexpr uint16_t Sbic(int a, int b) {
  return uint16_t(0x9900 | a << 3 | b);
}
constexpr uint16_t Inc(int d) {
  return uint16_t(0x9403 | d << 4);
}
constexpr uint16_t Rjmp(int k) {
  return uint16_t(0xC000 | (k & 0x0FFF));
}
constexpr int kDdrB = 0x17, kPortB = 0x18, kPinB = 0x16;

constexpr uint64_t kMs = 1000000;

// Pulls the I/O line low (DDRB1 = 1, PORTB1 = 0) and stays there.
const std::vector<uint16_t> kPullIoLow = {Sbi(kDdrB, 1), Rjmp(-1)};

TEST(AvrCard, StartsAfterTheResetDelay) {
  Eeprom24 eeprom(EepromKind::C64);
  AvrCard card(AvrModel::At90S8515, kPullIoLow, eeprom);
  uint8_t c;
  uint64_t used;
  EXPECT_FALSE(card.receive(c, 15 * kMs, used));
  EXPECT_NEAR(double(used), double(15 * kMs), 300.0);  // within one card clock
  EXPECT_TRUE(card.line().cardLevel(card.now()));      // still held in reset
  EXPECT_FALSE(card.receive(c, 1 * kMs + 500000, used));
  EXPECT_FALSE(card.line().cardLevel(card.now()));  // the program pulled the line low
}

// A pin set as output high against the box's start bit: the line reads low (wired-AND), and
// the fight is counted.
TEST(AvrCard, DrivingHighAgainstTheBoxIsAFight) {
  const std::vector<uint16_t> program = {
      Ldi(16, 0x02),  Out(kPortB, 16), Out(kDdrB, 16),            // PB1 output, driven high
      Sbic(kPinB, 1), Rjmp(-2),        Inc(17),        Rjmp(-4),  // count the low samples in r17
  };
  Eeprom24 eeprom(EepromKind::C64);
  AvrCard card(AvrModel::At90S8515, program, eeprom);
  uint8_t c;
  uint64_t used;
  card.receive(c, 20 * kMs, used);
  EXPECT_EQ(card.busFights(), 0u);
  card.send(0xF0);  // start bit and four low data bits
  card.receive(c, 1 * kMs, used);
  EXPECT_GT(card.core().reg(17), 0);
  EXPECT_EQ(card.busFights(), 1u);
}

// The same program with PB1 released (input with pull-up) hears the box without a fight.
TEST(AvrCard, ReleasedPinHearsTheBox) {
  const std::vector<uint16_t> program = {
      Ldi(16, 0x02),  Out(kPortB, 16), Ldi(16, 0), Out(kDdrB, 16),
      Sbic(kPinB, 1), Rjmp(-2),        Inc(17),    Rjmp(-4),
  };
  Eeprom24 eeprom(EepromKind::C64);
  AvrCard card(AvrModel::At90S8515, program, eeprom);
  uint8_t c;
  uint64_t used;
  card.receive(c, 20 * kMs, used);
  card.send(0xFF);  // only the start bit is low
  card.receive(c, 1 * kMs, used);
  // 372 low cycles, one count per 5-cycle turn (SBIC skipping, INC, RJMP).
  EXPECT_NEAR(card.core().reg(17), 372 / 5, 2);
  EXPECT_EQ(card.busFights(), 0u);
}

// The card's start bit is seen by the box's receiver as a frame of zeros with a low stop
// bit; receive() stops as soon as the frame can be decided.
TEST(AvrCard, ReceiveStopsAtTheFrame) {
  Eeprom24 eeprom(EepromKind::C64);
  AvrCard card(AvrModel::At90S8515, kPullIoLow, eeprom);
  uint8_t c = 0xAA;
  uint64_t used;
  ASSERT_TRUE(card.receive(c, 30 * kMs, used));
  EXPECT_EQ(c, 0x00);
  EXPECT_EQ(card.framingErrors(), 1u);
  // The stop bit's middle, 9.5 bits after the fall, which came at the end of the reset delay.
  EXPECT_NEAR(double(card.now()), double(kResetDelayClocks + 372 * 19 / 2), 4.0);
  EXPECT_EQ(used, ClocksToNs(card.now()));
}

// SDA and SCL are open-drain too: the EEPROM sees the levels the pins leave, so a start
// condition (SDA falling while SCL is high) reaches it as pin changes.
TEST(AvrCard, EepromLinesFollowTheDirectionBits) {
  const std::vector<uint16_t> program = {
      Ldi(16, 0x01), Out(kDdrB, 16),  // SDA low, SCL released: a start condition
      Ldi(16, 0x05), Out(kDdrB, 16),  // SCL low
      Rjmp(-1),
  };
  Eeprom24 eeprom(EepromKind::C64);
  AvrCard card(AvrModel::At90S8515, program, eeprom);
  uint8_t c;
  uint64_t used;
  card.receive(c, 20 * kMs, used);
  EXPECT_TRUE(eeprom.sdaOut());                      // the EEPROM itself leaves SDA alone
  EXPECT_EQ(card.core().readIo(0x16) & 0x05, 0x00);  // both lines read low
  EXPECT_EQ(card.busFights(), 0u);
}

}  // namespace
}  // namespace tarvik::sim::avr
