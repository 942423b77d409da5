// The wiring every running card shares: the microcontroller's pins on three open-drain lines
// with pull-ups — SCL and SDA of the 24Cxx EEPROM and the I/O line towards the box. A pin
// pulls its line low or leaves it to the pull-up; a pin driven high while the other side
// pulls the line low is a bus fight: the line reads low and the fight is counted.
//
// Card time is counted in card clock cycles from reset release. The core runs in batches:
// through a whole box frame on send(), and up to the moment the box's receiver can decide
// the card's next frame on receive(), stopping early when the card begins a frame.
#pragma once

#include <cstdint>

#include "sim/card/card_side.h"
#include "sim/card/eeprom24.h"
#include "sim/card/io_line.h"

namespace tarvik::sim {

// The bits of the microcontroller's port that carry the three lines.
struct PortWiring {
  uint8_t scl, sda, io;
};

class WiredCard : public CardSide {
 public:
  void send(uint8_t c) final;
  bool receive(uint8_t& c, uint64_t budgetNs, uint64_t& usedNs) final;
  void setClocksPerBit(uint32_t clocks) final {
    line_.discardBefore(now_);  // the frames before keep their own bit time
    line_.setClocksPerBit(clocks);
  }

  // Card time reached, in card clock cycles since reset release.
  uint64_t now() const { return now_; }
  // Bus fights seen so far on the I/O line and on SDA.
  uint64_t busFights() const { return busFights_; }
  // Frames towards the box whose stop bit was low.
  uint64_t framingErrors() const { return framingErrors_; }
  // The card clock at which the start bit of the last frame receive() gave began.
  uint64_t lastFrameStart() const { return lastFrameStart_; }
  IoLine& line() { return line_; }
  // Runs the card up to card clock `clock` (a box that drives the I/O line itself through
  // line().boxDrive() runs the card up to each moment before it drives or reads).
  void runTo(uint64_t clock) {
    while (now_ < clock) advance(clock);
  }

 protected:
  WiredCard(Eeprom24& eeprom, PortWiring wiring) : eeprom_(eeprom), wiring_(wiring) {}

  // Runs the core until card clock `clock`, or less when it was asked to stop; returns the
  // card clock the core has reached.
  virtual uint64_t runCore(uint64_t clock) = 0;
  // Asks the running core to stop after its current instruction.
  virtual void stopCore() = 0;

  // The port changed at card clock `clock`: the pins in `outputs` drive, each to the level
  // of its `latch` bit; the others are inputs.
  void portChanged(uint64_t clock, uint8_t outputs, uint8_t latch);
  // The port's pins as an input read sees them at card clock `clock`: the three lines, and
  // every other pin at its own drive or floating high.
  uint8_t readPort(uint64_t clock) const {
    uint8_t pins = uint8_t((~outputs_ | latch_) & ~(wiring_.scl | wiring_.sda | wiring_.io));
    if (scl_) pins |= wiring_.scl;
    if (sda_ && eeprom_.sdaOut()) pins |= wiring_.sda;
    if (line_.level(clock)) pins |= wiring_.io;
    return pins;
  }

 private:
  void advance(uint64_t clock);
  // Counts a fight if the box pulled the I/O line low while the card drove it high, from
  // ioHighSince_ up to `clock`.
  void checkIoFight(uint64_t clock);

  Eeprom24& eeprom_;
  const PortWiring wiring_;
  uint8_t outputs_ = 0, latch_ = 0;  // the port as the chip last set it
  IoLine line_;
  uint64_t now_ = 0;
  bool scl_ = true, sda_ = true;  // what the card's pins leave on the EEPROM's lines
  bool ioLow_ = false;            // the card pulls the I/O line low
  bool ioHigh_ = false;           // the card drives the I/O line high
  uint64_t ioHighSince_ = 0;
  uint64_t busFights_ = 0;
  uint64_t framingErrors_ = 0;
  uint64_t lastFrameStart_ = 0;
};

}  // namespace tarvik::sim
