#include "sim/usb_adapter.h"

namespace tarvik::sim {

namespace {

class BoxLine : public SerialLine {
 public:
  explicit BoxLine(Box& box) : box_(box) {}
  void hostByte(uint8_t b, uint64_t sentNs, bool purge) override {
    box_.hostByte(b, sentNs, purge);
  }
  bool answer(uint8_t& b, uint64_t& arrivalNs, uint64_t deadlineNs) override {
    return box_.answer(b, arrivalNs, deadlineNs);
  }
  std::optional<uint64_t> nextAnswerBy(uint64_t horizonNs) override {
    return box_.nextAnswerBy(horizonNs);
  }

 private:
  Box& box_;
};

}  // namespace

UsbAdapter::UsbAdapter(Box& box) : own_(std::make_unique<BoxLine>(box)), line_(*own_) {}

void UsbAdapter::hostByte(uint8_t b, uint64_t handedNs, bool purge) {
  if (latencyNs_ == 0) {
    line_.hostByte(b, handedNs, purge);
    return;
  }
  if (purge) packet_.clear();
  // The box's line takes it from there.
  line_.hostByte(b, (handedNs / kFrameNs + 1) * kFrameNs, purge);
}

uint64_t UsbAdapter::timerExpiry(uint64_t t) const {
  if (t <= timerNs_) return timerNs_ - (timerNs_ - t) / latencyNs_ * latencyNs_;
  return timerNs_ + (t - timerNs_ + latencyNs_ - 1) / latencyNs_ * latencyNs_;
}

bool UsbAdapter::formPacket(uint64_t deadlineNs) {
  uint8_t b = 0;
  uint64_t at = 0;
  if (!line_.answer(b, at, deadlineNs)) return false;
  packet_.push_back(b);
  packetAtNs_ = timerExpiry(at);
  while (packet_.size() < kPacketPayload && line_.answer(b, at, packetAtNs_)) {
    packet_.push_back(b);
    if (packet_.size() == kPacketPayload) packetAtNs_ = at;  // a full packet goes at once
  }
  timerNs_ = packetAtNs_;
  return true;
}

bool UsbAdapter::answer(uint8_t& b, uint64_t& arrivalNs, uint64_t deadlineNs) {
  if (latencyNs_ == 0) return line_.answer(b, arrivalNs, deadlineNs);
  if (packet_.empty() && !formPacket(deadlineNs)) return false;
  if (packetAtNs_ > deadlineNs) return false;
  b = packet_.front();
  packet_.pop_front();
  arrivalNs = packetAtNs_;
  return true;
}

std::optional<uint64_t> UsbAdapter::nextAnswerBy(uint64_t horizonNs) {
  if (latencyNs_ == 0) return line_.nextAnswerBy(horizonNs);
  if (packet_.empty() && !formPacket(horizonNs)) return std::nullopt;
  return packetAtNs_;
}

}  // namespace tarvik::sim
