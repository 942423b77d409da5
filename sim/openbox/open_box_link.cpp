#include "sim/openbox/open_box_link.h"

#include <algorithm>

namespace tarvik::sim {

namespace {
uint64_t CyclesToNs(uint64_t cycles) {
  return cycles * 1000 / 16;
}
// The first cycle at or after `ns`.
uint64_t CycleAtOrAfter(uint64_t ns) {
  return (ns * 16 + 999) / 1000;
}
}  // namespace

void OpenBoxLink::Line::hostByte(uint8_t b, uint64_t sentNs, bool purge) {
  if (purge) box_.purge();
  box_.hostSendAt(b, CycleAtOrAfter(sentNs));
}

bool OpenBoxLink::Line::answer(uint8_t& b, uint64_t& arrivalNs, uint64_t deadlineNs) {
  const uint64_t deadline = OpenBox::NsToCycles(deadlineNs);
  box_.runUntil(deadline, true);
  uint64_t at = 0;
  if (!box_.hostReceive(b, at, deadline)) return false;
  arrivalNs = CyclesToNs(at);
  return true;
}

std::optional<uint64_t> OpenBoxLink::Line::nextAnswerBy(uint64_t horizonNs) {
  const uint64_t horizon = OpenBox::NsToCycles(horizonNs);
  box_.runUntil(horizon, true);
  uint64_t at = 0;
  if (!box_.nextToHost(at) || at > horizon) return std::nullopt;
  return CyclesToNs(at);
}

void OpenBoxLink::send(uint8_t b) {
  if (!open_) return;
  adapter_.hostByte(b, nowNs());
}

void OpenBoxLink::sendAhead(const uint8_t* bytes, size_t n) {
  if (!open_) return;
  for (size_t i = 0; i < n; ++i) adapter_.hostByte(bytes[i], nowNs(), /*purge=*/false);
}

bool OpenBoxLink::receive(uint8_t& b) {
  if (!open_) return false;
  const uint64_t start = nowNs();
  uint64_t at = 0;
  if (!adapter_.answer(b, at, start + kReadTimeoutNs)) {
    nowNs_ = start + kReadTimeoutNs;
    return false;
  }
  nowNs_ = std::max(start, at);
  longestWaitNs_ = std::max(longestWaitNs_, nowNs_ - start);
  ++received_;
  return true;
}

}  // namespace tarvik::sim
