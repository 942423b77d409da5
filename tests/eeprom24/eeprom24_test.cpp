// The 24Cxx model driven at pin level by a bit-banging bus master, as a loader drives it.
#include "sim/card/eeprom24.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik::sim {
namespace {

// A bus master with a 100 kHz clock (5 µs per half period), or another step per line change.
class Master {
 public:
  explicit Master(Eeprom24& e, uint64_t stepNs = 5000) : e_(e), step_(stepNs) {}

  void start() {
    set(true, true);
    set(true, false);
    set(false, false);
  }
  void stop() {
    set(false, false);
    set(true, false);
    set(true, true);
  }
  bool write(uint8_t b) {
    for (int i = 7; i >= 0; --i) clock((b >> i) & 1);
    return !clock(true);  // acknowledge: the device pulls SDA low
  }
  // The first `n` bits of a byte, most significant first, with no acknowledge clock.
  void writeBits(uint8_t b, int n) {
    for (int i = 7; i > 7 - n; --i) clock((b >> i) & 1);
  }
  uint8_t read(bool ack) {
    uint8_t b = 0;
    for (int i = 0; i < 8; ++i) b = static_cast<uint8_t>(b << 1 | (clock(true) ? 1 : 0));
    clock(!ack);
    return b;
  }
  // A half clock of SDA and SCL held as they are.
  void wait(uint64_t ns) { t_ += ns; }
  uint64_t now() const { return t_; }

