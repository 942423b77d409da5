// The whole chain: tarvik-cli over a pseudo-terminal to tarvik-openbox-sim, where the box's
// own firmware runs on simavr and programs the card through its pins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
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
    WriteBytes(at("none.ini"), {});  // every setting at its default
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
  EXPECT_EQ(r.out, "title:  Tarvik! V3.22. Плата: TBOX-1.10 (" + box.path() + ")\n");
}

TEST_F(OpenBoxChain, EmptySocketIsReported) {
  PtyTool box(kBox, {"--no-card"});
  const CliRun r = cli(box, "--card 10 read-signature");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("message: Карточка не вставленна\n"), std::string::npos) << r.out;
}

// The chip guards through the host: a protected PIC is refused, then erased whole.
TEST_F(OpenBoxChain, ProtectedPicIsRefusedThenErased) {
  PtyTool box(kBox, {"--card", "0"});
  MemImage pm, none;
  for (int i = 0; i < 64; ++i) pm.appendWord(uint16_t(0x1000 + i));
  RecordingNotifier n;
  ASSERT_TRUE(SavePicHex(at("p.hex"), pm, none, none, n));
  const std::string pic = "--card 0 --yes --pic ";
  ASSERT_EQ(cli(box, pic + at("p.hex") + " write-pic").status, 0);
  const CliRun protect = cli(box, "--card 0 --yes --config 000F write-config");
  ASSERT_EQ(protect.status, 0) << protect.out;
  EXPECT_NE(protect.out.find("config: 000F\n"), std::string::npos) << protect.out;
  const CliRun refused = cli(box, pic + at("r.hex") + " read-pic");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("message: Установлен бит защиты\n"), std::string::npos) << refused.out;

  const CliRun erase = cli(box, "--card 0 --yes erase-pic");
  EXPECT_EQ(erase.status, 0) << erase.out;
  EXPECT_NE(erase.out.find("config: 3FFF\n"), std::string::npos) << erase.out;
  ASSERT_EQ(cli(box, pic + at("r.hex") + " read-pic").status, 0);
  std::vector<uint8_t> erased;
  for (int i = 0; i < 64; ++i) erased.insert(erased.end(), {0xFF, 0x3F});
  EXPECT_EQ(ImageBytes(LoadHexImage(at("r.hex")), 0, 128), erased);
  // The firmware kept every rule of the card chip's documents (the tool's exit status).
  EXPECT_EQ(box.stop(), 0);
}

// An AVR's signature, its lock bits (a locked chip gives no program back) and the chip erase
// that clears them.
TEST_F(OpenBoxChain, AvrSignatureLockBitsAndChipErase) {
  PtyTool box(kBox, {"--card", "10"});
  const std::vector<uint8_t> flash = {0x11, 0x22, 0x33, 0x44};
  WriteBytes(at("f.bin"), flash);
  const std::string avr = "--card 10 --yes ";
  const CliRun id = cli(box, avr + "read-signature");
  EXPECT_EQ(id.status, 0) << id.out;
  EXPECT_TRUE(id.out.ends_with("id: 1E 93 01\n")) << id.out;
  ASSERT_EQ(cli(box, avr + "--avr-flash " + at("f.bin") + " write-flash").status, 0);
  auto firstBytes = [&](const std::string& file) {
    const auto b = ReadBytes(at(file));
    return std::vector<uint8_t>(b.begin(), b.begin() + long(std::min<size_t>(b.size(), 4)));
  };
  ASSERT_EQ(cli(box, avr + "--avr-flash " + at("r0.bin") + " read-flash").status, 0);
  EXPECT_EQ(firstBytes("r0.bin"), flash);

  const CliRun lock = cli(box, avr + "set-lock");
  EXPECT_EQ(lock.status, 0) << lock.out;
  // The read saves what the locked chip answers, and says it is locked.
  const CliRun locked = cli(box, avr + "--avr-flash " + at("r1.bin") + " read-flash");
  EXPECT_EQ(locked.status, 1) << locked.out;
  EXPECT_NE(locked.out.find("message: Установлен бит защиты\n"), std::string::npos) << locked.out;
  EXPECT_NE(firstBytes("r1.bin"), flash) << "read through the lock bits";

  const CliRun erase = cli(box, avr + "erase-avr");
  EXPECT_EQ(erase.status, 0) << erase.out;
  ASSERT_EQ(cli(box, avr + "--avr-flash " + at("r2.bin") + " read-flash").status, 0);
  EXPECT_EQ(ReadBytes(at("r2.bin")), std::vector<uint8_t>(8192, 0xFF));
  // The firmware kept every rule of the card chip's documents (the tool's exit status).
  EXPECT_EQ(box.stop(), 0);
}

