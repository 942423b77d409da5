// The AVR loaders running on simulated cards, driven from the box's side of the I/O line
// as docs/card-io.md describes the exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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
using test::kMs;
using test::Pattern;

using test::CardCase;
using test::kCards;
using test::WithCheck;

class LoaderOnCard : public ::testing::TestWithParam<CardCase> {};

// Reads every cell, then writes every cell and checks the EEPROM; the write commits the
// last page before the loader's 0x0D, and the line never sees a fight. Then the same by the
// fast exchanges, the read with its check, and an 'R' after them (the loader is back at 372
// clocks a bit).
TEST_P(LoaderOnCard, ReadsAndWritesTheWholeEeprom) {
  const CardCase& p = GetParam();
  Box box(p.model, LoaderWords(p.slot), p.kind);
  EXPECT_TRUE(box.silentAtStart());
  const size_t n = box.eeprom().size();
  box.eeprom().cells() = Pattern(n, 1);
  EXPECT_EQ(box.read(n), Pattern(n, 1));

  const std::vector<uint8_t> data = Pattern(n, 2);
  int last = 0;
  EXPECT_EQ(box.write(data, last), n);
  EXPECT_EQ(last, 0x0D);
  EXPECT_EQ(box.eeprom().cells(), data);
  // The loader is back at its command loop: a second read sees the new contents.
  EXPECT_EQ(box.read(64), std::vector<uint8_t>(data.begin(), data.begin() + 64));

  EXPECT_EQ(box.fastRead(n), WithCheck(data));
  const std::vector<uint8_t> fastData = Pattern(n, 3);
  EXPECT_EQ(box.fastWrite(fastData, last), n);
  EXPECT_EQ(last, 0x0D);
  EXPECT_EQ(box.eeprom().cells(), fastData);
  EXPECT_EQ(box.read(100), std::vector<uint8_t>(fastData.begin(), fastData.begin() + 100));
  EXPECT_EQ(box.fastRead(48), WithCheck({fastData.begin(), fastData.begin() + 48}));
  EXPECT_EQ(box.card().busFights(), 0u);
  EXPECT_EQ(box.card().framingErrors(), 0u);
  EXPECT_EQ(box.card().core().undefinedOps(), 0u);
  // The loader clocks the EEPROM bus no faster than a real 24Cxx can follow.
  EXPECT_EQ(box.eeprom().timingViolations(), 0u) << box.eeprom().firstTimingViolation();
}

// A real box's UART clock is not exactly the card's clock / 372. With the box's bit time
// 3 % short or long (a margin over the 2 % a box may be off), frames back to back with
// only their two stop bits between them, the next mode character right after the last
// byte read, and each '2' answered as soon as the box has sampled its stop bit, every
// byte still crosses both ways; the same at the fast bit time 3 % off (32 ± 1 clocks),
// each chunk sent back to back, and the read's check.
TEST_P(LoaderOnCard, ToleratesABoxBitTimeAFewPercentOff) {
  const CardCase& p = GetParam();
  for (const auto& [boxBit, fastBit] : {std::pair{360u, 31u}, std::pair{384u, 33u}}) {
    SCOPED_TRACE(::testing::Message() << "box bit " << boxBit << "/" << fastBit << " card clocks");
    Box box(p.model, LoaderWords(p.slot), p.kind, boxBit);
    EXPECT_TRUE(box.silentAtStart());
    box.eeprom().cells() = Pattern(box.eeprom().size(), boxBit);
    const size_t n = 300;
    const auto original = box.eeprom().cells();
    EXPECT_EQ(box.read(n), std::vector<uint8_t>(original.begin(), original.begin() + n));
    const std::vector<uint8_t> data = Pattern(128, boxBit + 1);
    int last = 0;
    EXPECT_EQ(box.write(data, last), data.size());
    EXPECT_EQ(last, 0x0D);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), box.eeprom().cells().begin()));

    const std::vector<uint8_t> cells(box.eeprom().cells().begin(),
                                     box.eeprom().cells().begin() + n);
    EXPECT_EQ(box.fastRead(n, fastBit), WithCheck(cells));
    const std::vector<uint8_t> fastData = Pattern(128, boxBit + 2);
    EXPECT_EQ(box.fastWrite(fastData, last, fastBit), fastData.size());
    EXPECT_EQ(last, 0x0D);
    EXPECT_TRUE(std::equal(fastData.begin(), fastData.end(), box.eeprom().cells().begin()));
    EXPECT_EQ(box.card().framingErrors(), 0u);
    EXPECT_EQ(box.card().busFights(), 0u);
  }
}

