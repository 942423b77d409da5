// tarvik-cli on its in-process virtual programmer: what it refuses, and that it says why.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/writers.h"
#include "ops/rescue.h"
#include "ops/session.h"
#include "tests/support/pty_tools.h"
#include "tests/support/recording.h"
#include "tests/support/temp_dir.h"

namespace tarvik::test {
namespace {

const std::string kCli = TARVIK_BINARY_DIR "/cli/tarvik-cli";

class CliRefusals : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::ofstream(path("none.ini"));  // every setting at its default
  }
  // The CLI with an empty settings file and the test's own state folder.
  CliRun Cli(const std::string& args) {
    return Shell("XDG_STATE_HOME=" + path("state") + " " + kCli + " --settings " +
                     path("none.ini") + " " + args,
                 dir_.string());
  }
};

// A HEX line whose checksum does not match is a damaged file: --yes, which agrees to the
// erase, does not agree to it; only --accept-bad-checksums does.
TEST_F(CliRefusals, YesDoesNotAcceptAHexFileWithBadChecksums) {
  std::ofstream(path("bad.hex")) << ":020000001122CB\n"  // good
                                 << ":0200020033440F\n"  // the sum should be 85
                                 << ":00000001FF\n";
  const std::string question =
      "question: Не совпадает контрольная сумма строки HEX файла. Продолжить?\n";
  const std::string write =
      "--sim --card 10 --sim-state " + path("card") + " --avr-flash " + path("bad.hex");
  const CliRun yes = Cli(write + " --yes write-flash");
  EXPECT_EQ(yes.status, 1) << yes.out << yes.err;
  EXPECT_NE(yes.out.find(question + "answer: Cancel\n"), std::string::npos) << yes.out;
  EXPECT_EQ(yes.err,
            "tarvik-cli: " + path("bad.hex") + " did not load; nothing was sent to the box\n");
  EXPECT_FALSE(std::filesystem::exists(path("card/program.bin")));

  const CliRun accepted = Cli(write + " --yes --accept-bad-checksums write-flash");
  EXPECT_EQ(accepted.status, 0) << accepted.out << accepted.err;
  EXPECT_NE(accepted.out.find(question + "answer: OK\n"), std::string::npos) << accepted.out;
  EXPECT_NE(accepted.out.find("Ok!\n"), std::string::npos) << accepted.out;
  const std::vector<uint8_t> flash = ReadBytes(path("card/program.bin"));
  ASSERT_GE(flash.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 4),
            (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
}

// A card that differs from an unfinished rescue file of its type may be that file's card,
// damaged by an interrupted run: --yes, which agrees to erases, does not say it is another
// card; only --another-card does, and the file is then set aside, not deleted.
TEST_F(CliRefusals, YesDoesNotSayTheCardIsAnotherThanTheRescueFilesCard) {
  const std::string folder = path("state") + "/tarvik/rescue";
  std::filesystem::create_directories(folder);
  const std::string name = "20261224-101010-" + RescueTag(0) + ".hex";
  MemImage area, config, none;
  for (int i = 0; i < 64; ++i) area.appendWord(static_cast<uint16_t>(0x0100 + i));
  for (int i = 0; i < 8; ++i) config.appendWord(0x3FFF);
  RecordingNotifier n;
  ASSERT_TRUE(SavePicHex(folder + "/" + name, area, config, none, n));
  const std::string read =
      "--sim --card 0 --sim-state " + path("card") + " --pic-ee " + path("ee.bin") + " --yes ";
  const CliRun yes = Cli(read + "read-pic-eeprom");
  EXPECT_EQ(yes.status, 1) << yes.out << yes.err;
  EXPECT_NE(
      yes.out.find("question: " + OtherCardQuestion(folder + "/" + name) + "\nanswer: Cancel\n"),
      std::string::npos)
      << yes.out;
  EXPECT_NE(yes.err.find("(--another-card answers OK)"), std::string::npos) << yes.err;
  EXPECT_TRUE(std::filesystem::exists(folder + "/" + name));
  EXPECT_FALSE(std::filesystem::exists(path("ee.bin")));

  const CliRun another = Cli(read + "--another-card read-pic-eeprom");
  EXPECT_EQ(another.status, 0) << another.out << another.err;
  EXPECT_NE(another.out.find("answer: OK\n"), std::string::npos) << another.out;
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + name));
  EXPECT_TRUE(std::filesystem::exists(folder + "/aside/" + name));
  EXPECT_TRUE(std::filesystem::exists(path("ee.bin")));
}

