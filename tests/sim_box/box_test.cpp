// The virtual programmer box driven through SimLink with raw byte scripts, as the host
// program drives a real box: each byte sent purges, each answer byte is read with the
// link's 500 ms time-out, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "link/crc16.h"
#include "sim/box/scripted_card.h"
#include "sim/sim_link.h"
#include "sim/usb_adapter.h"

namespace tarvik::sim {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kMs = 1000000;

class BoxTest : public ::testing::Test {
 protected:
  void SetUp() override { Use(0); }
  void Use(int cardIndex) {
    link = std::make_unique<SimLink>(cardIndex);
    ASSERT_EQ(link->open("sim"), OpenResult::Ok);
  }
  Box& box() { return link->box(); }
  Chip& chip() { return box().card()->chip; }
  std::vector<uint8_t>& eeprom() { return box().card()->eeprom.cells(); }

  // Sends the bytes, then reads up to `answers` bytes, stopping at the first time-out.
  Bytes Cmd(const Bytes& bytes, size_t answers) {
    for (uint8_t b : bytes) link->send(b);
    Bytes got;
    uint8_t b = 0;
    while (got.size() < answers && link->receive(b)) got.push_back(b);
    return got;
  }
  void Ack(const Bytes& bytes) { ASSERT_EQ(Cmd(bytes, 1), Bytes{0x0D}) << bytes[0]; }
  uint16_t Word(uint8_t command) {
    Bytes b = Cmd({command}, 2);
    EXPECT_EQ(b.size(), 2u) << command;
    return b.size() == 2 ? static_cast<uint16_t>(b[0] | b[1] << 8) : 0xDEAD;
  }
  std::vector<uint16_t> Config() {
    Bytes b = Cmd({'p'}, 16);
    std::vector<uint16_t> w;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
      w.push_back(static_cast<uint16_t>(b[i] | b[i + 1] << 8));
    return w;
  }
  // Writes the 8 configuration words with 'q', checking the two answer bytes of each.
  void WriteConfig(const std::vector<uint16_t>& words) {
    link->send('q');
    for (uint16_t w : words) {
      link->send(static_cast<uint8_t>(w & 0xFF));
      link->send(static_cast<uint8_t>(w >> 8));
      uint8_t b = 0;
      ASSERT_TRUE(link->receive(b));
      ASSERT_TRUE(link->receive(b));
    }
  }
  void BringUp() {
    Ack({'a'});
    Ack({'G'});
    Ack({'I'});
  }