// The box's receiver ignores the line while the box itself sends, so the loader must not
// begin a character while the box's last one, its second stop bit included, is still on the
// line. Every first answer to a box character, with the box's bit times exact and 3 % long:
// the start bit comes at least one bit time after the box's character has ended; in the
// fast exchanges (lower-case modes) at least two fast bits.
TEST_P(LoaderOnCard, AnswersOnlyAfterTheBoxsCharacterHasEnded) {
  const CardCase& p = GetParam();
  constexpr int kPage = -1;  // as many data units as make a page of the EEPROM
  const struct {
    const char* name;
    char mode;
    size_t count;
    int units;  // data bytes ('W') or 16-byte chunks ('w') sent after their '2' requests
    int answer;
  } exchanges[] = {
      {"a write of nothing: 0x0D", 'W', 0, 0, 0x0D},
      {"a write's first request", 'W', 64, 0, '2'},
      {"the request after a data byte", 'W', 64, 1, '2'},
      {"the request after a page", 'W', 64, 16, '2'},
      {"a read's first cell", 'R', 4, 0, 0xFF},
      {"a fast write of nothing: 0x0D", 'w', 0, 0, 0x0D},
      {"a fast write's first request", 'w', 128, 0, '2'},
      {"the request after a chunk", 'w', 128, 1, '2'},
      {"the request after a page of chunks", 'w', 128, kPage, '2'},
      {"the check of a fast read of nothing", 'r', 0, 0, 0x00},
      {"a fast read's first cell", 'r', 4, 0, 0xFF},
  };
  for (const auto& [boxBit, fastBit] : {std::pair{kClocksPerEtu, test::kFastBit}, std::pair{384u, 33u}}) {
    for (const auto& e : exchanges) {
      SCOPED_TRACE(::testing::Message() << e.name << ", box bit " << boxBit << "/" << fastBit);
      const bool fast = e.mode == 'r' || e.mode == 'w';
      Box box(p.model, LoaderWords(p.slot), p.kind, boxBit);
      const int units = e.units == kPage ? int(box.eeprom().pageSize() / 16) : e.units;
      const size_t unitBytes = fast ? 16 : 1;
      if (fast) {
        box.fastCommand(e.mode, e.count, fastBit);
      } else {
        box.command(e.mode, e.count);
      }
      for (int u = 0; u < units; ++u) {
        ASSERT_EQ(box.next(), '2');
        for (size_t i = 0; i < unitBytes; ++i) box.card().send(uint8_t(0xA5 + i));
      }
      const uint64_t boxDone = box.card().line().boxIdleFrom();
      ASSERT_EQ(box.next(), e.answer);
      const int64_t gap = int64_t(box.card().lastFrameStart()) - int64_t(boxDone);
      EXPECT_GE(gap, int64_t{fast ? 2 * fastBit : kClocksPerEtu})
          << "start bit " << gap << " card clocks after the box's character";
    }
  }
}

