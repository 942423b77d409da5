// A running PIC card: the mid-range core with PORTB wired as the card is (docs/card-io.md):
// RB4 = SCL and RB5 = SDA of the 24Cxx EEPROM, RB7 = the I/O line towards the box. A pin
// pulls its line low when TRIS = 0 and its latch is 0, and drives it high when TRIS = 0 and
// its latch is 1 (sim/card/wired_card.h says what the lines then do). Card time is counted
// in card clock cycles from reset release, 4 per instruction cycle.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "sim/card/card_side.h"
#include "sim/card/wired_card.h"
#include "sim/pic/pic14.h"

namespace tarvik::sim {

class Eeprom24;

class PicCard final : public WiredCard, private Pic14Pins {
 public:
  PicCard(CardCpu cpu, std::span<const uint16_t> program, uint16_t configWord, Eeprom24& eeprom);

  Pic14& core() { return core_; }

 private:
  uint8_t readPortB(uint64_t cycle) override;
  void portBChanged(uint64_t cycle, uint8_t latch, uint8_t tris) override;
  uint64_t runCore(uint64_t clock) override;
  void stopCore() override { core_.requestStop(); }

  Pic14 core_;
};

std::unique_ptr<CardSide> MakeRunningPicCard(const CardChipView& chip, Eeprom24& eeprom);

}  // namespace tarvik::sim