  std::unique_ptr<SimLink> link;
};

// ---- Command set ----

TEST_F(BoxTest, AcknowledgedCommandsAndArguments) {
  for (const Bytes& cmd :
       {Bytes{'i'}, Bytes{'j'}, Bytes{'a'}, Bytes{'G'}, Bytes{'I'}, Bytes{'b'}, Bytes{'k'},
        Bytes{'g', 0x00, 0x80}, Bytes{'h', 155}, Bytes{'A', 0x34, 0x12}, Bytes{'r'}}) {
    Ack(cmd);
  }
  EXPECT_EQ(box().sizeCount(), 0x8000);
  EXPECT_EQ(box().delayByte(), 155);
  EXPECT_EQ(box().avrAddress(), 0x1234u);
  // No answer before the last argument byte, none to the unanswered writes, none to a byte
  // that is no command.
  for (const Bytes& cmd : {Bytes{'g', 0x10}, Bytes{'m', 0xFF, 0x3F}, Bytes{'o', 7}, Bytes{'K'}}) {
    EXPECT_EQ(Cmd(cmd, 1), Bytes{}) << cmd[0];
  }
}

TEST_F(BoxTest, BoardTextIsNineCharacters) {
  EXPECT_EQ(Cmd({'f'}, 10), Bytes(Box::kBoardText, Box::kBoardText + 9));
}

TEST_F(BoxTest, PresenceFollowsTheSwitch) {
  EXPECT_EQ(Cmd({'c'}, 2), Bytes{1});
  box().setPresenceSwitch(false);
  EXPECT_EQ(Cmd({'c'}, 2), Bytes{0});
  box().removeCard();
  box().setPresenceSwitch(true);
  EXPECT_EQ(Cmd({'c'}, 2), Bytes{1});
}

TEST_F(BoxTest, EmulationModesSilenceTheBoxUntilSwitchedOffAndOn) {
  for (uint8_t mode : {'1', '2', '3'}) {
    link->send(mode);
    EXPECT_EQ(Cmd({'f'}, 9), Bytes{}) << mode;
    EXPECT_EQ(Cmd({'c'}, 1), Bytes{}) << mode;
    box().switchOffOn();
    EXPECT_EQ(Cmd({'f'}, 9).size(), 9u) << mode;
  }
}

// ---- PIC ----

TEST_F(BoxTest, PicAddressStepping) {
  for (size_t i = 0; i < chip().program().size(); ++i)
    chip().program()[i] = static_cast<uint16_t>(i + 0x100);
  Ack({'k'});
  EXPECT_EQ(Word('l'), 0x100);
  EXPECT_EQ(Word('l'), 0x101);
  // A write programs the current cell and stays there; the read-back moves on.
  Cmd({'m', 0xFF, 0xFF}, 0);
  EXPECT_EQ(Word('l'), 0x3FFF);  // masked to 14 bits by the chip
  EXPECT_EQ(Word('l'), 0x103);
  EXPECT_EQ(chip().program()[2], 0x3FFF);
  Ack({'k'});  // programming mode again: address 0
  EXPECT_EQ(Word('l'), 0x100);
  EXPECT_EQ(box().picAddress(), 1u);
}

struct PicSizes {
  int card;
  uint32_t programWords;
  uint32_t dataBytes;
};

class PicSizeTest : public BoxTest, public ::testing::WithParamInterface<PicSizes> {};

// After the whole program memory the data read starts at data cell 0.
TEST_P(PicSizeTest, DataReadFollowsProgramMemory) {
  const PicSizes p = GetParam();
  Use(p.card);
  ASSERT_EQ(chip().program().size(), p.programWords);
  ASSERT_EQ(chip().data().size(), p.dataBytes);
  for (size_t i = 0; i < p.dataBytes; ++i) chip().data()[i] = static_cast<uint8_t>(i ^ 0x5A);
  chip().program().back() = 0x1ABC;
  Ack({'k'});
  uint16_t last = 0;
  for (uint32_t i = 0; i < p.programWords; ++i) last = Word('l');
  EXPECT_EQ(last, 0x1ABC);
  EXPECT_EQ(Cmd({'n'}, 1), Bytes{0x5A});
  EXPECT_EQ(Cmd({'n'}, 1), Bytes{0x5B});
  // A fresh programming mode writes data from cell 0, each write read back by 'n'.
  Ack({'k'});
  Cmd({'o', 0x77}, 0);
  EXPECT_EQ(Cmd({'n'}, 1), Bytes{0x77});
  EXPECT_EQ(chip().data()[0], 0x77);
  EXPECT_EQ(chip().data()[1], 0x5B);
}

INSTANTIATE_TEST_SUITE_P(Chips, PicSizeTest,
                         ::testing::Values(PicSizes{0, 1024, 64}, PicSizes{2, 1024, 128},
                                           PicSizes{3, 2048, 128}, PicSizes{4, 4096, 128},
                                           PicSizes{6, 8192, 256}));

TEST_F(BoxTest, WriteDelayInVirtualTime) {
  struct Case {
    uint8_t delay;
    uint64_t ns;
  };
  for (Case c : {Case{155, 9920000}, Case{75, 4800000}, Case{0, 0}}) {
    Ack({'h', c.delay});
    Ack({'k'});
    const uint64_t before = link->nowNs();
    Cmd({'m', 0x34, 0x12}, 0);
    EXPECT_EQ(Word('l'), 0x1234);
    EXPECT_EQ(link->nowNs() - before, c.ns) << int{c.delay};
    // The bulk erase takes the same delay.
    const uint64_t erase = link->nowNs();
    Ack({'r'});
    EXPECT_EQ(link->nowNs() - erase, c.ns) << int{c.delay};
  }
}

TEST_F(BoxTest, ConfigurationAreaAndDeviceIds) {
  struct Case {
    int card;
    uint16_t deviceId;
  };
  for (Case c : {Case{0, 0x0560}, Case{2, 0x07A0}, Case{3, 0x07C0}, Case{4, 0x0960},
                 Case{5, 0x0920}, Case{6, 0x09E0}, Case{7, 0x09A0}}) {
    Use(c.card);
    Ack({'k'});
    auto words = Config();
    ASSERT_EQ(words.size(), 8u) << c.card;
    EXPECT_EQ(words[6], c.deviceId) << c.card;
    EXPECT_EQ(words[7], 0x3FFF) << c.card;
    // User IDs and the configuration word are written; the device ID is not.
    WriteConfig({1, 2, 3, 4, 0x3FFF, 0x3FFF, 0x0000, 0x3FF9});
    words = Config();
    EXPECT_EQ(words[0], 1);
    EXPECT_EQ(words[3], 4);
    EXPECT_EQ(words[6], c.deviceId) << c.card;
  }
}

TEST_F(BoxTest, ConfigurationWordAnswersComeAfterTheDelay) {
  Ack({'h', 75});
  Ack({'k'});
  link->send('q');
  for (int i = 0; i < 8; ++i) {
    link->send(static_cast<uint8_t>(0x10 + i));
    link->send(0x3F);
    const uint64_t sent = link->nowNs();
    uint8_t lo = 0, hi = 0;
    ASSERT_TRUE(link->receive(lo));
    ASSERT_TRUE(link->receive(hi));
    EXPECT_EQ(link->nowNs() - sent, 4800000u);
  }
}

// A host that gave up waiting for the answer to a configuration word goes on with its
// power-off: the box takes it as a command, not as the next word's bytes, and programs no
// configuration word from it.
TEST_F(BoxTest, AbandonedConfigurationWriteLeavesTheNextCommandACommand) {
  Ack({'h', 75});
  Ack({'k'});
  link->send('q');
  link->send(0x01);
  box().faults().lateAnswerAtHostByte = box().hostBytes() + 1;
  link->send(0x00);
  uint8_t b = 0;
  EXPECT_FALSE(link->receive(b));  // the host's time-out
  Ack({'b'});
  Ack({'j'});
  EXPECT_EQ(chip().config()[0], 0x0001);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(chip().picReadConfig(i), i == 6 ? 0x0560 : 0x3FFF) << i;
}

struct Protection {
  int card;
  uint16_t configWord;
  uint32_t lastReadable;    // last program address that still reads back (or none)
  uint32_t firstProtected;  // first program address that reads 0
  bool dataProtected;
};

class PicProtectionTest : public BoxTest, public ::testing::WithParamInterface<Protection> {};

TEST_P(PicProtectionTest, ProtectedMemoryReadsZeroUntilBulkErase) {
  const Protection p = GetParam();
  Use(p.card);
  for (auto& w : chip().program()) w = 0x2A55;
  for (auto& d : chip().data()) d = 0xA5;
  Ack({'h', 75});
  Ack({'k'});
  WriteConfig({0x3FFF, 0x3FFF, 0x3FFF, 0x3FFF, 0x3FFF, 0x3FFF, 0x3FFF, p.configWord});
  auto readAt = [&](uint32_t address) {
    Ack({'k'});
    for (uint32_t i = 0; i < address; ++i) Word('l');
    return Word('l');
  };
  if (p.lastReadable != UINT32_MAX) {
    EXPECT_EQ(readAt(p.lastReadable), 0x2A55);
  }
  EXPECT_EQ(readAt(p.firstProtected), 0x0000);
  Ack({'k'});
  EXPECT_EQ(Cmd({'n'}, 1), Bytes{static_cast<uint8_t>(p.dataProtected ? 0x00 : 0xA5)});
  // Protected memory cannot be programmed, and writing an unprotected configuration word
  // does not lift the protection.
  Ack({'k'});
  for (uint32_t i = 0; i < p.firstProtected; ++i) Word('l');
  Cmd({'m', 0x00, 0x00}, 0);
  EXPECT_EQ(chip().program()[p.firstProtected], 0x2A55);
  WriteConfig({0x3FFF, 0x3FFF, 0x3FFF, 0x3FFF, 0x3FFF, 0x3FFF, 0x3FFF, 0x3FFF});
  EXPECT_EQ(readAt(p.firstProtected), 0x0000);
  // Bulk erase: protection off, program memory and data EEPROM erased.
  Ack({'r'});
  EXPECT_EQ(readAt(p.firstProtected), 0x3FFF);
  EXPECT_EQ(Config()[7], 0x3FFF);
  Ack({'k'});
  EXPECT_EQ(Cmd({'n'}, 1), Bytes{0xFF});
}

INSTANTIATE_TEST_SUITE_P(
    Chips, PicProtectionTest,
    ::testing::Values(
        // PIC16F84(A): the CP bits protect all of program memory and the data EEPROM.
        Protection{0, 0x000F, UINT32_MAX, 0, true},
        // PIC16F628: CP1:CP0 = 01 protects 0x200..0x7FF; CPD stays off.
        Protection{3, 0x1DFF & 0x3FFF, 0x1FF, 0x200, false},
        // PIC16F627: CP1:CP0 = 00 protects everything; CPD = 0 protects the data.
        Protection{2, 0x02FF, UINT32_MAX, 0, true},
        // PIC16F873: the upper half and, with CPD, the data EEPROM.
        Protection{4, 0x1EDF, 0x7FF, 0x800, true},
        // PIC16F876: CP1:CP0 = 10 protects the last 256 words.
        Protection{6, 0x2FEF, 0x1EFF, 0x1F00, false},
        // PIC16F873: CP1:CP0 = 01 protects the upper half (0x800..0xFFF).
        Protection{4, 0x1FDF, 0x7FF, 0x800, false}));

// ---- AVR ----

TEST_F(BoxTest, AvrProgrammingEnableAnswersOnlyForAnAvr) {
  struct Case {
    int card;
    uint8_t answer;
  };
  for (Case c : {Case{8, 0x0D}, Case{9, 0x0D}, Case{10, 0x0D}, Case{0, 0x00}, Case{7, 0x00}}) {
    Use(c.card);
    EXPECT_EQ(Cmd({'s'}, 1), Bytes{c.answer}) << c.card;
  }
  box().removeCard();
  EXPECT_EQ(Cmd({'s'}, 1), Bytes{0x00});
}

TEST_F(BoxTest, AvrSignatures) {
  struct Case {
    int card;
    std::optional<CardCpu> cpu;
    Bytes signature;
  };
  for (const Case& c :
       {Case{8, CardCpu::At90S2323, {0x1E, 0x91, 0x02}},
        Case{8, CardCpu::At90S2343, {0x1E, 0x91, 0x03}}, Case{9, std::nullopt, {0x1E, 0x93, 0x03}},
        Case{12, std::nullopt, {0x1E, 0x93, 0x01}}}) {
    box().insertCard(MakeCard(c.card, c.cpu));
    Ack({'s'});
    EXPECT_EQ(Cmd({'x'}, 4), c.signature) << c.card;
  }
}

TEST_F(BoxTest, AvrAddressStepsByWordAndByByte) {
  Use(10);
  for (size_t i = 0; i < chip().program().size(); ++i)
    chip().program()[i] = static_cast<uint16_t>(0xB000 + i);
  for (size_t i = 0; i < chip().data().size(); ++i) chip().data()[i] = static_cast<uint8_t>(i);
  Ack({'s'});
  Ack({'A', 0x10, 0x00});
  EXPECT_EQ(Word('t'), 0xB010);
  EXPECT_EQ(Word('t'), 0xB011);
  EXPECT_EQ(Cmd({'v'}, 1), Bytes{0x12});
  Ack({'A', 0x00, 0x00});
  // Flash cells only go from 1 to 0: an erased chip takes any word.
  Ack({'z'});
  Ack({'s'});
  Ack({'A', 0x00, 0x00});
  Ack({'u', 0x34, 0x12});
  Ack({'u', 0xFF, 0xFF});
  Ack({'w', 0x99});
  EXPECT_EQ(chip().program()[0], 0x1234);
  EXPECT_EQ(chip().program()[1], 0xFFFF);
  EXPECT_EQ(chip().data()[2], 0x99);
  Ack({'A', 0x00, 0x00});
  EXPECT_EQ(Word('t'), 0x1234);
}

TEST_F(BoxTest, AvrWritesAnsweredAfterTheirProgrammingTime) {
  Use(12);
  Ack({'s'});
  Ack({'A', 0, 0});
  uint64_t t = link->nowNs();
  Ack({'u', 1, 2});
  EXPECT_EQ(link->nowNs() - t, chip().info().flashWriteNs);
  t = link->nowNs();
  Ack({'w', 3});
  EXPECT_EQ(link->nowNs() - t, chip().info().eepromWriteNs);
  t = link->nowNs();
  Ack({'z'});
  EXPECT_EQ(link->nowNs() - t, chip().info().chipEraseNs);
  t = link->nowNs();
  Ack({'s'});  // RESET is held low before the enable instruction
  EXPECT_EQ(link->nowNs() - t, Box::kAvrResetHoldNs);
}

TEST_F(BoxTest, AvrLockMode3HidesMemoriesUntilChipErase) {
  Use(10);
  for (auto& w : chip().program()) w = 0x1234;
  for (auto& d : chip().data()) d = 0x56;
  Ack({'s'});
  Ack({'y', 0x00});
  Ack({'A', 0x05, 0x00});
  // The serial interface echoes the low address byte; the signature reads as 00 01 02.
  EXPECT_EQ(Word('t'), 0x0505);
  EXPECT_EQ(Cmd({'v'}, 1), Bytes{0x06});
  EXPECT_EQ(Cmd({'x'}, 3), (Bytes{0x00, 0x01, 0x02}));
  // Writes are refused while locked.
  Ack({'A', 0x00, 0x00});
  Ack({'u', 0x00, 0x00});
  EXPECT_EQ(chip().program()[0], 0x1234);
  Ack({'z'});
  Ack({'s'});
  Ack({'A', 0x00, 0x00});
  EXPECT_EQ(Word('t'), 0xFFFF);
  EXPECT_EQ(Cmd({'v'}, 1), Bytes{0xFF});
  EXPECT_EQ(Cmd({'x'}, 3), (Bytes{0x1E, 0x93, 0x01}));
}

// ---- Loader streams (scripted loader stand-in) ----

TEST_F(BoxTest, EepromReadStreamsTheWholeCount) {
  struct Case {
    int card;
    uint32_t bytes;
  };
  for (Case c : {Case{0, 2048}, Case{1, 8192}, Case{12, 32768}}) {
    Use(c.card);
    box().faults().scriptedLoader = true;
    for (size_t i = 0; i < eeprom().size(); ++i)
      eeprom()[i] = static_cast<uint8_t>(i * 7 + i / 256);
    BringUp();
    Ack({'g', static_cast<uint8_t>(c.bytes & 0xFF), static_cast<uint8_t>(c.bytes >> 8)});
    Bytes got = Cmd({'d'}, c.bytes + 1);
    ASSERT_EQ(got.size(), c.bytes) << c.card;
    EXPECT_EQ(got, eeprom()) << c.card;
    EXPECT_TRUE(box().runningScriptedLoader());
    Ack({'b'});
  }
}

TEST_F(BoxTest, EepromStreamNeedsARunningCard) {
  box().faults().scriptedLoader = true;
  Ack({'g', 16, 0});
  EXPECT_EQ(Cmd({'d'}, 1), Bytes{});  // not powered
  Ack({'a'});
  Ack({'I'});
  EXPECT_EQ(Cmd({'d'}, 1), Bytes{});  // no clock before reset release
  Ack({'G'});
  Ack({'I'});
  EXPECT_EQ(Cmd({'d'}, 16).size(), 16u);
}

// The box gives the card 30 ms after reset release before its first character, whatever
// the loader: the first EEPROM byte cannot reach the host sooner.
TEST_F(BoxTest, FirstCharacterToTheLoaderWaitsThirtyMsAfterResetRelease) {
  for (bool scripted : {true, false}) {
    Use(8);
    box().faults().scriptedLoader = scripted;
    std::ranges::copy(LoaderWords(AVR_L3), chip().program().begin());
    Ack({'a'});
    Ack({'G'});
    const uint64_t release = link->nowNs();
    Ack({'I'});
    Ack({'g', 1, 0});
    ASSERT_EQ(Cmd({'d'}, 1).size(), 1u) << scripted;
    EXPECT_GE(link->nowNs() - release, Box::kLoaderStartNs) << scripted;
  }
}

TEST_F(BoxTest, EepromWriteRequestsEachByteAndWaitsForTheCommit) {
  struct Case {
    int card;
    uint32_t count;
  };
  for (Case c : {Case{0, 48}, Case{1, 64}, Case{11, 128}}) {
    Use(c.card);
    box().faults().scriptedLoader = true;
    Ack({'g', static_cast<uint8_t>(c.count), 0});
    BringUp();
    link->send('e');
    uint64_t lastData = 0;
    for (uint32_t i = 0; i < c.count; ++i) {
      uint8_t b = 0;
      ASSERT_TRUE(link->receive(b)) << i;
      ASSERT_EQ(b, '2') << i;
      link->send(static_cast<uint8_t>(i + 1));
      lastData = link->nowNs();
    }
    // The loader's 0x0D is not relayed; the power-off waits until the last page is in.
    Ack({'b'});
    EXPECT_GE(link->nowNs() - lastData, ScriptedCard::kPageWriteNs);
    for (uint32_t i = 0; i < c.count; ++i) ASSERT_EQ(eeprom()[i], static_cast<uint8_t>(i + 1)) << i;
    EXPECT_EQ(eeprom()[c.count], 0xFF);
  }
}

TEST_F(BoxTest, PowerOffMidPageLosesOnlyThatPage) {
  Use(0);
  box().faults().scriptedLoader = true;
  Ack({'g', 32, 0});
  BringUp();
  link->send('e');
  for (int i = 0; i < 20; ++i) {
    uint8_t b = 0;
    ASSERT_TRUE(link->receive(b));
    link->send(0x11);
  }
  Ack({'b'});  // before the loader asks for byte 21
  EXPECT_EQ(eeprom()[15], 0x11);
  EXPECT_EQ(eeprom()[16], 0xFF);
}

// The box runs what the chip holds: an erased chip is no loader, and its card answers
// nothing, unless the scripted stand-in is asked for.
TEST_F(BoxTest, ErasedChipServesNoStreamUnlessScripted) {
  BringUp();
  Ack({'g', 16, 0});
  const Bytes got = Cmd({'d'}, 16);
  EXPECT_TRUE(box().cardRunning());
  if (!box().runningScriptedLoader()) {
    EXPECT_EQ(got.size(), 0u);  // a core ran the chip
  }
  Ack({'b'});
  box().faults().scriptedLoader = true;
  BringUp();
  EXPECT_TRUE(box().runningScriptedLoader());
  EXPECT_EQ(Cmd({'d'}, 16).size(), 16u);
}

// The real loader images on the cores behind MakeRunningCard, through the box.
TEST_F(BoxTest, RealLoaderStreamsThroughTheBox) {
  struct Case {
    int card;
    int slot;
    uint16_t configWord;
  };
  for (Case c : {Case{0, PIC_L1, 0x3FF9}, Case{1, PIC_L2, 0x3FF9}, Case{4, PIC_L3, 0x3F39},
                 Case{8, AVR_L3, 0}, Case{10, AVR_L1, 0}}) {
    Use(c.card);
    std::ranges::copy(LoaderWords(c.slot), chip().program().begin());
    if (chip().isPic()) chip().config()[kPicConfigWordIndex] = c.configWord;
    for (size_t i = 0; i < eeprom().size(); ++i) eeprom()[i] = static_cast<uint8_t>(i * 13 + 1);
    BringUp();
    if (box().runningScriptedLoader()) continue;  // no core for this chip yet
    const uint16_t n = 64;
    Ack({'g', n, 0});
    Bytes got = Cmd({'d'}, n);
    ASSERT_EQ(got, Bytes(eeprom().begin(), eeprom().begin() + n)) << c.card;
    Ack({'b'});
    // Write one page of 32 (two 16-byte pages on a 24C16).
    Ack({'g', 32, 0});
    BringUp();
    link->send('e');
    for (int i = 0; i < 32; ++i) {
      uint8_t b = 0;
      ASSERT_TRUE(link->receive(b)) << c.card << " byte " << i;
      ASSERT_EQ(b, '2') << c.card;
      link->send(static_cast<uint8_t>(0xC0 + i));
    }
    Ack({'b'});
    for (int i = 0; i < 32; ++i) ASSERT_EQ(eeprom()[i], 0xC0 + i) << c.card << " cell " << i;
  }
}

// ---- Faults ----

TEST_F(BoxTest, SilenceFromHostByteK) {
  Ack({'i'});
  box().faults().silentFromHostByte = box().hostBytes() + 2;
  Ack({'j'});                         // byte k-1 still answered
  EXPECT_EQ(Cmd({'j'}, 1), Bytes{});  // byte k
  EXPECT_EQ(Cmd({'f'}, 9), Bytes{});  // and every later one
  EXPECT_EQ(Cmd({'h', 42}, 1), Bytes{});
  EXPECT_EQ(box().delayByte(), 42);  // commands are still obeyed
}

TEST_F(BoxTest, AnswerFaultsAtHostByteK) {
  struct Case {
    const char* name;
    void (*arm)(Faults&, uint64_t k);
    Bytes want;
  };
  const Case cases[] = {
      {"wrong, complement", [](Faults& f, uint64_t k) { f.wrongAnswerAtHostByte = k; }, {0xF2}},
      {"wrong, given",
       [](Faults& f, uint64_t k) {
         f.wrongAnswerAtHostByte = k;
         f.wrongAnswerValue = 0x00;
       },
       {0x00}},
      {"stray",
       [](Faults& f, uint64_t k) {
         f.strayBytesAtHostByte = k;
         f.strayBytes = {0xAA, 0xBB};
       },
       {0xAA, 0xBB, 0x0D}},
      {"late", [](Faults& f, uint64_t k) { f.lateAnswerAtHostByte = k; }, {}},
  };
  for (const Case& c : cases) {
    Use(0);
    c.arm(box().faults(), box().hostBytes() + 1);
    EXPECT_EQ(Cmd({'i'}, 3), c.want) << c.name;
    EXPECT_EQ(Cmd({'i'}, 3), Bytes{0x0D}) << c.name;  // only byte k is touched
  }
}

TEST_F(BoxTest, LateAnswerArrivesAfterTheTimeOutAndIsPurged) {
  box().faults().lateAnswerAtHostByte = box().hostBytes() + 1;
  link->send('f');
  uint8_t b = 0;
  EXPECT_FALSE(link->receive(b));
  EXPECT_TRUE(link->receive(b));  // it does come, 600 ms after the command
  EXPECT_EQ(b, 'V');
  link->send('i');  // the purge drops the rest of the late text
  EXPECT_TRUE(link->receive(b));
  EXPECT_EQ(b, 0x0D);
  EXPECT_FALSE(link->receive(b));
}

TEST_F(BoxTest, PresenceAnswerFault) {
  box().faults().presenceAnswer = 0x0D;
  EXPECT_EQ(Cmd({'c'}, 2), Bytes{0x0D});
}

TEST_F(BoxTest, BadLoaderRequestAtK) {
  Use(1);
  box().faults().scriptedLoader = true;
  box().faults().badRequestAt = 3;
  Ack({'g', 32, 0});
  BringUp();
  link->send('e');
  Bytes requests;
  uint8_t b = 0;
  for (int i = 0; i < 3 && link->receive(b); ++i) {
    requests.push_back(b);
    if (b == '2') link->send(0x42);
  }
  EXPECT_EQ(requests, (Bytes{'2', '2', '1'}));
  // The box has left the stream: the host's power-off is obeyed, not passed to the card.
  Ack({'b'});
}

TEST_F(BoxTest, FlippedEepromBytesOnReadBack) {
  Use(0);
  box().faults().scriptedLoader = true;
  box().faults().flippedEepromBytes = {0, 7, 15};
  Ack({'g', 16, 0});
  BringUp();
  Bytes got = Cmd({'d'}, 16);
  ASSERT_EQ(got.size(), 16u);
  for (size_t i = 0; i < 16; ++i)
    EXPECT_EQ(got[i], (i == 0 || i == 7 || i == 15) ? 0x00 : 0xFF) << i;
  EXPECT_EQ(eeprom()[7], 0xFF);  // the EEPROM itself is untouched
}

// 'D' with its bit time on the open box that speaks the fast exchange: a bit time of 16 to
// 255 streams the cells and their check at that bit time and then returns the line to 372
// clocks; out of range, or on a box without the fast exchange (which takes 'D' and its
// argument as two unknown bytes), nothing answers and the next command is obeyed.
TEST_F(BoxTest, FastReadTakesItsBitTimeAndReturnsToTheNormalOne) {
  struct Row {
    bool openBox, fast;
    uint8_t bit;
    bool streams;
  };
  const Row rows[] = {{true, true, 32, true},   {true, true, 16, true},  {true, true, 255, true},
                      {true, true, 15, false},  {true, true, 0, false},  {true, false, 32, false},
                      {false, true, 32, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.bit) + (r.openBox ? " open box" : " other box") +
                 (r.fast ? "" : " without the fast exchange"));
    Use(10);
    box().setOpenBox(r.openBox);
    box().setFastExchange(r.fast);
    box().faults().scriptedLoader = true;
    for (size_t i = 0; i < eeprom().size(); ++i) eeprom()[i] = static_cast<uint8_t>(i * 13 + 1);
    Ack({'g', 40, 0});
    BringUp();
    uint32_t during = 0;
    link->send('D');
    link->send(r.bit);
    Bytes got;
    uint8_t b = 0;
    while (got.size() < 42 && link->receive(b)) {
      if (got.empty()) during = box().cardBitClocks();
      got.push_back(b);
    }
    if (!r.streams) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 42u);
      EXPECT_EQ(Bytes(got.begin(), got.begin() + 40), Bytes(eeprom().begin(), eeprom().begin() + 40));
      const uint16_t check = Crc16X25(eeprom().data(), 40);
      EXPECT_EQ(got[40], check & 0xFF);
      EXPECT_EQ(got[41], check >> 8);
      EXPECT_EQ(during, r.bit);
    }
    EXPECT_EQ(box().cardBitClocks(), kClocksPerEtu);
    Ack({'b'});
  }
}

