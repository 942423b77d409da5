// The PIC loaders running on the simulated card, driven from the box's side of the I/O line
// as docs/card-io.md says: 30 ms after reset release, a mode character and the count, then
// the bytes (read) or the '2' / byte exchange (write), ending with 0x0D.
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

// The box's side of one card session.
class Box {
 public:
  // `boxClocksPerBit`: the box's bit time in card clocks, 372 when its UART clock is exact.
  Box(CardCpu cpu, std::vector<uint16_t> program, Eeprom24& eeprom,
      uint32_t boxClocksPerBit = kClocksPerEtu)
      : program_(std::move(program)), card_(cpu, program_, LoaderConfig(cpu), eeprom) {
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
  PicCard& card() { return card_; }

 private:
  std::vector<uint16_t> program_;
  PicCard card_;
};

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = uint8_t(seed >> 16);
  }
  return v;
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
// addresses the next block afresh).
TEST_P(PicLoaderCards, ToleratesABoxBitTimeAFewPercentOff) {
  const CardCase k = GetParam();
  for (uint32_t boxBit : {360u, 384u}) {
    SCOPED_TRACE(testing::Message() << "box bit " << boxBit << " card clocks");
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
  uint16_t word;  // index of the word replaced by 0x0000 (NOP)
};
class PicLoaderCorrupted : public testing::TestWithParam<Corruption> {};

TEST_P(PicLoaderCorrupted, ATransferFailsAndDoesNotHang) {
  const Corruption k = GetParam();
  const CardCpu cpu = CardCpu::Pic16F84;
  const EepromKind kind = k.slot == PIC_L1 ? EepromKind::C16 : EepromKind::C64;
  Eeprom24 eeprom(kind);
  eeprom.cells() = Pattern(eeprom.size(), 21);
  auto program = ProgramWithLoader(cpu, k.slot);
  program[k.word] = 0x0000;
  {
    Box box(cpu, program, eeprom);
    auto got = box.read(512);
    EXPECT_NE(got, std::vector<uint8_t>(eeprom.cells().begin(), eeprom.cells().begin() + 512));
  }
  const auto before = eeprom.cells();
  Box box(cpu, program, eeprom);
  const auto data = Pattern(64, 8);
  const std::string error = box.write(data);
  const bool written = std::equal(data.begin(), data.end(), eeprom.cells().begin());
  EXPECT_TRUE(!error.empty() || !written) << "a corrupted loader looked like it worked";
}

// Word indexes from the assembler listing: the clearing of the PORTB latches (which come up
// unknown), the pointer to TRISB, the delay of the start bit sent, the delay between the
// bits received.
INSTANTIATE_TEST_SUITE_P(Words, PicLoaderCorrupted,
                         testing::Values(Corruption{"latches_not_cleared", PIC_L2, 0x00},
                                         Corruption{"tris_pointer", PIC_L1, 0x02},
                                         Corruption{"tx_timing", PIC_L2, 0xA5},
                                         Corruption{"rx_timing", PIC_L2, 0xBC}),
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