 private:
  void set(bool scl, bool sda) {
    t_ += step_;
    e_.drive(scl, sda, t_);
    scl_ = scl;
  }
  // One clock with SDA released (true) or pulled low; returns SDA sampled while SCL is high.
  bool clock(bool sda) {
    set(false, sda);
    set(true, sda);
    bool line = sda && e_.sdaOut();
    set(false, sda);
    return line;
  }
  Eeprom24& e_;
  uint64_t step_;
  uint64_t t_ = 0;
  bool scl_ = true;
};

uint8_t DeviceByte(EepromKind kind, size_t address, bool read) {
  uint8_t block = kind == EepromKind::C16 ? static_cast<uint8_t>((address >> 8) & 7) : 0;
  return static_cast<uint8_t>(0xA0 | block << 1 | (read ? 1 : 0));
}

// Sends the device byte and the word address; false when something was not acknowledged.
bool Address(Master& m, EepromKind kind, size_t address) {
  m.start();
  if (!m.write(DeviceByte(kind, address, false))) return false;
  if (kind != EepromKind::C16 && !m.write(static_cast<uint8_t>(address >> 8))) return false;
  return m.write(static_cast<uint8_t>(address));
}

std::vector<uint8_t> RandomRead(Master& m, EepromKind kind, size_t address, size_t n) {
  std::vector<uint8_t> out;
  if (!Address(m, kind, address)) return out;
  m.start();
  if (!m.write(DeviceByte(kind, address, true))) return out;
  for (size_t i = 0; i < n; ++i) out.push_back(m.read(i + 1 < n));
  m.stop();
  return out;
}

bool PageWrite(Master& m, EepromKind kind, size_t address, const std::vector<uint8_t>& bytes) {
  if (!Address(m, kind, address)) return false;
  for (uint8_t b : bytes) {
    if (!m.write(b)) return false;
  }
  m.stop();
  return true;
}

void WaitWriteCycle(Master& m) {
  m.wait(5000000);
}

struct KindCase {
  EepromKind kind;
  size_t size;
  size_t page;
};
class Eeprom24Kinds : public testing::TestWithParam<KindCase> {};

TEST_P(Eeprom24Kinds, SequentialReadRollsOverAtTheEndOfMemory) {
  const KindCase k = GetParam();
  Eeprom24 e(k.kind);
  ASSERT_EQ(e.size(), k.size);
  ASSERT_EQ(e.pageSize(), k.page);
  for (size_t i = 0; i < e.size(); ++i) e.cells()[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  Master m(e);
  auto got = RandomRead(m, k.kind, k.size - 2, 4);
  std::vector<uint8_t> want = {e.cells()[k.size - 2], e.cells()[k.size - 1], e.cells()[0],
                               e.cells()[1]};
  EXPECT_EQ(got, want);
  // The counter now points at cell 2: a current-address read continues from there.
  m.start();
  ASSERT_TRUE(m.write(0xA1));
  EXPECT_EQ(m.read(false), e.cells()[2]);
  m.stop();
}

TEST_P(Eeprom24Kinds, PageWriteRollsOverInsideThePageAndNacksDuringTheWriteCycle) {
  const KindCase k = GetParam();
  Eeprom24 e(k.kind);
  Master m(e);
  const size_t base = k.size - k.page;  // the last page
  std::vector<uint8_t> data(k.page + 2);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x10 + i);
  // From two bytes before the page's end: the rest wraps to the page's start.
  ASSERT_TRUE(PageWrite(m, k.kind, base + k.page - 2, data));
  std::vector<uint8_t> want(k.page);
  for (size_t i = 0; i < data.size(); ++i) want[(k.page - 2 + i) % k.page] = data[i];
  EXPECT_TRUE(std::equal(want.begin(), want.end(), e.cells().begin() + base));
  EXPECT_EQ(e.cells()[base - 1], 0xFF) << "the page before is untouched";
  EXPECT_EQ(e.cells()[0], 0xFF) << "nothing wraps past the page";

  // Acknowledge polling: silent while the write cycle runs, answering after 5 ms.
  m.start();
  EXPECT_FALSE(m.write(0xA0));
  m.stop();
  m.wait(4000000);
  m.start();
  EXPECT_FALSE(m.write(0xA0));
  m.stop();
  m.wait(1000000);
  m.start();
  EXPECT_TRUE(m.write(0xA0));
  m.stop();
}

TEST_P(Eeprom24Kinds, AWriteEndedWithoutAProperStopChangesNothing) {
  const KindCase k = GetParam();
  Eeprom24 e(k.kind);
  Master m(e);
  // A repeated start abandons the page buffer.
  ASSERT_TRUE(Address(m, k.kind, 0x40));
  ASSERT_TRUE(m.write(0x55));
  m.start();
  m.stop();
  // A stop in the middle of a data byte does not start a write cycle.
  ASSERT_TRUE(Address(m, k.kind, 0x40));
  ASSERT_TRUE(m.write(0x66));
  m.writeBits(0x77, 4);
  m.stop();
  EXPECT_EQ(e.cells()[0x40], 0xFF);
  m.start();
  EXPECT_TRUE(m.write(0xA0)) << "no write cycle was started";
  m.stop();
  EXPECT_EQ(e.abandonedWrites(), 2u) << "each cut-off write is counted";
}

INSTANTIATE_TEST_SUITE_P(All, Eeprom24Kinds,
                         testing::Values(KindCase{EepromKind::C16, 2048, 16},
                                         KindCase{EepromKind::C64, 8192, 32},
                                         KindCase{EepromKind::C128, 16384, 64},
                                         KindCase{EepromKind::C256, 32768, 64}));

TEST(Eeprom24, TheBlockBitsOfThe24C16AreTheHighAddressBits) {
  Eeprom24 e(EepromKind::C16);
  Master m(e);
  for (size_t block = 0; block < 8; ++block) {
    ASSERT_TRUE(PageWrite(m, EepromKind::C16, block * 256 + 0xF0, {uint8_t(block)}));
    WaitWriteCycle(m);
  }
  for (size_t block = 0; block < 8; ++block) {
    EXPECT_EQ(e.cells()[block * 256 + 0xF0], block);
  }
  // A sequential read crosses from one block into the next.
  e.cells()[0x2FF] = 0x12;
  e.cells()[0x300] = 0x34;
  EXPECT_EQ(RandomRead(m, EepromKind::C16, 0x2FF, 2), (std::vector<uint8_t>{0x12, 0x34}));
}

TEST(Eeprom24, LargerPartsAnswerOnlyToTheirTiedLowAddressAndIgnoreUnusedHighBits) {
  Eeprom24 e(EepromKind::C64);
  Master m(e);
  for (uint8_t device : {0xA2, 0xAE, 0xB0, 0x50}) {
    m.start();
    EXPECT_FALSE(m.write(device)) << int(device);
    m.stop();
  }
  // 0xE005 has three high bits the 24C64 does not use: it is cell 0x0005.
  ASSERT_TRUE(PageWrite(m, EepromKind::C64, 0xE005, {0x5A}));
  EXPECT_EQ(e.cells()[0x0005], 0x5A);
}

// Power removed while the write cycle runs leaves the page undefined (and is counted);
// removed after the cycle's maximum, the page is written. The older parts' cycle is 10 ms.
TEST(Eeprom24, PowerLossDuringTheWriteCycleLeavesThePageUndefined) {
  struct Case {
    uint64_t cycleNs, powerOffAfterNs;
    bool written;
  };
  const Case cases[] = {{5000000, 4900000, false},
                        {5000000, 5000000, true},
                        {10000000, 9900000, false},
                        {10000000, 10000000, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.cycleNs) + " " + std::to_string(k.powerOffAfterNs));
    Eeprom24 e(EepromKind::C64);
    e.setWriteCycleNs(k.cycleNs);
    Master m(e);
    ASSERT_TRUE(Address(m, EepromKind::C64, 0x100));
    ASSERT_TRUE(m.write(0xAB));
    m.stop();  // the cycle begins as SDA rises, at now()
    e.powerDown(m.now() + k.powerOffAfterNs);
    EXPECT_EQ(e.cells()[0x100], k.written ? 0xAB : Eeprom24::kUndefined);
    EXPECT_EQ(e.cells()[0x11F], k.written ? 0xFF : Eeprom24::kUndefined) << "the whole page";
    EXPECT_EQ(e.cutWriteCycles(), k.written ? 0u : 1u);
    // A transfer cut by power loss leaves nothing half done: the next one works.
    Master m2(e);
    EXPECT_EQ(RandomRead(m2, EepromKind::C64, 0x120, 1), (std::vector<uint8_t>{0xFF}));
  }
}

