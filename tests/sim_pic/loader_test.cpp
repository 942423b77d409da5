// The PIC loaders running on the simulated card, driven from the box's side of the I/O line
// as docs/card-io.md says: 30 ms after reset release, a mode character and the count, then
// the bytes (read) or the '2' / byte exchange (write), ending with 0x0D; and the fast
// exchange ('r' / 'w' at 64 card clocks a bit after the count).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "sim/box/chips.h"
#include "sim/card/eeprom24.h"
#include "sim/pic/pic_card.h"
#include "tests/support/crc16_x25.h"

namespace tarvik::sim {
namespace {

constexpr uint64_t kMs = 1000000;

uint16_t LoaderConfig(CardCpu cpu) {
  if (cpu == CardCpu::Pic16F84) return 0x3FF9;
  if (cpu == CardCpu::Pic16F627 || cpu == CardCpu::Pic16F628) return 0x3F29;
  return 0x3F39;
}

// The chip's program memory as the workflows leave it: the loader over the first words,
// the user's program (here a recognisable filler) after it.
std::vector<uint16_t> ProgramWithLoader(CardCpu cpu, int slot) {
  std::vector<uint16_t> program(InfoOf(cpu).programWords, 0x2ABC);
  const std::vector<uint16_t> loader = LoaderWords(slot);
  std::ranges::transform(loader, program.begin(), [](uint16_t w) { return uint16_t(w & 0x3FFF); });
  return program;
}

// The fast exchange's bit time on PIC cards, in card clocks.
constexpr uint32_t kFastBit = 64;

using tarvik::test::WithCheck;

// The box's side of one card session.
class Box {
 public:
  // `boxClocksPerBit`: the box's bit time in card clocks, 372 when its UART clock is exact.
  Box(CardCpu cpu, std::vector<uint16_t> program, Eeprom24& eeprom,
      uint32_t boxClocksPerBit = kClocksPerEtu)
      : program_(std::move(program)),
        card_(cpu, program_, LoaderConfig(cpu), eeprom),
        boxBit_(boxClocksPerBit) {
    card_.line().setClocksPerBit(boxClocksPerBit);
    eeprom.powerDown();  // the card was powered off since its last session
    uint8_t c;
    uint64_t used;
    // Nothing comes from the loader during the 30 ms the box waits after reset release.
    EXPECT_FALSE(card_.receive(c, 30 * kMs, used));
  }
  void command(char mode, size_t n) {
    card_.send(uint8_t(mode));
    card_.send(uint8_t(n));
    card_.send(uint8_t(n >> 8));
  }
  std::optional<uint8_t> receive(uint64_t budgetNs) {
    uint8_t c;
    uint64_t used;
    if (!card_.receive(c, budgetNs, used)) return std::nullopt;
    return c;
  }
  // A read of n bytes; stops at the first missing byte.
  std::vector<uint8_t> read(size_t n) {
    command('R', n);
    std::vector<uint8_t> out;
    while (out.size() < n) {
      auto c = receive(5 * kMs);
      if (!c) break;
      out.push_back(*c);
    }
    return out;
  }
  // A write; returns "" when every byte was asked for and taken and 0x0D came, else what
  // went wrong.
  std::string write(const std::vector<uint8_t>& bytes) {
    command('W', bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
      auto c = receive(50 * kMs);
      if (!c) return "no request for byte " + std::to_string(i + 1);
      if (*c != '2') return "byte " + std::to_string(i + 1) + ": got " + std::to_string(*c);
      card_.send(bytes[i]);
    }
    auto end = receive(100 * kMs);
    if (!end) return "no end mark";
    if (*end != 0x0D) return "end mark " + std::to_string(*end);
    return "";
  }
  // The fast read: 'r' and the count at the box's normal bit time, then `fastBit` clocks a
  // bit; everything the loader sends until it falls silent (n cells, then the check).
  std::vector<uint8_t> fastRead(size_t n, uint32_t fastBit = kFastBit) {
    fastCommand('r', n, fastBit);
    std::vector<uint8_t> out;
    while (auto c = receive(5 * kMs)) {
      noteFrame();
      out.push_back(*c);
    }
    card_.line().setClocksPerBit(boxBit_);
    return out;
  }
  // The fast write: for each 16 bytes a '2', answered with the 16 bytes back to back as
  // soon as the box has sampled the '2''s stop bit; "" when every chunk was asked for and
  // 0x0D came, else what went wrong.
  std::string fastWrite(const std::vector<uint8_t>& bytes, uint32_t fastBit = kFastBit) {
    fastCommand('w', bytes.size(), fastBit);
    std::string error = [&]() -> std::string {
      for (size_t i = 0; i < bytes.size(); i += 16) {
        const std::string chunk = "chunk " + std::to_string(i / 16 + 1);
        auto c = receive(100 * kMs);  // a page commit with its polling comes first
        if (!c) return "no request for " + chunk;
        noteFrame();
        if (*c != '2') return chunk + ": got " + std::to_string(*c);
        for (size_t j = i; j < i + 16 && j < bytes.size(); ++j) card_.send(bytes[j]);
      }
      auto end = receive(100 * kMs);
      if (!end) return "no end mark";
      noteFrame();
      if (*end != 0x0D) return "end mark " + std::to_string(*end);
      return "";
    }();
    card_.line().setClocksPerBit(boxBit_);
    return error;
  }
  // The least idle time the loader left before a character of the last fast exchange, in
  // card clocks: from the end of the count's frame, or from the stop edge of its own
  // character before (9 of its bits after that one's start edge).
  int64_t leastIdleBeforeAFrame() const { return leastIdle_; }

