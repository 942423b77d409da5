// tarvik-openbox-sim as a process: what it refuses to start with, its --link, and a stop
// that comes as soon as it has printed its terminal's path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/pty_tools.h"

namespace tarvik::test {
namespace {

namespace fs = std::filesystem;
const std::string kBox = TARVIK_BINARY_DIR "/sim/openbox/tarvik-openbox-sim";

class OpenBoxTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarvik-openbox-tool-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Each refusal names what it refuses; nothing there is touched, and no terminal is offered.
TEST_F(OpenBoxTool, RefusesWhatIsNotItsOwn) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> args;  // "@" + name stands for dir / name
    int status;
    std::string named;
  };
  const auto write = [](const fs::path& p) { std::ofstream(p) << "abc"; };
  const std::vector<Case> cases = {
      {"regular file at --link",
       [&](const fs::path& d) { write(d / "port"); },
       {"--link", "@port"},
       1,
       "port"},
      {"link to a file at --link",
       [&](const fs::path& d) {
         write(d / "f");
         fs::create_symlink(d / "f", d / "port");
       },
       {"--link", "@port"},
       1,
       "port"},
      {"FIFO as the card EEPROM",
       [](const fs::path& d) { mkfifo((d / "ee").c_str(), 0600); },
       {"--eeprom", "@ee"},
       1,
       "ee"},
      {"folder as the card EEPROM",
       [](const fs::path& d) { fs::create_directories(d / "ee"); },
       {"--eeprom", "@ee"},
       1,
       "ee"},
      {"unknown card type", [](const fs::path&) {}, {"--card", "13"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.make(dir_);
    std::vector<std::string> args;
    for (const std::string& a : c.args)
      args.push_back(a[0] == '@' ? (dir_ / a.substr(1)).string() : a);
    PtyTool box(kBox, args, (dir_ / "err.txt").string());
    EXPECT_TRUE(box.path().empty());
    EXPECT_EQ(box.wait(), c.status);
    const std::string err = TextOf((dir_ / "err.txt").string());
    if (!c.named.empty()) {
      EXPECT_NE(err.find((dir_ / c.named).string()), std::string::npos) << err;
    }
  }
  // The regular file at --link is still there, unchanged.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  write(dir_ / "port");
  { PtyTool box(kBox, {"--link", (dir_ / "port").string()}, (dir_ / "err.txt").string()); }
  EXPECT_EQ(TextOf((dir_ / "port").string()), "abc");
}

// A link left by an earlier run (to a terminal that is gone) is replaced, and removed when
// the tool stops, even when the stop comes the moment the path is out.
TEST_F(OpenBoxTool, ItsLinkIsReplacedAndRemoved) {
  const fs::path port = dir_ / "port";
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    fs::create_symlink("/dev/pts/999999", port);
    PtyTool box(kBox, {"--no-card", "--link", port.string()});
    ASSERT_FALSE(box.path().empty());
    EXPECT_EQ(fs::read_symlink(port), box.path());
    EXPECT_EQ(box.stop(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(port)));
  }
}

}  // namespace
}  // namespace tarvik::test
