// What the card workflows leave behind when the box falls silent in the middle of a step:
// the card, the images, the labels and the files, step by step, and that the way back the
// workflows leave open (the rescue file, or writing the saved images) really restores the
// card. A label names a file only once it is written: a read that did not finish leaves the
// labels (and so the settings file) as they were.
#include <filesystem>

#include "tests/ops/bench.h"

namespace tarvik::test {
namespace {

bool Exists(const std::string& path) {
  return std::filesystem::exists(path);
}

// --- PIC: the whole-card read -------------------------------------------------------------

struct PicReadRow {
  const char* status;     // the status line when the step begins
  bool loaderWritten;     // the card's loader area has been touched
  bool wholeProgramRead;  // msPIC_PM holds the card's whole program
  bool eepromRead;        // msPIC_EE holds the card's EEPROM
};

const PicReadRow kPicReadRows[] = {
    {"PM...", false, false, false},
    {"PM...DM...Config...", false, true, false},
    {"PM...DM...Config...LOADER >...", true, true, false},
    {"PM...DM...Config...LOADER >...Zu CF...", true, true, false},
    {"PM...DM...Config...LOADER >...Zu CF...EEPROM...", true, true, false},
    {"PM...DM...Config...LOADER >...Zu CF...EEPROM...< LOADER...", true, true, true},
    {"PM...DM...Config...LOADER >...Zu CF...EEPROM...< LOADER...CF...", true, true, true},
};

TEST(PicCardReadFailures, EachStepLeavesWhatItShouldAndThePicWriteRestoresTheCard) {
  Marks marks;
  {
    Bench dry(0);
    FillPicCard(dry, 1);
    dry.front.saveAnswers = {dry.path("p.hex"), dry.path("e.bin")};
    marks = StepMarks(dry, &Session::btPicReadCardClick);
  }
  for (const auto& row : kPicReadRows) {
    SCOPED_TRACE(row.status);
    Bench b(0);
    FillPicCard(b, 1);
    const auto program = b.chip().program();
    const auto config = b.chip().config();
    const auto eeprom = b.eeprom().cells();
    const std::string pic = b.path("p.hex"), ee = b.path("e.bin");
    b.front.saveAnswers = {pic, ee};
    SilenceInStep(b, marks, row.status);

    EXPECT_FALSE(b.session.btPicReadCardClick());
    EXPECT_EQ(b.front.statusText, row.status);
    EXPECT_FALSE(b.front.messages().empty());
    EXPECT_FALSE(Exists(pic));
    EXPECT_FALSE(Exists(ee));
    EXPECT_EQ(b.front.text(Label::PicFileName), "");
    EXPECT_EQ(b.front.text(Label::EEFileName), "");
    EXPECT_EQ(b.eeprom().cells(), eeprom);
    if (!row.loaderWritten) {
      EXPECT_EQ(b.chip().program(), program);
    }
    if (row.wholeProgramRead) {
      EXPECT_EQ(b.im().msPIC_PM.bytes(), WordsLE(program));
    }
    if (row.eepromRead) {
      EXPECT_EQ(b.im().msPIC_EE.bytes(), eeprom);
    }
    // msPIC_CF holds the card's own configuration word, never the loader's.
    if (row.loaderWritten) {
      EXPECT_EQ(b.im().msPIC_CF.wordAt(14), config[7]);
    }

    if (row.loaderWritten) {
      Recover(b);
      b.front.answers = {true};
      ASSERT_TRUE(b.session.restoreCard(b.session.rescuePath()))
          << ::testing::PrintToString(b.front.messages());
      EXPECT_EQ(b.chip().program(), program);
      EXPECT_EQ(b.chip().config()[7], config[7]);
    }
  }
}

// --- PIC: the EEPROM-only write -------------------------------------------------------------

TEST(PicEepromWriteFailures, TheLoadedProgramStaysWholeAndTheCardIsUntouchedBeforeTheLoader) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"PM...", false},
      {"PM...CF...", false},
      {"PM...CF...LOADER...", true},
      {"PM...CF...LOADER...ZU CF...", true},
      {"PM...CF...LOADER...ZU CF...EEPROM...", true},
      {"PM...CF...LOADER...ZU CF...EEPROM...VERIFY...", true},
      {"PM...CF...LOADER...ZU CF...EEPROM...VERIFY...PM...", true},
      {"PM...CF...LOADER...ZU CF...EEPROM...VERIFY...PM...CF...", true}};
  Marks marks;
  {
    Bench dry(3);
    FillPicCard(dry, 2);
    LoadPicFiles(dry, 3, 256);
    marks = StepMarks(dry, &Session::btWritePicEEClick);
  }
  for (const auto& [status, loaderWritten] : rows) {
    SCOPED_TRACE(status);
    Bench b(3);
    FillPicCard(b, 2);
    LoadPicFiles(b, 3, 256);
    const auto program = b.chip().program();
    const MemImage loaded = b.im().msPIC_PM;
    SilenceInStep(b, marks, status);
    EXPECT_FALSE(b.session.btWritePicEEClick());
    EXPECT_EQ(b.front.statusText, status);
    EXPECT_EQ(b.im().msPIC_PM, loaded);
    EXPECT_EQ(b.im().msPIC_CF.wordAt(14) & 0x3D00, 0x3D00) << "a loader word is never kept";
    if (!loaderWritten) {
      EXPECT_EQ(b.chip().program(), program);
    }
  }
}