// The card pulled out of the socket while its EEPROM streams to the host: the bytes before
// arrived, the next one is reported missing.
TEST_F(OpenBoxChain, CardPulledWhileItsEepromStreams) {
  const std::string trace = at("trace.txt");
  PtyTool box(kBox, {"--card", "10", "--trace"}, trace);
  CliRun r;
  std::thread host(
      [&] { r = cli(box, "--card 10 --yes --avr-ext-ee " + at("e.bin") + " read-ext-eeprom"); });
  // The box's trace shows the stream: a hundred card bytes relayed after the host's 'D' and
  // its bit time (32 card clocks on an AVR card).
  auto relayed = [&] {
    const std::string t = TextOf(trace);
    size_t d = std::string::npos;
    for (size_t at = t.find(" > 44 "); at != std::string::npos; at = t.find(" > 44 ", at + 1)) {
      const size_t next = t.find('\n', at);
      if (next == std::string::npos) break;
      if (t.substr(next + 1, t.find('\n', next + 1) - next - 1).find(" > 20 ") != std::string::npos) {
        d = at;
      }
    }
    if (d == std::string::npos) return 0;
    int n = 0;
    for (size_t at = t.find(" < ", d); at != std::string::npos; at = t.find(" < ", at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 3000 && relayed() < 100; ++i) usleep(10000);
  box.signal(SIGUSR1);
  host.join();
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string prefix = "message: Нет связи с программатором (read eeprom) ";
  const size_t at = r.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << r.out;
  const int missing = std::stoi(r.out.substr(at + prefix.size()));
  EXPECT_GE(missing, 100);
  EXPECT_LT(missing, 8192);
  // The firmware kept every rule of the card chip's documents (the tool's exit status).
  EXPECT_EQ(box.stop(), 0);
}

// The emulation modes through the host: each of the box's emulation bytes leaves it deaf to
// the host until it is switched off and on (SIGUSR2); the plain Smart Mouse choice only
// lets go of the port, and the box answers on.
TEST_F(OpenBoxChain, EmulationModesLastUntilTheBoxIsSwitchedOffAndOn) {
  const struct {
    const char* mode;
    bool deaf;
  } cases[] = {
      {"smart-mouse", false}, {"smart-mouse-forced", true}, {"jdm-pic", true}, {"jdm-avr", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    PtyTool box(kBox, {"--card", "10"});
    EXPECT_EQ(cli(box, std::string("--card 10 --yes mode ") + c.mode).status, 0);
    const CliRun after = cli(box, "board");
    EXPECT_EQ(after.status, c.deaf ? 1 : 0) << after.out;
    EXPECT_NE(after.out.find(c.deaf ? "Плата: не обнаружена" : "Плата: TBOX-1.10"),
              std::string::npos)
        << after.out;
    box.signal(SIGUSR2);
    CliRun again;
    for (int i = 0; i < 50 && again.status != 0; ++i) again = cli(box, "board");
    EXPECT_EQ(again.status, 0) << again.out;
  }
}

// Every card type written whole and read back whole: the program memory and the chip's own
// EEPROM through the box's programming commands, the card EEPROM through the loader the box
// writes into the chip. The card EEPROM starts with other contents; the read gives all of it.
struct WholeCard {
  int card;
  bool wholeEeprom;  // else the first 64 bytes are written
  bool oneAtATime = false;  // the exchange of any box: one command at a time, 'd' and 'e'
};

void PrintTo(const WholeCard& c, std::ostream* os) {
  *os << "card " << c.card << (c.wholeEeprom ? ", whole card EEPROM" : ", 64 bytes of it")
      << (c.oneAtATime ? ", one at a time" : "");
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
  const std::string common = "--card " + std::to_string(index) + " --yes " +
                             (GetParam().oneAtATime ? "--one-at-a-time " : "");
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
  // The firmware kept every rule of the card chip's documents (the tool's exit status).
  EXPECT_EQ(box.stop(), 0);
}

// A PIC and an AVR card with a 24C64 have their card EEPROM written whole; the others the
// first 64 bytes (each read is of the whole EEPROM). Every card type in the box's fast card
// exchange and, told one command at a time, in the exchange every other box speaks.
std::vector<WholeCard> WholeCards() {
  std::vector<WholeCard> out;
  for (bool oneAtATime : {false, true}) {
    for (int card = 0; card < kCardTypeCount; ++card) {
      out.push_back({card, card == 1 || card == 10, oneAtATime});
    }
  }
  return out;
}
INSTANTIATE_TEST_SUITE_P(Cards, OpenBoxWholeCard, ::testing::ValuesIn(WholeCards()),
                         [](const auto& info) {
                           return "card" + std::to_string(info.param.card) +
                                  (info.param.oneAtATime ? "_one_at_a_time" : "");
                         });

}  // namespace
}  // namespace tarvik::test
