// Every card type written whole and read back through tarvik-cli, with the in-process
// virtual programmer in its pin-level mode: the box programs each chip at its pins, the
// loader carries the card EEPROM, and the card lasts from the write run to the read run in
// a state folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "card/catalogue.h"
#include "card/image.h"
#include "files/hex.h"
#include "files/writers.h"
#include "sim/box/card.h"
#include "tests/support/hex_image.h"
#include "tests/support/pty_tools.h"
#include "tests/support/recording.h"

namespace tarvik::test {
namespace {

const std::string kCli = TARVIK_BINARY_DIR "/cli/tarvik-cli";

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return v;
}

int RunCli(const std::string& args) {
  const std::string command = kCli + " --sim --sim-pin-level --yes " + args + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

class CliPinLevel : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kCli)) GTEST_SKIP() << "tarvik-cli not built";
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvik-clipin-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "state");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_P(CliPinLevel, WholeCardWriteThenRead) {
  const int index = GetParam();
  const auto& type = kCardTypes[static_cast<size_t>(index)];
  const auto card = sim::MakeCard(index);
  const size_t words = card->chip.info().programWords, cells = card->chip.info().dataBytes;
  const std::string common = "--card " + std::to_string(index) + " --sim-state " + at("state");
  const auto external = Pattern(type.eeBytes, 5);
  WriteBytes(at("ee.bin"), external);

  if (card->chip.isPic()) {
    MemImage pm, dm, cf;
    for (size_t i = 0; i < words; ++i) pm.appendWord(static_cast<uint16_t>((i * 7 + 1) & 0x3FFF));
    for (size_t i = 0; i < cells; ++i) {
      dm.appendByte(static_cast<uint8_t>(i * 3 + 1));
      dm.appendByte(0);
    }
    for (int i = 0; i < 8; ++i) cf.appendWord(0x3FFF);
    cf.setWordAt(14, static_cast<uint16_t>(PicProtectionMask(index) | 0x1));
    RecordingNotifier n;
    ASSERT_TRUE(SavePicHex(at("in.hex"), pm, cf, dm, n));
    ASSERT_EQ(
        RunCli(common + " --pic " + at("in.hex") + " --pic-ee " + at("ee.bin") + " write-pic-card"),
        0);
    ASSERT_EQ(RunCli(common + " --pic " + at("out.hex") + " --pic-ee " + at("back.bin") +
                     " read-pic-card"),
              0);
    EXPECT_EQ(ReadBytes(at("back.bin")), external);
    const MemImage in = LoadHexImage(at("in.hex")), out = LoadHexImage(at("out.hex"));
    EXPECT_EQ(ImageBytes(out, 0, 2 * words), ImageBytes(in, 0, 2 * words)) << "program memory";
    EXPECT_EQ(ImageBytes(out, 0x4200, 2 * cells), ImageBytes(in, 0x4200, 2 * cells))
        << "data EEPROM";
  } else {
    const auto flash = Pattern(2 * words, 9), data = Pattern(cells, 11);
    WriteBytes(at("flash.bin"), flash);
    WriteBytes(at("data.bin"), data);
    ASSERT_EQ(RunCli(common + " --avr-flash " + at("flash.bin") + " --avr-int-ee " +
                     at("data.bin") + " --avr-ext-ee " + at("ee.bin") + " write-avr-card"),
              0);
    ASSERT_EQ(RunCli(common + " --avr-flash " + at("flash2.bin") + " --avr-int-ee " +
                     at("data2.bin") + " --avr-ext-ee " + at("back.bin") + " read-avr-card"),
              0);
    EXPECT_EQ(ReadBytes(at("back.bin")), external);
    // The JUPITER type reads 2K flash words, where the AT90S2323's 1K repeat: the chip's part
    // comes first.
    const auto back = ReadBytes(at("flash2.bin"));
    ASSERT_GE(back.size(), flash.size());
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + static_cast<long>(flash.size())),
              flash);
    EXPECT_EQ(ReadBytes(at("data2.bin")), data);
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, CliPinLevel, testing::Range(0, kCardTypeCount),
                         [](const auto& info) { return "card" + std::to_string(info.param); });

}  // namespace
}  // namespace tarvik::test
