// The settings file: defaults, INI rules, favourites, Windows-1251, line ends, failures.
#include "files/settings.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/writers.h"
#include "tests/support/recording.h"
#include "tests/support/temp_dir.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::RecordingNotifier;

const char* kFirstCard = "PICCARD1/GOLDWAFER (PIC16F84(A) + 24C16)";

Favourite Fav(const std::string& name, const std::string& f1 = "", const std::string& chip = "") {
  return Favourite{name, tFileGroup{f1, "", "", chip}};
}

std::vector<std::string> Names(const Settings& s) {
  std::vector<std::string> out;
  for (const Favourite& f : s.favourites) out.push_back(f.Name);
  return out;
}

void ExpectDefaults(const Settings& s) {
  EXPECT_EQ(s.PortName, "COM2");
  EXPECT_TRUE(s.CheckCardEnable);
  EXPECT_FALSE(s.CheckCardInvert);
  EXPECT_EQ(s.ChipId, kFirstCard);
  for (const std::string* f :
       {&s.AVR_PM, &s.AVR_DM, &s.AVR_EE, &s.PIC, &s.PIC_EE, &s.EE, &s.PICFavor, &s.AVRFavor})
    EXPECT_EQ(*f, "");
  EXPECT_TRUE(s.favourites.empty());
}

TEST(SettingsRead, MissingFileAndUnreadableTextGiveDefaults) {
  ExpectDefaults(LoadSettings("/nonexistent/folder/Zu.ini"));
  ExpectDefaults(ReadSettingsText(""));
  // Random bytes, NULs, no line ends, a section with no closing bracket.
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 7919) % 256));
  ExpectDefaults(ReadSettingsText(junk));
  ExpectDefaults(ReadSettingsText(std::string("[Opt\0ions]\nPortName=X\n", 23)));
}

TEST(SettingsRead, NamesIgnoreCaseAndSpaces) {
  const Settings s = ReadSettingsText(
      "[OPTIONS]\r\n  portname  =  /dev/ttyUSB0  \r\n"
      "[ chip ]\r\nId=funcard (at90s8515 + 24c64)\r\n"
      "[files]\r\npic=/home/u/a.hex\r\npicfavor=\xCC\xEE\xE9\r\n");  // Windows-1251
  EXPECT_EQ(s.PortName, "/dev/ttyUSB0");
  EXPECT_EQ(s.ChipId, "funcard (at90s8515 + 24c64)");  // the card list matches it, any case
  EXPECT_EQ(s.PIC, "/home/u/a.hex");
  EXPECT_EQ(s.PICFavor, "Мой");
}

