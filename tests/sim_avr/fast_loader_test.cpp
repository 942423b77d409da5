// The AVR loaders' fast exchanges ('r' and 'w' at 32 card clocks a bit) on simulated cards,
// driven from the box's side of the I/O line as docs/card-io.md describes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "sim/avr/avr_card.h"
#include "sim/avr/avr_core.h"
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


// The box may answer a loader character once it has sampled its first stop bit, half a fast
// bit (16 clocks) in: after each '2' the loader must be looking for the chunk's start bit by
// then. Measured on the core from the cycle the loader releases the line for the stop bits
// to the first pass of the fast receiver's start-bit wait.
uint32_t FastStartBitWait(const std::vector<uint16_t>& words) {
  // sbic PINB,1; rjmp .-2; ldi r19,2: the wait and the delay to mid start bit that follows.
  for (uint32_t i = 0; i + 2 < words.size(); ++i) {
    if (words[i] == 0x99B1 && words[i + 1] == 0xCFFE && words[i + 2] == 0xE032) return i;
  }
  return 0;
}

TEST_P(FastLoader, ListensEarlyInTheStopBitsOfEachRequest) {
  const CardCase& p = GetParam();
  const std::vector<uint16_t> words = LoaderWords(p.slot);
  const uint32_t wait = FastStartBitWait(words);
  ASSERT_NE(wait, 0u) << "no fast start-bit wait found in the image";
  Box box(p.model, words, p.kind);
  box.fastCommand('w', 32);
  AvrCore& core = box.card().core();
  IoLine& line = box.card().line();
  for (int request = 0; request < 2; ++request) {
    SCOPED_TRACE(::testing::Message() << "request " << request);
    const uint64_t limit = core.cycle() + NsToClocks(50 * test::kMs);
    bool sent = false, low = false;
    uint64_t release = 0;
    while (core.cycle() < limit && !(sent && !low && core.pc() == wait)) {
      const uint64_t before = core.cycle();
      core.step();
      const bool nowLow = !line.cardLevel(core.cycle());
      if (low && !nowLow) release = before;
      sent = sent || nowLow;
      low = nowLow;
    }
    ASSERT_TRUE(sent && core.pc() == wait);
    EXPECT_LT(core.cycle() - release, kFastBit / 2 - 4) << "listening late";
    // The box takes the '2' and answers with the chunk.
    ASSERT_EQ(box.next(), '2');
    for (int i = 0; i < 16; ++i) box.card().send(uint8_t(i));
  }
  EXPECT_EQ(box.next(100), 0x0D);
}

// The box's receiver ignores the line while it sends, and the loader leaves two fast bits of
// idle line before each character: every first answer to a box character starts at least two
// fast bits after the box's character (its second stop bit included) has ended, with the
// box's bit times exact and 3 % long.
TEST_P(FastLoader, AnswersTwoFastBitsAfterTheBoxsCharacterHasEnded) {
  const CardCase& p = GetParam();
  constexpr int kPage = -1;  // as many chunks as make a page of the EEPROM
  const struct {
    const char* name;
    char mode;
    size_t count;
    int chunks;  // sent after as many '2' requests before the answer is timed
    int answer;
  } exchanges[] = {
      {"a write of nothing: 0x0D", 'w', 0, 0, 0x0D},
      {"a write's first request", 'w', 128, 0, '2'},
      {"the request after a chunk", 'w', 128, 1, '2'},
      {"the request after a page", 'w', 128, kPage, '2'},
      {"the check of a read of nothing", 'r', 0, 0, 0x00},
      {"a read's first cell", 'r', 4, 0, 0xFF},
  };
  for (const auto& bits : {std::pair{kClocksPerEtu, kFastBit}, std::pair{384u, 33u}}) {
    for (const auto& e : exchanges) {
      SCOPED_TRACE(::testing::Message() << e.name << ", box bits " << bits.first << "/" << bits.second);
      Box box(p.model, LoaderWords(p.slot), p.kind, bits.first);
      const int chunks = e.chunks == kPage ? int(box.eeprom().pageSize() / 16) : e.chunks;
      box.fastCommand(e.mode, e.count, bits.second);
      for (int c = 0; c < chunks; ++c) {
        ASSERT_EQ(box.next(), '2');
        for (int i = 0; i < 16; ++i) box.card().send(uint8_t(0xA5 + i));
      }
      const uint64_t boxDone = box.card().line().boxIdleFrom();
      ASSERT_EQ(box.next(), e.answer);
      const int64_t gap = int64_t(box.card().lastFrameStart()) - int64_t(boxDone);
      EXPECT_GE(gap, int64_t{2 * bits.second}) << "start bit " << gap << " clocks after the box's character";
    }
  }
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
