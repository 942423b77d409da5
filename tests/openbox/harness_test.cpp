// The simulated board itself: what the card in the socket does reaches the firmware at the
// board cycle it happens, whatever the firmware is doing then.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "card/catalogue.h"
#include "sim/box/card.h"
#include "sim/openbox/open_box.h"

namespace tarvik::sim {
namespace {

// A card that sends the character 0xFF (a start bit alone low) at given moments of its own
// time, and ignores what the box sends.
class TimedCharacters : public CardSide {
 public:
  explicit TimedCharacters(std::vector<uint64_t> startsNs) : starts_(std::move(startsNs)) {}
  void send(uint8_t) override { now_ += kCardFrameNs; }
  bool receive(uint8_t& c, uint64_t budgetNs, uint64_t& usedNs) override {
    // A character is complete where the box's receiver samples its first stop bit.
    const uint64_t stopSampleNs = ClocksToNs(19 * kClocksPerEtu) / 2;
    if (next_ < starts_.size() && starts_[next_] + stopSampleNs <= now_ + budgetNs) {
      usedNs = starts_[next_] + stopSampleNs - now_;
      now_ += usedNs;
      ++next_;
      c = 0xFF;
      return true;
    }
    usedNs = budgetNs;
    now_ += budgetNs;
    return false;
  }

 private:
  std::vector<uint64_t> starts_;
  size_t next_ = 0;
  uint64_t now_ = 0;
};

// The probe firmware goes to sleep every 101 cycles and reports the low byte of its cycle
// counter at each fall of the I/O line. The card's start bits come 186 sleeps and 2 cycles
// apart, so that one after the other they fall at each phase of the firmware's sleeping, the
// cycle in which it goes to sleep included: each must wake it within the same few cycles.
TEST(OpenBoxHarness, CardEdgeWakesASleepingFirmwareOnTime) {
  OpenBox box(TARVIK_WAKE_PROBE_HEX);
  constexpr uint64_t kSpacingCycles = 186 * 101 + 2;
  constexpr int kCharacters = 2 * 101;
  std::vector<uint64_t> starts;
  for (int k = 0; k < kCharacters; ++k) starts.push_back(2000000 + k * kSpacingCycles * 1000 / 16);
  box.socket().setRunningCardMaker([&] { return std::make_unique<TimedCharacters>(starts); });
  box.socket().insert(MakeCard(10));
  // The card's program (here, its characters) begins after the chip's reset time-out.
  box.runUntil(box.cycle() +
               OpenBox::NsToCycles(FigureValue(Fig::AvrResetTimeoutNs) + starts.back() + 4000000));

  std::vector<int> lateness;  // cycles from the fall to the report, modulo 256
  uint8_t b = 0;
  uint64_t at = 0;
  while (box.hostReceive(b, at, box.cycle())) {
    lateness.push_back(int((b - lateness.size() * kSpacingCycles) & 0xFF));
  }
  ASSERT_EQ(lateness.size(), size_t(kCharacters));
  for (size_t k = 0; k < lateness.size(); ++k) {
    const int8_t spread = int8_t(lateness[k] - lateness[0]);
    EXPECT_LT(std::abs(spread), 24) << "start bit " << k;
  }
}

}  // namespace
}  // namespace tarvik::sim