TEST(SettingsRead, BooleansAreIntegers) {
  struct Case {
    const char* value;
    bool enable;  // default true
    bool invert;  // default false
  };
  // The whole value must be one integer; anything else, a number with more after it or one
  // too large for 32 bits included, is not numeric and gives the default.
  const Case cases[] = {
      {"1", true, true},
      {"0", false, false},
      {"0x0", false, false},
      {"0X10", true, true},
      {"0x", true, false},
      {"yes", true, false},
      {"", true, false},
      {"12abc", true, false},
      {"0abc", true, false},
      {"1 2", true, false},
      {"0x1G", true, false},
      {"00", false, false},
      {"-0", false, false},
      {"-3", true, true},
      {"+1", true, true},
      {"2147483647", true, true},
      {"-2147483648", true, true},
      {"2147483648", true, false},
      {"99999999999999999999", true, false},
      {"0xFFFFFFFF", true, true},
      {"0x000000000", false, false},
      {"0x100000000", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Settings s = ReadSettingsText(std::string("[Options]\nCheck Card Enable=") + c.value +
                                        "\nCheck Card Invert=" + c.value + "\n");
    EXPECT_EQ(s.CheckCardEnable, c.enable);
    EXPECT_EQ(s.CheckCardInvert, c.invert);
  }
}

TEST(SettingsRead, ValuesAreCutAtNulAnd2047Characters) {
  const Settings s = ReadSettingsText(std::string("[Options]\nPortName=CO\0M5\n", 25) +
                                      "[Files]\nPIC=" + std::string(3000, 'a') +
                                      "\nPIC_EE=" + std::string(3000, '\xE9') + "\n");
  EXPECT_EQ(s.PortName, "CO");
  EXPECT_EQ(s.PIC, std::string(2047, 'a'));
  std::string want;
  for (int i = 0; i < 2047; ++i) want += "й";
  EXPECT_EQ(s.PIC_EE, want);
}

TEST(SettingsRead, FavouritesEndAtTheFirstGap) {
  const Settings s = ReadSettingsText(
      "[Favorite1]\nName=one\nFile1=/a.hex\nFile2=/a.bin\nChip=X\n"
      "[favorite2]\nname=two\n"
      "[Favorite4]\nName=four\n");
  EXPECT_EQ(Names(s), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(s.favourites[0].group.File1, "/a.hex");
  EXPECT_EQ(s.favourites[0].group.File2, "/a.bin");
  EXPECT_EQ(s.favourites[0].group.File3, "");
  EXPECT_EQ(s.favourites[0].group.Chip, "X");
  // A section without keys is not present, and ends the list.
  EXPECT_EQ(
      Names(ReadSettingsText("[Favorite1]\nName=a\n[Favorite2]\n; note\n[Favorite3]\nName=c\n")),
      std::vector<std::string>{"a"});
}

TEST(SettingsWrite, FreshFileInTheKnownOrder) {
  Settings s;
  s.PortName = "/dev/ttyS0";
  s.CheckCardInvert = true;
  s.ChipId = "";
  s.PIC = "/p.hex";
  s.EE = "kept";
  s.favourites = {Fav("a", "/1", "C"), Fav("b")};
  EXPECT_EQ(WriteSettingsText("", s),
            "[Options]\r\nPortName=/dev/ttyS0\r\nCheck Card Enable=1\r\nCheck Card Invert=1\r\n"
            "[Chip]\r\nID=\r\n"
            "[Files]\r\nPICFavor=\r\nAVRFavor=\r\nAVR_PM=\r\nAVR_DM=\r\nAVR_EE=\r\nPIC=/p.hex\r\n"
            "PIC_EE=\r\nEE=kept\r\n"
            "[Favorite1]\r\nName=a\r\nFile1=/1\r\nFile2=\r\nFile3=\r\nChip=C\r\n"
            "[Favorite2]\r\nName=b\r\nFile1=\r\nFile2=\r\nFile3=\r\nChip=\r\n");
}

TEST(SettingsWrite, KeepsTheFileAndItsLineEnds) {
  const std::string old =
      "; written by hand\n"
      "[Options]\n"
      "portname=COM1\n"
      "Colour=blue\n"
      "\n"
      "[Mine]\n"
      "x=1\n"
      "[Favorite1]\nName=old1\n"
      "[Favorite2]\nName=old2\n"
      "[Favorite4]\nName=old4\n";
  Settings s = ReadSettingsText(old);
  ASSERT_EQ(Names(s), (std::vector<std::string>{"old1", "old2"}));
  s.PortName = "COM3";
  s.favourites.push_back(Fav("new3"));
  const std::string text = WriteSettingsText(old, s);
  const std::string head =
      "; written by hand\n"
      "[Options]\n"
      "PortName=COM3\n"  // replaced in place
      "Colour=blue\n"
      "Check Card Enable=1\n"  // new keys at the end of the section, before its blank line
      "Check Card Invert=0\n"
      "\n"
      "[Mine]\n"
      "x=1\n"
      "[Favorite4]\nName=old4\n"  // beyond the gap: left in the file
      "[Chip]\n";                 // new sections at the end
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // The next start reads the old section 4 as a fourth favourite.
  EXPECT_EQ(Names(ReadSettingsText(text)),
            (std::vector<std::string>{"old1", "old2", "new3", "old4"}));

  // Deleting favourites shrinks the numbering; none at all leaves no Favorite section.
  s.favourites = {Fav("only")};
  const std::string one = WriteSettingsText(WriteSettingsText(old, s), s);
  EXPECT_EQ(Names(ReadSettingsText(one)), (std::vector<std::string>{"only"}));
  EXPECT_EQ(one.find("Favorite2"), std::string::npos);
  s.favourites.clear();
  EXPECT_EQ(WriteSettingsText("[Favorite1]\r\nName=a\r\n", s).find("Favorite"), std::string::npos);
  // A CR LF file stays CR LF.
  const std::string crlf = WriteSettingsText("[Options]\r\nPortName=COM1\r\n", s);
  EXPECT_EQ(crlf.substr(0, 26), "[Options]\r\nPortName=COM3\r\n");
  EXPECT_EQ(crlf.find("\r\n\n"), std::string::npos);
  for (size_t i = crlf.find('\n'); i != std::string::npos; i = crlf.find('\n', i + 1))
    ASSERT_EQ(crlf[i - 1], '\r') << i;
}

TEST(SettingsWrite, AValueCannotBreakTheFile) {
  Settings s;
  s.PIC = "/evil\n[Options]\nPortName=HACK\r.hex";
  const Settings back = ReadSettingsText(WriteSettingsText("", s));
  EXPECT_EQ(back.PortName, "COM2");
  EXPECT_EQ(back.PIC, "/evil?[Options]?PortName=HACK?.hex");
}

TEST(Cp1251, MatchesTheSystemConverter) {
  iconv_t cd = ::iconv_open("UTF-8", "CP1251");
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no CP1251 in iconv";
  for (int b = 1; b < 256; ++b) {
    char in[1] = {static_cast<char>(b)};
    char out[8];
    char* ip = in;
    char* op = out;
    size_t il = 1, ol = sizeof out;
    const bool mapped = ::iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1);
    const std::string ours = Cp1251ToUtf8(std::string_view(in, 1));
    SCOPED_TRACE(b);
    if (mapped) {
      EXPECT_EQ(ours, std::string(out, op));
    } else {
      EXPECT_EQ(ours, "\xC2\x98");  // 0x98, undefined in the code page: U+0098
    }
    EXPECT_EQ(Utf8ToCp1251(ours), std::string(in, 1));
  }
  ::iconv_close(cd);
}

TEST(Cp1251, UnmappableAndMalformedBecomeQuestionMarks) {
  struct Case {
    const char* utf8;
    const char* cp1251;
  };
  const Case cases[] = {
      {"Ёж №5 €",
       "\xA8\xE6 \xB9"
       "5 \x88"},
      {"中", "?"},
      {"a\xFF"
       "b",
       "a?b"},
      {"\xD0", "?"},  // cut sequence at the end
      {"\xE2\x82"
       "x",
       "??x"},                    // cut in the middle
      {"\xC0\xAF", "??"},         // overlong '/'
      {"\xED\xA0\x80", "???"},    // a UTF-16 surrogate
      {"\xF0\x9F\x98\x80", "?"},  // outside the basic plane
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf8ToCp1251(c.utf8), c.cp1251);
  }
}