// A fast write whose host stops in the middle of a chunk: its next byte, after a pause of
// more than 300 ms, is a command (the power-off is answered), not the chunk's next byte.
TEST_F(BoxTest, AFastWriteLeftInTheMiddleOfAChunkTakesTheNextByteAsACommand) {
  Use(10);
  box().setOpenBox(true);
  box().faults().scriptedLoader = true;
  Ack({'g', 64, 0});
  BringUp();
  link->send('E');
  link->send(32);
  uint8_t b = 0;
  ASSERT_TRUE(link->receive(b));
  EXPECT_EQ(b, '2');
  const uint8_t some[5] = {1, 2, 3, 4, 5};
  link->sendAhead(some, sizeof some);
  EXPECT_FALSE(link->receive(b));  // 500 ms: no second '2'
  Ack({'b'});
  EXPECT_EQ(box().cardBitClocks(), kClocksPerEtu);
  EXPECT_FALSE(box().powered());
}

// ---- Link and time ----

TEST_F(BoxTest, SilentBoxCostsVirtualNotRealTime) {
  box().faults().silentFromHostByte = 1;
  const auto realStart = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    uint8_t b = 0;
    link->send('f');
    EXPECT_FALSE(link->receive(b));
  }
  const auto real = std::chrono::steady_clock::now() - realStart;
  EXPECT_EQ(link->nowNs(), 20 * SimLink::kReadTimeoutNs);
  EXPECT_LT(real, std::chrono::seconds(1));
}

