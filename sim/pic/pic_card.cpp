#include "sim/pic/pic_card.h"

#include "sim/card/eeprom24.h"

namespace tarvik::sim {

namespace {
constexpr uint8_t kScl = 0x10;  // RB4
constexpr uint8_t kSda = 0x20;  // RB5
constexpr uint8_t kIo = 0x80;   // RB7
constexpr uint64_t kClocksPerCycle = 4;
}  // namespace

PicCard::PicCard(CardCpu cpu, std::span<const uint16_t> program, uint16_t configWord,
                 Eeprom24& eeprom)
    : WiredCard(eeprom), core_(cpu, program, configWord, this) {}

uint8_t PicCard::readPortB(uint64_t cycle) {
  uint8_t pins = uint8_t(tris_ | latch_);  // unwired pins: their own drive or floating high
  pins &= uint8_t(~(kSda | kIo | kScl));
  if (sdaLevel()) pins |= kSda;
  if (sclLevel()) pins |= kScl;
  if (ioLevel(cycle * kClocksPerCycle)) pins |= kIo;
  return pins;
}

void PicCard::portBChanged(uint64_t cycle, uint8_t latch, uint8_t tris) {
  latch_ = latch;
  tris_ = tris;
  auto pullsLow = [&](uint8_t bit) { return !(tris & bit) && !(latch & bit); };
  auto drivesHigh = [&](uint8_t bit) { return !(tris & bit) && (latch & bit); };
  pinsChanged(cycle * kClocksPerCycle,
              {pullsLow(kScl), pullsLow(kSda), drivesHigh(kSda), pullsLow(kIo), drivesHigh(kIo)});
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
