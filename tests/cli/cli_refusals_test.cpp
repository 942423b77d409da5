// tarvik-cli on its in-process virtual programmer: what it refuses, and that it says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/pty_tools.h"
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
  EXPECT_EQ(yes.err, "tarvik-cli: " + path("bad.hex") + " did not load; nothing was sent to the box\n");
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

}  // namespace
}  // namespace tarvik::test