TEST_F(BoxTest, PurgeDropsUnreadAnswers) {
  link->send('f');
  uint8_t b = 0;
  ASSERT_TRUE(link->receive(b));
  link->send('c');  // the rest of the board text is thrown away
  ASSERT_TRUE(link->receive(b));
  EXPECT_EQ(b, 1);
  EXPECT_FALSE(link->receive(b));
}

TEST_F(BoxTest, WireTimePacesBothDirections) {
  box().setWireTime(true);
  uint64_t t = link->nowNs();
  EXPECT_EQ(Cmd({'f'}, 9).size(), 9u);
  EXPECT_EQ(link->nowNs() - t, 10 * Box::kLinkByteNs);  // one byte out, nine back
  // Bytes handed over together follow each other on the line.
  t = link->nowNs();
  Ack({'A', 0x00, 0x00});
  EXPECT_EQ(link->nowNs() - t, 4 * Box::kLinkByteNs);
}

// ---- USB adapter ----

// Answers wait in the adapter for its latency timer, which expires every `latency` from the
// start; the host's bytes leave in the next 1 ms frame.
TEST_F(BoxTest, UsbAdapterHoldsAnswersUntilItsTimerExpires) {
  struct Case {
    uint64_t latencyMs;
    uint8_t command;
    size_t answers;
    uint64_t arrivalNs;  // of every answer byte
  };
  for (Case c : {Case{16, 'c', 1, 16 * kMs}, Case{1, 'c', 1, 2 * kMs}, Case{16, 'f', 9, 16 * kMs},
                 Case{255, 'p', 16, 255 * kMs}}) {
    Use(0);
    box().setWireTime(true);
    link->setAdapterLatencyNs(c.latencyMs * kMs);
    link->send(c.command);
    uint8_t b = 0;
    for (size_t i = 0; i < c.answers; ++i) {
      ASSERT_TRUE(link->receive(b)) << c.command << i;
      EXPECT_EQ(link->nowNs(), c.arrivalNs) << c.command << i;
    }
    EXPECT_FALSE(link->receive(b));
    // The timer keeps its rhythm: an exchange begun between two expiries ends at the next.
    link->advance(3 * kMs);
    const uint64_t sent = link->nowNs();
    link->send('c');
    ASSERT_TRUE(link->receive(b));
    EXPECT_EQ(link->nowNs() % (c.latencyMs * kMs), 0u) << c.latencyMs;
    EXPECT_LE(link->nowNs() - sent, std::max<uint64_t>(c.latencyMs, 2) * kMs) << c.latencyMs;
  }
}

