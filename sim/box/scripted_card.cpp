#include "sim/box/scripted_card.h"

#include <algorithm>

#include "link/crc16.h"

namespace tarvik::sim {

namespace {
constexpr uint8_t kRequest = '2';
constexpr uint8_t kCommitted = 0x0D;
// The bytes one request of the fast write asks for.
constexpr uint32_t kChunk = 16;
}  // namespace

void ScriptedCard::startOutput(uint8_t c, uint64_t readyAt) {
  outPending_ = true;
  out_ = c;
  outReady_ = readyAt;
}

void ScriptedCard::nextReadOutput() {
  const auto& cells = eeprom_.cells();
  if (done_ < count_) {
    const uint8_t cell = cells[done_ % cells.size()];
    crc_ = Crc16X25Step(crc_, cell);
    startOutput(cell, now_ + frameNs());
  } else if (fast_ && done_ < count_ + 2) {
    const uint16_t check = static_cast<uint16_t>(~crc_);
    startOutput(static_cast<uint8_t>(done_ == count_ ? check & 0xFF : check >> 8), now_ + frameNs());
  } else {
    state_ = State::Mode;
  }
}

void ScriptedCard::send(uint8_t c) {
  now_ += frameNs();  // the character is complete when its stop bits are over
  switch (state_) {
    case State::Mode:
      if (c == 'R' || c == 'W' || c == 'r' || c == 'w') {
        fast_ = c == 'r' || c == 'w';
        mode_ = fast_ ? static_cast<uint8_t>(c - 'a' + 'A') : c;
        state_ = State::CountLow;
      }
      return;
    case State::CountLow:
      count_ = c;
      state_ = State::CountHigh;
      return;
    case State::CountHigh:
      count_ |= static_cast<uint32_t>(c) << 8;
      done_ = 0;
      if (mode_ == 'R') {
        state_ = State::Reading;
        crc_ = kCrc16X25Start;
        nextReadOutput();
        return;
      }
      if (count_ == 0) {
        state_ = State::Done;
        startOutput(kCommitted, now_ + frameNs());
        return;
      }
      state_ = State::Writing;
      awaitingData_ = true;
      chunkLeft_ = fast_ ? std::min(kChunk, count_) : 1;
      startOutput(kRequest, now_ + frameNs());
      return;
    case State::Writing: {
      if (!awaitingData_) return;  // half duplex: a character while the card talks is lost
      page_.push_back(c);
      ++done_;
      if (--chunkLeft_ > 0) return;
      awaitingData_ = false;
      uint64_t next = now_;
      if (done_ % eeprom_.pageSize() == 0 || done_ == count_) {
        // The page goes to the cells in one write cycle; a page cut short by power loss
        // never reaches them.
        auto& cells = eeprom_.cells();
        const size_t base = done_ - page_.size();
        for (size_t i = 0; i < page_.size(); ++i) cells[(base + i) % cells.size()] = page_[i];
        page_.clear();
        next += kPageWriteNs;
      }
      if (done_ == count_) {
        state_ = State::Done;
        startOutput(kCommitted, next + frameNs());
      } else {
        awaitingData_ = true;
        chunkLeft_ = fast_ ? std::min(kChunk, count_ - done_) : 1;
        startOutput(kRequest, next + frameNs());
      }
      return;
    }
    case State::Reading:
    case State::Done:
      return;
  }
}

bool ScriptedCard::receive(uint8_t& c, uint64_t budgetNs, uint64_t& usedNs) {
  if (!outPending_ || outReady_ > now_ + budgetNs) {
    now_ += budgetNs;
    usedNs = budgetNs;
    return false;
  }
  usedNs = outReady_ > now_ ? outReady_ - now_ : 0;
  now_ += usedNs;
  c = out_;
  outPending_ = false;
  if (state_ == State::Reading) {
    ++done_;
    nextReadOutput();
  } else if (state_ == State::Done) {
    state_ = State::Mode;
  }
  return true;
}

}  // namespace tarvik::sim
