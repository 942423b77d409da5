// The whole chain: tarvik-cli over a pseudo-terminal to tarvik-openbox-sim, where the box's
// own firmware runs on simavr and programs the card through its pins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "card/catalogue.h"
#include "files/writers.h"
#include "sim/box/card.h"
#include "tests/support/hex_image.h"
#include "tests/support/pty_tools.h"
#include "tests/support/recording.h"

namespace tarvik::test {
namespace {

const std::string kCli = TARVIK_BINARY_DIR "/cli/tarvik-cli";
const std::string kBox = TARVIK_BINARY_DIR "/sim/openbox/tarvik-openbox-sim";

std::vector<uint8_t> Random(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

class OpenBoxChain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kBox) || !std::filesystem::exists(kCli)) {
      GTEST_SKIP() << "tarvik-openbox-sim or tarvik-cli not built";
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvik-openbox-" + std::to_string(getpid()) + "-" + std::to_string(++serial_));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  CliRun cli(const PtyTool& box, const std::string& args) const {
    return Shell(kCli + " --settings " + at("none.ini") + " --port " + box.path() + " " + args,
                 dir_.string());
  }

  std::filesystem::path dir_;
  static inline int serial_ = 0;
};

TEST_F(OpenBoxChain, TitleShowsTheBoardText) {
  PtyTool box(kBox, {"--card", "0"});
  ASSERT_FALSE(box.path().empty());
  const CliRun r = cli(box, "board");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "title:  Tarvik! V3.22. Плата: TBOX-1.00 (" + box.path() + ")\n");
}

TEST_F(OpenBoxChain, EmptySocketIsReported) {
  PtyTool box(kBox, {"--no-card"});
  const CliRun r = cli(box, "--card 10 read-signature");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("message: Карточка не вставленна\n"), std::string::npos) << r.out;
}

// Every card type written whole and read back whole: the program memory and the chip's own
// EEPROM through the box's programming commands, the card EEPROM through the loader the box
// writes into the chip. The card EEPROM starts with other contents; the read gives all of it.
struct WholeCard {
  int card;
  bool wholeEeprom;  // else the first 64 bytes are written
};

void PrintTo(const WholeCard& c, std::ostream* os) {
  *os << "card " << c.card << (c.wholeEeprom ? ", whole card EEPROM" : ", 64 bytes of it");
}

class OpenBoxWholeCard : public OpenBoxChain, public ::testing::WithParamInterface<WholeCard> {};

TEST_P(OpenBoxWholeCard, WrittenThenReadBack) {
#ifdef TARVIK_SANITIZED
  GTEST_SKIP() << "minutes of simulated card time under the sanitizers; the release build runs it";
#endif
  const int index = GetParam().card;
  const CardTypeInfo& type = kCardTypes[size_t(index)];
  const auto card = sim::MakeCard(index);
  const size_t words = card->chip.info().programWords, cells = card->chip.info().dataBytes;
  const auto before = Random(type.eeBytes, unsigned(index) + 100);
  const auto image = Random(GetParam().wholeEeprom ? type.eeBytes : 64, unsigned(index) + 200);
  WriteBytes(at("before.bin"), before);
  WriteBytes(at("ee.bin"), image);
  auto expected = before;
  std::copy(image.begin(), image.end(), expected.begin());

  PtyTool box(kBox, {"--card", std::to_string(index), "--eeprom", at("before.bin")});
  ASSERT_FALSE(box.path().empty());
  const std::string common = "--card " + std::to_string(index) + " --yes ";
  if (card->chip.isPic()) {
    MemImage pm, dm, cf;
    for (size_t i = 0; i < words; ++i) pm.appendWord(uint16_t((i * 7 + index) & 0x3FFF));
    for (size_t i = 0; i < cells; ++i) {
      dm.appendByte(uint8_t(i * 3 + 1));
      dm.appendByte(0);
    }
    for (int i = 0; i < 8; ++i) cf.appendWord(0x3FFF);
    cf.setWordAt(14, uint16_t(PicProtectionMask(index) | 0x1));
    RecordingNotifier n;
    ASSERT_TRUE(SavePicHex(at("in.hex"), pm, cf, dm, n));
    const CliRun w = cli(
        box, common + "--pic " + at("in.hex") + " --pic-ee " + at("ee.bin") + " write-pic-card");
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(w.out.find("message:"), std::string::npos) << w.out;
    const CliRun r = cli(
        box, common + "--pic " + at("out.hex") + " --pic-ee " + at("back.bin") + " read-pic-card");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const MemImage in = LoadHexImage(at("in.hex")), out = LoadHexImage(at("out.hex"));
    EXPECT_EQ(ImageBytes(out, 0, 2 * words), ImageBytes(in, 0, 2 * words)) << "program memory";
    EXPECT_EQ(ImageBytes(out, 0x4200, 2 * cells), ImageBytes(in, 0x4200, 2 * cells))
        << "data EEPROM";
  } else {
    const auto flash = Random(2 * words, unsigned(index) + 300);
    const auto data = Random(cells, unsigned(index) + 400);
    WriteBytes(at("flash.bin"), flash);
    WriteBytes(at("data.bin"), data);
    const CliRun w =
        cli(box, common + "--avr-flash " + at("flash.bin") + " --avr-int-ee " + at("data.bin") +
                     " --avr-ext-ee " + at("ee.bin") + " write-avr-card");
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(w.out.find("message:"), std::string::npos) << w.out;
    const CliRun r =
        cli(box, common + "--avr-flash " + at("flash2.bin") + " --avr-int-ee " + at("data2.bin") +
                     " --avr-ext-ee " + at("back.bin") + " read-avr-card");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The JUPITER type reads 2K flash words, where the AT90S2323's 1K repeat: the chip's part
    // comes first.
    const auto back = ReadBytes(at("flash2.bin"));
    ASSERT_GE(back.size(), flash.size());
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + long(flash.size())), flash);
    EXPECT_EQ(ReadBytes(at("data2.bin")), data);
  }
  EXPECT_EQ(ReadBytes(at("back.bin")), expected) << "card EEPROM";
}

// A PIC and an AVR card with a 24C64 have their card EEPROM written whole; the others the
// first 64 bytes (each read is of the whole EEPROM).
INSTANTIATE_TEST_SUITE_P(Cards, OpenBoxWholeCard,
                         ::testing::Values(WholeCard{0, false}, WholeCard{1, true},
                                           WholeCard{2, false}, WholeCard{3, false},
                                           WholeCard{4, false}, WholeCard{5, false},
                                           WholeCard{6, false}, WholeCard{7, false},
                                           WholeCard{8, false}, WholeCard{9, false},
                                           WholeCard{10, true}, WholeCard{11, false},
                                           WholeCard{12, false}),
                         [](const auto& info) { return "card" + std::to_string(info.param.card); });

}  // namespace
}  // namespace tarvik::test
