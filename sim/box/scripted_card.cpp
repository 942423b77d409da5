#include "sim/box/scripted_card.h"

namespace tarvik::sim {

namespace {
constexpr uint8_t kRequest = '2';
constexpr uint8_t kCommitted = 0x0D;
}  // namespace

void ScriptedCard::startOutput(uint8_t c, uint64_t readyAt) {
  outPending_ = true;
  out_ = c;
  outReady_ = readyAt;
}

void ScriptedCard::send(uint8_t c) {
  now_ += kCardFrameNs;  // the character is complete when its stop bits are over
  switch (state_) {
    case State::Mode:
      if (c == 'R' || c == 'W') {
        mode_ = c;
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
      if (count_ == 0) {
        state_ = mode_ == 'W' ? State::Done : State::Mode;
        if (mode_ == 'W') startOutput(kCommitted, now_ + kCardFrameNs);
        return;
      }
      if (mode_ == 'R') {
        state_ = State::Reading;
        startOutput(eeprom_.cells()[0], now_ + kCardFrameNs);
      } else {
        state_ = State::Writing;
        awaitingData_ = true;
        startOutput(kRequest, now_ + kCardFrameNs);
      }
      return;
    case State::Writing: {
      if (!awaitingData_) return;  // half duplex: a character while the card talks is lost
      awaitingData_ = false;
      page_.push_back(c);
      ++done_;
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
        startOutput(kCommitted, next + kCardFrameNs);
      } else {
        awaitingData_ = true;
        startOutput(kRequest, next + kCardFrameNs);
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
    if (done_ < count_) {
      const auto& cells = eeprom_.cells();
      startOutput(cells[done_ % cells.size()], now_ + kCardFrameNs);
    } else {
      state_ = State::Mode;
    }
  } else if (state_ == State::Done) {
    state_ = State::Mode;
  }
  return true;
}

}  // namespace tarvik::sim
