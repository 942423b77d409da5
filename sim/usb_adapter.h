// A USB serial bridge between the host and the box's serial line, as the common USB-to-UART
// adapter chips behave (docs/virtual-programmer.md, "USB adapter"):
//
//  - host to box: what the host writes goes out in the next 1 ms USB frame, then byte after
//    byte on the box's line;
//  - box to host: the bytes that arrive from the line wait in the adapter until its latency
//    timer expires or a 64-byte packet is full (62 bytes of payload after the two status
//    bytes), and then reach the host together. The timer restarts each time a packet goes
//    to the host and keeps running while there is nothing to send.
//
// A latency of 0 is no adapter: bytes pass straight between the host and the box's line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "sim/box/box.h"

namespace tarvik::sim {

// The box's end of the serial line, as the adapter sees it: the virtual programmer's box,
// or the simulated open box (sim/openbox).
class SerialLine {
 public:
  virtual ~SerialLine() = default;
  // A byte the host's side puts on the line at `sentNs`; with `purge`, what the box had not
  // yet delivered is dropped first (the host's purge).
  virtual void hostByte(uint8_t b, uint64_t sentNs, bool purge) = 0;
  // The next byte that is through the line no later than `deadlineNs`, and when.
  virtual bool answer(uint8_t& b, uint64_t& arrivalNs, uint64_t deadlineNs) = 0;
  // When the next byte is through, looking as far as `horizonNs`.
  virtual std::optional<uint64_t> nextAnswerBy(uint64_t horizonNs) = 0;
};

class UsbAdapter {
 public:
  static constexpr uint64_t kFrameNs = 1000000;
  static constexpr size_t kPacketPayload = 62;
  // The latency timer's range (1..255 ms) and the value most drivers set by default.
  static constexpr int kMaxLatencyMs = 255;
  static constexpr int kDefaultLatencyMs = 16;

  explicit UsbAdapter(Box& box);
  explicit UsbAdapter(SerialLine& line) : line_(line) {}

  void setLatencyNs(uint64_t ns) { latencyNs_ = ns; }
  uint64_t latencyNs() const { return latencyNs_; }

  // A byte the host hands over at `handedNs`. With `purge` the host purged first: what the
  // adapter holds for the host is dropped, as the box drops what it had not sent.
  void hostByte(uint8_t b, uint64_t handedNs, bool purge = true);
  // The next byte that reaches the host no later than `deadlineNs`, and when it does.
  bool answer(uint8_t& b, uint64_t& arrivalNs, uint64_t deadlineNs);
  // When the next byte reaches the host, looking (and running the card) as far as
  // `horizonNs`; empty when nothing is known to come by then.
  std::optional<uint64_t> nextAnswerBy(uint64_t horizonNs);

 private:
  // Collects the next packet from the box's line: false when no byte reaches the adapter
  // by `deadlineNs`.
  bool formPacket(uint64_t deadlineNs);
  // The first expiry of the latency timer at or after `t`.
  uint64_t timerExpiry(uint64_t t) const;

  std::unique_ptr<SerialLine> own_;  // the virtual programmer's box as a line
  SerialLine& line_;
  uint64_t latencyNs_ = 0;
  uint64_t timerNs_ = 0;  // the latency timer last restarted here
  std::deque<uint8_t> packet_;
  uint64_t packetAtNs_ = 0;  // when the packet held in packet_ reaches the host
};

}  // namespace tarvik::sim