// The word address of the loop in which the loader waits for a start bit: the `sbic PINB, 1`
// that follows the wait for an idle line (`sbis PINB, 1` and a jump back to it).
uint32_t StartBitWait(const std::vector<uint16_t>& words) {
  for (uint32_t i = 0; i + 2 < words.size(); ++i) {
    if (words[i] == 0x9BB1 && words[i + 1] == 0xCFFE && words[i + 2] == 0x99B1) return i + 2;
  }
  return 0;
}
// The same for the fast receiver: `sbic PINB, 1`, a jump back to it, then `ldi r19, 2` (the
// delay to the middle of the start bit).
uint32_t FastStartBitWait(const std::vector<uint16_t>& words) {
  for (uint32_t i = 0; i + 2 < words.size(); ++i) {
    if (words[i] == 0x99B1 && words[i + 1] == 0xCFFE && words[i + 2] == 0xE032) return i;
  }
  return 0;
}

// The box may answer a loader character as soon as it has sampled its first stop bit, half a
// bit time in: the loader must look for a start bit by then. Measured on the core, from the
// cycle the loader releases the line for its stop bits to the first pass of its start-bit
// wait, after each kind of character it sends before it listens: at 372 clocks a bit within
// a quarter of a bit; after a fast '2' (for the chunk, at 32 clocks a bit) and after a fast
// write's 0x0D (for the next mode character) within 12 clocks.
TEST_P(LoaderOnCard, ListensAgainEarlyInItsFirstStopBit) {
  const CardCase& p = GetParam();
  const std::vector<uint16_t> words = LoaderWords(p.slot);
  const uint32_t normalWait = StartBitWait(words), fastWait = FastStartBitWait(words);
  ASSERT_NE(normalWait, 0u) << "no start-bit wait found in the image";
  ASSERT_NE(fastWait, 0u) << "no fast start-bit wait found in the image";
  const struct {
    const char* name;
    char mode;
    size_t count;
    bool fastWait;
    uint64_t within;
  } exchanges[] = {{"after a request", 'W', 64, false, kClocksPerEtu / 4},
                   {"after the 0x0D", 'W', 0, false, kClocksPerEtu / 4},
                   {"after a read's last cell", 'R', 2, false, kClocksPerEtu / 4},
                   {"after a fast request", 'w', 64, true, test::kFastBit / 2 - 4},
                   {"after a fast write's 0x0D", 'w', 0, false, test::kFastBit / 2 - 4}};
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.name);
    const uint32_t wait = e.fastWait ? fastWait : normalWait;
    Box box(p.model, words, p.kind);
    // Cells of 0: the last data bit is low, so the line rises only for the stop bits.
    std::fill(box.eeprom().cells().begin(), box.eeprom().cells().end(), 0);
    if (e.mode == 'w') {
      box.fastCommand(e.mode, e.count);
    } else {
      box.command(e.mode, e.count);
    }
    AvrCore& core = box.card().core();
    IoLine& line = box.card().line();
    const uint64_t limit = core.cycle() + NsToClocks(50 * kMs);
    bool sent = false, low = !line.cardLevel(core.cycle());
    uint64_t release = 0;
    while (core.cycle() < limit && !(sent && !low && core.pc() == wait)) {
      const uint64_t before = core.cycle();
      core.step();
      const bool nowLow = !line.cardLevel(core.cycle());
      if (low && !nowLow) {
        release = before + 1;
        while (!line.cardLevel(release)) ++release;
      }
      sent = sent || nowLow;
      low = nowLow;
    }
    ASSERT_TRUE(sent && core.pc() == wait);
    const uint64_t clocks = core.cycle() - release;
    EXPECT_LT(clocks, e.within) << "listening " << clocks << " clocks late";
  }
}

INSTANTIATE_TEST_SUITE_P(Avr, LoaderOnCard, ::testing::ValuesIn(kCards),
                         [](const auto& info) { return std::string(info.param.name); });

// A write of fewer bytes than the EEPROM holds, across 24C16 blocks: exactly the cells
// 0 .. n-1 change. (The whole-EEPROM write above covers every last page.)
struct PartialCase {
  const char* name;
  AvrModel model;
  int slot;
  EepromKind kind;
  size_t bytes;
};
void PrintTo(const PartialCase& c, std::ostream* os) {
  *os << c.name;
}

