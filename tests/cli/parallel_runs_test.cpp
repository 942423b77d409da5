// tarvik-cli runs of one card type at once, each on a tarvik-sim of its own and all with one
// rescue folder, one of them failing with the loader in its card: the failing run names a
// rescue file that is there and holds its own card's firmware, and the runs that end well
// leave nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assets/loaders.h"
#include "ops/rescue.h"
#include "tests/support/pty_tools.h"
#include "tests/support/recording.h"
#include "tests/support/temp_dir.h"

namespace tarvik {
namespace {

const std::string kCli = TARVIK_BINARY_DIR "/cli/tarvik-cli";
const std::string kSim = TARVIK_BINARY_DIR "/sim/tool/tarvik-sim";
constexpr int kCard = 0;  // PICCARD1: PIC16F84(A) + 24C16
constexpr int kRuns = 4;

class ParallelRuns : public test::TempDirTest {};

pid_t StartCli(const std::vector<std::string>& args, const std::string& dir,
               const std::string& stateHome) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
    std::vector<std::string> all = {kCli};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(kCli.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// One round by default (about 7 s: the card's programming times pass in real time);
// TARVIK_PARALLEL_ROUNDS=N runs N, for a long run by hand.
TEST_F(ParallelRuns, AFailingRunAmongRunsOfItsCardTypeAtOnceKeepsItsOwnRescueFile) {
  const char* asked = std::getenv("TARVIK_PARALLEL_ROUNDS");
  const int rounds = asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 1;
  const std::string stateHome = path("state"), folder = stateHome + "/tarvik/rescue";
  const std::string settings = path("none.ini");
  test::WriteBytes(settings, {});
  const size_t loaderWords = LoaderImage(PIC_L1).size() / 2;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(stateHome);
    for (int i = 0; i < kRuns; ++i) std::filesystem::remove_all(path("run" + std::to_string(i)));
    // Each box's card holds a program of its own; the last run's box is the one that dies.
    std::vector<std::unique_ptr<test::PtyTool>> boxes;
    std::vector<std::vector<uint8_t>> programs;
    std::vector<pid_t> runs;
    for (int i = 0; i < kRuns; ++i) {
      const std::string dir = path("run" + std::to_string(i));
      std::filesystem::create_directories(dir);
      std::vector<uint8_t> program;
      for (size_t w = 0; w < loaderWords; ++w) {
        const auto word = static_cast<uint16_t>((0x0100 * (i + 1) + w * 5 + round) & 0x3FFF);
        program.push_back(static_cast<uint8_t>(word));
        program.push_back(static_cast<uint8_t>(word >> 8));
      }
      test::WriteBytes(dir + "/program.bin", program);
      programs.push_back(program);
      boxes.push_back(std::make_unique<test::PtyTool>(
          kSim, std::vector<std::string>{"--card", std::to_string(kCard), "--program",
                                         dir + "/program.bin", "--wire-time"}));
      ASSERT_FALSE(boxes.back()->path().empty());
    }
    for (int i = 0; i < kRuns; ++i) {
      const std::string dir = path("run" + std::to_string(i));
      runs.push_back(StartCli({"--settings", settings, "--port", boxes[size_t(i)]->path(),
                               "--card", std::to_string(kCard), "--pic-ee", dir + "/e.bin",
                               "read-pic-eeprom"},
                              dir, stateHome));
    }
    // The last box dies while its card's EEPROM streams through the loader.
    const std::string failing = path("run" + std::to_string(kRuns - 1));
    bool streaming = false;
    for (int k = 0; k < 1000 && !streaming; ++k) {
      streaming = test::TextOf(failing + "/out.txt").find("EEPROM...") != std::string::npos;
      if (!streaming) ::usleep(5000);
    }
    ASSERT_TRUE(streaming) << test::TextOf(failing + "/out.txt");
    boxes.back()->signal(SIGKILL);
    for (int i = 0; i < kRuns; ++i) {
      int status = 0;
      ASSERT_EQ(::waitpid(runs[size_t(i)], &status, 0), runs[size_t(i)]);
      const std::string out = test::TextOf(path("run" + std::to_string(i)) + "/out.txt");
      ASSERT_TRUE(WIFEXITED(status)) << out;
      EXPECT_EQ(WEXITSTATUS(status), i == kRuns - 1 ? 1 : 0) << i << ": " << out;
    }
    boxes.clear();

    const std::string out = test::TextOf(failing + "/out.txt");
    const std::string named = "Прошивка сохранена в файле: ";
    const size_t at = out.find(named);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string rescue = out.substr(at + named.size(), out.find('\n', at) - at - named.size());
    EXPECT_EQ(RescueFilesOf(folder, kCard), std::vector<std::string>{rescue});
    RescueContent content;
    test::RecordingNotifier n;
    ASSERT_EQ(LoadRescueFile(rescue, kCard, content, n), "");
    EXPECT_EQ(content.program.bytes(), programs.back()) << "the failing run's own card";
  }
}

}  // namespace
}  // namespace tarvik
