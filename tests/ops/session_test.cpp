// The session around the workflows: start and end with the settings file, the board title,
// the card-presence test, emulation modes, card type and page, the loading actions, file
// buttons, favourites, dump rows and the space bar.
#include <sys/stat.h>

#include "assets/loaders.h"
#include "files/settings.h"
#include "tests/ops/bench.h"

namespace tarvik::test {
namespace {

std::string Slurp(const std::string& path) {
  const auto bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

void WriteText(const std::string& path, const std::string& text) {
  WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

TEST(SessionStart, SettingsAreAppliedTheShownPageIsLoadedAndTheEndWritesThemBack) {
  Bench b(10);
  const std::string flash = b.path("flash.bin"), ini = b.path("Zu.ini");
  WriteBytes(flash, Pattern(64, 2));
  WriteText(ini,
            "[Options]\r\nPortName=COM5\r\nCheck Card Enable=0x0\r\n"
            "[Chip]\r\nID=funcard (at90s8515 + 24c64)\r\n"
            "[Files]\r\nAVR_PM=" +
                flash +
                "\r\nPIC=/nowhere/p.hex\r\nEE=kept.bin\r\n"
                "AVRFavor=set one\r\n"
                "[Favorite1]\r\nName=one\r\nFile1=a\r\nChip=x\r\n"
                "[Favorite2]\r\nName=two\r\n"
                "[Favorite4]\r\nName=four\r\n");
  Session s(b.front, b.link);
  s.FormShow(ini);
  EXPECT_EQ(s.portName(), "COM5");
  EXPECT_FALSE(s.checkCardEnable());
  EXPECT_EQ(s.cardIndex(), 10);
  EXPECT_EQ(s.pageIndex(), 1);
  EXPECT_EQ(b.front.page, 1);
  EXPECT_EQ(b.front.cardSelection, 10);
  EXPECT_EQ(b.front.cardHint, "FUNCARD (AT90S8515 + 24C64)");
  EXPECT_EQ(s.images().msAVR_PM.bytes(), Pattern(64, 2));
  EXPECT_TRUE(s.images().msPIC_PM.empty()) << "the PIC page is not shown: its file waits";
  EXPECT_TRUE(b.front.messages().empty()) << b.front.messages()[0];
  EXPECT_EQ(b.front.title, " Tarvik! V3.22. Плата: VBOX-1.00 (COM5)");
  EXPECT_EQ(b.front.favouriteNames, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(b.front.text(Label::AvrFavor), "set one");
  EXPECT_EQ(s.images().msLoader[AVR_L2].size(), LoaderImage(AVR_L2).size());

  s.choosePort("COM3");
  s.acAddFavorExecute("three");
  ASSERT_TRUE(s.FormDestroy());
  EXPECT_FALSE(b.link.isOpen());
  const Settings back = LoadSettings(ini);
  EXPECT_EQ(back.PortName, "COM3");
  EXPECT_FALSE(back.CheckCardEnable);
  EXPECT_EQ(back.ChipId, "FUNCARD (AT90S8515 + 24C64)");
  EXPECT_EQ(back.EE, "kept.bin");
  EXPECT_EQ(back.AVR_PM, flash);
  // Sections 1 to 3 are written; the old section 4 was never read and stays, so the next
  // start reads it as a fourth favourite.
  ASSERT_EQ(back.favourites.size(), 4u);
  EXPECT_EQ(back.favourites[3].Name, "four");
  EXPECT_EQ(back.favourites[2].Name, "three");
  EXPECT_EQ(back.favourites[2].group.File1, flash);
  EXPECT_EQ(back.favourites[2].group.Chip, "FUNCARD (AT90S8515 + 24C64)");
}

TEST(SessionStart, AFrontThatNeverSavesLeavesTheFileAlone) {
  Bench b(0);
  const std::string ini = b.path("Zu.ini");
  WriteText(ini, "[Options]\r\nPortName=COM4\r\n");
  Session s(b.front, b.link);
  s.setSaveSettingsOnDestroy(false);
  s.FormShow(ini);
  s.choosePort("COM1");
  EXPECT_TRUE(s.FormDestroy());
  EXPECT_EQ(Slurp(ini), "[Options]\r\nPortName=COM4\r\n");
}

TEST(SessionStart, BoardTitleForEachOutcome) {
  struct Case {
    const char* name;
    void (*setUp)(Bench&);
    const char* title;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"board answers", [](Bench&) {}, " Tarvik! V3.22. Плата: VBOX-1.00 (COM2)", {}},
      {"port refused",
       [](Bench& b) { b.link.setOpenResult(OpenResult::CannotOpen); },
       " Tarvik! V3.22. Порт не открыт (COM2)",
       {"Не могу открыть порт"}},
      {"board silent",
       [](Bench& b) { b.box().faults().silentFromHostByte = 1; },
       " Tarvik! V3.22. Плата: не обнаружена (COM2)",
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b(0);
    k.setUp(b);
    Session s(b.front, b.link);
    s.FormShow(b.path("missing.ini"));  // no file: every default
    EXPECT_EQ(s.portName(), "COM2");
    EXPECT_EQ(s.cardIndex(), 0);
    EXPECT_EQ(b.front.title, k.title);
    EXPECT_EQ(b.front.messages(), k.messages);
  }
  Bench b(0);
  b.session.choosePort("");
  EXPECT_EQ(b.front.title, " Tarvik! V3.22. Порт не открыт ()");

  // Nine characters that are no board text (here Windows-1251 letters) are asked for once
  // more, then the board counts as not found: the title never shows what another command's
  // answers or noise made of it.
  struct BoardLink : ByteLink {
    std::string answer;
    int asked = 0;
    OpenResult open(const std::string&) override { return OpenResult::Ok; }
    void close() override {}
    bool isOpen() const override { return true; }
    void send(uint8_t c) override {
      asked += c == 'f';
      answer = c == 'f' ? "\xCF\xEB\xE0\xF2\xE0 1.05" : "";
    }
    bool receive(uint8_t& c) override {
      if (answer.empty()) return false;
      c = static_cast<uint8_t>(answer[0]);
      answer.erase(0, 1);
      return true;
    }
  } link;
  ScriptedFront front;
  Session s(front, link);
  s.choosePort("COM1");
  EXPECT_EQ(front.title, " Tarvik! V3.22. Плата: не обнаружена (COM1)");
  EXPECT_EQ(link.asked, 2);
}

// A box that falls silent after its board check answered (switched off, unplugged): the
// title no longer shows its board once a command got no answer, and shows it again when the
// box answers again. Before, the title kept the board of a box that had gone.
TEST(SessionStart, TheTitleFollowsABoxThatFallsSilentAndComesBack) {
  Bench b(6);
  const std::string board = " Tarvik! V3.22. Плата: VBOX-1.00 (SIM)";
  ASSERT_EQ(b.front.title, board);
  b.box().faults().silentFromHostByte = b.box().hostBytes() + 1;
  EXPECT_FALSE(b.session.btPIC_Read_CFClick());
  EXPECT_EQ(b.front.title, " Tarvik! V3.22. Плата: не обнаружена (SIM)");
  b.box().faults().silentFromHostByte = 0;
  EXPECT_TRUE(b.session.btPIC_Read_CFClick());
  EXPECT_EQ(b.front.title, board);
}

TEST(CardPresence, EnableInvertAndTheBoxsAnswer) {
  struct Case {
    bool enable, invert, inserted, present, asks;
  };
  const Case cases[] = {{true, false, true, true, true},
                        {true, false, false, false, true},
                        {true, true, true, false, true},
                        {true, true, false, true, true},
                        {false, false, false, true, false}};
  for (const auto& k : cases) {
    Bench b(0);
    b.box().setPresenceSwitch(k.inserted);
    b.session.setCardCheck(k.enable, k.invert);
    const uint64_t before = b.box().hostBytes();
    EXPECT_EQ(b.session.CardPresent(), k.present);
    EXPECT_EQ(b.box().hostBytes() - before, k.asks ? 1u : 0u);
    EXPECT_EQ(b.front.messages(), k.present ? std::vector<std::string>{}
                                            : std::vector<std::string>{"Карточка не вставленна"});
  }
}

TEST(EmulationModes, ByteSentPortFreedDuringTheMessageThenReopened) {
  struct Case {
    void (Session::*run)();
    bool emulating;
    const char* message;
  };
  const char* back = "Для перехода в обычный режим следует ВЫКЛЮЧИТЬ и включить программатор.";
  const Case cases[] = {{&Session::SmartMouseClick, false, "Занять порт"},
                        {&Session::SmartMouse1Click, true, back},
                        {&Session::JDMClick, true, back},
                        {&Session::PonyProgPICClick, true, back}};
  // The message box is where the program waits: the port is free and the window minimised.
  struct PeekFront : ScriptedFront {
    ByteLink* link = nullptr;
    bool openAtMessage = true;
    bool minimizedAtMessage = false;
    void message(const std::string& text) override {
      openAtMessage = link->isOpen();
      minimizedAtMessage = minimized;
      ScriptedFront::message(text);
    }
  };
  for (const auto& k : cases) {
    Bench b(0);
    PeekFront front;
    front.link = &b.link;
    Session s(front, b.link);
    s.choosePort("COM1");
    const std::string title = front.title;
    (s.*k.run)();
    EXPECT_EQ(front.messages(), std::vector<std::string>{k.message});
    EXPECT_FALSE(front.openAtMessage);
    EXPECT_TRUE(front.minimizedAtMessage);
    EXPECT_EQ(b.box().emulating(), k.emulating);
    EXPECT_TRUE(b.link.isOpen());
    EXPECT_FALSE(front.minimized);
    EXPECT_EQ(front.title, title);
  }
}

TEST(CardType, FieldsOfTheOtherFamilyStayAndThePageChangeReloadsOnce) {
  Bench b(12);
  b.session.cbxChipChange(3);
  const CardFields& f = b.session.fields();
  EXPECT_EQ(f.PicPmWords, 2048);
  EXPECT_EQ(f.PicDmBytes, 128);
  EXPECT_EQ(f.EeBytes, 8192u);
  EXPECT_EQ(f.EeType, 3);
  EXPECT_EQ(f.AvrPmSize, 4096);
  EXPECT_EQ(f.AvrDmBytes, 512);
  EXPECT_EQ(b.front.dumpTabs, DumpTabs(Family::Pic));

  const std::string ee = b.path("ext.bin");
  WriteBytes(ee, Pattern(3000, 1));
  b.front.labels[static_cast<int>(Label::AvrEeFile)] = ee;
  b.front.labels[static_cast<int>(Label::Dump2)] = "old caption";
  b.session.cbxChipChange(8);  // to the AVR page: its files load with the new card's size
  EXPECT_EQ(b.front.page, 1);
  EXPECT_EQ(b.im().msAVR_EE.size(), 2048u);
  EXPECT_EQ(b.front.text(Label::Dump2), "");
  EXPECT_EQ(b.front.messages().size(), 1u);
  WriteBytes(ee, Pattern(10, 1));
  b.session.cbxChipChange(11);  // same family: nothing reloads
  EXPECT_EQ(b.im().msAVR_EE.size(), 2048u);
  EXPECT_EQ(b.session.fields().EeBytes, 16384u);
  b.session.cbxChipChange(-1);
  EXPECT_EQ(b.front.page, 0);
  EXPECT_EQ(b.front.cardHint, "");
  EXPECT_EQ(b.session.fields().EeBytes, 16384u);
}

TEST(LoadingActions, CardEepromFilesBySizeKindAndName) {
  struct Case {
    const char* name;
    std::string file;
    size_t bytes;  // written as BIN, or as HEX for a .hex/.HEX name; 0 = no file
    size_t imageSize;
    std::string message;  // "" = none; the file's path is appended where it names it
  };
  const Case cases[] = {
      {"fits", "e.bin", 2048, 2048, ""},
      {"one byte too many", "e.bin", 2049, 2048, "size"},
      {"missing", "none.bin", 0, 0, "Файл не найден: "},
      {"upper-case HEX", "e.HEX", 100, 100, ""},
      {"other extension", "e.txt", 100, 0, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b(0);
    const std::string path = b.path(k.file);
    if (k.bytes > 0) {
      MemImage image;
      image.assign(Pattern(k.bytes, 4));
      if (k.file.find(".bin") != std::string::npos || k.file.find(".txt") != std::string::npos) {
        WriteBytes(path, image.bytes());
      } else {
        ASSERT_TRUE(SaveImageFile(path, image, b.front));
      }
    }
    b.front.labels[static_cast<int>(Label::EEFileName)] = path;
    b.session.acPIC_EE_File_Select();
    EXPECT_EQ(b.im().msPIC_EE.size(), k.imageSize);
    EXPECT_EQ(b.front.text(Label::EEFileName), path);
    if (k.message.empty()) {
      EXPECT_TRUE(b.front.messages().empty());
    } else if (k.message == "size") {
      EXPECT_EQ(b.front.messages(),
                std::vector<std::string>{"Файл \"" + path +
                                         "\" больше, чем размер EEPROM на карте (2049 > 2048) и "
                                         "будет усечен."});
    } else {
      EXPECT_EQ(b.front.messages(), std::vector<std::string>{k.message + path});
    }
    if (k.bytes > 0) {
      EXPECT_EQ(b.front.hint(Label::EEFileName), path + " SIZE = " + std::to_string(k.imageSize));
    }
  }
}

// The loading actions read at most kHexTextLimit bytes of a file: a file of exactly that size
// loads, one byte more is refused with the size message (and gives its label no image).
TEST(LoadingActions, AFileOfExactlyTheReadLimitLoadsAndOneByteMoreIsRefused) {
  struct Case {
    const char* name;
    int card;
    Label label;
    void (Session::*action)();
    const char* file;
    MemImage Images::*image;
  };
  const Case cases[] = {
      {"PIC file", 3, Label::PicFileName, &Session::acPIC_File_Select, "p.hex", &Images::msPIC_PM},
      {"card EEPROM HEX", 3, Label::EEFileName, &Session::acPIC_EE_File_Select, "e.hex",
       &Images::msPIC_EE},
      {"AVR flash HEX", 9, Label::AvrPmFile, &Session::acAVR_PM_File_Select, "f.hex",
       &Images::msAVR_PM},
      {"AVR EEPROM BIN", 9, Label::AvrDmFile, &Session::acAVR_DM_File_Select, "d.bin",
       &Images::msAVR_DM},
  };
  // Sixteen bytes of data, the end record, then blanks the reader never reaches.
  const std::string text =
      ":10000000000102030405060708090A0B0C0D0E0F78\r\n:00000001FF\r\n";
  for (const Case& k : cases) {
    for (const uint64_t size : {kHexTextLimit, kHexTextLimit + 1}) {
      SCOPED_TRACE(std::string(k.name) + " of " + std::to_string(size) + " bytes");
      Bench b(k.card);
      const std::string path = b.path(k.file);
      WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
      std::filesystem::resize_file(path, size);  // sparse
      b.front.labels[static_cast<int>(k.label)] = path;
      (b.session.*k.action)();
      const MemImage& image = b.im().*k.image;
      if (size == kHexTextLimit) {
        EXPECT_EQ(b.front.messages(), std::vector<std::string>{});
        EXPECT_EQ(b.session.unloadedFile(k.label), "");
        ASSERT_GE(image.size(), 16u);
        EXPECT_EQ(image[15], ExtensionOf(path) == ".bin" ? uint8_t(text[15]) : 0x0F);
      } else {
        EXPECT_EQ(b.front.messages(), std::vector<std::string>{"Файл слишком большой: " + path});
        EXPECT_EQ(b.session.unloadedFile(k.label), path);
        EXPECT_TRUE(image.empty());
      }
    }
  }
}

TEST(LoadingActions, AHugeCardEepromFileIsCutWithItsRealSizeWithoutBeingReadWhole) {
  Bench b(0);
  const std::string path = b.path("huge.bin");
  WriteBytes(path, Pattern(16, 5));
  std::filesystem::resize_file(path, uint64_t{1} << 30);  // 1 GiB, sparse
  b.front.labels[static_cast<int>(Label::EEFileName)] = path;
  b.session.acPIC_EE_File_Select();
  EXPECT_EQ(b.front.messages(),
            std::vector<std::string>{"Файл \"" + path +
                                     "\" больше, чем размер EEPROM на карте (1073741824 > "
                                     "2048) и будет усечен."});
  ASSERT_EQ(b.im().msPIC_EE.size(), 2048u);
  EXPECT_EQ(b.im().msPIC_EE[15], Pattern(16, 5)[15]);
  EXPECT_EQ(b.front.hint(Label::EEFileName), path + " SIZE = 2048");
}

TEST(LoadingActions, PicFileShowsItsConfigurationWordAndAFileWithoutOneKeepsTheOldWord) {
  Bench b(0);
  LoadPicFiles(b, 1, 16);
  EXPECT_EQ(b.front.config, "3FF1");
  EXPECT_EQ(b.im().msPIC_CF.wordAt(14), 0x3FF1);
  EXPECT_EQ(b.front.hint(Label::PicFileName), b.path("in.hex"));
  // A program without configuration: the old word is shown again.
  MemImage pm, none;
  pm.appendWord(0x1234);
  ASSERT_TRUE(SavePicHex(b.path("bare.hex"), pm, none, none, b.front));
  b.front.config = "0000";
  b.front.labels[static_cast<int>(Label::PicFileName)] = b.path("bare.hex");
  b.session.acPIC_File_Select();
  EXPECT_EQ(b.im().msPIC_PM.wordAt(0), 0x1234);
  EXPECT_EQ(b.front.config, "3FF1");
}

TEST(FileMenu, ClearNamesTouchesOnlyThePageInViewAndReloadReadsTheFilesAgain) {
  Bench b(0);
  LoadPicFiles(b, 2, 32);
  b.session.cbxChipChange(9);
  LoadAvrFiles(b, 3, 32);
  b.session.N4Click();
  EXPECT_EQ(b.front.text(Label::AvrPmFile), "");
  EXPECT_TRUE(b.im().msAVR_PM.empty());
  EXPECT_TRUE(b.im().msAVR_EE.empty());
  EXPECT_EQ(b.front.text(Label::PicFileName), b.path("in.hex"));
  EXPECT_FALSE(b.im().msPIC_PM.empty());
  EXPECT_EQ(b.front.hint(Label::AvrPmFile), b.path("in_flash.bin")) << "hints stay";

  b.front.labels[static_cast<int>(Label::AvrDmFile)] = b.path("in_int.bin");
  WriteBytes(b.path("in_int.bin"), {9, 8, 7});
  b.session.N5Click();
  EXPECT_EQ(b.im().msAVR_DM.bytes(), (std::vector<uint8_t>{9, 8, 7}));
}

TEST(FileButtons, DialogFoldersLabelsHintsAndFavouriteLabels) {
  Bench b(10);
  WriteBytes(b.path("f.bin"), {1, 2});
  b.front.labels[static_cast<int>(Label::AvrPmFile)] = "/old/place/x.bin";
  b.front.labels[static_cast<int>(Label::AvrFavor)] = "fav";
  b.front.openAnswers = {std::nullopt, std::nullopt, b.path("f.bin"), std::nullopt};
  b.session.btAVR_PM_FileClick();  // cancelled: nothing changes
  EXPECT_EQ(b.front.text(Label::AvrPmFile), "/old/place/x.bin");
  EXPECT_EQ(b.front.text(Label::AvrFavor), "fav");
  b.session.btAVR_DM_FileClick();  // sets no folder: starts where the cancelled one was set
  b.session.btAVR_PM_FileClick();
  EXPECT_EQ(b.front.text(Label::AvrPmFile), b.path("f.bin"));
  EXPECT_EQ(b.im().msAVR_PM.bytes(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(b.front.hint(Label::AvrPmFile), b.path("f.bin"));
  EXPECT_EQ(b.front.text(Label::AvrFavor), "");
  b.session.btAVR_EE_FileClick();
  b.front.labels[static_cast<int>(Label::PicFileName)] = "/root.hex";
  b.session.btPic_File_NameClick();  // a file in the root folder starts the dialog there
  const std::vector<std::string> opens = {
      "open: Открыть \"AVR Flash\" файл [bin, hex|*.bin; *.hex] in /old/place",
      "open: Открыть \"AVR Int EEPROM\" файл [bin, hex|*.bin; *.hex] in /old/place",
      "open: Открыть \"AVR Flash\" файл [bin, hex|*.bin; *.hex] in /old/place",
      "open: Открыть \"AVR Ext EEPROM\" файл [bin, hex|*.bin; *.hex] in " + b.dir,
      "open: Открыть \"PIC\" файл [hex|*.hex] in /"};
  EXPECT_EQ(b.front.events, opens);
}

TEST(Favourites, AddApplyAndOrder) {
  Bench b(1);
  b.front.labels[static_cast<int>(Label::PicFileName)] = "/p.hex";
  b.front.labels[static_cast<int>(Label::EEFileName)] = "";
  b.session.acAddFavorExecute("pic one");
  EXPECT_EQ(b.front.text(Label::PicFavor), "pic one");
  ASSERT_EQ(b.session.favourites().size(), 1u);
  EXPECT_EQ(b.session.favourites()[0].group.File1, "/p.hex");
  EXPECT_EQ(b.session.favourites()[0].group.File3, "");
  EXPECT_EQ(b.session.favourites()[0].group.Chip, "GOLDWAFER2 (PIC16F84(A) + 24C64)");

  // An AVR favourite applied from the PIC page: the page changes and its files load.
  b.session.cbxChipChange(9);
  WriteBytes(b.path("fl.bin"), {5, 6});
  b.front.labels[static_cast<int>(Label::AvrPmFile)] = b.path("fl.bin");
  b.session.acAddFavorExecute("avr");
  b.session.cbxChipChange(0);
  WriteBytes(b.path("fl.bin"), {7});
  b.front.clearRecord();
  b.session.ItemClick(1);
  EXPECT_EQ(b.session.cardIndex(), 9);
  EXPECT_EQ(b.front.cardSelection, 9);
  EXPECT_EQ(b.front.page, 1);
  EXPECT_EQ(b.im().msAVR_PM.bytes(), (std::vector<uint8_t>{7}));
  EXPECT_EQ(b.front.text(Label::AvrFavor), "avr");

  b.session.acAddFavorExecute("same name");
  b.session.acAddFavorExecute("same name");
  b.session.applyFavouriteOrder({3, 0, 2});  // the second one is deleted
  EXPECT_EQ(b.front.favouriteNames,
            (std::vector<std::string>{"same name", "pic one", "same name"}));
  b.session.ItemClick(7);  // no such entry: nothing happens
  EXPECT_EQ(b.session.cardIndex(), 9);
  b.session.ItemClick(1);
  EXPECT_EQ(b.session.cardIndex(), 1);
  EXPECT_EQ(b.front.text(Label::PicFileName), "/p.hex");
  EXPECT_EQ(b.front.text(Label::PicFavor), "pic one");

  // A favourite whose card type matches nothing (added with no entry chosen) is applied as
  // a PIC favourite, also from the AVR page.
  b.session.cbxChipChange(-1);
  b.front.labels[static_cast<int>(Label::PicFileName)] = "/q.hex";
  b.front.labels[static_cast<int>(Label::EEFileName)] = "/q.bin";
  b.session.acAddFavorExecute("no card");
  EXPECT_EQ(b.session.favourites().back().group.Chip, "");
  b.session.cbxChipChange(12);
  b.front.setCardSelection(12);
  b.session.ItemClick(3);
  EXPECT_EQ(b.front.cardSelection, -1);
  EXPECT_EQ(b.front.page, 0);
  EXPECT_EQ(b.front.text(Label::PicFileName), "/q.hex");
  EXPECT_EQ(b.front.text(Label::EEFileName), "/q.bin");
  EXPECT_EQ(b.front.text(Label::PicFavor), "no card");
  EXPECT_EQ(b.session.fields().EeBytes, 32768u) << "no card type: the fields stay";
}

TEST(DumpRows, AddressCellsChecksumAndText) {
  struct Case {
    size_t size;
    uint8_t fill;
    size_t rows;
    int row;  // the row looked at
    const char* address;
    const char* sum;
    int count;
  };
  const Case cases[] = {{16, 0xFF, 1, 0, "0000", "00", 16},
                        {2048, 0x00, 128, 127, "07F0", "F9", 16},
                        {0x1240, 0x00, 0x124, 0x123, "1230", "AE", 16},
                        {20, 0x01, 2, 1, "0010", "E8", 4}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.size);
    Bench b(0);
    b.im().msWork.assign(std::vector<uint8_t>(k.size, k.fill));
    b.session.ShowDump(3);
    const auto& rows = b.front.dumpRows[2];
    ASSERT_EQ(rows.size(), k.rows);
    EXPECT_EQ(rows[k.row].address, k.address);
    EXPECT_EQ(rows[k.row].sum, k.sum);
    EXPECT_EQ(rows[k.row].count, k.count);
    EXPECT_EQ(rows[k.row].cells[0], Hex2(k.fill));
    EXPECT_EQ(rows[k.row].text,
              std::string(static_cast<size_t>(k.count), static_cast<char>(k.fill)));
    EXPECT_EQ(b.im().msWork.position(), k.size);
  }
  Bench b(0);
  b.im().msWork.assign(Pattern(16, 0));
  b.session.ShowDump(1);
  b.im().msWork.clear();
  b.session.ShowDump(1);  // an empty image leaves the page as it was
  EXPECT_EQ(b.front.dumpRows[0].size(), 1u);
}

TEST(SpaceBar, WritesTheWholeCardOfThePageInView) {
  Bench pic(0);
  pic.front.labels[static_cast<int>(Label::EEFileName)] = "named";
  pic.im().msPIC_EE.assign(std::vector<uint8_t>(16, 0x42));
  EXPECT_TRUE(pic.session.FormKeyDownSpace());
  EXPECT_EQ(pic.front.statusText, "Чистим PIC...LOADER...ZU CF...EEPROM...VERIFY...Ok! ");
  EXPECT_EQ(pic.eeprom().cells()[15], 0x42);

  Bench avr(8);
  EXPECT_TRUE(avr.session.FormKeyDownSpace());
  EXPECT_EQ(avr.front.statusText, "Стираем AVR..Ok!");
}

}  // namespace
}  // namespace tarvik::test
