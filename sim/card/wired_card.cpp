#include "sim/card/wired_card.h"

#include <algorithm>

namespace tarvik::sim {

void WiredCard::portChanged(uint64_t clock, uint8_t outputs, uint8_t latch) {
  outputs_ = outputs;
  latch_ = latch;
  auto pullsLow = [&](uint8_t bit) { return (outputs & bit) && !(latch & bit); };
  auto drivesHigh = [&](uint8_t bit) { return (outputs & bit) && (latch & bit); };

  const bool scl = !pullsLow(wiring_.scl), sda = !pullsLow(wiring_.sda);
  if (scl != scl_ || sda != sda_) {
    scl_ = scl;
    sda_ = sda;
    eeprom_.drive(scl, sda, ClocksToNs(clock));
  }
  if (drivesHigh(wiring_.sda) && !eeprom_.sdaOut()) ++busFights_;

  const bool ioLow = pullsLow(wiring_.io), ioHigh = drivesHigh(wiring_.io);
  if (ioLow != ioLow_) {
    ioLow_ = ioLow;
    line_.cardDrive(clock, !ioLow);
    // The card may have begun a frame: let the box's receiver look at it in time.
    if (ioLow) stopCore();
  }
  if (ioHigh != ioHigh_) {
    if (ioHigh_) checkIoFight(clock);
    ioHigh_ = ioHigh;
    ioHighSince_ = clock;
  }
}

void WiredCard::checkIoFight(uint64_t clock) {
  if (!ioHigh_ || clock <= ioHighSince_) return;
  const bool fight = !line_.boxLevel(ioHighSince_) || line_.nextBoxEdge(ioHighSince_) < clock;
  if (fight) ++busFights_;
  ioHighSince_ = clock;
}

void WiredCard::advance(uint64_t clock) {
  now_ = std::max(now_, std::min(runCore(clock), clock));
}

void WiredCard::send(uint8_t c) {
  checkIoFight(now_);
  line_.discardBefore(now_);
  const uint64_t end = line_.boxSend(c, now_) + line_.frameClocks();
  while (now_ < end) advance(end);
}

bool WiredCard::receive(uint8_t& c, uint64_t budgetNs, uint64_t& usedNs) {
  checkIoFight(now_);
  line_.discardBefore(now_);
  const uint64_t start = now_;
  const uint64_t deadline = start + NsToClocks(budgetNs);
  for (;;) {
    const uint64_t target = std::min(deadline, line_.receiveDeadline());
    if (target > now_) advance(target);
    if (auto frame = line_.receive(now_)) {
      if (frame->framingError) ++framingErrors_;
      lastFrameStart_ = frame->startCycle;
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

}  // namespace tarvik::sim
