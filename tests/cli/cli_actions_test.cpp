// tarvik-cli on its in-process virtual programmer as a script uses it: several actions in
// one run, the verify actions, the card's short names, the output's format and destination,
// the quiet and verbose modes, and the one line on standard error that says why a run failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/pty_tools.h"
#include "tests/support/temp_dir.h"

namespace tarvik::test {
namespace {

const std::string kCli = TARVIK_BINARY_DIR "/cli/tarvik-cli";

// Two program words, 0201 and 0403, and nothing else (the rest of the chip is erased).
constexpr const char* kPicHex = ":0400000001020304F2\n:00000001FF\n";

class CliActions : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::ofstream(path("none.ini"));  // every setting at its default
    std::ofstream(path("p.hex")) << kPicHex;
    std::filesystem::create_directory(path("tmp"));
  }
  // The CLI with an empty settings file, the test's own state folder and a card in "card/".
  CliRun Cli(const std::string& args) {
    return Shell("XDG_STATE_HOME=" + path("state") + " TMPDIR=" + path("tmp") + " " + kCli +
                     " --settings " + path("none.ini") + " --sim --sim-state " + path("card") +
                     " " + args,
                 dir_.string());
  }
  static bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
  }
  // The last status line's text.
  static std::string LastStatus(const std::string& out) {
    const size_t at = out.rfind("status: ");
    if (at == std::string::npos) return "";
    return out.substr(at + 8, out.find('\n', at) - at - 8);
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(CliActions, VersionAndTheListOfCards) {
  const CliRun version = Shell(kCli + " --version", dir_.string());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("tarvik-cli ", 0), 0u) << version.out;
  EXPECT_EQ(Count(version.out, "\n"), 1u) << version.out;

  const CliRun list = Shell(kCli + " --list-cards", dir_.string());
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(Count(list.out, "\n"), 13u) << list.out;
  EXPECT_NE(list.out.find(" 0  piccard1        PICCARD1/GOLDWAFER (PIC16F84(A) + 24C16)\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("10  funcard-24c64   FUNCARD (AT90S8515 + 24C64)\n"), std::string::npos)
      << list.out;
}

// A card type by its short name or a unique beginning of one; an ambiguous beginning is a
// usage error that lists what it begins, and nothing is sent.
TEST_F(CliActions, ShortCardNamesAndPrefixes) {
  const CliRun exact = Cli("--card funcard-24c256 read-signature");
  EXPECT_EQ(exact.status, 0) << exact.out << exact.err;
  const CliRun prefix = Cli("--card PICCARD2-87 read-config");
  EXPECT_EQ(prefix.status, 2) << prefix.out;
  EXPECT_EQ(prefix.out, "");
  EXPECT_EQ(prefix.err.rfind("tarvik-cli: the card type PICCARD2-87 is ambiguous: it begins "
                             "piccard2-873, piccard2-874, piccard2-876, piccard2-877\n",
                             0),
            0u)
      << prefix.err;
  std::filesystem::remove_all(path("card"));
  const CliRun unique = Cli("--card piccard2-877 --sim-card 7 read-config");
  EXPECT_EQ(unique.status, 0) << unique.out << unique.err;
  std::filesystem::remove_all(path("card"));
  const CliRun gold = Cli("--card gold --sim-card 1 read-config");
  EXPECT_EQ(gold.status, 0) << gold.out << gold.err;
}

// Several actions run in the order given; the first that fails ends the run, says why on
// standard error, and the ones after it do not start.
TEST_F(CliActions, SeveralActionsInOrderUpToTheFirstFailure) {
  const std::string pic = "--card 0 --pic " + path("p.hex") + " ";
  const CliRun all = Cli(pic + "--yes erase-pic write-pic verify-pic");
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_EQ(all.err, "");
  const size_t erase = all.out.find("status: Стираем PIC..OK!\n");
  const size_t write = all.out.find("status: Чистим PIC...PM...DM...CF...Ok!\n");
  const size_t verify = all.out.find("status: Проверяем PIC PM..DM..CF..Ok!\n");
  ASSERT_NE(erase, std::string::npos) << all.out;
  ASSERT_NE(write, std::string::npos) << all.out;
  ASSERT_NE(verify, std::string::npos) << all.out;
  EXPECT_LT(erase, write);
  EXPECT_LT(write, verify);
  EXPECT_EQ(Count(all.out, "title: "), 1u) << "one board check for the run";

  // A read of the run saves a file the run's write does not load (it need not exist yet).
  WriteBytes(path("f.bin"), std::vector<uint8_t>(64, 0x5A));
  const CliRun mixed = Cli("--card 10 --avr-flash " + path("f.bin") + " --avr-int-ee " +
                           path("new.bin") + " --yes write-flash read-int-eeprom verify-flash");
  EXPECT_EQ(mixed.status, 0) << mixed.out << mixed.err;
  EXPECT_EQ(ReadBytes(path("new.bin")).size(), 512u);
  const CliRun piped = Cli("--card 10 --avr-flash " + path("f.bin") +
                           " --avr-int-ee - --format bin --yes write-flash read-int-eeprom");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out.size(), 512u);

  std::filesystem::remove_all(path("card"));
  const CliRun stopped = Cli(pic + "erase-pic write-pic verify-pic");
  EXPECT_EQ(stopped.status, 1) << stopped.out;
  EXPECT_EQ(stopped.out.find("Чистим PIC"), std::string::npos) << stopped.out;
  EXPECT_EQ(stopped.out.find("Проверяем"), std::string::npos) << stopped.out;
  EXPECT_EQ(stopped.err,
            "tarvik-cli: erase-pic failed: the question \"Уничтожится всё содержимое PICa! "
            "Продолжить?\" got Cancel (--yes answers OK)\n");
}

// A verify reads back and compares: the same file passes, a file differing in one word
// fails with a message naming the first difference and their count; the card is unchanged.
TEST_F(CliActions, VerifyComparesWithoutWriting) {
  std::vector<uint8_t> flash(8192), eeprom(512);
  for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < eeprom.size(); ++i) eeprom[i] = static_cast<uint8_t>(i * 3 + 5);
  WriteBytes(path("f.bin"), flash);
  WriteBytes(path("d.bin"), eeprom);
  const std::string files =
      "--card 10 --avr-flash " + path("f.bin") + " --avr-int-ee " + path("d.bin") + " ";
  const CliRun written = Cli(files + "--yes write-flash write-int-eeprom");
  ASSERT_EQ(written.status, 0) << written.out << written.err;
  const std::vector<uint8_t> card = ReadBytes(path("card/program.bin"));

  const CliRun same = Cli(files + "verify-flash verify-int-eeprom");
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_NE(same.out.find("status: Проверяем AVR Flash..Ok!\n"), std::string::npos) << same.out;
  EXPECT_NE(same.out.find("status: Проверяем AVR Int EEPROM..Ok!\n"), std::string::npos);

  flash[0x1001] ^= 0x40;
  flash[0x1FFE] ^= 0x01;
  eeprom[0x10] = 0x00;
  WriteBytes(path("f.bin"), flash);
  WriteBytes(path("d.bin"), eeprom);
  const CliRun differs = Cli(files + "verify-flash");
  EXPECT_EQ(differs.status, 1);
  const std::string message = "Ошибка сравнения AVR Flash 1000:";
  ASSERT_NE(differs.out.find("message: " + message), std::string::npos) << differs.out;
  EXPECT_NE(differs.out.find(", всего различий: 2\n"), std::string::npos) << differs.out;
  EXPECT_NE(differs.out.find("status: Проверяем AVR Flash..Ошибка!\n"), std::string::npos);
  EXPECT_EQ(differs.err.rfind("tarvik-cli: verify-flash failed: " + message, 0), 0u) << differs.err;
  EXPECT_EQ(Count(differs.err, "\n"), 1u) << differs.err;
  const CliRun eeDiffers = Cli(files + "verify-int-eeprom");
  EXPECT_EQ(eeDiffers.status, 1);
  EXPECT_NE(eeDiffers.out.find("message: Ошибка сравнения AVR Int EEPROM 0010:0000<>"),
            std::string::npos)
      << eeDiffers.out;
  EXPECT_EQ(ReadBytes(path("card/program.bin")), card) << "a verify writes nothing";

  // A verify needs the file it compares with, as the write needs the file it writes.
  const CliRun noFile = Cli("--card 10 verify-flash");
  EXPECT_EQ(noFile.status, 1);
  EXPECT_EQ(noFile.err,
            "tarvik-cli: verify-flash needs --avr-flash FILE (or a file the settings name); "
            "nothing was sent to the box\n");
}

