// The card EEPROM verified through the loader: the card's firmware goes out and comes back
// as in the EEPROM-only reads, the EEPROM is compared and never written, and a failure with
// the loader in the card leaves the rescue file named, as in every card workflow.
#include <filesystem>

#include "tests/ops/bench.h"

namespace tarvik::test {
namespace {

struct VerifyFlow {
  const char* name;
  int card;
  bool (Session::*run)();
  const char* verifyStep;  // the status at which the EEPROM is compared
};

const VerifyFlow kFlows[] = {
    {"PIC", 0, &Session::verifyPicCardEeprom, "PM...CF...LOADER...ZU CF...VERIFY..."},
    {"AVR", 10, &Session::verifyAvrCardEeprom, "..Проверяем Ext EEPROM.."},
};

bool IsPic(const VerifyFlow& f) {
  return FamilyOf(f.card) == Family::Pic;
}

// A card of its own and, as the loaded file, the first 100 bytes of its EEPROM, with
// `flip` changed in the file. The loaded program image is a pattern the card does not hold.
void Prepare(Bench& b, const VerifyFlow& f, int flip = -1) {
  FillCard(b, 7);
  std::vector<uint8_t> file(b.eeprom().cells().begin(), b.eeprom().cells().begin() + 100);
  if (flip >= 0) file[static_cast<size_t>(flip)] ^= 0x10;
  (IsPic(f) ? b.im().msPIC_EE : b.im().msAVR_EE).assign(file);
  (IsPic(f) ? b.im().msPIC_PM : b.im().msAVR_PM).assign(Pattern(64, 3));
  b.front.clearRecord();
}

size_t RescueFileCount(Bench& b) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(b.path("rescue"), ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

TEST(CardEepromVerify, ComparesAndPutsTheFirmwareBackWithoutWritingTheEeprom) {
  for (const VerifyFlow& f : kFlows) {
    for (int flip : {-1, 0, 99}) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(flip));
      Bench b(f.card);
      Prepare(b, f, flip);
      const auto program = b.chip().program();
      const auto data = b.chip().data();
      const auto cells = b.eeprom().cells();
      const bool same = (b.session.*f.run)();
      EXPECT_EQ(same, flip < 0) << ::testing::PrintToString(b.front.messages());
      EXPECT_EQ(b.front.messages(), flip < 0 ? std::vector<std::string>{}
                                             : std::vector<std::string>{"Обнаружено 1 ошибок"});
      const std::string status = b.front.status();
      EXPECT_EQ(status.substr(status.size() - (flip < 0 ? 3 : 13)), flip < 0 ? "Ok!" : "Ошибка!");
      EXPECT_NE(::testing::PrintToString(b.front.statuses()).find("LOADER"), std::string::npos);
      EXPECT_EQ(b.chip().program(), program) << "the firmware is back";
      EXPECT_EQ(b.chip().data(), data);
      EXPECT_EQ(b.eeprom().cells(), cells) << "the EEPROM is not written";
      EXPECT_EQ(RescueFileCount(b), 0u);
      EXPECT_FALSE(b.session.loaderInCard());
      EXPECT_EQ((IsPic(f) ? b.im().msPIC_PM : b.im().msAVR_PM).bytes(), Pattern(64, 3))
          << "the loaded image stays";
    }
  }
}

// The box falling silent while the EEPROM is compared leaves the loader in the card: the
// last message names the rescue file, which puts the card back.
TEST(CardEepromVerify, AFailureWithTheLoaderInTheCardNamesTheRescueFile) {
  for (const VerifyFlow& f : kFlows) {
    SCOPED_TRACE(f.name);
    Bench dry(f.card);
    Prepare(dry, f);
    const Marks marks = StepMarks(dry, f.run);
    Bench b(f.card);
    Prepare(b, f);
    const auto program = b.chip().program();
    SilenceInStep(b, marks, f.verifyStep);
    EXPECT_FALSE((b.session.*f.run)());
    EXPECT_TRUE(b.session.loaderInCard());
    const std::string rescue = b.session.rescuePath();
    ASSERT_TRUE(std::filesystem::exists(rescue)) << rescue;
    const auto messages = b.front.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages.back().find("В карточке LOADER вместо её прошивки."), std::string::npos);
    EXPECT_NE(messages.back().find(rescue), std::string::npos) << messages.back();
    Recover(b);
    b.front.answers = {true};
    ASSERT_TRUE(b.session.restoreCard(rescue)) << ::testing::PrintToString(b.front.messages());
    EXPECT_EQ(b.chip().program(), program);
  }
}

}  // namespace
}  // namespace tarvik::test