// Each refusal says on standard error what is wrong, once, and nothing more is tried: a
// write or a read without its file, a port that is no serial port, and a settings file that
// cannot be read (with the defaults in its place the run would use another port and card).
TEST_F(CliRefusals, EachRefusalSaysWhy) {
  std::ofstream(path("plain"));
  std::ofstream(path("ee.bin")) << "0123456789";
  std::filesystem::create_directories(path("folder.ini"));
  ASSERT_EQ(::mkfifo(path("fifo.ini").c_str(), 0600), 0);
  struct Case {
    std::string args;
    std::string err;  // standard error begins with this
    std::string out;  // standard output, whole
  };
  const std::string sim = "--sim --card 0 ";
  const std::string title = "title:  Tarvik! V3.22. Плата: VBOX-1.00 (SIM)\n";
  const Case cases[] = {
      {sim + "write-pic", "tarvik-cli: write-pic needs --pic FILE (or a file the settings name)",
       ""},
      {sim + "write-pic-eeprom", "tarvik-cli: write-pic-eeprom needs --pic-ee FILE", ""},
      // The whole-card writes always put the loader into the chip: the firmware's file is a
      // must (before, the PIC card was left with the loader, the AVR card erased, "Ok!").
      {sim + "--pic-ee " + path("ee.bin") + " write-pic-card",
       "tarvik-cli: write-pic-card needs --pic FILE", ""},
      {"--sim --card 10 --avr-ext-ee " + path("ee.bin") + " write-avr-card",
       "tarvik-cli: write-avr-card needs --avr-flash FILE", ""},
      // An AVR write without its file would erase the chip and write nothing.
      {"--sim --card 10 --yes write-flash", "tarvik-cli: write-flash needs --avr-flash FILE", ""},
      {sim + "read-pic",
       "tarvik-cli: no --pic FILE given for the save dialog \"Сохранить \"PIC\" файл\"",
       title + "dialog: Сохранить \"PIC\" файл -> Cancel\n"},
      {sim + "--pic " + path("p.hex") + " read-pic-card",
       "tarvik-cli: no --pic-ee FILE given for the save dialog \"Сохранить \"EEPROM\" файл\"",
       title + "dialog: Сохранить \"PIC\" файл -> " + path("p.hex") +
           "\ndialog: Сохранить \"EEPROM\" файл -> Cancel\n"},
      {"--port " + path("plain") + " --card 0 --pic " + path("p.hex") + " read-pic",
       "tarvik-cli: " + path("plain") + " is not a serial port; nothing was sent to the box\n",
       "message: Порт не настроен\ntitle:  Tarvik! V3.22. Порт не открыт (" + path("plain") +
           ")\n"},
      {"--port " + path("gone") + " --card 0 check-card",
       "tarvik-cli: " + path("gone") + " cannot be opened; nothing was sent to the box\n",
       "message: Не могу открыть порт\ntitle:  Tarvik! V3.22. Порт не открыт (" + path("gone") +
           ")\n"},
      {"--settings " + path("gone.ini") + " --sim board",
       "tarvik-cli: cannot use the settings file " + path("gone.ini") +
           ": no such file; nothing was sent to the box\n",
       ""},
      {"--settings " + path("fifo.ini") + " --sim board",
       "tarvik-cli: cannot use the settings file " + path("fifo.ini") + ": it is not a plain file",
       ""},
      {"--settings " + path("folder.ini") + " --sim board",
       "tarvik-cli: cannot use the settings file " + path("folder.ini") + ": it is a folder", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const CliRun r = Cli(c.args);  // a later --settings wins over the fixture's
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
}  // namespace tarvik::test
