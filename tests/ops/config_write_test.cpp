// The PIC configuration write: the box answers each word of 'q' with the word the chip then
// holds, and a word that came back other than it was sent (a bit the line flipped on its way
// to the box) fails the write instead of ending "Ok!".
#include "ops/rescue.h"
#include "tests/ops/bench.h"

namespace tarvik::test {
namespace {

struct ConfigRun {
  const char* name;
  bool (Session::*run)();
  int saveDialogs;
  int occurrence;    // which 'q' of the run the line spoils
  bool keepsFirmware;  // the loader is in the card when the write fails
};

const ConfigRun kRuns[] = {
    {"PIC write", &Session::btWritePicClick, 0, 1, false},
    {"PIC whole-card write", &Session::btPicWriteCardClick, 0, 2, false},
    {"PIC read card", &Session::btPicReadCardClick, 2, 2, true},
    {"PIC read EEPROM", &Session::btReadPIC_EEClick, 1, 2, true},
    {"PIC write EEPROM", &Session::btWritePicEEClick, 0, 2, true},
};

TEST(PicConfigWrite, AWordTheBoxAnswersOtherwiseThanSentFailsTheWrite) {
  for (const ConfigRun& r : kRuns) {
    SCOPED_TRACE(r.name);
    Bench b(6);
    FillPicCard(b, 7);
    LoadPicFiles(b, 9, 100);
    b.front.clearRecord();
    for (int i = 0; i < r.saveDialogs; ++i) {
      b.front.saveAnswers.push_back(b.path("out" + std::to_string(i)));
    }
    // The user ID word 0 the spoilt write sends: the card's own for a run that keeps the
    // firmware, else the file's.
    const uint16_t word0 = r.keepsFirmware ? b.chip().picReadConfig(0) : b.im().msPIC_CF.wordAt(0);
    // Bit 12 of user ID 0 flipped on its way to the box (0x3FFF reaches the chip as 0x2FFF).
    b.link.flipToBox({'q', static_cast<uint8_t>(word0), static_cast<uint8_t>(word0 >> 8)},
                     {{r.occurrence, 0x10}});
    EXPECT_FALSE((b.session.*r.run)());
    const auto messages = b.front.messages();
    ASSERT_FALSE(messages.empty());
    const std::string mismatch = "Ошибка записи PIC CF 0000:" + Hex4(word0) + "<>" +
                                 Hex4(static_cast<uint16_t>(word0 ^ 0x1000));
    EXPECT_EQ(messages.front(), mismatch) << ::testing::PrintToString(messages);
    EXPECT_EQ(b.front.statusText.find("Ok!", b.front.statusText.rfind("CF...")),
              std::string::npos)
        << b.front.statusText;
    EXPECT_FALSE(b.box().powered());
    if (r.keepsFirmware) {
      ASSERT_FALSE(b.session.rescuePath().empty());
      EXPECT_EQ(messages.back(), LoaderInCardMessage(b.session.rescuePath()));
    }
  }
}

}  // namespace
}  // namespace tarvik::test
