// A stand-in for a loader's side of the fast card exchange, written from docs/card-io.md
// ("The fast exchange"): 'r' or 'w' and the count at 372 clocks a bit, then its own fast
// bit time until the exchange ends. Reads send the cells and their CRC-16/X-25 back to back;
// writes ask with '2' for each chunk of 16 bytes, commit a page when its last chunk is in,
// and end with 0x0D. A case may make it fail ('E' in place of a '2' or of the 0x0D), fall
// silent, or take its time. Card time, in ns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/card/card_side.h"
#include "tests/support/crc16_x25.h"

namespace tarvik::sim::probe {

using tarvik::test::WithCheck;

struct FastCardOptions {
  uint32_t fastClocks = 32;
  uint32_t pageBytes = 32;
  uint64_t byteBusNs = 100000;   // a write's bus work for each byte of a chunk
  uint64_t commitNs = 5000000;   // a page's write cycle
  uint64_t readGapNs = 0;        // idle line between a read's characters, beyond two stop bits
  int readStopsAfter = -1;       // a read stops after this many cells (no acknowledge), no check
  int errorAtChunk = -1;         // 'E' in place of this chunk's '2' (the chunk count: the 0x0D)
  int silentAtChunk = -1;        // no '2' for this chunk (the chunk count: no 0x0D), ever
};

// What passed on the line, kept by the test (the socket makes a new card at each start).
struct FastCardLog {
  std::vector<uint8_t> boxChars, cardChars;
};

class FastCard : public CardSide {
 public:
  FastCard(std::vector<uint8_t>& eeprom, FastCardOptions o, FastCardLog& log)
      : eeprom_(eeprom), o_(o), log_(log) {}

  void setClocksPerBit(uint32_t clocks) override { boxClocks_ = clocks; }
  void send(uint8_t c) override {
    now_ += ClocksToNs(uint64_t{kCardFrameBits} * boxClocks_);  // the box's frame is over
    log_.boxChars.push_back(c);
    if (header_ < 3) {
      if (header_ == 0) mode_ = c;
      if (header_ == 1) count_ = c;
      if (header_ == 2) count_ |= uint16_t(c << 8);
      if (++header_ == 3) begin();
      return;
    }
    if (mode_ != 'w' || owed_ == 0) return;  // not listening for data
    pending_.push_back(c);
    if (--owed_ == 0) chunkIn();
  }

  bool receive(uint8_t& c, uint64_t budgetNs, uint64_t& usedNs) override {
    // A character is complete where the box's receiver samples its first stop bit.
    if (!out_.empty()) {
      const uint64_t done = out_.front().startNs + BitNs(19) / 2;
      if (done <= now_ + budgetNs) {
        usedNs = done > now_ ? done - now_ : 0;
        now_ += usedNs;
        c = out_.front().c;
        out_.pop_front();
        log_.cardChars.push_back(c);
        return true;
      }
    }
    usedNs = budgetNs;
    now_ += budgetNs;
    return false;
  }

 private:
  struct Out {
    uint8_t c;
    uint64_t startNs;
  };
  uint64_t BitNs(uint64_t bits) const { return ClocksToNs(bits * o_.fastClocks); }
  void queue(uint8_t c, uint64_t earliestNs) {
    uint64_t start = std::max(earliestNs, now_ + BitNs(2));
    if (!out_.empty()) start = std::max(start, out_.back().startNs + BitNs(11));
    out_.push_back({c, start});
  }
  void begin() {
    if (mode_ == 'r') {
      std::vector<uint8_t> cells(count_);
      for (size_t i = 0; i < cells.size(); ++i) cells[i] = eeprom_[i % eeprom_.size()];
      cells = WithCheck(std::move(cells));
      if (o_.readStopsAfter >= 0) cells.resize(size_t(o_.readStopsAfter));
      uint64_t at = now_ + BitNs(2);
      for (uint8_t v : cells) {
        queue(v, at);
        at = out_.back().startNs + BitNs(11) + o_.readGapNs;
      }
    } else if (mode_ == 'w') {
      nextChunk(now_);
    }
  }
  void nextChunk(uint64_t atNs) {
    const int chunk = int(written_ / 16);
    if (chunk == o_.silentAtChunk) return;
    if (written_ >= count_) {
      queue(chunk == o_.errorAtChunk ? 'E' : 0x0D, atNs);
      return;
    }
    if (chunk == o_.errorAtChunk) {
      queue('E', atNs);
      return;
    }
    owed_ = std::min<uint32_t>(16, count_ - written_);
    queue('2', atNs);
  }
  void chunkIn() {
    for (uint8_t v : pending_) eeprom_[written_++ % eeprom_.size()] = v;
    const uint64_t bus = o_.byteBusNs * pending_.size();
    pending_.clear();
    const bool pageEnd = written_ % o_.pageBytes == 0 || written_ >= count_;
    nextChunk(now_ + bus + (pageEnd ? o_.commitNs : 0));
  }

  std::vector<uint8_t>& eeprom_;
  FastCardOptions o_;
  uint32_t boxClocks_ = kClocksPerEtu;
  uint64_t now_ = 0;
  int header_ = 0;
  uint8_t mode_ = 0;
  uint16_t count_ = 0;
  uint32_t written_ = 0, owed_ = 0;
  std::vector<uint8_t> pending_;
  std::deque<Out> out_;
  FastCardLog& log_;
};

}  // namespace tarvik::sim::probe