// --- AVR: the save-and-restore workflows ---------------------------------------------------

struct AvrRow {
  const char* status;
  bool erased;       // the first erase may have run
  bool flashSaved;   // msAVR_PM holds the card's flash (and its file is written)
  bool eepromSaved;  // msAVR_DM holds the card's internal EEPROM (and its file)
  bool extSaved;     // the external EEPROM's file is written
};

const AvrRow kAvrReadRows[] = {
    {"Читаем AVR Flash..", false, false, false, false},
    // The images and files take the card's flash and internal EEPROM together, once both
    // have been read (twice): a failed internal-EEPROM read leaves the loaded images.
    {"Читаем AVR Flash..Int EEPROM..", false, false, false, false},
    {"Читаем AVR Flash..Int EEPROM..Стираем AVR..", true, true, true, false},
    {"Читаем AVR Flash..Int EEPROM..Стираем AVR..Записываем LOADER..", true, true, true, false},
    {"..Читаем Ext EEPROM..", true, true, true, false},
    {"..Читаем Ext EEPROM..Стираем AVR..", true, true, true, true},
    {"..Записываем AVR Flash..", true, true, true, true},
    {"..Записываем AVR Flash..Проверяем..Записываем Int EEPROM..", true, true, true, true},
};

TEST(AvrCardReadFailures, EachStepLeavesWhatItShouldAndTheAvrWritesRestoreTheCard) {
  Marks marks;
  {
    Bench dry(8);
    FillAvrCard(dry, 1);
    dry.front.saveAnswers = {dry.path("f.bin"), dry.path("d.bin"), dry.path("e.bin")};
    marks = StepMarks(dry, &Session::btAVR_RD_CARDClick);
  }
  for (const auto& row : kAvrReadRows) {
    SCOPED_TRACE(row.status);
    Bench b(8);
    FillAvrCard(b, 1);
    const auto program = b.chip().program();
    const auto data = b.chip().data();
    const std::string pm = b.path("f.bin"), dm = b.path("d.bin"), ee = b.path("e.bin");
    b.front.saveAnswers = {pm, dm, ee};
    b.im().msAVR_PM.assign(std::vector<uint8_t>{1, 2, 3, 4});  // loaded before the run
    SilenceInStep(b, marks, row.status);

    EXPECT_FALSE(b.session.btAVR_RD_CARDClick());
    EXPECT_EQ(b.front.statusText, row.status);
    EXPECT_FALSE(b.front.messages().empty());
    EXPECT_EQ(Exists(ee), row.extSaved);
    EXPECT_EQ(b.front.text(Label::AvrEeFile), row.extSaved ? ee : "");
    EXPECT_EQ(b.front.text(Label::AvrPmFile), row.flashSaved ? pm : "");
    EXPECT_EQ(b.front.text(Label::AvrDmFile), row.eepromSaved ? dm : "");
    if (!row.erased) {
      EXPECT_EQ(b.chip().program(), program);
      EXPECT_EQ(b.chip().data(), data);
    }
    const auto flash = Wrapped(program, b.session.fields().AvrPmSize);
    EXPECT_EQ(Exists(pm), row.flashSaved);
    EXPECT_EQ(Exists(dm), row.eepromSaved);
    if (row.flashSaved) {
      EXPECT_EQ(b.im().msAVR_PM.bytes(), flash);
      EXPECT_EQ(ReadBytes(pm), flash);
    } else {
      EXPECT_EQ(b.im().msAVR_PM.size(), 4u) << "a failed read leaves the loaded image";
    }
    if (row.eepromSaved) {
      EXPECT_EQ(b.im().msAVR_DM.bytes(), data);
    }

    if (row.eepromSaved) {
      Recover(b);
      b.front.answers = {true};
      ASSERT_TRUE(b.session.btAVR_WR_PMClick()) << ::testing::PrintToString(b.front.messages());
      ASSERT_TRUE(b.session.btAVR_WR_DMClick());
      EXPECT_EQ(b.chip().program(), program);
      EXPECT_EQ(b.chip().data(), data);
    }
  }
}