const PartialCase kPartial[] = {
    {"L3_first_block_and_one_page", AvrModel::At90S2323, AVR_L3, EepromKind::C16, 272},
    {"L3_up_to_the_last_block", AvrModel::At90S2343, AVR_L3, EepromKind::C16, 1792 + 16},
    {"L1_two_pages", AvrModel::At90S8535, AVR_L4, EepromKind::C64, 64},
    {"L2_one_page_of_24C128", AvrModel::At90S8515, AVR_L2, EepromKind::C128, 64},
};

class PartialWrite : public ::testing::TestWithParam<PartialCase> {};

TEST_P(PartialWrite, ChangesOnlyTheCellsSent) {
  const PartialCase& p = GetParam();
  Box box(p.model, LoaderWords(p.slot), p.kind);
  const std::vector<uint8_t> data = Pattern(p.bytes, 3);
  int last = 0;
  ASSERT_EQ(box.write(data, last), p.bytes);
  EXPECT_EQ(last, 0x0D);
  std::vector<uint8_t> expected(box.eeprom().size(), 0xFF);
  std::copy(data.begin(), data.end(), expected.begin());
  EXPECT_EQ(box.eeprom().cells(), expected);
}

INSTANTIATE_TEST_SUITE_P(Avr, PartialWrite, ::testing::ValuesIn(kPartial),
                         [](const auto& info) { return std::string(info.param.name); });

// One corrupted word of a loader: the transfer fails where the box can see it, and every
// wait of the box ends within its budget.
struct Corruption {
  const char* name;
  int slot;
  uint16_t word;         // a word of the image ...
  uint16_t replacement;  // ... replaced by this one (its first occurrence)
  bool write;            // the transfer tried
  size_t expectTaken;    // bytes transferred before the failure
  int expectLast;        // write: what came instead of a request (-1: nothing)
};
void PrintTo(const Corruption& c, std::ostream* os) {
  *os << c.name;
}

const Corruption kCorruptions[] = {
    // sbis PINB,1 at the top of the receiver becomes an undefined word: it never hears 'R'.
    {"receiver_deaf_read", AVR_L1, 0x9BB1, 0xFFFF, false, 0, -1},
    {"receiver_deaf_write", AVR_L3, 0x9BB1, 0xFFFF, true, 0, -1},
    // ldi r18,'2' becomes ldi r18,'1': the box sees 0x31 in place of the request.
    {"request_byte_wrong", AVR_L2, 0xE322, 0xE321, true, 0, 0x31},
    // ldi r18,0xA1 becomes 0xB1: the read addresses a device that is not there.
    {"read_device_address", AVR_L3, 0xEA21, 0xEB21, false, 0, -1},
    // The first word (stack set-up) becomes rjmp to itself: the loader never starts.
    {"stuck_at_reset", AVR_L2, 0xE50F, 0xCFFF, true, 0, -1},
};

class CorruptedLoader : public ::testing::TestWithParam<Corruption> {};

TEST_P(CorruptedLoader, FailsVisibly) {
  const Corruption& c = GetParam();
  std::vector<uint16_t> program = LoaderWords(c.slot);
  auto it = std::find(program.begin(), program.end(), c.word);
  ASSERT_NE(it, program.end()) << "the loader no longer holds the word to corrupt";
  *it = c.replacement;
  const bool small = c.slot == AVR_L3;
  Box box(small ? AvrModel::At90S2323 : AvrModel::At90S8515, program,
          small              ? EepromKind::C16
          : c.slot == AVR_L2 ? EepromKind::C256
                             : EepromKind::C64);
  const size_t n = 256;
  box.eeprom().cells() = Pattern(box.eeprom().size(), 4);
  if (c.write) {
    int last = 0;
    EXPECT_EQ(box.write(Pattern(n, 5), last), c.expectTaken);
    EXPECT_EQ(last, c.expectLast);
    EXPECT_EQ(box.eeprom().cells(), Pattern(box.eeprom().size(), 4));
  } else {
    EXPECT_EQ(box.read(n).size(), c.expectTaken);
  }
}

