// A running AVR card: the AT90S core with its port B wired as the card is (docs/card-io.md):
// PB0 = SDA and PB2 = SCL of the 24Cxx EEPROM, PB1 = the I/O line towards the box. A pin
// pulls its line low when DDR = 1 and PORT = 0, and drives it high when DDR = 1 and PORT = 1
// (sim/card/wired_card.h says what the lines then do). Card time is counted in card clock
// cycles from reset release; the core starts after the chip's power-on reset delay.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "sim/avr/avr_core.h"
#include "sim/card/card_side.h"
#include "sim/card/wired_card.h"

namespace tarvik::sim {
class Eeprom24;
}

namespace tarvik::sim::avr {

// The delay timer of the AT90S chips holds them in reset for 16 ms after reset release
// (tTOUT at 5 V, typical; 11 to 21 ms over parts); the box waits 30 ms before its first
// character.
inline constexpr uint64_t kResetDelayClocks = NsToClocks(16'000'000);

class AvrCard final : public WiredCard, private PortBListener {
 public:
  AvrCard(AvrModel model, std::span<const uint16_t> program, Eeprom24& eeprom);

  AvrCore& core() { return core_; }

 private:
  uint8_t readPinB(uint64_t cycle) override;
  void portBWritten(uint64_t cycle, uint8_t port, uint8_t ddr) override;
  uint64_t runCore(uint64_t clock) override;
  void stopCore() override { core_.requestStop(); }

  AvrCore core_;
};

std::unique_ptr<CardSide> MakeRunningAvrCard(const CardChipView& chip, Eeprom24& eeprom);

}  // namespace tarvik::sim::avr
