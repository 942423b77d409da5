#include "sim/avr/avr_card.h"
#include "sim/card/card_side.h"
#include "sim/pic/pic_card.h"

namespace tarvik::sim {

// Dispatches to the PIC and AVR cores. Until a core exists for `chip.cpu`, no running card
// is made and the box reports it (it does not pretend a loader ran).
std::unique_ptr<CardSide> MakeRunningCard(const CardChipView& chip, Eeprom24& eeprom) {
  // AVR cards: the AT90S core (sim/avr/).
  if (!IsPic(chip.cpu)) return avr::MakeRunningAvrCard(chip, eeprom);
  // PIC cards: the mid-range core (sim/pic/).
  return MakeRunningPicCard(chip, eeprom);
}

}  // namespace tarvik::sim
