// tarvik-cli's --one-at-a-time over a pseudo-terminal to the box firmware on simavr: the same
// lines and the same files as the run with commands in flight.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/pty_tools.h"

namespace tarvik::test {
namespace {

const std::string kCli = TARVIK_BINARY_DIR "/cli/tarvik-cli";
const std::string kBox = TARVIK_BINARY_DIR "/sim/openbox/tarvik-openbox-sim";

TEST(OpenBoxCli, OneAtATimeGivesTheLinesAndFilesOfTheRunInFlight) {
  if (!std::filesystem::exists(kBox) || !std::filesystem::exists(kCli)) {
    GTEST_SKIP() << "tarvik-openbox-sim or tarvik-cli not built";
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarvik-openbox-one-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  WriteBytes(d + "/none.ini", {});   // every setting at its default
  std::vector<uint8_t> flash(2048);  // the AT90S2323's 1K words
  for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  WriteBytes(d + "/in.bin", flash);
  struct Run {
    CliRun write, read;
    std::vector<uint8_t> file;
  };
  auto run = [&](const std::string& option, const std::string& file) {
    PtyTool box(kBox, {"--card", "8"});
    EXPECT_FALSE(box.path().empty());
    const std::string common =
        kCli + " --settings " + d + "/none.ini --port " + box.path() + " --card 8 --yes " + option;
    Run r;
    r.write = Shell(common + " --avr-flash " + d + "/in.bin write-flash", d);
    r.read = Shell(common + " --avr-flash " + d + "/" + file + " read-flash", d);
    r.file = ReadBytes(d + "/" + file);
    EXPECT_EQ(box.stop(), 0) << "the firmware broke a rule of the card chip's documents";
    // The lines name the port and the file, which differ from run to run.
    for (CliRun* c : {&r.write, &r.read}) {
      for (const std::string& name : {box.path(), file}) {
        for (size_t at; (at = c->out.find(name)) != std::string::npos;) {
          c->out.replace(at, name.size(), "NAME");
        }
      }
    }
    return r;
  };
  const Run one = run("--one-at-a-time", "one.bin");
  const Run fly = run("", "fly.bin");
  EXPECT_EQ(one.write.status, 0) << one.write.out << one.write.err;
  EXPECT_EQ(one.read.status, 0) << one.read.out << one.read.err;
  EXPECT_EQ(fly.write.out, one.write.out);
  EXPECT_EQ(fly.write.status, one.write.status);
  EXPECT_EQ(fly.read.out, one.read.out);
  EXPECT_EQ(fly.read.status, one.read.status);
  ASSERT_GE(one.file.size(), flash.size());
  EXPECT_EQ(std::vector<uint8_t>(one.file.begin(), one.file.begin() + long(flash.size())), flash);
  EXPECT_EQ(fly.file, one.file);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvik::test