  PicCard& card() { return card_; }

 private:
  void fastCommand(char mode, size_t n, uint32_t fastBit) {
    command(mode, n);  // each frame is over when send() returns
    lastEnd_ = card_.now();
    leastIdle_ = INT64_MAX;
    card_.line().setClocksPerBit(fastBit);
  }
  void noteFrame() {
    const uint64_t start = card_.lastFrameStart();
    leastIdle_ = std::min(leastIdle_, int64_t(start) - int64_t(lastEnd_));
    lastEnd_ = start + 9 * kFastBit;
  }

  std::vector<uint16_t> program_;
  PicCard card_;
  uint32_t boxBit_;
  uint64_t lastEnd_ = 0;
  int64_t leastIdle_ = INT64_MAX;
};

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = uint8_t(seed >> 16);
  }
  return v;
}

std::vector<uint8_t> Head(const std::vector<uint8_t>& v, size_t n) {
  return {v.begin(), v.begin() + std::ptrdiff_t(n)};
}

struct CardCase {
  CardCpu cpu;
  int slot;
  EepromKind kind;
};
class PicLoaderCards : public testing::TestWithParam<CardCase> {};

TEST_P(PicLoaderCards, ReadsTheWholeEepromAndWritesPagesThatReadBack) {
  const CardCase k = GetParam();
  Eeprom24 eeprom(k.kind);
  const auto original = Pattern(eeprom.size(), 7);
  eeprom.cells() = original;
  {
    Box box(k.cpu, ProgramWithLoader(k.cpu, k.slot), eeprom);
    EXPECT_EQ(box.read(eeprom.size()), original);
    // The pin latches are still 0, so the pins can only ever pull their lines low.
    EXPECT_EQ(box.card().core().peek(0x06) & 0xB0, 0);
    EXPECT_EQ(box.card().busFights(), 0u);
    EXPECT_EQ(box.card().framingErrors(), 0u);
  }
  // Three pages from address 0 (for the 24C16 that is within block 0; the block
  // boundaries have their own test).
  const auto data = Pattern(3 * eeprom.pageSize(), 99);
  Box box(k.cpu, ProgramWithLoader(k.cpu, k.slot), eeprom);
  EXPECT_EQ(box.write(data), "");
  auto want = original;
  std::copy(data.begin(), data.end(), want.begin());
  auto diff = std::mismatch(want.begin(), want.end(), eeprom.cells().begin());
  EXPECT_EQ(diff.first, want.end()) << "written pages, and nothing past them; first difference at "
                                    << (diff.first - want.begin());
  EXPECT_EQ(box.read(data.size() + 5),
            std::vector<uint8_t>(want.begin(), want.begin() + data.size() + 5));
  // The loader clocks the EEPROM bus no faster than a real 24Cxx can follow.
  EXPECT_EQ(eeprom.timingViolations(), 0u) << eeprom.firstTimingViolation();
}