TEST(AvrEepromWriteFailures, TheCardsOwnImagesAreKeptForTheWayBack) {
  struct Row {
    const char* status;
    bool erased;
    const char* endsWith = nullptr;  // the status line left, when the run goes past the step
  };
  // The EEPROM write cannot stop the run: silent there, it goes on to the verification and
  // stops at the next command.
  const Row rows[] = {
      {"Читаем AVR Flash..", false},
      {"Читаем AVR Flash..Int EEPROM..", false},
      {"Читаем AVR Flash..Int EEPROM..Стираем AVR..Записываем LOADER..", true},
      {"..Записываем Ext EEPROM..", true, "..Записываем Ext EEPROM..Проверяем Ext EEPROM.."},
      {"..Записываем Ext EEPROM..Проверяем Ext EEPROM..", true},
      {"..Стираем AVR..", true},
      {"..Записываем AVR Flash..", true}};
  Marks marks;
  {
    Bench dry(9);
    FillAvrCard(dry, 5);
    LoadAvrFiles(dry, 6, 64);
    marks = StepMarks(dry, &Session::btAVR_WR_EEClick);
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    Bench b(9);
    FillAvrCard(b, 5);
    LoadAvrFiles(b, 6, 64);
    const auto program = b.chip().program();
    const auto data = b.chip().data();
    SilenceInStep(b, marks, row.status);
    EXPECT_FALSE(b.session.btAVR_WR_EEClick());
    EXPECT_EQ(b.front.statusText, row.endsWith ? row.endsWith : row.status);
    EXPECT_EQ(b.front.text(Label::AvrPmFile), b.path("in_flash.bin"));
    if (!row.erased) {
      EXPECT_EQ(b.chip().program(), program);
      continue;
    }
    EXPECT_EQ(b.im().msAVR_PM.bytes(), Wrapped(program, b.session.fields().AvrPmSize));
    EXPECT_EQ(b.im().msAVR_DM.bytes(), data);
    Recover(b);
    b.front.answers = {true};
    ASSERT_TRUE(b.session.btAVR_WR_PMClick()) << ::testing::PrintToString(b.front.messages());
    ASSERT_TRUE(b.session.btAVR_WR_DMClick());
    EXPECT_EQ(b.chip().program(), program);
    EXPECT_EQ(b.chip().data(), data);
  }
}

// --- the whole-card writes: images unchanged, the run can simply be repeated ---------------

TEST(WholeCardWriteFailures, ImagesStayAndARepeatedRunWritesTheCard) {
  struct Case {
    int card;
    bool (Session::*run)();
    std::vector<std::string> statuses;
  };
  const Case cases[] = {
      {0,
       &Session::btPicWriteCardClick,
       {"Чистим PIC...", "Чистим PIC...LOADER...", "Чистим PIC...LOADER...ZU CF...EEPROM...",
        "Чистим PIC...LOADER...ZU CF...EEPROM...VERIFY...", "Чистим PIC...PM...",
        "Чистим PIC...PM...DM...CF..."}},
      {10,
       &Session::btAVR_WR_CARDClick,
       {"Стираем AVR..", "Стираем AVR..Записываем LOADER..", "..Записываем Ext EEPROM..",
        "..Записываем Ext EEPROM..Проверяем..", "..Записываем AVR Flash..",
        "..Записываем Int EEPROM.."}},
  };
  for (const auto& c : cases) {
    Marks marks;
    auto load = [&](Bench& b) {
      if (FamilyOf(c.card) == Family::Pic) {
        LoadPicFiles(b, 4, 300);
      } else {
        LoadAvrFiles(b, 4, 300);
      }
    };
    {
      Bench dry(c.card);
      load(dry);
      marks = StepMarks(dry, c.run);
    }
    for (const auto& status : c.statuses) {
      SCOPED_TRACE(status);
      Bench b(c.card);
      load(b);
      const Images before = b.im();
      SilenceInStep(b, marks, status);
      EXPECT_FALSE((b.session.*c.run)());
      EXPECT_EQ(b.front.statusText, status);
      EXPECT_EQ(b.im().msPIC_PM, before.msPIC_PM);
      EXPECT_EQ(b.im().msPIC_EE, before.msPIC_EE);
      EXPECT_EQ(b.im().msPIC_CF, before.msPIC_CF);
      EXPECT_EQ(b.im().msAVR_PM, before.msAVR_PM);
      EXPECT_EQ(b.im().msAVR_EE, before.msAVR_EE);
      Recover(b);
      ASSERT_TRUE((b.session.*c.run)()) << ::testing::PrintToString(b.front.messages());
      const auto& ee = FamilyOf(c.card) == Family::Pic ? before.msPIC_EE : before.msAVR_EE;
      ASSERT_EQ(ee.size(), 300u);
      EXPECT_TRUE(std::equal(ee.bytes().begin(), ee.bytes().end(), b.eeprom().cells().begin()));
    }
  }
}

}  // namespace
}  // namespace tarvik::test