INSTANTIATE_TEST_SUITE_P(Avr, CorruptedLoader, ::testing::ValuesIn(kCorruptions),
                         [](const auto& info) { return std::string(info.param.name); });

// The 24C16 loader on a card with a 24C64: the 24C64 answers only device address 1010 000,
// so the second 256-byte block is refused and the loader says 'E' in place of a request.
TEST(WrongLoader, SmallLoaderOnA24C64StopsAtTheSecondBlock) {
  Box box(AvrModel::At90S2323, LoaderWords(AVR_L3), EepromKind::C64);
  int last = 0;
  EXPECT_EQ(box.write(Pattern(2048, 6), last), 256u);
  EXPECT_EQ(last, 'E');
}

// The box's first character is sent 30 ms after reset release; nothing comes before it,
// and the loader is idle (listening) by then.
TEST(LoaderStart, SilentUntilSpokenTo) {
  Box box(AvrModel::At90S8515, LoaderWords(AVR_L1), EepromKind::C64);
  EXPECT_TRUE(box.silentAtStart());
  EXPECT_EQ(box.next(500), -1);
  EXPECT_EQ(box.read(3).size(), 3u);
  // A count of 0: nothing to read; a write of nothing is committed at once.
  EXPECT_TRUE(box.read(0).empty());
  EXPECT_EQ(box.next(), -1);
  int last = 0;
  EXPECT_EQ(box.write({}, last), 0u);
  EXPECT_EQ(last, 0x0D);
  EXPECT_EQ(box.read(3).size(), 3u);
}

// The images the program embeds: each is its program and nothing more (every word of it
// costs the card a flash write and a restore), AVR_L4 the same bytes as AVR_L1, and the
// committed images equal to what the sources assemble to (when binutils-avr is there).
TEST(LoaderImages, SizesAndSharedImage) {
  for (int slot : {AVR_L1, AVR_L2, AVR_L3}) {
    const std::vector<uint16_t> words = LoaderWords(slot);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(LoaderImage(slot).size() % 2, 0u);
    EXPECT_NE(words.back(), 0xFFFF) << "slot " << slot << " ends in padding";
  }
  auto l1 = LoaderImage(AVR_L1), l4 = LoaderImage(AVR_L4);
  EXPECT_TRUE(std::equal(l1.begin(), l1.end(), l4.begin(), l4.end()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(LoaderImages, ReassembleToTheCommittedBytes) {
  // build.sh assembles every loader, the PIC ones too.
  if (std::system("for t in avr-as avr-ld avr-objcopy gpasm srec_cat; do command -v $t "
                  ">/dev/null 2>&1 || exit 1; done") != 0) {
    GTEST_SKIP() << "an assembler of the loaders is not installed";
  }
  const std::string out = std::string(TARVIK_BINARY_DIR) + "/sim_avr_loaders";
  const std::string src = std::string(TARVIK_SOURCE_DIR) + "/assets/loaders";
  ASSERT_EQ(std::system(("sh " + src + "/build.sh " + out + " >/dev/null").c_str()), 0);
  const struct {
    const char* file;
    int slot;
  } images[] = {{"avr_l1.bin", AVR_L1}, {"avr_l2.bin", AVR_L2}, {"avr_l3.bin", AVR_L3}};
  for (const auto& image : images) {
    const std::vector<uint8_t> built = ReadFile(out + "/" + image.file);
    EXPECT_EQ(built, ReadFile(src + "/" + image.file)) << image.file;
    auto embedded = LoaderImage(image.slot);
    EXPECT_EQ(built, std::vector<uint8_t>(embedded.begin(), embedded.end())) << image.file;
  }
}

}  // namespace
}  // namespace tarvik::sim::avr