// Load and save see the same lines: whatever a line is taken for on load, a save writes the
// program's value where the next load reads it, and leaves the other lines as they were.
TEST(SettingsLines, LoadAndSaveAgree) {
  struct Case {
    const char* text;
    const char* picRead;  // what the load gives
  };
  const Case cases[] = {
      {"\n[Files\r\r\nPIC=/old.hex\n", ""},  // no closing bracket: no section
      {"[Files]\r\r\nPIC=/old.hex\r\n", "/old.hex"},
      {"[Files]\nPIC=/old.hex\r\r\n", "/old.hex"},
      {"[Files]\rPIC=/old.hex\r", ""},  // one line: a header with text after it
      {"[Files\r]\nPIC=/old.hex\n", "/old.hex"},
      {"[Fi]les]\nPIC=/old.hex\n[Files]\nPIC=/two.hex\n", "/two.hex"},
      {"\r[Files]\r\n\rPIC\r=\r/old.hex\r\n", "/old.hex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    Settings s = ReadSettingsText(c.text);
    EXPECT_EQ(s.PIC, c.picRead);
    s.PIC = "/new.hex";
    const std::string saved = WriteSettingsText(c.text, s);
    const Settings back = ReadSettingsText(saved);
    EXPECT_EQ(back.PIC, "/new.hex");
    EXPECT_EQ(ReadSettingsText(WriteSettingsText(saved, back)).PIC, "/new.hex");
    if (std::string(c.picRead).empty()) {
      EXPECT_EQ(saved.substr(0, std::string(c.text).size()), c.text);  // left as it was
    }
  }
}

// A file the program writes back without a change keeps every byte: 0x98 and the rest of
// the code page, blanks around names and values, each line's own line end, values past
// 2,047 characters.
TEST(SettingsLines, UnchangedFileKeepsEveryByte) {
  std::string high;
  for (int b = 0x80; b < 0x100; ++b) high.push_back(static_cast<char>(b));
  const std::string file =
      "[Options]\r\nPortName = COM1 \r\nCheck Card Enable=1\n"
      "Check Card Invert=0\r\nColour=" +
      high +
      "\r\n"
      "[Chip]\nID=" +
      kFirstCard +
      "\r\n"
      "[Files]\r\nPICFavor=\x98\r\nAVRFavor=\r\nAVR_PM=\r\nAVR_DM=\r\n"
      "AVR_EE=\r\nPIC=" +
      std::string(3000, 'a') + "\r\nPIC_EE=\r\nEE=" + high +
      "\r\n[Favorite1]\r\nName=\x98\xC0\r\nFile1=" + high + "\r\nFile2=\r\nFile3=\r\nChip=\r\n";
  const Settings s = ReadSettingsText(file);
  EXPECT_EQ(s.PICFavor, "\u0098");
  ASSERT_EQ(s.favourites.size(), 1u);
  EXPECT_EQ(s.favourites[0].Name, "\u0098А");
  EXPECT_EQ(WriteSettingsText(file, s), file);
}

TEST(SettingsLines, Utf8FileIsReadAsUtf8) {
  const std::string utf8 = "[Files]\nPIC=/home/u/Прошивки/a.hex\nColour=ж\n";
  Settings s = ReadSettingsText(utf8);
  EXPECT_EQ(s.PIC, "/home/u/Прошивки/a.hex");
  // Every character fits Windows-1251: written back in it.
  const std::string saved = WriteSettingsText(utf8, s);
  const std::string cp1251 =
      "[Files]\nPIC=/home/u/\xCF\xF0\xEE\xF8\xE8\xE2\xEA\xE8/a.hex\nColour=\xE6\n";
  EXPECT_EQ(saved.substr(0, cp1251.size()), cp1251);
  EXPECT_EQ(ReadSettingsText(saved).PIC, s.PIC);
  // A character it lacks, in the file or in a value the program writes: kept as UTF-8.
  for (const std::string& text : {utf8 + "Other=中\n", utf8}) {
    Settings t = ReadSettingsText(text);
    t.PIC_EE = text == utf8 ? "/中.bin" : "";
    const std::string out = WriteSettingsText(text, t);
    EXPECT_EQ(out.substr(0, utf8.size()), utf8);
    const Settings back = ReadSettingsText(out);
    EXPECT_EQ(back.PIC, s.PIC);
    EXPECT_EQ(back.PIC_EE, t.PIC_EE);
  }
  // Written in Windows-1251, bytes that would read as UTF-8 stay UTF-8 ("РЎ" is D0 A1).
  Settings r;
  r.PIC = "РЎ";
  EXPECT_EQ(ReadSettingsText(WriteSettingsText("", r)).PIC, "РЎ");
  // The UTF-8 mark keeps the file UTF-8.
  const std::string marked = "\xEF\xBB\xBF[Files]\r\nPIC=/ж.hex\r\n";
  EXPECT_EQ(ReadSettingsText(marked).PIC, "/ж.hex");
  EXPECT_EQ(WriteSettingsText(marked, ReadSettingsText(marked)).substr(0, marked.size()), marked);
}

class SettingsFile : public test::TempDirTest {};

TEST_F(SettingsFile, SaveAndLoadThroughDisk) {
  const std::string path = (dir_ / "Zu.ini").string();
  Settings s;
  s.PIC = "/home/пользователь/карта.hex";
  s.favourites = {Fav("Домашняя", "/x.hex", kFirstCard)};
  RecordingNotifier n;
  ASSERT_TRUE(SaveSettings(path, s, n));
  EXPECT_TRUE(n.events.empty());
  const std::string disk = ReadText(path);
  EXPECT_NE(disk.find("PIC=/home/\xEF\xEE\xEB\xFC\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFC/"),
            std::string::npos);
  const Settings back = LoadSettings(path);
  EXPECT_EQ(back.PIC, s.PIC);
  ASSERT_EQ(back.favourites.size(), 1u);
  EXPECT_EQ(back.favourites[0].Name, "Домашняя");
  EXPECT_EQ(back.favourites[0].group.Chip, kFirstCard);
  // A second save over the file keeps it as it was.
  ASSERT_TRUE(SaveSettings(path, back, n));
  EXPECT_EQ(ReadText(path), disk);
}

TEST_F(SettingsFile, FolderThatCannotHoldTheFile) {
  std::ofstream(dir_ / "plain") << "x";
  for (const fs::path& p : {dir_ / "missing" / "Zu.ini", dir_ / "plain" / "Zu.ini"}) {
    RecordingNotifier n;
    EXPECT_FALSE(SaveSettings(p.string(), Settings{}, n));
    EXPECT_EQ(n.messages(), std::vector<std::string>{kCannotWriteFile + p.string()});
  }
}

// The window and tarvik-cli find the file by the same rule.
TEST_F(SettingsFile, BesideTheProgramWhenPortableElseInTheConfigFolder) {
  const std::string config = path("config/tarvik");
  const std::string program = path("bin");
  fs::create_directories(program);
  std::ofstream(path("plain")) << "x";
  EXPECT_EQ(ChooseSettingsPath(program, config), program + "/Zu.ini");  // writable
  EXPECT_EQ(ChooseSettingsPath(path("missing"), config), config + "/Zu.ini");
  EXPECT_EQ(ChooseSettingsPath(path("plain"), config), config + "/Zu.ini");
  EXPECT_FALSE(fs::exists(config)) << "finding the file creates nothing";
  EXPECT_EQ(DefaultSettingsPath(), fs::canonical("/proc/self/exe").parent_path() / "Zu.ini")
      << "the test program's folder is writable";
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(ChooseSettingsPath(program, config), config + "/Zu.ini");
  fs::permissions(program, fs::perms::owner_all);
  std::ofstream(program + "/Zu.ini") << "";
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(ChooseSettingsPath(program, config), program + "/Zu.ini");  // holds one
  fs::permissions(program, fs::perms::owner_all);
}

// An installed program (under a system prefix) keeps its settings in the user's folder even
// where it could write beside itself, as root can; one that already has a Zu.ini beside it,
// or an unpacked folder elsewhere, stays portable.
TEST_F(SettingsFile, PortableOnlyOutsideASystemPrefixOrWhereAZuIniStands) {
  const std::string config = path("config/tarvik");
  const std::string prefix = path("usr");
  const std::vector<std::string> prefixes = {path("opt"), prefix};
  struct Case {
    std::string folder;
    bool holdsZuIni;
    bool beside;
  };
  const Case cases[] = {
      {prefix + "/bin", false, false},          // installed: the user's folder
      {prefix, false, false},                   // the prefix itself
      {prefix + "/local/bin", false, false},    // under it at any depth
      {prefix + "/bin2", true, true},           // a Zu.ini placed beside it by hand
      {path("usrbin"), false, true},            // a name that only starts like the prefix
      {path("tarvik-3.22/bin"), false, true},   // an unpacked folder
  };
  for (const Case& c : cases) {
    fs::create_directories(c.folder);
    if (c.holdsZuIni) std::ofstream(c.folder + "/Zu.ini") << "";
    EXPECT_EQ(ChooseSettingsPath(c.folder, config, prefixes),
              (c.beside ? c.folder : config) + "/Zu.ini")
        << c.folder;
  }
  // A link into the prefix counts as the prefix (/bin -> /usr/bin).
  fs::create_directory_symlink(prefix + "/bin", path("bin-link"));
  EXPECT_EQ(ChooseSettingsPath(path("bin-link"), config, prefixes), config + "/Zu.ini");
}

TEST(SettingsPath, ConfigFolderFromXdgConfigHomeElseHome) {
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* folder;
  };
  const Case cases[] = {{"/srv/cfg", "/srv/cfg/tarvik"},
                        {nullptr, "/home/u/.config/tarvik"},
                        {"", "/home/u/.config/tarvik"},
                        {"relative/cfg", "/home/u/.config/tarvik"}};
  const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
  const std::string xdgBefore = savedXdg ? savedXdg : "";
  const std::string homeBefore = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/u", 1);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.xdg ? k.xdg : "(unset)");
    if (k.xdg) {
      ::setenv("XDG_CONFIG_HOME", k.xdg, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(UserConfigFolder(), k.folder);
  }
  ::setenv("HOME", homeBefore.c_str(), 1);
  if (savedXdg) {
    ::setenv("XDG_CONFIG_HOME", xdgBefore.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace tarvik