// The card EEPROM's verify goes through the loader: the card's firmware goes out and back
// as in the EEPROM-only reads (the rescue file removed at the end), the EEPROM is compared
// and never written, and a difference fails the run after the firmware is back.
TEST_F(CliActions, CardEepromVerifyThroughTheLoader) {
  const struct {
    int card;
    std::string eeOption, write, verify, wholeCard;
    size_t bytes;
  } cases[] = {
      {0, "--pic " + path("p.hex") + " --pic-ee ", "write-pic-card", "verify-pic-eeprom",
       "verify-pic-card", 2048},
      {10, "--avr-flash " + path("f.bin") + " --avr-ext-ee ", "write-avr-card", "verify-ext-eeprom",
       "verify-avr-card", 8192},
  };
  std::vector<uint8_t> flash(256);
  for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 11 + 7);
  WriteBytes(path("f.bin"), flash);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verify);
    std::filesystem::remove_all(path("card"));
    std::vector<uint8_t> eeprom(c.bytes);
    for (size_t i = 0; i < eeprom.size(); ++i) eeprom[i] = static_cast<uint8_t>(i * 13 + 1);
    WriteBytes(path("e.bin"), eeprom);
    const std::string args = "--card " + std::to_string(c.card) + " " + c.eeOption + path("e.bin");
    const CliRun written = Cli(args + " --yes " + c.write);
    ASSERT_EQ(written.status, 0) << written.out << written.err;
    const std::vector<uint8_t> program = ReadBytes(path("card/program.bin"));
    const std::vector<uint8_t> cardEeprom = ReadBytes(path("card/eeprom.bin"));
    for (const std::string& verify : {c.verify, c.wholeCard}) {
      const CliRun same = Cli(args + " " + verify);
      EXPECT_EQ(same.status, 0) << same.out << same.err;
      EXPECT_TRUE(EndsWith(LastStatus(same.out), "Ok!")) << same.out;
      EXPECT_NE(same.out.find("LOADER"), std::string::npos) << "the loader goes in";
    }
    eeprom[c.bytes - 1] ^= 0x01;
    WriteBytes(path("e.bin"), eeprom);
    const CliRun differs = Cli(args + " " + c.verify);
    EXPECT_EQ(differs.status, 1);
    EXPECT_NE(differs.out.find("message: Обнаружено 1 ошибок\n"), std::string::npos) << differs.out;
    EXPECT_TRUE(EndsWith(LastStatus(differs.out), "Ошибка!")) << differs.out;
    EXPECT_EQ(differs.err, "tarvik-cli: " + c.verify + " failed: Обнаружено 1 ошибок\n");
    EXPECT_EQ(ReadBytes(path("card/program.bin")), program) << "the firmware is back";
    EXPECT_EQ(ReadBytes(path("card/eeprom.bin")), cardEeprom) << "the EEPROM is not written";
    EXPECT_TRUE(!std::filesystem::exists(path("state/tarvik/rescue")) ||
                std::filesystem::is_empty(path("state/tarvik/rescue")))
        << "no rescue file stays";
  }
}

