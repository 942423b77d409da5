#include "sim/pic/pic_card.h"

#include <algorithm>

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
    : eeprom_(eeprom), core_(cpu, program, configWord, this) {}

uint8_t PicCard::readPortB(uint64_t cycle) {
  uint8_t pins = uint8_t(tris_ | latch_);  // unwired pins: their own drive or floating high
  pins &= uint8_t(~(kSda | kIo | kScl));
  if (sda_ && eeprom_.sdaOut()) pins |= kSda;
  if (scl_) pins |= kScl;
  if (line_.level(cycle * kClocksPerCycle)) pins |= kIo;
  return pins;
}

void PicCard::portBChanged(uint64_t cycle, uint8_t latch, uint8_t tris) {
  const uint64_t clock = cycle * kClocksPerCycle;
  latch_ = latch;
  tris_ = tris;
  auto pullsLow = [&](uint8_t bit) { return !(tris & bit) && !(latch & bit); };
  auto drivesHigh = [&](uint8_t bit) { return !(tris & bit) && (latch & bit); };

  const bool scl = !pullsLow(kScl), sda = !pullsLow(kSda);
  if (scl != scl_ || sda != sda_) {
    scl_ = scl;
    sda_ = sda;
    eeprom_.drive(scl, sda, ClocksToNs(clock));
  }
  if (drivesHigh(kSda) && !eeprom_.sdaOut()) ++busFights_;

  const bool ioLow = pullsLow(kIo);
  if (ioLow != ioLow_) {
    ioLow_ = ioLow;
    line_.cardDrive(clock, !ioLow);
    // The card may have begun a frame: let the box's receiver look at it in time.
    if (ioLow) core_.requestStop();
  }
  const bool ioHigh = drivesHigh(kIo);
  if (ioHigh != ioHigh_) {
    if (ioHigh_) checkIoFight(clock);
    ioHigh_ = ioHigh;
    ioHighSince_ = clock;
  }
}

void PicCard::checkIoFight(uint64_t clock) {
  if (!ioHigh_ || clock <= ioHighSince_) return;
  const bool fight = !line_.boxLevel(ioHighSince_) || line_.nextBoxEdge(ioHighSince_) < clock;
  if (fight) ++busFights_;
  ioHighSince_ = clock;
}

void PicCard::advance(uint64_t clock) {
  const uint64_t cycle = (clock + kClocksPerCycle - 1) / kClocksPerCycle;
  if (core_.cycles() < cycle) core_.run(cycle);
  now_ = std::max(now_, std::min(core_.cycles() * kClocksPerCycle, clock));
}

void PicCard::send(uint8_t c) {
  checkIoFight(now_);
  line_.discardBefore(now_);
  const uint64_t end = line_.boxSend(c, now_) + line_.frameClocks();
  while (now_ < end) advance(end);
}

bool PicCard::receive(uint8_t& c, uint64_t budgetNs, uint64_t& usedNs) {
  checkIoFight(now_);
  line_.discardBefore(now_);
  const uint64_t start = now_;
  const uint64_t deadline = start + NsToClocks(budgetNs);
  for (;;) {
    const uint64_t target = std::min(deadline, line_.receiveDeadline());
    if (target > now_) advance(target);
    if (auto frame = line_.receive(now_)) {
      if (frame->framingError) ++framingErrors_;
      c = frame->value;
      usedNs = ClocksToNs(now_) - ClocksToNs(start);
      return true;
    }
    if (now_ >= deadline) {
      usedNs = ClocksToNs(now_) - ClocksToNs(start);
      return false;
    }
  }
}

std::unique_ptr<CardSide> MakeRunningPicCard(const CardChipView& chip, Eeprom24& eeprom) {
  if (!IsPic(chip.cpu) || chip.program.empty()) return nullptr;
  return std::make_unique<PicCard>(chip.cpu, chip.program, chip.configWord, eeprom);
}

}  // namespace tarvik::sim
