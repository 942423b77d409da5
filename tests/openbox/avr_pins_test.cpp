// The firmware's AT90S serial downloading measured at the socket's contacts (pin_log.h),
// against the data sheets' rules and the waits docs/card-io.md states where a table was not
// found: SCK phases longer than two card clocks, 20 ms of RESET low before every
// Programming Enable, RESET pulses long enough for an RC-clocked part, the chip erase's
// wait and the RESET pulse and new Programming Enable after it ('z' complete in itself),
// and every byte write given its full time unless data polling is allowed for its value.
// A byte that does not read back is refused with 0x00.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/catalogue.h"
#include "sim/openbox/open_box_link.h"
#include "tests/openbox/ask.h"
#include "tests/openbox/pin_log.h"

namespace tarvik::sim {
namespace {

using probe::AvrInstruction;
using probe::Cycles;
using probe::Ns;
constexpr uint64_t kMs = 1000000;

// The figures (docs/card-io.md, "AVR waits").
constexpr uint64_t kPhaseNs = 559;          // > 2 periods of the card's 3.579545 MHz clock
constexpr uint64_t kEnableWaitNs = 20 * kMs;
constexpr uint64_t kResetPulseNs = 4000;    // 2 periods of the slowest RC oscillator, 500 kHz
constexpr uint64_t kFlashNs = 10 * kMs, kEepromNs = 10 * kMs, kLockNs = 10 * kMs;
constexpr uint64_t kEraseNs = 20 * kMs;

bool IsEnable(const AvrInstruction& i) { return i.b[0] == 0xAC && i.b[1] == 0x53; }
bool IsErase(const AvrInstruction& i) { return i.b[0] == 0xAC && (i.b[1] & 0xE0) == 0x80; }
bool IsLock(const AvrInstruction& i) { return i.b[0] == 0xAC && (i.b[1] & 0xE0) == 0xE0; }
bool IsFlashWrite(const AvrInstruction& i) { return (i.b[0] & ~0x08) == 0x40; }
bool IsEepromWrite(const AvrInstruction& i) { return i.b[0] == 0xC0; }
// A read of the location `w` writes: data polling.
bool Polls(const AvrInstruction& r, const AvrInstruction& w) {
  const uint8_t read = IsFlashWrite(w) ? uint8_t(w.b[0] - 0x20) : uint8_t(0xA0);
  return r.b[0] == read && r.b[1] == w.b[1] && r.b[2] == w.b[2];
}
bool Pollable(const AvrInstruction& w) {
  const uint8_t v = w.b[3];
  if (v == w.b[2]) return false;  // a locked chip's echo
  return IsFlashWrite(w) ? v != 0x7F : v != 0x00 && v != 0xFF && v != 0x7F && v != 0x80;
}

class AvrPins : public ::testing::TestWithParam<int> {
 protected:
  AvrPins() : link_(TARVIK_BOX_HEX), log_(link_.box()) {
    link_.open("sim");
    link_.box().socket().insert(MakeCard(GetParam()));
  }
  Chip& chip() { return link_.box().socket().card()->chip; }
  std::vector<uint8_t> ask(std::vector<uint8_t> bytes, size_t n) { return Ask(link_, bytes, n); }
  std::vector<uint8_t> ack() const { return {0x0D}; }

