// A card that holds the loader, and the user's files: a read alone saves what the card holds
// but says what it is; a read that is refused or does not finish names no file (in the
// labels, and so in the settings file); a whole-card write that fails with the loader in the
// card says so and what to do.
#include <filesystem>

#include "assets/loaders.h"
#include "files/system.h"
#include "ops/rescue.h"
#include "tests/ops/bench.h"

namespace tarvik::test {
namespace {

bool IsPic(int card) {
  return FamilyOf(card) == Family::Pic;
}

// The card type's loader in the chip from word 0, as a run that did not end well leaves it.
void PutLoader(Bench& b, int card) {
  const CardFields& f = b.session.fields();
  const int slot = IsPic(card) ? PicLoaderSlotFor(f.EeType) : AvrLoaderSlotFor(f.EeType);
  const std::vector<uint16_t> words = LoaderWords(slot);
  for (size_t i = 0; i < words.size(); ++i) b.chip().program()[i] = words[i];
}

// A rescue file of the card type under the stem's name (both files of an AVR pair).
std::string PutRescue(Bench& b, int card, const std::string& stem) {
  const std::string folder = b.path("rescue");
  std::filesystem::create_directories(folder);
  const std::string head = folder + kPathSeparator + stem + "-" + RescueTag(card);
  if (IsPic(card)) {
    WriteBytes(head + kRescuePicSuffix, {':'});
    return head + kRescuePicSuffix;
  }
  WriteBytes(head + kRescueEepromSuffix, {1});
  WriteBytes(head + kRescueFlashSuffix, {1});
  return head + kRescueFlashSuffix;
}

struct Alone {
  const char* name;
  int card;
  bool (Session::*run)();
  Label label;
};
const Alone kAlone[] = {
    {"PIC", 3, &Session::btReadPicClick, Label::PicFileName},
    {"AVR Flash", 10, &Session::btAVR_RD_PMClick, Label::AvrPmFile},
};

// The read saves the loader (it is what the card holds), names the newest of the card
// type's two rescue files and the next step, and does not end "Ok!". Before, it saved the
// loader as if it were the firmware and ended "Ok!".
TEST(LoaderCard, AReadAloneSavesWhatTheCardHoldsAndSaysItIsTheLoader) {
  for (const Alone& a : kAlone) {
    SCOPED_TRACE(a.name);
    Bench b(a.card);
    PutLoader(b, a.card);
    PutRescue(b, a.card, "20261224-041530");
    const std::string newest = PutRescue(b, a.card, "20261224-041530.2");
    PutRescue(b, a.card, "20261223-235959");
    const std::string file = b.path("read.bin");
    b.front.saveAnswers = {file};
    EXPECT_FALSE((b.session.*a.run)());
    EXPECT_EQ(b.front.messages(), std::vector<std::string>{LoaderFoundMessage(newest)});
    EXPECT_NE(b.front.messages()[0].find("\"Восстановить карточку\""), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(b.front.text(a.label), file) << "the file was written";
    EXPECT_EQ(b.front.statusText.find("Ok!"), std::string::npos) << b.front.statusText;
  }
}

// An AVR in lock mode 3 answers the flash read with its addresses: saved, and said.
TEST(LoaderCard, AFlashReadOfALockedAvrSaysTheChipIsProtected) {
  Bench b(10);
  FillAvrCard(b, 3);
  b.chip().setLockBits(0x00);
  b.front.saveAnswers = {b.path("read.bin")};
  EXPECT_FALSE(b.session.btAVR_RD_PMClick());
  EXPECT_EQ(b.front.messages(), std::vector<std::string>{"Установлен бит защиты"});
  EXPECT_TRUE(std::filesystem::exists(b.path("read.bin")));
  EXPECT_EQ(b.front.statusText.find("Ok!"), std::string::npos) << b.front.statusText;
}

struct Read {
  const char* name;
  int card;
  bool (Session::*run)();
  std::vector<Label> labels;  // the labels its save dialogs are for, in order
};
const Read kReads[] = {
    {"PIC read card", 3, &Session::btPicReadCardClick, {Label::PicFileName, Label::EEFileName}},
    {"PIC read EEPROM", 3, &Session::btReadPIC_EEClick, {Label::EEFileName}},
    {"AVR read card",
     10,
     &Session::btAVR_RD_CARDClick,
     {Label::AvrPmFile, Label::AvrDmFile, Label::AvrEeFile}},
    {"AVR read EEPROM", 10, &Session::btAVR_RD_EEClick, {Label::AvrEeFile}},
};

// Refused (the card holds the loader) or stopped (the box falls silent in the first step):
// the labels and the favourite's name are as before the run, and the settings file written
// at the end names the files it named before. Before, the labels (and then the settings
// file, which greeted the next start with "Файл не найден") took the names typed in the save
// dialogs although no file was written.
TEST(LoaderCard, AReadThatIsRefusedOrStopsLeavesTheFileNamesAsTheyWere) {
  for (const Read& r : kReads) {
    for (bool refused : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (refused ? ", refused" : ", stopped"));
      Bench b(r.card);
      const std::string ini = b.path("Zu.ini");
      b.session.loadSettings(ini);  // no file yet: the defaults, and the card type again
      b.front.setCardSelection(r.card);
      b.session.cbxChipChange(r.card);
      FillCard(b, 5);
      if (refused) PutLoader(b, r.card);
      const Label favour = IsPic(r.card) ? Label::PicFavor : Label::AvrFavor;
      for (Label l : r.labels) b.front.setText(l, b.path("old" + std::to_string(int(l))));
      b.front.setText(favour, "favourite");
      for (size_t i = 0; i < r.labels.size(); ++i) {
        b.front.saveAnswers.push_back(b.path("new" + std::to_string(i)));
      }
      if (!refused) b.box().faults().silentFromHostByte = b.box().hostBytes() + 40;
      EXPECT_FALSE((b.session.*r.run)());
      EXPECT_FALSE(b.front.messages().empty());
      for (Label l : r.labels) {
        EXPECT_EQ(b.front.text(l), b.path("old" + std::to_string(int(l))));
      }
      EXPECT_EQ(b.front.text(favour), "favourite");
      ASSERT_TRUE(b.session.FormDestroy());
      const std::vector<uint8_t> settings = ReadBytes(ini);
      const std::string text(settings.begin(), settings.end());
      EXPECT_EQ(text.find("new"), std::string::npos) << text;
      EXPECT_NE(text.find("old"), std::string::npos) << text;
    }
  }
}

// The whole-card writes: the box falls silent while the card's EEPROM is written through
// the loader. The firmware was to come from the user's file (no rescue file), and the last
// message says the card holds the loader and to write it again. Before, only the link
// messages were shown.
TEST(LoaderCard, AWholeCardWriteThatFailsWithTheLoaderInTheCardSaysToWriteItAgain) {
  struct Write {
    const char* name;
    int card;
    bool (Session::*run)();
    const char* step;
  };
  const Write writes[] = {
      {"PIC", 3, &Session::btPicWriteCardClick, "Чистим PIC...LOADER...ZU CF...EEPROM..."},
      {"AVR", 10, &Session::btAVR_WR_CARDClick, "..Записываем Ext EEPROM.."},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    const auto prepare = [&](Bench& b) {
      FillCard(b, 4);
      LoadFiles(b, 6, 200);
      b.front.clearRecord();
    };
    Marks marks;
    {
      Bench dry(w.card);
      prepare(dry);
      marks = StepMarks(dry, w.run);
    }
    Bench b(w.card);
    prepare(b);
    SilenceInStep(b, marks, w.step);
    EXPECT_FALSE((b.session.*w.run)());
    const auto messages = b.front.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.back(), LoaderInCardMessage(""));
    EXPECT_EQ(messages.back(), "В карточке LOADER вместо её прошивки. Запишите карточку ещё раз.");
  }
}

}  // namespace
}  // namespace tarvik::test
