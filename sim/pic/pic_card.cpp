#include "sim/pic/pic_card.h"

#include "sim/card/eeprom24.h"

namespace tarvik::sim {

namespace {
constexpr PortWiring kWiring = {.scl = 0x10, .sda = 0x20, .io = 0x80};  // RB4, RB5, RB7
constexpr uint64_t kClocksPerCycle = 4;
}  // namespace

PicCard::PicCard(CardCpu cpu, std::span<const uint16_t> program, uint16_t configWord,
                 Eeprom24& eeprom)
    : WiredCard(eeprom, kWiring), core_(cpu, program, configWord, this) {}

uint8_t PicCard::readPortB(uint64_t cycle) {
  return readPort(cycle * kClocksPerCycle);
}

void PicCard::portBChanged(uint64_t cycle, uint8_t latch, uint8_t tris) {
  portChanged(cycle * kClocksPerCycle, uint8_t(~tris), latch);  // a TRIS bit of 0 drives
}

uint64_t PicCard::runCore(uint64_t clock) {
  const uint64_t cycle = (clock + kClocksPerCycle - 1) / kClocksPerCycle;
  if (core_.cycles() < cycle) core_.run(cycle);
  return core_.cycles() * kClocksPerCycle;
}

std::unique_ptr<CardSide> MakeRunningPicCard(const CardChipView& chip, Eeprom24& eeprom) {
  if (!IsPic(chip.cpu) || chip.program.empty()) return nullptr;
  return std::make_unique<PicCard>(chip.cpu, chip.program, chip.configWord, eeprom);
}

}  // namespace tarvik::sim
