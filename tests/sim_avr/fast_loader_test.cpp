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
using test::CardCase;
using test::kCards;
using test::Pattern;
using test::WithCheck;

class FastLoader : public ::testing::TestWithParam<CardCase> {};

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

// The chunk after a page comes while the EEPROM commits that page: its '2' comes sooner than
// the page's write cycle ends after the page's last byte, and the page is whole all the same.
TEST_P(FastLoader, TakesTheNextChunkWhileAPageCommits) {
  const CardCase& p = GetParam();
  Box box(p.model, LoaderWords(p.slot), p.kind);
  const size_t page = box.eeprom().pageSize();
  const std::vector<uint8_t> data = Pattern(2 * page, 31);
  box.fastCommand('w', data.size());
  for (size_t at = 0; at < page; at += 16) {
    ASSERT_EQ(box.next(), '2');
    for (size_t i = at; i < at + 16; ++i) box.card().send(data[i]);
  }
  const uint64_t pageSent = box.card().line().boxIdleFrom();
  ASSERT_EQ(box.next(), '2');
  EXPECT_LT(ClocksToNs(box.card().lastFrameStart() - pageSent), box.eeprom().writeCycleNs());
  for (size_t at = page; at < data.size(); at += 16) {
    if (at > page) {
      ASSERT_EQ(box.next(), '2');
    }
    for (size_t i = at; i < at + 16; ++i) box.card().send(data[i]);
  }
  EXPECT_EQ(box.next(100), 0x0D);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), box.eeprom().cells().begin()));
}

INSTANTIATE_TEST_SUITE_P(Avr, FastLoader, ::testing::ValuesIn(kCards),
                         [](const auto& info) { return std::string(info.param.name); });

// The EEPROM failing under a fast exchange: 'E' in place of the next '2' (the 24C16 loader on
// a 24C64, which answers only block 0: the loader has taken the second block's first chunk
// while the first block's last page committed) or of the final 0x0D (a write cycle that
// outlasts the loader's polls); a read the EEPROM does not acknowledge (still busy with that
// write cycle) sends nothing, no check either. After each the loader takes a mode character
// at 372 clocks a bit again.
TEST(FastLoaderFailures, EInPlaceOfARequestOrOfTheFinal0x0DAndSilenceForARead) {
  {
    SCOPED_TRACE("the second 256-byte block refused");
    Box box(AvrModel::At90S2323, LoaderWords(AVR_L3), EepromKind::C64);
    int last = 0;
    const std::vector<uint8_t> data = Pattern(512, 21);
    EXPECT_EQ(box.fastWrite(data, last), 272u);
    EXPECT_EQ(last, 'E');
    EXPECT_EQ(box.read(2).size(), 2u);
  }
  {
    SCOPED_TRACE("a write cycle longer than the polls");
    Box box(AvrModel::At90S8515, LoaderWords(AVR_L1), EepromKind::C64);
    box.eeprom().setWriteCycleNs(300 * test::kMs);
    const std::vector<uint8_t> data = Pattern(32, 22);
    int last = 0;
    EXPECT_EQ(box.fastWrite(data, last), 32u);
    EXPECT_EQ(last, 'E');
    // The EEPROM is still busy: no acknowledge, nothing sent.
    EXPECT_TRUE(box.fastRead(8).empty());
    EXPECT_EQ(box.next(300), -1);  // the write cycle ends meanwhile
    EXPECT_EQ(box.read(4), std::vector<uint8_t>(data.begin(), data.begin() + 4));
    EXPECT_EQ(box.fastRead(32), WithCheck(data));
  }
}

}  // namespace
}  // namespace tarvik::sim::avr
