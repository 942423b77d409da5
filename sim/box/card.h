// A card as it sits in the box: one microcontroller and one 24Cxx EEPROM, made from a
// card type of the catalogue (card/catalogue.h).
#pragma once

#include <memory>
#include <optional>

#include "sim/box/chips.h"
#include "sim/card/eeprom24.h"

namespace tarvik::sim {

struct Card {
  Card(int cardIndex, CardCpu cpu, EepromKind eeprom)
      : index(cardIndex), chip(cpu), eeprom(eeprom) {}

  int index;  // card-type index, 0..12
  Chip chip;
  Eeprom24 eeprom;
};

// The chip of a card type: 0-1 PIC16F84(A), 2 PIC16F627, 3 PIC16F628, 4 PIC16F873,
// 5 PIC16F874, 6 PIC16F876, 7 PIC16F877, 8 AT90S2323 (or 2343), 9 AT90S8535,
// 10-12 AT90S8515.
CardCpu CpuOfCardType(int cardIndex);
// The EEPROM of a card type, from its size in the catalogue.
EepromKind EepromOfCardType(int cardIndex);

// A fresh card of the type: chip erased, every EEPROM cell 0xFF. `cpu` chooses between
// the chips a card type may carry (index 8: AT90S2323 or AT90S2343). Null for an index
// outside 0..12.
std::unique_ptr<Card> MakeCard(int cardIndex, std::optional<CardCpu> cpu = std::nullopt);

}  // namespace tarvik::sim