// The configuration word is taken in either letter case, as the window's box upper-cases
// what is typed; verify-config compares the card's word with it.
TEST_F(CliActions, ConfigWordInEitherCase) {
  const CliRun written = Cli("--card 2 --config 3f3b write-config");
  EXPECT_EQ(written.status, 0) << written.out << written.err;
  EXPECT_NE(written.out.find("config: 3F3B\n"), std::string::npos) << written.out;
  const CliRun same = Cli("--card 2 --config 3F3b verify-config");
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_NE(same.out.find("status: Проверяем конфигурацию PICа ...Ok!\n"), std::string::npos);
  const CliRun other = Cli("--card 2 --config 3f3f verify-config");
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.out.find("message: Ошибка сравнения PIC CF 0007:3F3F<>3F3B, всего различий: 1\n"),
            std::string::npos)
      << other.out;
  const CliRun bad = Cli("--card 2 --config 3g write-config");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("write-config failed"), std::string::npos) << bad.err;
}

// --format gives the saved file's format whatever its name; "-" puts the one file a read
// saves on standard output, and the lines on standard error.
TEST_F(CliActions, FormatAndStandardOutput) {
  std::vector<uint8_t> eeprom(512);
  for (size_t i = 0; i < eeprom.size(); ++i) eeprom[i] = static_cast<uint8_t>(i ^ 0x5A);
  WriteBytes(path("d.bin"), eeprom);
  ASSERT_EQ(Cli("--card 10 --avr-int-ee " + path("d.bin") + " write-int-eeprom").status, 0);

  const CliRun bin =
      Cli("--card 10 --format bin --avr-int-ee " + path("copy.hex") + " read-int-eeprom");
  EXPECT_EQ(bin.status, 0) << bin.out << bin.err;
  EXPECT_NE(bin.out.find("dialog: Сохранить \"AVR Int EEPROM\" файл -> " + path("copy.hex")),
            std::string::npos)
      << bin.out;
  EXPECT_EQ(ReadBytes(path("copy.hex")), eeprom);

  const CliRun hex =
      Cli("--card 10 --format hex --avr-int-ee " + path("copy.bin") + " read-int-eeprom");
  EXPECT_EQ(hex.status, 0) << hex.err;
  const std::string hexText = ReadText(path("copy.bin"));
  EXPECT_EQ(hexText.rfind(":10000000", 0), 0u) << hexText.substr(0, 40);

  const CliRun toStdout = Cli("--card 10 --format bin --avr-int-ee - read-int-eeprom");
  EXPECT_EQ(toStdout.status, 0) << toStdout.err;
  EXPECT_EQ(std::vector<uint8_t>(toStdout.out.begin(), toStdout.out.end()), eeprom);
  EXPECT_NE(toStdout.err.find("status: Читаем AVR Int EEPROM..Ok!\n"), std::string::npos)
      << toStdout.err;
  const CliRun hexStdout = Cli("--card 10 --avr-int-ee - read-int-eeprom");
  EXPECT_EQ(hexStdout.out, hexText) << "- is HEX by default";

  EXPECT_EQ(Cli("--card 0 --format bin --pic " + path("x.bin") + " read-pic").status, 2)
      << "a PIC program file is always HEX";
  EXPECT_TRUE(std::filesystem::is_empty(path("tmp"))) << "no file is left behind";
}

