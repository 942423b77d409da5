// The in-process link to the simulated open box, with the box's virtual time: the host's
// 500 ms read time-out is counted in the ATmega's cycles, so a test learns how long each
// answer byte took the firmware, and a silent box costs no real time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "link/bytelink.h"
#include "sim/openbox/open_box.h"

namespace tarvik::sim {

class OpenBoxLink : public tarvik::ByteLink {
 public:
  static constexpr uint64_t kReadTimeoutNs = 500000000;

  explicit OpenBoxLink(const std::string& hexPath) : box_(hexPath) {}

  OpenBox& box() { return box_; }
  uint64_t nowNs() const { return box_.nowNs(); }
  // Lets virtual time pass (the host doing something else).
  void advance(uint64_t ns) { box_.runUntil(box_.cycle() + OpenBox::NsToCycles(ns)); }

  OpenResult open(const std::string& name) override {
    open_ = !name.empty();
    return open_ ? OpenResult::Ok : OpenResult::CannotOpen;
  }
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  void send(uint8_t b) override;
  void sendAhead(const uint8_t* bytes, size_t n) override;
  bool receive(uint8_t& b) override;

  // The longest wait for an answer byte that came, in ns, and how many bytes came.
  uint64_t longestWaitNs() const { return longestWaitNs_; }
  uint64_t received() const { return received_; }
  void resetStats() {
    longestWaitNs_ = 0;
    received_ = 0;
  }

 private:
  OpenBox box_;
  bool open_ = false;
  uint64_t longestWaitNs_ = 0;
  uint64_t received_ = 0;
};

}  // namespace tarvik::sim
