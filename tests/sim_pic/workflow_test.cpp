// The whole-card workflows of the PIC page end to end for every PIC card type: session and
// scripted front, the in-process virtual programmer, and the real PIC loader running on the
// simulated card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/catalogue.h"
#include "files/hex.h"
#include "files/writers.h"
#include "sim/box/card.h"
#include "sim/card/card_side.h"
#include "tests/ops/bench.h"
#include "tests/support/recording.h"

namespace tarvik::test {
namespace {

// The card's own firmware, data and configuration (unprotected), an EEPROM full of a
// pattern; the files to write loaded as the window loads them.
void PrepareCard(Bench& b, size_t eeFileBytes) {
  sim::Chip& chip = b.chip();
  for (size_t i = 0; i < chip.program().size(); ++i) {
    chip.program()[i] = uint16_t((i * 29 + 5) & 0x3FFF);
  }
  chip.picWriteConfig(7, uint16_t(PicProtectionMask(b.session.cardIndex()) | 0x2));
  const auto cells = Pattern(b.eeprom().size(), 9);
  b.eeprom().cells().assign(cells.begin(), cells.end());

  RecordingNotifier n;
  MemImage pm, dm, cf;
  for (uint32_t i = 0; i < b.session.fields().PicPmWords; ++i) {
    pm.appendWord(uint16_t((i * 11 + 3) & 0x3FFF));
  }
  for (uint32_t i = 0; i < b.session.fields().PicDmBytes; ++i) {
    dm.appendByte(uint8_t(i + 3));
    dm.appendByte(0);
  }
  for (int i = 0; i < 8; ++i) cf.appendWord(0x3FFF);
  cf.setWordAt(14, uint16_t(PicProtectionMask(b.session.cardIndex()) | 0x1));
  ASSERT_TRUE(SavePicHex(b.path("in.hex"), pm, cf, dm, n));
  WriteBytes(b.path("in.bin"), Pattern(eeFileBytes, 3));
  b.front.labels[int(Label::PicFileName)] = b.path("in.hex");
  b.front.labels[int(Label::EEFileName)] = b.path("in.bin");
  b.session.N5Click();
  b.front.clearRecord();
}

class PicWholeCard : public testing::TestWithParam<int> {};

TEST_P(PicWholeCard, WriteThenReadEveryByteThroughTheLoader) {
  const int index = GetParam();
  Bench b(index);
  const size_t eeBytes = kCardTypes[size_t(index)].eeBytes;
  PrepareCard(b, eeBytes);
  const std::vector<uint8_t> external = Pattern(eeBytes, 3);

  ASSERT_TRUE(b.session.btPicWriteCardClick()) << testing::PrintToString(b.front.messages());
  EXPECT_FALSE(b.box().runningScriptedLoader());
  EXPECT_EQ(b.eeprom().cells(), external);
  const auto firmware = b.chip().program();  // the loaded program, the loader gone

  b.front.saveAnswers = {b.path("card.hex"), b.path("card.bin")};
  ASSERT_TRUE(b.session.btPicReadCardClick()) << testing::PrintToString(b.front.messages());
  EXPECT_EQ(ReadBytes(b.path("card.bin")), external);
  EXPECT_EQ(b.chip().program(), firmware) << "the card's firmware is put back after the read";
  EXPECT_TRUE(b.front.messages().empty()) << testing::PrintToString(b.front.messages());
}

INSTANTIATE_TEST_SUITE_P(Pic, PicWholeCard, testing::Range(0, 8),
                         [](const auto& info) { return "card" + std::to_string(info.param); });

TEST(PicRunningCard, ServesEveryPicCardType) {
  for (int index = 0; index <= 7; ++index) {
    sim::Card card(index, sim::CpuOfCardType(index), sim::EepromOfCardType(index));
    EXPECT_NE(sim::MakeRunningCard(card.chip.view(), card.eeprom), nullptr) << index;
  }
}

TEST(PicWholeCardPadding, A1000ByteImageOnA24C16IsWrittenAsWholePagesAndVerified) {
  Bench b(0);
  PrepareCard(b, 1000);
  const auto before = b.eeprom().cells();
  ASSERT_TRUE(b.session.btPicWriteCardClick()) << testing::PrintToString(b.front.messages());
  const auto external = Pattern(1000, 3);
  EXPECT_TRUE(std::equal(external.begin(), external.end(), b.eeprom().cells().begin()));
  // The filler went to 1000..1007 only; the cells past the last page are as they were.
  EXPECT_TRUE(std::equal(before.begin() + 1008, before.end(), b.eeprom().cells().begin() + 1008));
}

// A wrong or broken loader fails the transfer with the system's message, not a hang.
struct BrokenCase {
  const char* name;
  int card;
  int loaderFrom;   // the slot whose image is put into the card's loader slot
  int corruptWord;  // a word replaced by a NOP, or -1
  const char* message;
};
class PicBrokenLoader : public testing::TestWithParam<BrokenCase> {};

TEST_P(PicBrokenLoader, TheEepromWriteStopsWithTheMessage) {
  const BrokenCase k = GetParam();
  Bench b(k.card);
  PrepareCard(b, 1024);
  const int slot = PicLoaderSlotFor(b.session.fields().EeType);
  MemImage& loader = b.im().msLoader[size_t(slot)];
  loader = b.im().msLoader[size_t(k.loaderFrom)];
  if (k.corruptWord >= 0) {
    std::vector<uint8_t> bytes = loader.bytes();
    bytes[size_t(2 * k.corruptWord)] = 0;
    bytes[size_t(2 * k.corruptWord + 1)] = 0;
    loader.assign(bytes.data(), bytes.size());
  }
  EXPECT_FALSE(b.session.btPicWriteCardClick());
  // The loader's failure, then what the card holds and what to do.
  const auto messages = b.front.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], k.message);
  EXPECT_EQ(messages.back(), LoaderInCardMessage(""));
}

INSTANTIATE_TEST_SUITE_P(
    Loaders, PicBrokenLoader,
    testing::Values(
        // The pointer to TRISB lost: the loader never answers.
        BrokenCase{"silent", 0, PIC_L1, 2, "Нет связи с программатором (not ask) 1"},
        // A 24C16 loader on a 24C64 card: block 1 (device address 0xA2) never answers.
        BrokenCase{"wrong_eeprom", 1, PIC_L1, -1, "Карточка не отвечает (bad ask) 257 69"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvik::test