  OpenBoxLink link_;
  probe::PinLog log_;
};

TEST_P(AvrPins, SerialDownloadingKeepsTheDataSheetsRules) {
  // Every cell written below holds another value first, so that each write programs (a
  // cell that holds its value already is not written: unchanged_cells_test.cpp). Flash
  // bits only go from 1 to 0: the flash stays erased.
  for (uint8_t& v : chip().data()) v = 0x5A;
  ASSERT_EQ(ask({'i'}, 1), ack());
  ASSERT_EQ(ask({'s'}, 1), ack());
  ASSERT_EQ(ask({'x'}, 3).size(), 3u);
  ASSERT_EQ(ask({'A', 0, 0}, 1), ack());
  // Flash words: both bytes polled; a 0x7F byte; a 0xFF byte (not written); a byte equal to
  // its address's low byte.
  for (uint16_t w : {0x1234, 0x7F12, 0xFF7F, 0x5603}) {
    EXPECT_EQ(ask({'u', uint8_t(w), uint8_t(w >> 8)}, 1), ack()) << w;
  }
  ASSERT_EQ(ask({'A', 0, 0}, 1), ack());
  for (uint8_t v : {0x12, 0x7F, 0x80, 0xFF, 0x00, 0x34}) {
    EXPECT_EQ(ask({'w', v}, 1), ack()) << int(v);
  }
  ASSERT_EQ(ask({'z'}, 1), ack());
  // Straight after the erase, without a new 's'.
  ASSERT_EQ(ask({'A', 0, 0}, 1), ack());
  EXPECT_EQ(ask({'u', 0x21, 0x43}, 1), ack());
  EXPECT_EQ(chip().program()[0], 0x4321);
  ASSERT_EQ(ask({'y', 0x04}, 1), ack());
  ASSERT_EQ(ask({'b'}, 1), ack());
  EXPECT_EQ(chip().program()[1], 0xFFFF);  // erased
  EXPECT_EQ(link_.box().socket().faults().total(), 0u);

  const probe::AvrTrace t = probe::DecodeAvr(log_.samples());
  const auto& in = t.instructions;
  ASSERT_GE(in.size(), 20u);
  EXPECT_GT(Ns(t.minHigh), kPhaseNs);
  EXPECT_GT(Ns(t.minLow), kPhaseNs);
  for (const auto& p : t.pulses) EXPECT_GE(Ns(p.second - p.first), kResetPulseNs);

  auto lastResetLowBefore = [&](uint64_t at) {
    uint64_t last = 0;
    for (uint64_t r : t.resetLows) {
      if (r <= at) last = r;
    }
    return last;
  };
  int enables = 0, erases = 0, polled = 0, fullWaits = 0;
  for (size_t k = 0; k < in.size(); ++k) {
    const AvrInstruction& i = in[k];
    if (IsEnable(i)) {
      ++enables;
      EXPECT_GE(Ns(i.start - lastResetLowBefore(i.start)), kEnableWaitNs) << "instruction " << k;
    }
    if (IsErase(i)) {
      ++erases;
      // The erase time, then a RESET pulse, then a Programming Enable before any write.
      ASSERT_LT(k + 1, in.size());
      uint64_t pulseAt = 0;
      for (const auto& p : t.pulses) {
        if (p.first > i.end && pulseAt == 0) pulseAt = p.first;
      }
      ASSERT_NE(pulseAt, 0u) << "no RESET pulse after Chip Erase";
      EXPECT_GE(Ns(pulseAt - i.end), kEraseNs);
      EXPECT_GE(Ns(in[k + 1].start - i.end), kEraseNs);
      EXPECT_GT(in[k + 1].start, pulseAt);
      EXPECT_TRUE(IsEnable(in[k + 1])) << "the first instruction after the erase's RESET pulse";
    }
    const bool flash = IsFlashWrite(i), eeprom = IsEepromWrite(i);
    if (!flash && !eeprom && !IsLock(i)) continue;
    const uint64_t full = flash ? kFlashNs : eeprom ? kEepromNs : kLockNs;
    // The next instruction that is not a polling read.
    size_t n = k + 1;
    int reads = 0;
    while (n < in.size() && !IsLock(i) && Polls(in[n], i)) {
      EXPECT_LT(Ns(in[n].start - i.end), full + 2 * kMs) << "polling past the full time";
      ++reads;
      ++n;
    }
    if (n == in.size()) continue;
    if (IsLock(i) || !Pollable(i)) {
      // Nothing, not even a read, before the full time.
      EXPECT_GE(Ns(in[k + 1].start - i.end), full) << "instruction " << k << " value "
                                                    << int(i.b[3]);
      ++fullWaits;
    } else {
      EXPECT_GE(reads, 1) << "instruction " << k;
      ++polled;
    }
  }
  EXPECT_EQ(enables, 2);  // 's', and again inside 'z'
  EXPECT_EQ(erases, 1);
  EXPECT_GE(polled, 5);
  EXPECT_GE(fullWaits, 7);
}

TEST_P(AvrPins, AByteThatDoesNotReadBackIsRefused) {
  chip().program()[0] = 0x0000;  // flash bits go from 1 to 0 only
  ASSERT_EQ(ask({'i'}, 1), ack());
  ASSERT_EQ(ask({'s'}, 1), ack());
  ASSERT_EQ(ask({'A', 0, 0}, 1), ack());
  EXPECT_EQ(ask({'u', 0x12, 0x34}, 1), std::vector<uint8_t>{0x00});
  EXPECT_EQ(ask({'u', 0x12, 0x34}, 1), ack());  // the next word, erased
  // Lock mode 2: writes are refused, reads still answer.
  chip().setLockBits(0xFD);
  ASSERT_EQ(ask({'A', 2, 0}, 1), ack());
  EXPECT_EQ(ask({'u', 0x56, 0x78}, 1), std::vector<uint8_t>{0x00});
  ASSERT_EQ(ask({'A', 5, 0}, 1), ack());
  EXPECT_EQ(ask({'w', 0x21}, 1), std::vector<uint8_t>{0x00});
}

// A chip that never echoes (an empty socket): Programming Enable is tried with one extra
// SCK pulse between tries until every bit position of an instruction has had four tries,
// at the fast SCK and again, after a RESET pulse, at the slow one; the answer still comes
// within the host's read time-out.
TEST(AvrEnable, KeepsTryingEveryBitPositionAtBothSpeeds) {
  OpenBoxLink link(TARVIK_BOX_HEX);
  link.open("sim");
  probe::PinLog log(link.box());
  const uint64_t start = link.nowNs();
  EXPECT_EQ(Ask(link, {'i'}, 1), std::vector<uint8_t>{0x0D});
  EXPECT_EQ(Ask(link, {'s'}, 1), std::vector<uint8_t>{0x00});
  EXPECT_LT(link.nowNs() - start, OpenBoxLink::kReadTimeoutNs);
  // Each rising edge of SCK with RESET low, by the low phase before it.
  int fast = 0, slow = 0;
  uint64_t fell = 0;
  bool sck = false;
  for (const probe::Sample& p : log.samples()) {
    const bool was = sck;
    sck = p.c.c4;
    if (p.c.rst != probe::Rst::Low || !p.c.vcc || sck == was) continue;
    if (!sck) {
      fell = p.cycle;
      continue;
    }
    if (fell == 0) continue;
    const uint64_t low = Ns(p.cycle - fell);
    EXPECT_GT(low, kPhaseNs);
    if (low < 5000) ++fast;
    if (low >= 9000) ++slow;
    fell = 0;
  }
  constexpr int kTries = 4 * 32;
  // 32 bits and the extra pulse a try (the very first rise has no low phase before it).
  EXPECT_GE(fast, kTries * 33 - 1);
  EXPECT_GE(slow, kTries * 33);
}

INSTANTIATE_TEST_SUITE_P(Cards, AvrPins, ::testing::Values(8, 9, 10),
                         [](const auto& info) { return "card" + std::to_string(info.param); });

}  // namespace
}  // namespace tarvik::sim
