// The PIC configuration write: the box answers each word of 'q' with the word the chip then
// holds, and a word that came back other than it was sent (a bit the line flipped on its way
// to the box) fails the write instead of ending "Ok!".
#include "assets/loaders.h"
#include "files/writers.h"
#include "ops/rescue.h"
#include "tests/ops/bench.h"
#include "tests/support/recording.h"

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

// A bit flipped on its way to the box can make the configuration word programmed on the way
// back take a protection bit (0x3132 reaches the chip as 0x3122: CP0 of a PIC16F87x), which
// only an erase of the whole chip clears. The rescue files hold the whole program memory and
// data EEPROM, so the restore erases the chip and writes it all back; a file of the loader
// area only (as earlier versions wrote them) cannot, and the restore says so.
TEST(PicConfigWrite, AProtectionBitTheLineProgramsIsUndoneFromTheRescueFile) {
  struct Run {
    const char* name;
    bool (Session::*run)();
    int saveDialogs;
    const char* step;  // the box falls silent here, the loader in the card
    bool whole;        // the rescue file as the run writes it (else: the loader area only)
  };
  const Run runs[] = {
      {"PIC read card", &Session::btPicReadCardClick, 2,
       "PM...DM...Config...LOADER >...Zu CF...EEPROM...", true},
      {"PIC read EEPROM", &Session::btReadPIC_EEClick, 1, "PM...CF...LOADER...ZU CF...EEPROM...",
       true},
      {"PIC read EEPROM, a file of the loader area", &Session::btReadPIC_EEClick, 1,
       "PM...CF...LOADER...ZU CF...EEPROM...", false},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    const auto prepare = [&](Bench& b) {
      FillPicCard(b, 7);
      b.front.clearRecord();
      for (int i = 0; i < r.saveDialogs; ++i) {
        b.front.saveAnswers.push_back(b.path("out" + std::to_string(i)));
      }
    };
    Marks marks;
    {
      Bench dry(6);
      prepare(dry);
      marks = StepMarks(dry, r.run);
    }
    Bench b(6);
    prepare(b);
    const auto program = b.chip().program();
    const auto data = b.chip().data();
    std::vector<uint8_t> sent = {'q'};
    std::vector<uint16_t> config;
    for (int i = 0; i < 8; ++i) config.push_back(b.chip().picReadConfig(i));
    for (int i = 0; i < 7; ++i) {
      sent.push_back(static_cast<uint8_t>(config[i]));
      sent.push_back(static_cast<uint8_t>(config[i] >> 8));
    }
    sent.push_back(static_cast<uint8_t>(config[7]));
    ASSERT_EQ(config[7] & 0x10, 0x10);
    SilenceInStep(b, marks, r.step);
    EXPECT_FALSE((b.session.*r.run)());
    const std::string rescue = b.session.rescuePath();
    ASSERT_FALSE(rescue.empty());
    if (!r.whole) {
      MemImage area, cf, none;
      const size_t words = LoaderImage(PicLoaderSlotFor(b.session.fields().EeType)).size() / 2;
      for (size_t i = 0; i < words; ++i) area.appendWord(program[i]);
      for (uint16_t w : config) cf.appendWord(w);
      RecordingNotifier n;
      ASSERT_TRUE(SavePicHex(rescue, area, cf, none, n));
    }

    Recover(b);
    b.link.flipToBox(sent, {{1, 0x10}});
    b.front.answers = {true};
    const bool restored = b.session.restoreCard(rescue);
    const auto messages = b.front.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Ошибка записи PIC CF 0007:" + Hex4(config[7]) + "<>" +
                               Hex4(static_cast<uint16_t>(config[7] ^ 0x10)));
    if (r.whole) {
      EXPECT_TRUE(restored) << ::testing::PrintToString(messages);
      EXPECT_NE(messages.back().find("будет стёрта целиком"), std::string::npos);
      EXPECT_EQ(b.chip().program(), program);
      EXPECT_EQ(b.chip().data(), data);
      for (int i : {0, 1, 2, 3, 7}) EXPECT_EQ(b.chip().picReadConfig(i), config[i]) << i;
      EXPECT_TRUE(b.front.statusText.ends_with("Ok!")) << b.front.statusText;
    } else {
      EXPECT_FALSE(restored);
      EXPECT_NE(messages.back().find("снимает только стирание всей карточки"), std::string::npos)
          << messages.back();
      EXPECT_NE(b.chip().picReadConfig(7), config[7]) << "the protection bit stays";
    }
  }
}


// A whole-card read's rescue file holds the whole chip: a card that lost more than the
// loader area between the failed run and its restore (erased meanwhile) gets all of it back,
// not only the loader area and the configuration words over an erased program.
TEST(PicRestore, ACardErasedAfterTheFailedRunGetsItsWholeChipBack) {
  const auto prepare = [](Bench& b) {
    FillPicCard(b, 7);
    b.front.clearRecord();
    b.front.saveAnswers = {b.path("out0"), b.path("out1")};
  };
  Marks marks;
  {
    Bench dry(6);
    prepare(dry);
    marks = StepMarks(dry, &Session::btPicReadCardClick);
  }
  Bench b(6);
  prepare(b);
  const auto program = b.chip().program();
  const auto data = b.chip().data();
  SilenceInStep(b, marks, "PM...DM...Config...LOADER >...Zu CF...EEPROM...");
  EXPECT_FALSE(b.session.btPicReadCardClick());
  const std::string rescue = b.session.rescuePath();
  ASSERT_FALSE(rescue.empty());
  Recover(b);
  b.chip().picBulkErase();
  b.front.answers = {true};
  EXPECT_TRUE(b.session.restoreCard(rescue)) << ::testing::PrintToString(b.front.messages());
  EXPECT_EQ(b.chip().program(), program);
  EXPECT_EQ(b.chip().data(), data);
  EXPECT_TRUE(b.front.statusText.ends_with("Ok!")) << b.front.statusText;
}

}  // namespace
}  // namespace tarvik::test
