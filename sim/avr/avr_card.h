// A running AVR card: the AT90S core with its port B wired as the card is (docs/card-io.md):
// PB0 = SDA and PB2 = SCL of the 24Cxx EEPROM, PB1 = the I/O line towards the box. All
// three lines are open-drain with pull-ups: a pin pulls its line low when DDR = 1 and
// PORT = 0 and leaves it to the pull-up otherwise. A pin driven high (DDR = 1, PORT = 1)
// while the other side pulls the line low is a bus fight: the line reads low and the fight
// is counted.
//
// Card time is counted in card clock cycles from reset release; the core starts after the
// chip's power-on reset delay. The core runs in batches: through a whole box frame on
// send(), and up to the moment the box's receiver can decide the card's next frame on
// receive(), stopping early when the card begins a frame.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "sim/avr/avr_core.h"
#include "sim/card/card_side.h"
#include "sim/card/io_line.h"

namespace tarvik::sim {
class Eeprom24;
}

namespace tarvik::sim::avr {

// The delay timer of the AT90S chips holds them in reset for 16 ms after reset release
// (tTOUT at 5 V); the box waits 20 ms before its first character.
inline constexpr uint64_t kResetDelayClocks = NsToClocks(16'000'000);

class AvrCard final : public CardSide, private PortBListener {
 public:
  AvrCard(AvrModel model, std::span<const uint16_t> program, Eeprom24& eeprom);

  void send(uint8_t c) override;
  bool receive(uint8_t& c, uint64_t budgetNs, uint64_t& usedNs) override;

  // Card time reached, in card clock cycles since reset release.
  uint64_t now() const { return now_; }
  // Bus fights seen so far on the I/O line and on SDA.
  uint64_t busFights() const { return busFights_; }
  // Frames towards the box whose stop bit was low.
  uint64_t framingErrors() const { return framingErrors_; }
  AvrCore& core() { return core_; }
  IoLine& line() { return line_; }

 private:
  uint8_t readPinB(uint64_t cycle) override;
  void portBWritten(uint64_t cycle, uint8_t port, uint8_t ddr) override;
  // Runs the core until `cycle`, or less when the card begins a frame on the I/O line.
  void advance(uint64_t cycle);
  // Counts a fight if the box pulled the line low while the card drove it high, from
  // ioHighSince_ up to `cycle`.
  void checkIoFight(uint64_t cycle);

  Eeprom24& eeprom_;
  IoLine line_;
  AvrCore core_;
  uint64_t now_ = 0;
  uint8_t port_ = 0, ddr_ = 0;
  bool scl_ = true, sda_ = true;  // what the card's pins leave on the EEPROM's lines
  bool ioLow_ = false;            // the card pulls the I/O line low
  bool ioHigh_ = false;           // the card drives the I/O line high
  uint64_t ioHighSince_ = 0;
  uint64_t busFights_ = 0;
  uint64_t framingErrors_ = 0;
};

std::unique_ptr<CardSide> MakeRunningAvrCard(const CardChipView& chip, Eeprom24& eeprom);

}  // namespace tarvik::sim::avr
