// The in-process link to the virtual programmer box, with virtual time: waiting for an
// answer that never comes advances the virtual clock by the read time-out (500 ms) and costs
// no real time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "link/bytelink.h"
#include "sim/box/box.h"
#include "sim/usb_adapter.h"

namespace tarvik::sim {

class SimLink : public tarvik::ByteLink {
 public:
  static constexpr uint64_t kReadTimeoutNs = 500000000;

  SimLink() = default;
  // A box holding a fresh card of the type (card-type index 0..12).
  explicit SimLink(int cardIndex) { box_.insertCard(cardIndex); }

  Box& box() { return box_; }
  const Box& box() const { return box_; }

  // The virtual clock, in nanoseconds since the link was made.
  uint64_t nowNs() const { return now_; }
  // Lets virtual time pass (the host doing something else).
  void advance(uint64_t ns) { now_ += ns; }

  // A USB serial adapter between the host and the box with this latency timer (0: none,
  // the host on the box's serial line itself).
  void setAdapterLatencyNs(uint64_t ns) { adapter_.setLatencyNs(ns); }

  // open() fails with this result while set (OpenResult::Ok lets it succeed again).
  void setOpenResult(OpenResult r) { openResult_ = r; }

  // Any non-empty name opens, unless told to fail.
  OpenResult open(const std::string& name) override;
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  // Purges (drops undelivered answers; the box abandons an unsent answer) and hands the
  // byte to the box.
  void send(uint8_t b) override;
  // Hands the bytes to the box without a purge (the answers on their way stay).
  void sendAhead(const uint8_t* bytes, size_t n) override;
  // The next byte if the box produces one within 500 ms of virtual time (the clock moves
  // to its arrival); else the clock moves on by 500 ms and the result is false.
  bool receive(uint8_t& b) override;

  // A line that flips bits on the way to the host: the byte that completes the n-th
  // occurrence (from 1) of `pattern` in what the host receives arrives XORed with masks[n].
  // The box and the card are not changed; occurrences are counted on the bytes as sent.
  void flipOnLine(std::vector<uint8_t> pattern, std::map<int, uint8_t> masks) {
    flipPattern_ = std::move(pattern);
    flipMasks_ = std::move(masks);
    flipSeen_ = 0;
    received_.clear();
  }

  // The same on the way to the box: the byte that completes the n-th occurrence of `pattern`
  // in what the host sends reaches the box XORed with masks[n] (the host's log keeps it as
  // sent).
  void flipToBox(std::vector<uint8_t> pattern, std::map<int, uint8_t> masks) {
    toBox_ = Flip{std::move(pattern), std::move(masks), 0, {}};
  }

  uint64_t bytesSent() const { return sent_; }
  // Every byte sent since the link was made, in order, when the log is switched on.
  void setSentLog(bool on) { logSent_ = on; }
  const std::vector<uint8_t>& sentLog() const { return sentLog_; }
  uint64_t discarded() const override { return box_.discarded(); }

 private:
  Box box_;
  UsbAdapter adapter_{box_};
  uint64_t now_ = 0;
  bool open_ = false;
  OpenResult openResult_ = OpenResult::Ok;
  uint64_t sent_ = 0;
  bool logSent_ = false;
  std::vector<uint8_t> sentLog_;
  std::vector<uint8_t> flipPattern_;
  std::map<int, uint8_t> flipMasks_;
  int flipSeen_ = 0;
  std::vector<uint8_t> received_;  // the last bytes received, as many as the pattern has
  struct Flip {
    std::vector<uint8_t> pattern;
    std::map<int, uint8_t> masks;
    int seen = 0;
    std::vector<uint8_t> last;  // the last bytes sent, as many as the pattern has
  };
  Flip toBox_;
  // A host byte as it reaches the box.
  uint8_t towardsBox(uint8_t b);
};

}  // namespace tarvik::sim
