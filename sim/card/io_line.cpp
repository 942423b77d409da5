#include "sim/card/io_line.h"

#include <algorithm>

namespace tarvik::sim {

namespace {
// The level of bit `bit` of a frame carrying `value`: 0 the start bit, then the data bits.
bool FrameBitLevel(uint8_t value, uint64_t bit) {
  if (bit == 0) return false;                            // start bit
  if (bit <= 8) return ((value >> (bit - 1)) & 1) != 0;  // data, least significant first
  return true;                                           // stop bits
}
}  // namespace

IoLine::IoLine(uint32_t clocksPerBit) : clocksPerBit_(clocksPerBit) {}

uint64_t IoLine::boxSend(uint8_t c, uint64_t earliest) {
  uint64_t start = std::max(earliest, boxIdleFrom_);
  boxFrames_.push_back({start, c});
  boxIdleFrom_ = start + frameClocks();
  return start;
}

const IoLine::BoxFrame* IoLine::boxFrameAt(uint64_t cycle) const {
  // Frames are few (the card is run through each one as it is sent), so search from the
  // newest: queries are almost always about the present.
  for (auto it = boxFrames_.rbegin(); it != boxFrames_.rend(); ++it) {
    if (it->start <= cycle) {
      return cycle < it->start + frameClocks() ? &*it : nullptr;
    }
  }
  return nullptr;
}

bool IoLine::LevelAt(const std::vector<Edge>& edges, bool before, uint64_t cycle) {
  auto it = std::upper_bound(edges.begin(), edges.end(), cycle,
                             [](uint64_t c, const Edge& e) { return c < e.cycle; });
  if (it == edges.begin()) return before;
  return std::prev(it)->level;
}

void IoLine::boxDrive(uint64_t cycle, bool level) {
  const bool current = boxEdges_.empty() ? boxDriveBefore_ : boxEdges_.back().level;
  if (level == current) return;
  if (!boxEdges_.empty() && boxEdges_.back().cycle == cycle) {
    boxEdges_.pop_back();
    const bool before = boxEdges_.empty() ? boxDriveBefore_ : boxEdges_.back().level;
    if (before != level) boxEdges_.push_back({cycle, level});
    return;
  }
  boxEdges_.push_back({cycle, level});
}

bool IoLine::boxLevel(uint64_t cycle) const {
  if (!boxEdges_.empty() || !boxDriveBefore_) {
    if (!LevelAt(boxEdges_, boxDriveBefore_, cycle)) return false;
  }
  const BoxFrame* f = boxFrameAt(cycle);
  if (f == nullptr) return true;
  return FrameBitLevel(f->value, (cycle - f->start) / clocksPerBit_);
}

uint64_t IoLine::nextBoxEdge(uint64_t cycle) const {
  auto own = std::upper_bound(boxEdges_.begin(), boxEdges_.end(), cycle,
                              [](uint64_t c, const Edge& e) { return c < e.cycle; });
  if (own != boxEdges_.end()) return std::min(own->cycle, nextFrameEdge(cycle));
  return nextFrameEdge(cycle);
}

uint64_t IoLine::nextFrameEdge(uint64_t cycle) const {
  for (const BoxFrame& f : boxFrames_) {
    uint64_t end = f.start + frameClocks();
    if (end <= cycle) continue;
    if (cycle < f.start) return f.start;  // the falling edge of the start bit
    // The first change of level among the frame's later bits.
    uint64_t bit = (cycle - f.start) / clocksPerBit_;
    bool current = FrameBitLevel(f.value, bit);
    for (uint64_t b = bit + 1; b < kCardFrameBits; ++b) {
      if (FrameBitLevel(f.value, b) != current) return f.start + b * clocksPerBit_;
    }
    // The stop bits are high, like the idle line: the next change is the next frame's
    // start bit, found by the loop.
  }
  return kNever;
}

void IoLine::cardDrive(uint64_t cycle, bool level) {
  bool current = cardEdges_.empty() ? cardLevelBefore_ : cardEdges_.back().level;
  if (level == current) return;
  if (!cardEdges_.empty() && cardEdges_.back().cycle == cycle) {
    // Two changes in the same cycle: the later one wins.
    cardEdges_.pop_back();
    bool before = cardEdges_.empty() ? cardLevelBefore_ : cardEdges_.back().level;
    if (before != level) cardEdges_.push_back({cycle, level});
    return;
  }
  cardEdges_.push_back({cycle, level});
}

bool IoLine::cardLevel(uint64_t cycle) const {
  return LevelAt(cardEdges_, cardLevelBefore_, cycle);
}

const IoLine::Edge* IoLine::nextCardFall(uint64_t from) const {
  auto it = std::lower_bound(cardEdges_.begin(), cardEdges_.end(), from,
                             [](const Edge& e, uint64_t c) { return e.cycle < c; });
  for (; it != cardEdges_.end(); ++it) {
    if (!it->level) return &*it;
  }
  return nullptr;
}

std::optional<IoLine::Frame> IoLine::receive(uint64_t now) {
  const uint64_t half = clocksPerBit_ / 2;
  for (;;) {
    const Edge* fall = nextCardFall(rxFrom_);
    if (fall == nullptr) return std::nullopt;
    uint64_t start = fall->cycle;
    if (start + half > now) return std::nullopt;  // cannot tell a glitch yet
    if (level(start + half)) {                    // high again: not a start bit
      rxFrom_ = start + 1;
      continue;
    }
    const uint64_t stopSample = stopSampleOf(start);
    if (stopSample > now) return std::nullopt;
    Frame f;
    f.startCycle = start;
    for (int bit = 0; bit < 8; ++bit) {
      if (level(start + half + uint64_t(bit + 1) * clocksPerBit_)) f.value |= uint8_t(1u << bit);
    }
    f.framingError = !level(stopSample);
    rxFrom_ = stopSample + 1;
    return f;
  }
}

uint64_t IoLine::receiveDeadline() const {
  const Edge* fall = nextCardFall(rxFrom_);
  if (fall == nullptr) return kNever;
  return stopSampleOf(fall->cycle);
}

void IoLine::discardBefore(uint64_t cycle) {
  while (!boxFrames_.empty() && boxFrames_.front().start + frameClocks() <= cycle) {
    boxFrames_.pop_front();
  }
  // Keep every card edge the receiver may still need; of the older ones keep only the
  // level they leave.
  uint64_t keepFrom = std::min(cycle, rxFrom_);
  auto it = std::lower_bound(cardEdges_.begin(), cardEdges_.end(), keepFrom,
                             [](const Edge& e, uint64_t c) { return e.cycle < c; });
  if (it != cardEdges_.begin()) {
    cardLevelBefore_ = std::prev(it)->level;
    cardEdges_.erase(cardEdges_.begin(), it);
  }
  auto own = std::lower_bound(boxEdges_.begin(), boxEdges_.end(), keepFrom,
                              [](const Edge& e, uint64_t c) { return e.cycle < c; });
  if (own != boxEdges_.begin()) {
    boxDriveBefore_ = std::prev(own)->level;
    boxEdges_.erase(boxEdges_.begin(), own);
  }
}

void IoLine::reset() {
  boxFrames_.clear();
  boxIdleFrom_ = 0;
  cardLevelBefore_ = true;
  cardEdges_.clear();
  boxDriveBefore_ = true;
  boxEdges_.clear();
  rxFrom_ = 0;
}

}  // namespace tarvik::sim
