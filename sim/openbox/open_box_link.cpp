#include "sim/openbox/open_box_link.h"

#include <algorithm>

namespace tarvik::sim {

void OpenBoxLink::send(uint8_t b) {
  if (!open_) return;
  box_.purge();
  box_.hostSend(b);
}

void OpenBoxLink::sendAhead(const uint8_t* bytes, size_t n) {
  if (!open_) return;
  for (size_t i = 0; i < n; ++i) box_.hostSend(bytes[i]);
}

bool OpenBoxLink::receive(uint8_t& b) {
  if (!open_) return false;
  const uint64_t start = box_.cycle();
  const uint64_t deadline = start + OpenBox::NsToCycles(kReadTimeoutNs);
  box_.runUntil(deadline, true);
  uint64_t at = 0;
  if (!box_.hostReceive(b, at, deadline)) return false;
  longestWaitNs_ = std::max(longestWaitNs_, (std::max(at, start) - start) * 1000 / 16);
  ++received_;
  return true;
}

}  // namespace tarvik::sim
