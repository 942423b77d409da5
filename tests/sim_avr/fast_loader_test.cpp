// The AVR loaders' fast exchanges ('r' and 'w' at 32 card clocks a bit) on simulated cards,
// driven from the box's side of the I/O line as docs/card-io.md describes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "sim/avr/avr_card.h"
#include "sim/card/eeprom24.h"
#include "tests/sim_avr/loader_box.h"

namespace tarvik::sim::avr {
namespace {

using test::Box;
using test::kFastBit;
using test::Pattern;

// CRC-16/X-25, bytewise from its definition: reflected 0x1021, init 0xFFFF, complemented.
uint16_t X25(const std::vector<uint8_t>& data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
  }
  return uint16_t(~crc);
}

std::vector<uint8_t> WithCheck(std::vector<uint8_t> cells) {
  const uint16_t crc = X25(cells);
  cells.push_back(uint8_t(crc));
  cells.push_back(uint8_t(crc >> 8));
  return cells;
}

TEST(FastCheck, TheTestsOwnCrcIsX25) {
  const std::string s = "123456789";
  EXPECT_EQ(X25(std::vector<uint8_t>(s.begin(), s.end())), 0x906E);
}

struct CardCase {
  const char* name;
  AvrModel model;
  int slot;
  EepromKind kind;
};
void PrintTo(const CardCase& c, std::ostream* os) {
  *os << c.name;
}

const CardCase kCards[] = {
    {"L1_8515_24C64", AvrModel::At90S8515, AVR_L1, EepromKind::C64},
    {"L4_8535_24C64", AvrModel::At90S8535, AVR_L4, EepromKind::C64},
    {"L2_8515_24C128", AvrModel::At90S8515, AVR_L2, EepromKind::C128},
    {"L2_8515_24C256", AvrModel::At90S8515, AVR_L2, EepromKind::C256},
    {"L3_2323_24C16", AvrModel::At90S2323, AVR_L3, EepromKind::C16},
    {"L3_2343_24C16", AvrModel::At90S2343, AVR_L3, EepromKind::C16},
};

class FastLoader : public ::testing::TestWithParam<CardCase> {};

// A fast read of every cell with its check, a fast write of every cell, then a normal 'R'
// (the loader is back at 372 clocks a bit) and a fast read of what was written. The bus
// keeps the 24Cxx minimums and the line never sees a fight or a broken frame.
TEST_P(FastLoader, ReadsAndWritesTheWholeEepromWithItsCheck) {
  const CardCase& p = GetParam();
  Box box(p.model, LoaderWords(p.slot), p.kind);
  ASSERT_TRUE(box.silentAtStart());
  const size_t n = box.eeprom().size();
  box.eeprom().cells() = Pattern(n, 11);
  EXPECT_EQ(box.fastRead(n), WithCheck(Pattern(n, 11)));

  const std::vector<uint8_t> data = Pattern(n, 12);
  int last = 0;
  EXPECT_EQ(box.fastWrite(data, last), n);
  EXPECT_EQ(last, 0x0D);
  EXPECT_EQ(box.eeprom().cells(), data);
  EXPECT_EQ(box.read(100), std::vector<uint8_t>(data.begin(), data.begin() + 100));
  EXPECT_EQ(box.fastRead(48), WithCheck({data.begin(), data.begin() + 48}));
  EXPECT_EQ(box.card().busFights(), 0u);
  EXPECT_EQ(box.card().framingErrors(), 0u);
  EXPECT_EQ(box.card().core().undefinedOps(), 0u);
  EXPECT_EQ(box.eeprom().timingViolations(), 0u) << box.eeprom().firstTimingViolation();
}

// The box's fast bit time 3 % short or long (both ways at once: its frames and its
// receiver), each '2' answered and each chunk sent back to back: everything crosses.
TEST_P(FastLoader, ToleratesABoxBitTimeAFewPercentOff) {
  const CardCase& p = GetParam();
  for (uint32_t bit : {31u, 33u}) {
    SCOPED_TRACE(::testing::Message() << "box bit " << bit << " card clocks");
    Box box(p.model, LoaderWords(p.slot), p.kind);
    box.eeprom().cells() = Pattern(box.eeprom().size(), bit);
    const std::vector<uint8_t> cells(box.eeprom().cells().begin(),
                                     box.eeprom().cells().begin() + 300);
    EXPECT_EQ(box.fastRead(300, bit), WithCheck(cells));
    const std::vector<uint8_t> data = Pattern(128, bit + 1);
    int last = 0;
    EXPECT_EQ(box.fastWrite(data, last, bit), data.size());
    EXPECT_EQ(last, 0x0D);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), box.eeprom().cells().begin()));
    EXPECT_EQ(box.card().framingErrors(), 0u);
    EXPECT_EQ(box.card().busFights(), 0u);
  }
}

// Counts of nothing: 'r' sends only the check of no cells (0x0000); 'w' answers 0x0D.
// Both start after the count's frame and two fast bits, and leave the loader at 372.
TEST_P(FastLoader, CountsOfNothing) {
  const CardCase& p = GetParam();
  Box box(p.model, LoaderWords(p.slot), p.kind);
  EXPECT_EQ(box.fastRead(0), (std::vector<uint8_t>{0x00, 0x00}));
  EXPECT_EQ(box.next(), -1);
  int last = 0;
  EXPECT_EQ(box.fastWrite({}, last), 0u);
  EXPECT_EQ(last, 0x0D);
  EXPECT_EQ(box.read(3).size(), 3u);
  EXPECT_EQ(box.eeprom().cells(), std::vector<uint8_t>(box.eeprom().size(), 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Avr, FastLoader, ::testing::ValuesIn(kCards),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvik::sim::avr
