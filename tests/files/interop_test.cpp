// Our HEX files against independent tools: srec_cat (srecord) reads what we write and writes
// what we read; gpasm and the AVR binutils produce real program files that must load into
// the right images. A test whose tool is not installed is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "files/hex.h"
#include "files/writers.h"
#include "tests/support/recording.h"
#include "tests/support/temp_dir.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::RecordingNotifier;

bool HaveTool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class Interop : public test::TempDirTest {
 protected:
  // Runs a shell command in the test folder; true on exit status 0.
  bool Run(const std::string& cmd) const {
    return std::system(("cd '" + dir_.string() + "' && " + cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  MemImage Load(const std::string& name) const {
    MemImage m;
    uint64_t size = 0;
    EXPECT_TRUE(LoadWholeFile(path(name), m, kHexTextLimit, size)) << name;
    return m;
  }
  void Store(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  static MemImage Random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    MemImage m;
    m.assign(std::move(v));
    return m;
  }
  static std::vector<uint8_t> Slice(const MemImage& m, size_t from, size_t n) {
    return std::vector<uint8_t>(m.bytes().begin() + from, m.bytes().begin() + from + n);
  }
};

TEST_F(Interop, SrecCatReadsWhatWeWrite) {
  if (!HaveTool("srec_cat")) GTEST_SKIP() << "srec_cat not installed";
  for (const size_t n : {size_t{1}, size_t{16}, size_t{1000}, size_t{32768}}) {
    SCOPED_TRACE(n);
    const MemImage image = Random(n, static_cast<unsigned>(n));
    RecordingNotifier note;
    ASSERT_TRUE(SaveImageFile(path("ours.hex"), image, note));
    ASSERT_TRUE(Run("srec_cat ours.hex -intel -o back.bin -binary"));
    EXPECT_EQ(Load("back.bin"), image);
  }
  // A PIC file: program memory, configuration and data EEPROM where the map puts them.
  const MemImage pm = Random(0x800, 1), cf = Random(16, 2), dm = Random(0x80, 3);
  RecordingNotifier note;
  ASSERT_TRUE(SavePicHex(path("pic.hex"), pm, cf, dm, note));
  ASSERT_TRUE(Run("srec_cat pic.hex -intel -fill 0xFF 0 0x4280 -o pic.bin -binary"));
  const MemImage flat = Load("pic.bin");
  ASSERT_EQ(flat.size(), 0x4280u);
  EXPECT_EQ(Slice(flat, 0, 0x800), pm.bytes());
  EXPECT_EQ(Slice(flat, 0x4000, 16), cf.bytes());
  EXPECT_EQ(Slice(flat, 0x4200, 0x80), dm.bytes());
}

TEST_F(Interop, WeReadWhatSrecCatWrites) {
  if (!HaveTool("srec_cat")) GTEST_SKIP() << "srec_cat not installed";
  struct Case {
    size_t size;
    unsigned offset;
  };
  for (const Case c : {Case{1, 0}, Case{15, 0}, Case{1000, 0}, Case{65536, 0}, Case{100, 0x100}}) {
    SCOPED_TRACE(c.size);
    const MemImage image = Random(c.size, static_cast<unsigned>(c.size));
    RecordingNotifier save;
    ASSERT_TRUE(SaveImageFile(path("in.bin"), image, save));
    ASSERT_TRUE(Run("srec_cat in.bin -binary -offset " + std::to_string(c.offset) +
                    " -o out.hex -intel -obs=16 -address-length=2"));
    MemImage hex = Load("out.hex"), work;
    RecordingNotifier note;
    ASSERT_TRUE(ReadHexFile(hex, work, note)) << ::testing::PrintToString(note.events);
    ASSERT_EQ(work.size(), c.offset + c.size);
    EXPECT_EQ(Slice(work, 0, c.offset), std::vector<uint8_t>(c.offset, kFillByte));
    EXPECT_EQ(Slice(work, c.offset, c.size), image.bytes());
  }
}

TEST_F(Interop, GpasmProgramWithConfigurationAndDataEeprom) {
  if (!HaveTool("gpasm")) GTEST_SKIP() << "gpasm not installed";
  Store("card.asm",
        "        list p=16f84a\n"
        "        __config 0x3FF1\n"
        "        org 0\n"
        "        movlw 0x55\n"
        "        movwf 0x0C\n"
        "        goto 0\n"
        "        org 0x2100\n"
        "        de 0x12, 0x34, \"AB\"\n"
        "        end\n");
  ASSERT_TRUE(Run("gpasm -a inhx8m -p 16f84a card.asm -o card.hex"));
  MemImage hex = Load("card.hex"), work, pm, dm, cf;
  cf.assign(std::vector<uint8_t>(16, 0x00));
  RecordingNotifier note;
  ASSERT_TRUE(SizePicHex(hex, pm, dm, note));
  ASSERT_TRUE(ReadHexFile(hex, work, note));
  SplitPicImage(work, pm, dm, cf);
  EXPECT_TRUE(note.events.empty());
  // movlw 0x55 = 0x3055, movwf 0x0C = 0x008C, goto 0 = 0x2800, low byte first.
  EXPECT_EQ(pm.bytes(), (std::vector<uint8_t>{0x55, 0x30, 0x8C, 0x00, 0x00, 0x28}));
  EXPECT_EQ(dm.bytes(), (std::vector<uint8_t>{0x12, 0x00, 0x34, 0x00, 'A', 0x00, 'B', 0x00}));
  std::vector<uint8_t> wantCf(16, kFillByte);
  wantCf[14] = 0xF1, wantCf[15] = 0x3F;  // configuration word 0x3FF1 as word 7
  EXPECT_EQ(cf.bytes(), wantCf);
}

TEST_F(Interop, AvrObjcopyFlashAndEeprom) {
  if (!HaveTool("avr-as") || !HaveTool("avr-ld") || !HaveTool("avr-objcopy"))
    GTEST_SKIP() << "binutils-avr not installed";
  Store("card.s",
        "        .text\n"
        "main:   ldi r16, 0x5A\n"
        "        out 0x18, r16\n"
        "        rjmp main\n"
        "        .section .eeprom,\"aw\",@progbits\n"
        "        .byte 0x11, 0x22, 0x33\n");
  ASSERT_TRUE(Run("avr-as -mmcu=at90s8515 card.s -o card.o && avr-ld -m avr2 card.o -o card.elf"));
  ASSERT_TRUE(Run("avr-objcopy -O ihex -R .eeprom card.elf flash.hex"));
  ASSERT_TRUE(
      Run("avr-objcopy -O ihex -j .eeprom --change-section-lma .eeprom=0 card.elf eeprom.hex"));
  RecordingNotifier note;
  MemImage flash = Load("flash.hex"), eeprom = Load("eeprom.hex"), work;
  ASSERT_TRUE(ReadHexFile(flash, work, note));
  // ldi r16,0x5A = 0xE50A, out 0x18,r16 = 0xBB08, rjmp .-6 = 0xCFFD.
  EXPECT_EQ(work.bytes(), (std::vector<uint8_t>{0x0A, 0xE5, 0x08, 0xBB, 0xFD, 0xCF}));
  ASSERT_TRUE(ReadHexFile(eeprom, work, note));
  EXPECT_EQ(work.bytes(), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
  EXPECT_TRUE(note.events.empty());
}

}  // namespace
}  // namespace tarvik
