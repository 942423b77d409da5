#include "sim/card/wired_card.h"

#include <algorithm>

namespace tarvik::sim {

void WiredCard::pinsChanged(uint64_t clock, const LineDrive& d) {
  const bool scl = !d.sclLow, sda = !d.sdaLow;
  if (scl != scl_ || sda != sda_) {
    scl_ = scl;
    sda_ = sda;
    eeprom_.drive(scl, sda, ClocksToNs(clock));
  }
  if (d.sdaHigh && !eeprom_.sdaOut()) ++busFights_;

  if (d.ioLow != ioLow_) {
    ioLow_ = d.ioLow;
    line_.cardDrive(clock, !d.ioLow);
    // The card may have begun a frame: let the box's receiver look at it in time.
    if (d.ioLow) stopCore();
  }
  if (d.ioHigh != ioHigh_) {
    if (ioHigh_) checkIoFight(clock);
    ioHigh_ = d.ioHigh;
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
