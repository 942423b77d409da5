// The in-process link to the simulated open box, with the box's virtual time: the host's
// 500 ms read time-out is counted in the ATmega's cycles, so a test learns how long each
// answer byte took the firmware, and a silent box costs no real time. A USB serial adapter
// (sim/usb_adapter.h) may sit between the host and the board's serial line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "link/bytelink.h"
#include "sim/openbox/open_box.h"
#include "sim/usb_adapter.h"

namespace tarvik::sim {

class OpenBoxLink : public tarvik::ByteLink {
 public:
  static constexpr uint64_t kReadTimeoutNs = 500000000;

  explicit OpenBoxLink(const std::string& hexPath) : box_(hexPath), line_(box_) {}

  OpenBox& box() { return box_; }
  // The host's clock: the board's, or later while the host waits for an adapter's packet.
  uint64_t nowNs() const { return std::max(nowNs_, box_.nowNs()); }
  // Lets virtual time pass (the host doing something else).
  void advance(uint64_t ns) {
    nowNs_ = nowNs() + ns;
    box_.runUntil(OpenBox::NsToCycles(nowNs_));
  }

  // A USB serial adapter between the host and the board with this latency timer (0: none,
  // the host on the board's serial line itself).
  void setAdapterLatencyNs(uint64_t ns) { adapter_.setLatencyNs(ns); }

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
  // The board's serial line as the adapter sees it.
  class Line : public SerialLine {
   public:
    explicit Line(OpenBox& box) : box_(box) {}
    void hostByte(uint8_t b, uint64_t sentNs, bool purge) override;
    bool answer(uint8_t& b, uint64_t& arrivalNs, uint64_t deadlineNs) override;
    std::optional<uint64_t> nextAnswerBy(uint64_t horizonNs) override;

   private:
    OpenBox& box_;
  };

  OpenBox box_;
  Line line_;
  UsbAdapter adapter_{line_};
  uint64_t nowNs_ = 0;
  bool open_ = false;
  uint64_t longestWaitNs_ = 0;
  uint64_t received_ = 0;
};

}  // namespace tarvik::sim
