// The card EEPROM write's end: after the last data byte the box waits for the loader's 0x0D
// (the last page committed and acknowledged) before it obeys the host's 'b', for as long as
// the loaders may take: a page commit of 10 ms on the slowest 24Cxx parts and the AVR
// loaders' acknowledge polling, about 85 ms, before they give up. A test card stands in for
// the loader and sends its 0x0D when the case says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/catalogue.h"
#include "sim/openbox/open_box_link.h"
#include "tests/openbox/ask.h"

namespace tarvik::sim {
namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kBitNs = ClocksToNs(kClocksPerEtu);

// The loaders' side of a write ('W', the count, then a '2' for each data byte), with the
// end mark `endDelayNs` after the last data byte has ended. Card time.
class WriteLoader : public CardSide {
 public:
  explicit WriteLoader(uint64_t endDelayNs) : endDelayNs_(endDelayNs) {}
  void send(uint8_t c) override {
    now_ += kCardFrameNs;
    if (header_ < 3) {
      if (header_ == 1) count_ = c;
      if (header_ == 2) count_ |= uint16_t(c << 8);
      if (++header_ == 3) queue('2', now_ + 2 * kBitNs);
      return;
    }
    ++received_;
    if (received_ < count_) {
      queue('2', now_ + 2 * kBitNs);
    } else {
      queue(0x0D, now_ + endDelayNs_);
    }
  }
  bool receive(uint8_t& c, uint64_t budgetNs, uint64_t& usedNs) override {
    // A character is complete where the box's receiver samples its first stop bit.
    const uint64_t done = dueNs_ + 19 * kBitNs / 2;
    if (pending_ && done <= now_ + budgetNs) {
      usedNs = done > now_ ? done - now_ : 0;
      now_ += usedNs;
      pending_ = false;
      c = next_;
      return true;
    }
    usedNs = budgetNs;
    now_ += budgetNs;
    return false;
  }

 private:
  void queue(uint8_t c, uint64_t atNs) {
    next_ = c;
    dueNs_ = atNs;
    pending_ = true;
  }
  uint64_t endDelayNs_;
  uint64_t now_ = 0;
  int header_ = 0;
  uint16_t count_ = 0, received_ = 0;
  bool pending_ = false;
  uint8_t next_ = 0;
  uint64_t dueNs_ = 0;
};

TEST(OpenBoxCommitWait, TheHostsNextCommandWaitsForTheLoadersEndMark) {
  // The end mark's delay after the last data byte, and how long 'b' then waits at least.
  struct Case {
    uint64_t endDelayNs;
    uint64_t atLeastNs, atMostNs;
  };
  const Case cases[] = {
      {2 * kMs, 2 * kMs, 8 * kMs},       // a fast part: 'b' follows the end mark
      {12 * kMs, 12 * kMs, 18 * kMs},    // a 10 ms page commit
      {85 * kMs, 85 * kMs, 91 * kMs},    // the AVR loaders' longest acknowledge polling
      {150 * kMs, 100 * kMs, 106 * kMs}, // no end mark in time: the box's 100 ms
  };
  constexpr uint8_t kCount = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.endDelayNs / kMs) + " ms");
    OpenBoxLink link(TARVIK_BOX_HEX);
    link.open("sim");
    link.box().socket().setRunningCardMaker(
        [&] { return std::make_unique<WriteLoader>(c.endDelayNs); });
    link.box().socket().insert(MakeCard(10));
    for (const auto& step : std::vector<std::vector<uint8_t>>{
             {'g', kCount, 0}, {'i'}, {'a'}, {'G'}, {'i'}, {'I'}}) {
      ASSERT_EQ(Ask(link, step, 1), std::vector<uint8_t>{0x0D});
    }
    link.send('e');
    for (int i = 0; i < kCount; ++i) {
      uint8_t v = 0;
      ASSERT_TRUE(link.receive(v));
      ASSERT_EQ(v, '2');
      link.send(uint8_t(i));
    }
    // The host sends 'b' at once after its last data byte.
    const uint64_t sent = link.nowNs();
    EXPECT_EQ(Ask(link, {'b'}, 1), std::vector<uint8_t>{0x0D});
    const uint64_t waited = link.nowNs() - sent;
    EXPECT_GE(waited, c.atLeastNs);
    EXPECT_LE(waited, c.atMostNs);
  }
}

}  // namespace
}  // namespace tarvik::sim
