// The box's side of the card's I/O line: frames the box sends, frames it decodes from the
// card, on the wired-AND line.
#include "sim/card/io_line.h"

#include <gtest/gtest.h>

namespace tarvik::sim {
namespace {

constexpr uint64_t kBit = kClocksPerEtu;

// The card sends `value` from `start`: start bit, 8 data bits, then `stopLevel` for the
// stop bits and idle after them.
void CardFrame(IoLine& line, uint64_t start, uint8_t value, bool stopLevel = true) {
  line.cardDrive(start, false);
  for (int bit = 0; bit < 8; ++bit) line.cardDrive(start + (bit + 1) * kBit, (value >> bit) & 1);
  line.cardDrive(start + 9 * kBit, stopLevel);
  line.cardDrive(start + 12 * kBit, true);
}

TEST(IoLine, BoxFramesAreStartDataLsbFirstAndTwoStopBitsBackToBack) {
  IoLine line;
  const uint64_t first = line.boxSend(0xA5, 1000);
  const uint64_t second = line.boxSend(0x0F, 1000);  // queued behind the first
  EXPECT_EQ(first, 1000u);
  EXPECT_EQ(second, 1000 + 11 * kBit);
  EXPECT_EQ(line.boxIdleFrom(), second + 11 * kBit);
  const bool levels[11] = {false, true, false, true, false, false, true, false, true, true, true};
  for (int bit = 0; bit < 11; ++bit) {
    EXPECT_EQ(line.boxLevel(first + bit * kBit + kBit / 2), levels[bit]) << bit;
    EXPECT_EQ(line.boxLevel(first + bit * kBit), levels[bit]) << "first cycle of bit " << bit;
  }
  EXPECT_TRUE(line.boxLevel(first - 1));
  // Edges: start bit, then each change of level, then the second frame's start bit.
  std::vector<uint64_t> edges;
  for (uint64_t t = 0; (t = line.nextBoxEdge(t)) != IoLine::kNever && t < second + kBit;) {
    edges.push_back(t);
  }
  std::vector<uint64_t> want = {first,
                                first + kBit,
                                first + 2 * kBit,
                                first + 3 * kBit,
                                first + 4 * kBit,
                                first + 6 * kBit,
                                first + 7 * kBit,
                                first + 8 * kBit,
                                second};
  EXPECT_EQ(edges, want);
}

TEST(IoLine, DecodesCardFramesInTheMiddleOfEachBit) {
  struct Case {
    uint8_t value;
    bool stop;
  };
  for (Case k : {Case{0x00, true}, Case{0xFF, true}, Case{0x32, true}, Case{0x81, true},
                 Case{0x45, false}}) {
    IoLine line;
    CardFrame(line, 5000, k.value, k.stop);
    const uint64_t decided = 5000 + 9 * kBit + kBit / 2;
    EXPECT_EQ(line.receiveDeadline(), decided);
    EXPECT_FALSE(line.receive(decided - 1)) << "not before the stop bit's middle";
    auto f = line.receive(decided);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->value, k.value);
    EXPECT_EQ(f->framingError, !k.stop);
    EXPECT_EQ(f->startCycle, 5000u);
    EXPECT_FALSE(line.receive(decided + 20 * kBit)) << "one frame, delivered once";
    EXPECT_EQ(line.receiveDeadline(), IoLine::kNever);
  }
}

TEST(IoLine, AGlitchIsNoStartBitAndTheNextFrameStillDecodes) {
  IoLine line;
  line.cardDrive(100, false);
  line.cardDrive(100 + kBit / 4, true);  // low for a quarter bit only
  CardFrame(line, 2000, 0x5A);
  line.discardBefore(1500);
  auto f = line.receive(2000 + 12 * kBit);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->value, 0x5A);
  EXPECT_EQ(f->startCycle, 2000u);
}

TEST(IoLine, TheBoxPullingLowWhileTheCardSendsCorruptsTheFrame) {
  IoLine line;
  CardFrame(line, 3000, 0xFF);
  line.boxSend(0x00, 3000 + kBit);  // the box talks over the card
  EXPECT_FALSE(line.level(3000 + 2 * kBit + kBit / 2)) << "wired AND";
  auto f = line.receive(3000 + 12 * kBit);
  ASSERT_TRUE(f);
  EXPECT_NE(f->value, 0xFF);
}

}  // namespace
}  // namespace tarvik::sim
