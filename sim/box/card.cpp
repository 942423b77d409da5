#include "sim/box/card.h"

#include "card/catalogue.h"

namespace tarvik::sim {

CardCpu CpuOfCardType(int cardIndex) {
  switch (cardIndex) {
    case 0:
    case 1:
      return CardCpu::Pic16F84;
    case 2:
      return CardCpu::Pic16F627;
    case 3:
      return CardCpu::Pic16F628;
    case 4:
      return CardCpu::Pic16F873;
    case 5:
      return CardCpu::Pic16F874;
    case 6:
      return CardCpu::Pic16F876;
    case 7:
      return CardCpu::Pic16F877;
    case 8:
      return CardCpu::At90S2323;
    case 9:
      return CardCpu::At90S8535;
    default:
      return CardCpu::At90S8515;
  }
}

EepromKind EepromOfCardType(int cardIndex) {
  if (cardIndex < 0 || cardIndex >= kCardTypeCount) return EepromKind::C16;
  switch (kCardTypes[static_cast<size_t>(cardIndex)].eeBytes) {
    case 8192:
      return EepromKind::C64;
    case 16384:
      return EepromKind::C128;
    case 32768:
      return EepromKind::C256;
    default:
      return EepromKind::C16;
  }
}

std::unique_ptr<Card> MakeCard(int cardIndex, std::optional<CardCpu> cpu) {
  if (cardIndex < 0 || cardIndex >= kCardTypeCount) return nullptr;
  return std::make_unique<Card>(cardIndex, cpu.value_or(CpuOfCardType(cardIndex)),
                                EepromOfCardType(cardIndex));
}

}  // namespace tarvik::sim
