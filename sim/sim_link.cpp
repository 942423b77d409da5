#include "sim/sim_link.h"

#include <algorithm>

namespace tarvik::sim {

OpenResult SimLink::open(const std::string& name) {
  if (name.empty()) return OpenResult::CannotOpen;
  if (openResult_ != OpenResult::Ok) {
    open_ = false;
    return openResult_;
  }
  open_ = true;
  return OpenResult::Ok;
}

uint8_t SimLink::towardsBox(uint8_t b) {
  if (toBox_.pattern.empty()) return b;
  toBox_.last.push_back(b);
  if (toBox_.last.size() > toBox_.pattern.size()) toBox_.last.erase(toBox_.last.begin());
  if (toBox_.last == toBox_.pattern) {
    const auto mask = toBox_.masks.find(++toBox_.seen);
    if (mask != toBox_.masks.end()) return static_cast<uint8_t>(b ^ mask->second);
  }
  return b;
}

void SimLink::send(uint8_t b) {
  if (!open_) return;
  ++sent_;
  if (logSent_) sentLog_.push_back(b);
  adapter_.hostByte(towardsBox(b), now_);
}

void SimLink::sendAhead(const uint8_t* bytes, size_t n) {
  if (!open_) return;
  for (size_t i = 0; i < n; ++i) {
    ++sent_;
    if (logSent_) sentLog_.push_back(bytes[i]);
    adapter_.hostByte(towardsBox(bytes[i]), now_, /*purge=*/false);
  }
}

bool SimLink::receive(uint8_t& b) {
  if (!open_) return false;
  uint64_t at = 0;
  if (adapter_.answer(b, at, now_ + kReadTimeoutNs)) {
    now_ = std::max(now_, at);
    if (!flipPattern_.empty()) {
      received_.push_back(b);
      if (received_.size() > flipPattern_.size()) received_.erase(received_.begin());
      if (received_ == flipPattern_) {
        const auto mask = flipMasks_.find(++flipSeen_);
        if (mask != flipMasks_.end()) b ^= mask->second;
      }
    }
    return true;
  }
  now_ += kReadTimeoutNs;
  return false;
}

}  // namespace tarvik::sim
