// A running PIC card: the mid-range core with PORTB wired as the card is (docs/card-io.md):
// RB4 = SCL and RB5 = SDA of the 24Cxx EEPROM, RB7 = the I/O line towards the box. All
// three lines are open-drain with pull-ups: a pin pulls its line low when TRIS = 0 and its
// latch is 0, and leaves it to the pull-up otherwise. A pin driven high (TRIS = 0, latch 1)
// while the other side pulls the line low is a bus fight: the line reads low and the fight
// is counted.
//
// Card time is counted in card clock cycles from reset release (4 per instruction cycle).
// The core runs in batches: through a whole box frame on send(), and up to the moment the
// box's receiver can decide the card's next frame on receive(), stopping early when the
// card begins a frame.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "sim/card/card_side.h"
#include "sim/card/io_line.h"
#include "sim/pic/pic14.h"

namespace tarvik::sim {

class Eeprom24;

class PicCard final : public CardSide, private Pic14Pins {
 public:
  PicCard(CardCpu cpu, std::span<const uint16_t> program, uint16_t configWord, Eeprom24& eeprom);

  void send(uint8_t c) override;
  bool receive(uint8_t& c, uint64_t budgetNs, uint64_t& usedNs) override;

  // Card time reached, in card clock cycles since reset release.
  uint64_t now() const { return now_; }
  // Bus fights seen so far on the I/O line and on SDA.
  uint64_t busFights() const { return busFights_; }
  // Frames towards the box whose stop bit was low.
  uint64_t framingErrors() const { return framingErrors_; }
  Pic14& core() { return core_; }
  IoLine& line() { return line_; }

 private:
  uint8_t readPortB(uint64_t cycle) override;
  void portBChanged(uint64_t cycle, uint8_t latch, uint8_t tris) override;
  // Runs the core until card clock `clock`, or less when the card begins a frame.
  void advance(uint64_t clock);
  // Counts a fight if the box pulled the I/O line low while the card drove it high, from
  // ioHighSince_ up to `clock`.
  void checkIoFight(uint64_t clock);

  Eeprom24& eeprom_;
  IoLine line_;
  uint64_t now_ = 0;
  uint8_t latch_ = 0, tris_ = 0xFF;
  bool scl_ = true, sda_ = true;  // what the card's pins leave on the EEPROM's lines
  bool ioLow_ = false;            // the card pulls the I/O line low
  bool ioHigh_ = false;           // the card drives the I/O line high
  uint64_t ioHighSince_ = 0;
  uint64_t busFights_ = 0;
  uint64_t framingErrors_ = 0;
  Pic14 core_;  // last: its reset reports the pins to the members above
};

std::unique_ptr<CardSide> MakeRunningPicCard(const CardChipView& chip, Eeprom24& eeprom);

}  // namespace tarvik::sim