// -q prints only the message boxes (and the reason of a failure); -v traces every byte to
// and from the box on standard error.
TEST_F(CliActions, QuietAndVerbose) {
  const CliRun quiet = Cli("-q --card 10 read-signature");
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  const CliRun quietFail = Cli("-q --card 10 erase-avr");
  EXPECT_EQ(quietFail.status, 1);
  EXPECT_EQ(quietFail.out, "");
  EXPECT_NE(quietFail.err.find("tarvik-cli: erase-avr failed: the question"), std::string::npos);
  const CliRun quietMessage =
      Cli("-q --card 10 --avr-flash " + path("missing.bin") + " write-flash");
  EXPECT_EQ(quietMessage.out, "message: Файл не найден: " + path("missing.bin") + "\n");

  const CliRun verbose = Cli("-v --card 10 read-signature");
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  // The board check: 'f' out, the nine characters of "VBOX-1.00" back.
  EXPECT_NE(verbose.err.find("> 66\n< 56 42 4F 58 2D 31 2E 30 30\n"), std::string::npos)
      << verbose.err.substr(0, 400);
  // The signature read: 'x', and the three bytes of an AT90S8515.
  EXPECT_NE(verbose.err.find("> 78\n< 1E 93 01\n"), std::string::npos) << verbose.err;
  EXPECT_NE(verbose.out.find("id: 1E 93 01\n"), std::string::npos) << verbose.out;
  for (size_t at = 0, end; at < verbose.err.size(); at = end + 1) {
    end = verbose.err.find('\n', at);
    const std::string line = verbose.err.substr(at, end - at);
    EXPECT_TRUE(line.rfind("> ", 0) == 0 || line.rfind("< ", 0) == 0) << line;
  }
}