TEST_F(BoxTest, UsbAdapterSendsHostBytesInTheNextFrameOneAfterTheOther) {
  Box box;
  box.setWireTime(true);
  UsbAdapter adapter(box);
  adapter.setLatencyNs(16 * kMs);
  for (uint8_t b : Bytes{'A', 0x10, 0x00}) adapter.hostByte(b, kMs / 3);
  uint8_t b = 0;
  uint64_t at = 0;
  ASSERT_TRUE(box.answer(b, at, 100 * kMs));  // the answer as it reaches the adapter
  EXPECT_EQ(b, 0x0D);
  EXPECT_EQ(at, kMs + 4 * Box::kLinkByteNs);  // three bytes out, one back
  EXPECT_EQ(box.avrAddress(), 0x10u);
}

// A stream that fills a packet before the timer expires reaches the host 62 bytes at a time;
// the purge before the next host byte drops what the adapter still holds.
TEST_F(BoxTest, UsbAdapterSendsAFullPacketAtOnce) {
  Use(1);
  box().faults().scriptedLoader = true;
  link->setAdapterLatencyNs(255 * kMs);
  BringUp();
  Ack({'g', 100, 0});
  link->send('d');
  std::vector<uint64_t> at;
  uint8_t b = 0;
  while (at.size() < 100 && link->receive(b)) at.push_back(link->nowNs());
  ASSERT_EQ(at.size(), 100u);
  EXPECT_EQ(at[61], at[0]);
  EXPECT_LT(at[0] % (255 * kMs), 250 * kMs);  // not a timer expiry: the packet was full
  EXPECT_EQ(at[62], at[0] + 255 * kMs);       // the timer restarted when it went
  EXPECT_EQ(at[99], at[62]);

  Ack({'g', 10, 0});
  link->send('d');
  link->advance(300 * kMs);  // the stream waits in the adapter, unread
  link->send('c');
  ASSERT_TRUE(link->receive(b));
  EXPECT_EQ(b, 1);
  EXPECT_FALSE(link->receive(b));
}

TEST_F(BoxTest, LinkOpenAndClose) {
  SimLink l;
  uint8_t b = 0;
  EXPECT_EQ(l.open(""), OpenResult::CannotOpen);
  l.send('f');
  EXPECT_FALSE(l.receive(b));
  EXPECT_EQ(l.nowNs(), 0u);  // nothing open: no wait
  l.setOpenResult(OpenResult::NotConfigured);
  EXPECT_EQ(l.open("x"), OpenResult::NotConfigured);
  EXPECT_FALSE(l.isOpen());
  l.setOpenResult(OpenResult::Ok);
  EXPECT_EQ(l.open("COM2"), OpenResult::Ok);
  l.close();
  l.close();
  EXPECT_FALSE(l.isOpen());
}

}  // namespace
}  // namespace tarvik::sim
