// The USB serial adapter model on its own, over a line whose bytes arrive when the test says:
// the packets it hands the host, and what the host's purge does to the one it holds.
#include "sim/usb_adapter.h"

#include <gtest/gtest.h>

#include <deque>
#include <utility>
#include <vector>

namespace tarvik::sim {
namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kByteNs = 86806;  // one character at 115200 baud, 8N1

// The box's end of the line: bytes that reach the adapter at given times. The host's purge
// drops what the line has not yet delivered; every host byte is answered with 0x0D a
// character time after it was sent.
class TimedLine : public SerialLine {
 public:
  std::deque<std::pair<uint64_t, uint8_t>> bytes;  // arrival time, value
  void hostByte(uint8_t, uint64_t sentNs, bool purge) override {
    if (purge) bytes.clear();
    bytes.emplace_back(sentNs + kByteNs, 0x0D);
  }
  bool answer(uint8_t& b, uint64_t& arrivalNs, uint64_t deadlineNs) override {
    if (bytes.empty() || bytes.front().first > deadlineNs) return false;
    arrivalNs = bytes.front().first;
    b = bytes.front().second;
    bytes.pop_front();
    return true;
  }
  std::optional<uint64_t> nextAnswerBy(uint64_t horizonNs) override {
    if (bytes.empty() || bytes.front().first > horizonNs) return std::nullopt;
    return bytes.front().first;
  }
};

// Everything the host gets by `deadlineNs`, as (arrival, value).
std::vector<std::pair<uint64_t, uint8_t>> Drain(UsbAdapter& adapter, uint64_t deadlineNs) {
  std::vector<std::pair<uint64_t, uint8_t>> got;
  uint8_t b = 0;
  uint64_t at = 0;
  while (adapter.answer(b, at, deadlineNs)) got.emplace_back(at, b);
  return got;
}

// A stream faster than the latency timer reaches the host in packets of 62 bytes (a 64-byte
// USB packet less its two status bytes), each as soon as it is full; the rest when the
// timer expires.
TEST(UsbAdapterModel, APacketCarriesAtMost62Bytes) {
  TimedLine line;
  for (int i = 0; i < 200; ++i) line.bytes.emplace_back((i + 1) * kByteNs, uint8_t(i));
  UsbAdapter adapter(line);
  adapter.setLatencyNs(16 * kMs);
  const auto got = Drain(adapter, 100 * kMs);
  ASSERT_EQ(got.size(), 200u);
  std::vector<size_t> packets;  // the sizes of the groups that arrive together
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].second, uint8_t(i));
    if (i == 0 || got[i].first != got[i - 1].first) packets.push_back(0);
    ++packets.back();
  }
  EXPECT_EQ(packets, (std::vector<size_t>{62, 62, 62, 14}));
  // A full packet goes as its last byte comes in; the timer restarts when a packet goes.
  EXPECT_EQ(got[0].first, 62 * kByteNs);
  EXPECT_EQ(got[62].first, 124 * kByteNs);
  EXPECT_EQ(got[186].first, 186 * kByteNs + 16 * kMs);
}

// The host's purge drops the packet the adapter holds for it, not only what the line has not
// delivered: the answer to the next byte is the first the host gets.
TEST(UsbAdapterModel, APurgeDropsThePacketItHolds) {
  TimedLine line;
  for (int i = 0; i < 10; ++i) line.bytes.emplace_back((i + 1) * kMs, uint8_t(0xA0 + i));
  UsbAdapter adapter(line);
  adapter.setLatencyNs(16 * kMs);
  ASSERT_EQ(adapter.nextAnswerBy(12 * kMs), 16 * kMs);  // all ten held, due at 16 ms
  ASSERT_TRUE(line.bytes.empty()) << "the adapter holds them, not the line";
  adapter.hostByte('c', 12 * kMs);  // with the host's purge
  const auto got = Drain(adapter, 100 * kMs);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, 0x0D);
  EXPECT_EQ(got[0].first, 16 * kMs);

  // Without a purge (a command sent behind others in flight) the held packet stays.
  for (int i = 0; i < 3; ++i) line.bytes.emplace_back(20 * kMs + i * kMs, uint8_t(0xB0 + i));
  ASSERT_EQ(adapter.nextAnswerBy(25 * kMs), 32 * kMs);
  adapter.hostByte('c', 25 * kMs, /*purge=*/false);
  const auto kept = Drain(adapter, 100 * kMs);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].second, 0xB0);
  EXPECT_EQ(kept[3].second, 0x0D);
}

}  // namespace
}  // namespace tarvik::sim