// Every failure says why in one line on standard error: a message the workflow showed, a
// question answered Cancel, or a read whose file was not named (said once).
TEST_F(CliActions, EveryFailureSaysWhy) {
  const struct {
    std::string args;
    const char* err;
  } cases[] = {
      {"--card 10 read-flash",
       "tarvik-cli: no --avr-flash FILE given for the save dialog \"Сохранить \"AVR Flash\" "
       "файл\"; the read stopped there\n"},
      {"--card 10 erase-avr",
       "tarvik-cli: erase-avr failed: the question \"Уничтожится всё содержимое AVRa! "
       "Продолжить?\" got Cancel (--yes answers OK)\n"},
      // An AVR card in the box: the PIC write's read-back differs.
      {"--card 0 --sim-card 10 --pic " + path("p.hex") + " write-pic",
       "tarvik-cli: write-pic failed: Ошибка записи PIC PM 0002:0201<>3FFF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::filesystem::remove_all(path("card"));
    const CliRun r = Cli(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
  }
}

// docs/cli.md and --help name the same options and actions: every option of --help's list
// and every action word is in the document's tables, and every option the document's
// table gives is in --help.
TEST_F(CliActions, TheDocumentAndHelpNameTheSameOptionsAndActions) {
  const std::string help = Shell(kCli + " --help", dir_.string()).out;
  const std::string doc = ReadText(TARVIK_SOURCE_DIR "/docs/cli.md");
  ASSERT_NE(help.find("Usage: tarvik-cli"), std::string::npos);
  ASSERT_FALSE(doc.empty());
  // The options: "  --opt ARG  text", "  -q, --quiet  text"; the actions: the words of the
  // Actions part that read, write, verify, … something.
  std::vector<std::string> words;
  const std::regex option("^  (-[-a-z]+)(, (--[-a-z]+))?");
  const std::regex action(
      "\\b(board|check-card|mode|(read|write|verify|erase|set|restore)-[-a-z]+)");
  std::istringstream lines(help);
  size_t options = 0;
  bool actions = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line == "Actions:") actions = true;
    if (!actions && std::regex_search(line, m, option)) {
      for (int i : {1, 3}) {
        if (m[i].matched) words.push_back(m[i]);
      }
      ++options;
    }
    for (auto it = std::sregex_iterator(line.begin(), line.end(), action);
         actions && it != std::sregex_iterator(); ++it) {
      words.push_back((*it)[1]);
    }
  }
  for (const std::string& word : words) {
    EXPECT_NE(doc.find("`" + word), std::string::npos) << word << " is not in docs/cli.md";
  }
  EXPECT_GT(options, 20u);
  for (size_t at = doc.find("\n| `-"); at != std::string::npos; at = doc.find("\n| `-", at + 1)) {
    const std::string option = doc.substr(at + 4, doc.find_first_of("` ", at + 4) - at - 4);
    EXPECT_NE(help.find("  " + option), std::string::npos) << option << " is not in --help";
  }
}

}  // namespace
}  // namespace tarvik::test
