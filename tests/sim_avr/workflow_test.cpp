// The whole-card workflows of the AVR page end to end: session and scripted front, the
// in-process virtual programmer, and the real AVR loader running on the simulated card.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "card/catalogue.h"
#include "sim/box/card.h"
#include "sim/card/card_side.h"
#include "tests/ops/bench.h"

namespace tarvik::test {
namespace {

// Replaces the first occurrence of `word` in the session's loader image of `slot`.
bool CorruptLoader(Bench& b, int slot, uint16_t word, uint16_t replacement) {
  MemImage& image = b.im().msLoader[slot];
  std::vector<uint8_t> bytes(image.size());
  image.seek(0);
  image.read(bytes.data(), bytes.size());
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    if (uint16_t(bytes[i] | bytes[i + 1] << 8) == word) {
      bytes[i] = uint8_t(replacement);
      bytes[i + 1] = uint8_t(replacement >> 8);
      image.assign(bytes.data(), bytes.size());
      return true;
    }
  }
  return false;
}

class AvrWholeCard : public ::testing::TestWithParam<int> {};

// Writes the whole card (external EEPROM through the loader, then the card's own flash and
// internal EEPROM), then reads it back whole into files.
TEST_P(AvrWholeCard, WriteThenReadThroughTheLoader) {
  const int index = GetParam();
  Bench run(index);
  const CardTypeInfo& type = kCardTypes[size_t(index)];
  const std::vector<uint8_t> firmware = Pattern(256, 1);  // 128 words of the card's own code
  const std::vector<uint8_t> internal = Pattern(*type.avrDmBytes, 2);
  const std::vector<uint8_t> external = Pattern(type.eeBytes, 3);
  Images& im = run.session.images();
  im.msAVR_PM.assign(firmware.data(), firmware.size());
  im.msAVR_DM.assign(internal.data(), internal.size());
  im.msAVR_EE.assign(external.data(), external.size());

  ASSERT_TRUE(run.session.btAVR_WR_CARDClick()) << ::testing::PrintToString(run.front.messages());
  EXPECT_EQ(run.eeprom().cells(), external);
  // The loader is gone: the card holds its own firmware again.
  for (size_t w = 0; w < firmware.size() / 2; ++w) {
    ASSERT_EQ(run.chip().avrReadFlash(uint32_t(w)),
              uint16_t(firmware[2 * w] | firmware[2 * w + 1] << 8))
        << "flash word " << w;
  }
  EXPECT_EQ(run.chip().avrReadFlash(uint32_t(firmware.size() / 2)), 0xFFFF);

  run.front.saveAnswers = {run.path("flash.bin"), run.path("int.bin"), run.path("ext.bin")};
  ASSERT_TRUE(run.session.btAVR_RD_CARDClick()) << ::testing::PrintToString(run.front.messages());
  EXPECT_EQ(ReadBytes(run.path("ext.bin")), external);
  EXPECT_EQ(ReadBytes(run.path("int.bin")), internal);
  const std::vector<uint8_t> flash = ReadBytes(run.path("flash.bin"));
  ASSERT_EQ(flash.size(), 2u * *type.avrPmSize);
  EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), flash.begin()));
  EXPECT_TRUE(run.front.messages().empty()) << ::testing::PrintToString(run.front.messages());
}

INSTANTIATE_TEST_SUITE_P(Avr, AvrWholeCard, ::testing::Values(8, 9, 10, 11, 12),
                         [](const auto& info) { return "card" + std::to_string(info.param); });

// Every AVR card type gets a card that runs its program, not the scripted stand-in.
TEST(AvrRunningCard, ServesEveryAvrCardType) {
  for (int index = 8; index <= 12; ++index) {
    sim::Card card(index, sim::CpuOfCardType(index), sim::EepromOfCardType(index));
    EXPECT_NE(sim::MakeRunningCard(card.chip.view(), card.eeprom), nullptr) << index;
  }
}

// A loader with one corrupted word: the transfer fails with the system's message.
struct BrokenLoaderCase {
  const char* name;
  int cardIndex;
  int slot;
  uint16_t word, replacement;
  bool write;
  const char* message;
};
void PrintTo(const BrokenLoaderCase& c, std::ostream* os) {
  *os << c.name;
}

const BrokenLoaderCase kBroken[] = {
    // The receiver's first word undefined: the loader never hears the box.
    {"deaf_read", 9, AVR_L4, 0x9BB1, 0xFFFF, false, "Нет связи с программатором (read eeprom) 1"},
    {"deaf_write", 8, AVR_L3, 0x9BB1, 0xFFFF, true, "Нет связи с программатором (not ask) 1"},
    // The request byte '2' changed to '1'.
    {"wrong_request", 12, AVR_L2, 0xE322, 0xE321, true, "Карточка не отвечает (bad ask) 1 49"},
};

class AvrBrokenLoader : public ::testing::TestWithParam<BrokenLoaderCase> {};

TEST_P(AvrBrokenLoader, FailsWithTheMessage) {
  const BrokenLoaderCase& c = GetParam();
  Bench run(c.cardIndex);
  ASSERT_TRUE(CorruptLoader(run, c.slot, c.word, c.replacement));
  const size_t n = kCardTypes[size_t(c.cardIndex)].eeBytes;
  const std::vector<uint8_t> before = run.eeprom().cells();
  bool ok;
  if (c.write) {
    const std::vector<uint8_t> data = Pattern(n, 4);
    run.session.images().msAVR_EE.assign(data.data(), data.size());
    ok = run.session.btAVR_WR_EEClick();
  } else {
    run.front.saveAnswers = {run.path("ext.bin")};
    ok = run.session.btAVR_RD_EEClick();
  }
  EXPECT_FALSE(ok);
  const auto messages = run.front.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), c.message), messages.end())
      << ::testing::PrintToString(messages);
  EXPECT_EQ(run.eeprom().cells(), before);
}

INSTANTIATE_TEST_SUITE_P(Avr, AvrBrokenLoader, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

// The 24C16 loader in place of the 24C64 one, on an AT90S8515 card with a 24C64: the second
// 256-byte block is refused and the write stops there with the EEPROM's 'E'.
TEST(AvrWrongLoader, SmallEepromLoaderOnA24C64CardFails) {
  Bench run(10);
  MemImage& slot = run.session.images().msLoader[AVR_L1];
  slot.assign(run.session.images().msLoader[AVR_L3]);
  const std::vector<uint8_t> data = Pattern(8192, 5);
  run.session.images().msAVR_EE.assign(data.data(), data.size());
  EXPECT_FALSE(run.session.btAVR_WR_EEClick());
  const auto messages = run.front.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Карточка не отвечает (bad ask) 257 69"),
            messages.end())
      << ::testing::PrintToString(messages);
}

}  // namespace
}  // namespace tarvik::test