// The card's microcontroller reset in the middle of a page write: the page is not
// written, and the cut-off write is counted; the EEPROM, still powered, ends a write cycle
// already begun.
TEST(Eeprom24, AMasterStoppedInsideAWriteIsCounted) {
  Eeprom24 e(EepromKind::C16);
  Master m(e);
  ASSERT_TRUE(Address(m, EepromKind::C16, 0x10));
  ASSERT_TRUE(m.write(0x12));
  e.masterStopped(m.now());
  EXPECT_EQ(e.cells()[0x10], 0xFF);
  EXPECT_EQ(e.abandonedWrites(), 1u);
  Master m2(e);
  ASSERT_TRUE(PageWrite(m2, EepromKind::C16, 0x20, {0x34}));
  // Stopped 1 µs into the write cycle: it runs on for the rest of its 5 ms.
  EXPECT_EQ(e.masterStopped(m2.now() + 1000), e.writeCycleNs() - 1000);
  EXPECT_EQ(e.cells()[0x20], 0x34);
  EXPECT_EQ(e.abandonedWrites(), 1u);
  EXPECT_EQ(e.cutWriteCycles(), 0u);
  // Power removed before it ended: the page is undefined.
  e.powerLostDuringCycle();
  EXPECT_EQ(e.cells()[0x20], Eeprom24::kUndefined);
  EXPECT_EQ(e.cutWriteCycles(), 1u);
}

// A master at 100 kHz meets every minimum of the bus timing; one twice as fast is counted,
// as a real chip would miss its bits.
TEST(Eeprom24Timing, A100kHzMasterIsInTimeAndA200kHzOneIsNot) {
  for (uint64_t step : {5000u, 2500u}) {
    Eeprom24 e(EepromKind::C64);
    Master m(e, step);
    ASSERT_TRUE(PageWrite(m, EepromKind::C64, 0x40, {1, 2, 3}));
    WaitWriteCycle(m);
    EXPECT_EQ(RandomRead(m, EepromKind::C64, 0x40, 3), (std::vector<uint8_t>{1, 2, 3}));
    if (step == 5000) {
      EXPECT_EQ(e.timingViolations(), 0u) << e.firstTimingViolation();
    } else {
      EXPECT_GT(e.timingViolations(), 50u);
      EXPECT_EQ(e.firstTimingViolation(), "tHD:STA 2500 ns < 4000 ns");
    }
  }
}

// Each minimum on its own: a short bus sequence, every step but one in time.
struct TimingCase {
  const char* name;
  std::vector<std::pair<bool, bool>> lines;  // SCL, SDA after each step
  std::vector<uint64_t> afterNs;             // time of each step since the one before
  const char* violation;
};
class Eeprom24TimingCases : public testing::TestWithParam<TimingCase> {};

TEST_P(Eeprom24TimingCases, TheOneShortStepIsCounted) {
  const TimingCase& k = GetParam();
  Eeprom24 e(EepromKind::C64);
  uint64_t t = 10000;
  for (size_t i = 0; i < k.lines.size(); ++i) {
    t += k.afterNs[i];
    e.drive(k.lines[i].first, k.lines[i].second, t);
  }
  EXPECT_EQ(e.timingViolations(), 1u);
  EXPECT_EQ(e.firstTimingViolation(), k.violation);
}

INSTANTIATE_TEST_SUITE_P(
    Minimums, Eeprom24TimingCases,
    testing::Values(
        TimingCase{"hold_start", {{1, 0}, {0, 0}}, {0, 1000}, "tHD:STA 1000 ns < 4000 ns"},
        TimingCase{"low", {{1, 0}, {0, 0}, {1, 0}}, {0, 5000, 1000}, "tLOW 1000 ns < 4700 ns"},
        TimingCase{"setup_data",
                   {{1, 0}, {0, 0}, {0, 1}, {1, 1}},
                   {0, 5000, 5000, 100},
                   "tSU:DAT 100 ns < 250 ns"},
        TimingCase{"high",
                   {{1, 0}, {0, 0}, {1, 0}, {0, 0}},
                   {0, 5000, 5000, 1000},
                   "tHIGH 1000 ns < 4000 ns"},
        TimingCase{"setup_stop",
                   {{1, 0}, {0, 0}, {1, 0}, {1, 1}},
                   {0, 5000, 5000, 1000},
                   "tSU:STO 1000 ns < 4000 ns"},
        TimingCase{"setup_repeated_start",
                   {{1, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 0}},
                   {0, 5000, 5000, 5000, 1000},
                   "tSU:STA 1000 ns < 4700 ns"},
        TimingCase{"bus_free",
                   {{1, 0}, {0, 0}, {1, 0}, {1, 1}, {1, 0}},
                   {0, 5000, 5000, 5000, 1000},
                   "tBUF 1000 ns < 4700 ns"}),
    [](const testing::TestParamInfo<TimingCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tarvik::sim