// A real box's UART clock is not exactly the card's clock / 372. With the box's bit time
// 3 % short or long (a margin over the 2 % a box may be off), frames back to back with
// only their two stop bits between them, the next mode character right after the last
// byte read, and each '2' answered as soon as the box has sampled its stop bit, every
// byte still crosses both ways (the 24C16 read crosses a block boundary, where the loader
// addresses the next block afresh). So it does in the fast exchange with the box's fast bit
// 62 or 67 card clocks instead of 64 (-3.1 % / +4.7 %), its chunk bytes back to back. These
// are the limits: the loader samples the eighth data bit 536 to 547 clocks after the start
// edge it finds (68 clocks a bit puts it before that bit), and a box of 61 clocks samples
// the '2''s stop bit 3 clocks after it began and answers before the loader's start-bit loop
// runs (16 clocks after), so that the loop finds the first byte's start edge too late.
TEST_P(PicLoaderCards, ToleratesABoxBitTimeAFewPercentOff) {
  const CardCase k = GetParam();
  for (auto [boxBit, fastBit] : {std::pair{360u, 62u}, std::pair{384u, 67u}}) {
    SCOPED_TRACE(testing::Message() << "box bit " << boxBit << " (fast " << fastBit
                                    << ") card clocks");
    Eeprom24 eeprom(k.kind);
    const auto original = Pattern(eeprom.size(), boxBit);
    eeprom.cells() = original;
    const size_t n = 300;
    Box box(k.cpu, ProgramWithLoader(k.cpu, k.slot), eeprom, boxBit);
    EXPECT_EQ(box.read(n), std::vector<uint8_t>(original.begin(), original.begin() + n));
    // The next mode character follows the last byte read at once.
    const auto data = Pattern(2 * eeprom.pageSize(), boxBit + 1);
    EXPECT_EQ(box.write(data), "");
    EXPECT_TRUE(std::equal(data.begin(), data.end(), eeprom.cells().begin()));

    EXPECT_EQ(box.fastRead(n, fastBit), WithCheck(Head(eeprom.cells(), n)));
    const auto chunks = Pattern(4 * 16, fastBit);
    EXPECT_EQ(box.fastWrite(chunks, fastBit), "");
    EXPECT_EQ(Head(eeprom.cells(), chunks.size()), chunks);
    EXPECT_EQ(box.card().framingErrors(), 0u);
    EXPECT_EQ(box.card().busFights(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(All, PicLoaderCards,
                         testing::Values(CardCase{CardCpu::Pic16F84, PIC_L1, EepromKind::C16},
                                         CardCase{CardCpu::Pic16F84, PIC_L2, EepromKind::C64},
                                         CardCase{CardCpu::Pic16F627, PIC_L3, EepromKind::C64},
                                         CardCase{CardCpu::Pic16F628, PIC_L3, EepromKind::C64},
                                         CardCase{CardCpu::Pic16F873, PIC_L3, EepromKind::C64},
                                         CardCase{CardCpu::Pic16F874, PIC_L3, EepromKind::C64},
                                         CardCase{CardCpu::Pic16F876, PIC_L3, EepromKind::C64},
                                         CardCase{CardCpu::Pic16F877, PIC_L3, EepromKind::C64}));

// ---- The fast exchange ----

// The whole EEPROM streamed with its check; a write of chunks into the open page writes;
// nothing at all for a count of 0 but the check of no cells, or the end mark; each fast
// exchange followed at once by one at the normal bit time, which the loader takes as before.
TEST_P(PicLoaderCards, FastReadsAndWritesAndTheNormalBitTimeAfterThem) {
  const CardCase k = GetParam();
  Eeprom24 eeprom(k.kind);
  const auto original = Pattern(eeprom.size(), 17);
  eeprom.cells() = original;
  Box box(k.cpu, ProgramWithLoader(k.cpu, k.slot), eeprom);
  EXPECT_EQ(box.fastRead(eeprom.size()), WithCheck(original));
  // The loader's characters keep two fast bits idle before them (the first one after the
  // count's frame), and are back to back apart from that and the bus work.
  EXPECT_GE(box.leastIdleBeforeAFrame(), 2 * int64_t{kFastBit});
  EXPECT_EQ(box.read(40), Head(original, 40));

  const auto data = Pattern(6 * 16, 18);  // 6 chunks: 3 pages of a 24C64, 6 of a 24C16
  EXPECT_EQ(box.fastWrite(data), "");
  EXPECT_GE(box.leastIdleBeforeAFrame(), 2 * int64_t{kFastBit});
  auto want = original;
  std::copy(data.begin(), data.end(), want.begin());
  EXPECT_EQ(eeprom.cells(), want);
  EXPECT_EQ(box.read(100), Head(want, 100));
  EXPECT_EQ(box.write(Pattern(eeprom.pageSize(), 19)), "");
  std::ranges::copy(Pattern(eeprom.pageSize(), 19), want.begin());
  EXPECT_EQ(box.fastRead(200), WithCheck(Head(want, 200)));

  EXPECT_EQ(box.fastRead(0), WithCheck({}));
  EXPECT_EQ(box.fastWrite({}), "");
  EXPECT_EQ(eeprom.cells(), want);
  EXPECT_EQ(box.read(3), Head(want, 3));

  EXPECT_EQ(eeprom.timingViolations(), 0u) << eeprom.firstTimingViolation();
  EXPECT_EQ(box.card().framingErrors(), 0u);
  EXPECT_EQ(box.card().busFights(), 0u);
  EXPECT_EQ(box.card().core().peek(0x06) & 0xB0, 0);
}

// The check is CRC-16/X-25: the standard's check value for "123456789" is 0x906E, sent low
// byte first.
TEST(PicLoaderFast, TheCheckIsCrc16X25) {
  for (int slot : {PIC_L1, PIC_L2}) {
    Eeprom24 eeprom(slot == PIC_L1 ? EepromKind::C16 : EepromKind::C64);
    const std::string check = "123456789";
    std::ranges::copy(check, eeprom.cells().begin());
    Box box(CardCpu::Pic16F84, ProgramWithLoader(CardCpu::Pic16F84, slot), eeprom);
    std::vector<uint8_t> want(check.begin(), check.end());
    want.push_back(0x6E);
    want.push_back(0x90);
    EXPECT_EQ(box.fastRead(check.size()), want);
  }
}

// A loader whose EEPROM does not answer: the read stops with no check, the write sends 'E'
// in place of the next '2', or of the final 0x0D when the last page's write cycle never
// ends; after each the loader takes an exchange at the normal bit time (a write of nothing,
// which needs no bus and answers 0x0D).
TEST(PicLoaderFast, NoAcknowledgeStopsTheReadAndEndsTheWriteWithE) {
  {
    // Block 1 is device address 0xA2, which a 24C64 with its A pins tied low never answers.
    Eeprom24 eeprom(EepromKind::C64);
    const auto original = Pattern(eeprom.size(), 23);
    eeprom.cells() = original;
    Box box(CardCpu::Pic16F84, ProgramWithLoader(CardCpu::Pic16F84, PIC_L1), eeprom);
    EXPECT_EQ(box.fastRead(512), Head(original, 256)) << "the cells of block 0, no check";
    EXPECT_EQ(box.write({}), "") << "the normal bit time after the read";
    EXPECT_EQ(box.fastWrite(Pattern(512, 24)), "chunk 17: got 69");  // 'E'
    EXPECT_EQ(box.write({}), "") << "the normal bit time after the 'E'";
  }
  struct Row {
    EepromKind kind;
    int slot;
    size_t bytes;
    const char* error;
  };
  const Row rows[] = {
      {EepromKind::C16, PIC_L1, 16, "end mark 69"},
      {EepromKind::C64, PIC_L2, 32, "end mark 69"},
      {EepromKind::C16, PIC_L1, 48, "chunk 2: got 69"},
      {EepromKind::C64, PIC_L2, 64, "chunk 3: got 69"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.bytes << " bytes, slot " << r.slot);
    Eeprom24 eeprom(r.kind);
    eeprom.setWriteCycleNs(1000 * kMs);  // the write cycle never ends while the loader polls
    Box box(CardCpu::Pic16F84, ProgramWithLoader(CardCpu::Pic16F84, r.slot), eeprom);
    EXPECT_EQ(box.fastWrite(Pattern(r.bytes, 25)), r.error);
    EXPECT_EQ(box.write({}), "") << "the normal bit time after the 'E'";
  }
}

TEST(PicLoader, WritesTheWhole24C64) {
  Eeprom24 eeprom(EepromKind::C64);
  const auto data = Pattern(eeprom.size(), 3);
  Box box(CardCpu::Pic16F877, ProgramWithLoader(CardCpu::Pic16F877, PIC_L3), eeprom);
  EXPECT_EQ(box.write(data), "");
  EXPECT_EQ(eeprom.cells(), data);
}

TEST(PicLoader, A24C16WriteCrossesEveryBlockAndPaddingLandsAfterTheImage) {
  // A 1000-byte image goes out padded to 1008 bytes (63 pages): blocks 0 to 3.
  Eeprom24 eeprom(EepromKind::C16);
  auto data = Pattern(1000, 5);
  data.resize(1008, 0xFF);
  std::fill(data.begin() + 1000, data.end(), 0x00);  // the host's filler, whatever it is
  Box box(CardCpu::Pic16F84, ProgramWithLoader(CardCpu::Pic16F84, PIC_L1), eeprom);
  EXPECT_EQ(box.write(data), "");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), eeprom.cells().begin()));
  EXPECT_TRUE(std::all_of(eeprom.cells().begin() + 1008, eeprom.cells().end(),
                          [](uint8_t b) { return b == 0xFF; }));
  // And the whole 2048 bytes, every block, on a second card session.
  const auto all = Pattern(2048, 11);
  Box box2(CardCpu::Pic16F84, ProgramWithLoader(CardCpu::Pic16F84, PIC_L1), eeprom);
  EXPECT_EQ(box2.write(all), "");
  EXPECT_EQ(eeprom.cells(), all);
}

TEST(PicLoader, A24C16LoaderOnA24C64FailsVisibly) {
  Eeprom24 eeprom(EepromKind::C64);
  const auto data = Pattern(512, 1);
  Box box(CardCpu::Pic16F84, ProgramWithLoader(CardCpu::Pic16F84, PIC_L1), eeprom);
  // Block 1 is device address 0xA2, which a 24C64 with its A pins tied low never answers.
  EXPECT_EQ(box.write(data), "byte 257: got 69");  // 'E'
  Box box2(CardCpu::Pic16F84, ProgramWithLoader(CardCpu::Pic16F84, PIC_L1), eeprom);
  EXPECT_EQ(box2.read(512).size(), 256u) << "the read stops at the second block";
}

struct Corruption {
  const char* name;
  int slot;
  uint16_t word;    // index of the word replaced by 0x0000 (NOP)
  uint16_t opcode;  // the word there (a changed loader must update the index)
  bool fast;        // the transfers are the fast ones
  bool read, write;  // the transfers it breaks (each of them runs, and ends)
};
class PicLoaderCorrupted : public testing::TestWithParam<Corruption> {};

TEST_P(PicLoaderCorrupted, ATransferFailsAndDoesNotHang) {
  const Corruption k = GetParam();
  const CardCpu cpu = CardCpu::Pic16F84;
  const EepromKind kind = k.slot == PIC_L1 ? EepromKind::C16 : EepromKind::C64;
  Eeprom24 eeprom(kind);
  eeprom.cells() = Pattern(eeprom.size(), 21);
  auto program = ProgramWithLoader(cpu, k.slot);
  ASSERT_EQ(program[k.word], k.opcode);
  program[k.word] = 0x0000;
  {
    Box box(cpu, program, eeprom);
    const auto cells = Head(eeprom.cells(), 512);
    const bool read = k.fast ? box.fastRead(512) == WithCheck(cells) : box.read(512) == cells;
    EXPECT_TRUE(!k.read || !read) << "a corrupted loader looked like it read";
  }
  Box box(cpu, program, eeprom);
  const auto data = Pattern(64, 8);
  const std::string error = k.fast ? box.fastWrite(data) : box.write(data);
  const bool written = std::equal(data.begin(), data.end(), eeprom.cells().begin());
  EXPECT_TRUE(!k.write || !error.empty() || !written) << "a corrupted loader looked like it wrote";
}

// Word indexes from the assembler listing: the clearing of the PORTB latches (which come up
// unknown), the pointer to TRISB, the delay of the start bit sent, the delay between the
// bits received; in the fast exchange the delays between the bits sent and received, the
// pointer back to TRISB after a byte is taken from the chunk buffer, and a step of the CRC.
INSTANTIATE_TEST_SUITE_P(
    Words, PicLoaderCorrupted,
    testing::Values(Corruption{"latches_not_cleared", PIC_L2, 0x00, 0x0186, false, true, true},
                    Corruption{"tris_pointer", PIC_L1, 0x02, 0x0084, false, true, true},
                    Corruption{"tx_timing", PIC_L2, 0xE3, 0x301C, false, true, true},
                    Corruption{"rx_timing", PIC_L2, 0xFA, 0x301B, false, true, true},
                    Corruption{"fast_tx_timing", PIC_L2, 0x110, 0x3001, true, true, true},
                    Corruption{"fast_rx_timing", PIC_L2, 0x70, 0x3002, true, false, true},
                    Corruption{"fast_tris_pointer", PIC_L2, 0x87, 0x3086, true, false, true},
                    Corruption{"fast_crc", PIC_L2, 0x12A, 0x06B0, true, true, false}),
    [](const testing::TestParamInfo<Corruption>& i) { return i.param.name; });

// A program that drives RB7 high as an output (a push-pull 1) fights the box's start bits:
// the line reads low and the fight is counted. The same pin released fights nothing.
TEST(PicCardWiring, DrivingTheIoLineHighAgainstTheBoxIsABusFight) {
  for (bool driveHigh : {true, false}) {
    std::vector<uint16_t> program(1024, 0x0000);
    // BSF STATUS,RP0; BCF TRISB,7 (or BSF); BCF STATUS,RP0; BSF PORTB,7; GOTO 4
    program[0] = 0x1683;
    program[1] = driveHigh ? 0x1386 : 0x1786;
    program[2] = 0x1283;
    program[3] = 0x1786;
    program[4] = 0x2804;
    Eeprom24 eeprom(EepromKind::C16);
    PicCard card(CardCpu::Pic16F84, program, 0x3FF9, eeprom);
    uint8_t c;
    uint64_t used;
    EXPECT_FALSE(card.receive(c, kMs, used));
    card.send(0x00);
    EXPECT_FALSE(card.receive(c, kMs, used)) << "a line held high sends nothing";
    EXPECT_EQ(card.busFights(), driveHigh ? 1u : 0u);
  }
}

// A bit set or cleared in PORTB reads the pins, not the latches, and writes all eight back
// (read-modify-write, as the chip does): the released SDA and I/O pins read high, so their
// latches pick up a 1 and those pins would then drive their lines high as outputs. This is
// why the loaders never touch PORTB after clearing it once.
TEST(PicCardWiring, ABitOperationOnPortBLatchesTheReleasedPinsHigh) {
  std::vector<uint16_t> program(1024, 0x0000);
  program[0] = 0x1406;  // BSF PORTB,0
  program[1] = 0x2801;  // GOTO 1
  Eeprom24 eeprom(EepromKind::C16);
  PicCard card(CardCpu::Pic16F84, program, 0x3FF9, eeprom);
  uint8_t c;
  uint64_t used;
  EXPECT_FALSE(card.receive(c, kMs, used));
  EXPECT_EQ(card.core().peek(0x06) & 0xB1, 0xB1);
}

// The fast exchange of the committed images on gpsim's own 16F84, 16F628 and 16F877 models
// (tests/sim_pic/gpsim_judge.py says what it checks): every edge the loader sends on the
// 16-cycle grid, the bytes of a box 4.6 % off the bit time decoded, the check.
TEST(PicLoaderImages, TheFastExchangeHoldsOnGpsim) {
  if (std::system(
          "{ command -v gpsim && command -v srec_cat && command -v python3; } >/dev/null 2>&1") !=
      0) {
    GTEST_SKIP() << "gpsim (or srec_cat, python3) is not installed: the loaders' fast exchange "
                    "is not checked on gpsim";
  }
  const std::string log = std::string(TARVIK_BINARY_DIR) + "/gpsim_judge.log";
  const std::string cmd = std::string("python3 '") + TARVIK_SOURCE_DIR +
                          "/tests/sim_pic/gpsim_judge.py' --images '" + TARVIK_SOURCE_DIR +
                          "/assets/loaders' >'" + log + "' 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream f(log);
  const std::string out((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(status, 0) << out;
}

// The committed images are what the sources assemble to.
TEST(PicLoaderImages, TheSourcesAssembleToTheCommittedImages) {
  if (std::system(
          "{ command -v gpasm && command -v srec_cat && command -v avr-as; } >/dev/null 2>&1") !=
      0) {
    GTEST_SKIP() << "an assembler of build.sh is not installed";
  }
  const std::string out = std::string(TARVIK_BINARY_DIR) + "/pic_loaders_rebuilt";
  const std::string cmd = "mkdir -p '" + out + "' && sh '" + TARVIK_SOURCE_DIR +
                          "/assets/loaders/build.sh' '" + out + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (auto [name, slot] : {std::pair{"pic_l1.bin", PIC_L1}, std::pair{"pic_l2.bin", PIC_L2}}) {
    std::ifstream f(out + "/" + name, std::ios::binary);
    std::vector<uint8_t> rebuilt((std::istreambuf_iterator<char>(f)), {});
    auto committed = LoaderImage(slot);
    EXPECT_EQ(rebuilt, std::vector<uint8_t>(committed.begin(), committed.end())) << name;
  }
  auto l3 = LoaderImage(PIC_L3);
  auto l2 = LoaderImage(PIC_L2);
  EXPECT_TRUE(std::equal(l2.begin(), l2.end(), l3.begin(), l3.end()));
}

}  // namespace
}  // namespace tarvik::sim
