// tarvik-sim as a process: the board text over its pseudo-terminal with plain termios
// calls, a second host session after the first closed, and the card state saved on request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
const char kTool[] = TARVIK_BINARY_DIR "/sim/tool/tarvik-sim";

class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv{const_cast<char*>(kTool)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kTool, argv.data());
      _exit(127);
    }
    close(out[1]);
    // The first line is the terminal's path.
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 5000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') path_ += c;
    close(out[0]);
  }
  ~SimProcess() { stop(); }
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void signal(int sig) { kill(pid_, sig); }
  const std::string& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  std::string path_;
};

// One host session: open, raw 8N1 115200; then, as the host does, each command goes out
// (purging before every byte) and its answer is read before the next command is sent.
// Returns the answer to the last command.
struct Step {
  std::string bytes;
  size_t answer;
};
std::string Ask(const std::string& path, const std::vector<Step>& steps) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return "open failed";
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  tcsetattr(fd, TCSANOW, &t);
  std::string got;
  for (const Step& step : steps) {
    got.clear();
    for (char b : step.bytes) {
      tcflush(fd, TCIFLUSH);
      if (write(fd, &b, 1) != 1) break;
    }
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    while (got.size() < step.answer && poll(&p, 1, 500) > 0 && read(fd, &c, 1) == 1) got += c;
  }
  close(fd);
  return got;
}
std::string Ask(const std::string& path, const std::string& bytes, size_t n) {
  return Ask(path, {{bytes, n}});
}
// Size, power on, clock, reset release, then the EEPROM stream of n bytes.
std::vector<Step> ReadEeprom(uint8_t n) {
  return {{std::string("g") + static_cast<char>(n) + std::string(1, '\0'), 1},
          {"a", 1},
          {"G", 1},
          {"I", 1},
          {"d", n}};
}

TEST(SimTool, AnswersTheBoardTextAcrossHostSessions) {
  SimProcess sim({"--card", "0"});
  ASSERT_FALSE(sim.path().empty());
  EXPECT_EQ(Ask(sim.path(), "f", 9), "VBOX-1.00");
  // The host closes and opens again.
  EXPECT_EQ(Ask(sim.path(), "c", 1), std::string(1, '\x01'));
  EXPECT_EQ(sim.stop(), 0);
}

// Through the USB adapter model every answer still comes whole, a loader stream too; a
// latency the adapters cannot have is refused.
TEST(SimTool, AnswersThroughTheUsbAdapter) {
  for (const char* bad : {"256", "-1", "16ms", ""}) {
    SimProcess sim({"--adapter-latency", bad});
    EXPECT_TRUE(sim.path().empty()) << bad;
    EXPECT_EQ(sim.stop(), 2) << bad;
  }
  SimProcess sim({"--card", "1", "--wire-time", "--adapter-latency", "16", "--scripted-loader"});
  ASSERT_FALSE(sim.path().empty());
  EXPECT_EQ(Ask(sim.path(), "f", 9), "VBOX-1.00");
  EXPECT_EQ(Ask(sim.path(), ReadEeprom(100)), std::string(100, '\xFF'));
}

TEST(SimTool, LoadsAndSavesTheCardState) {
  const fs::path dir = fs::temp_directory_path() / ("tarvik-sim-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path eeprom = dir / "in.bin";
  { std::ofstream(eeprom, std::ios::binary) << "card contents"; }
  {
    SimProcess sim({"--card", "JUPITER (AT90S2323[43] + 24C16)", "--eeprom", eeprom.string(),
                    "--state-dir", (dir / "state").string(), "--no-card", "--link",
                    (dir / "port").string(), "--scripted-loader"});
    ASSERT_FALSE(sim.path().empty());
    EXPECT_EQ(fs::read_symlink(dir / "port"), sim.path());
    EXPECT_EQ(Ask((dir / "port").string(), "c", 1), std::string(1, '\0'));  // switch open
    EXPECT_EQ(Ask(sim.path(), "s", 1), "\r");                               // an AVR is in
    // The loader streams the initial EEPROM.
    EXPECT_EQ(Ask(sim.path(), ReadEeprom(13)), "card contents");
    sim.signal(SIGUSR1);
    // The tool saves when it next looks at its signals; wait for the file (renamed into
    // place whole), not for a fixed time.
    const fs::path state = dir / "state" / "eeprom.bin";
    for (int i = 0; i < 500 && !fs::exists(state); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(state, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(saved.size(), 2048u);
    EXPECT_EQ(saved.substr(0, 13), "card contents");
    EXPECT_EQ(sim.stop(), 0);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "port")));
  // A second start loads the saved card.
  {
    SimProcess sim({"--card", "8", "--state-dir", (dir / "state").string(), "--scripted-loader"});
    EXPECT_EQ(Ask(sim.path(), ReadEeprom(4)), "card");
  }
  fs::remove_all(dir);
}

// A PIC's program memory holds 14-bit words: a program file with 16-bit words loads as the
// chip would hold it.
TEST(SimTool, PicProgramFileLoadsAsFourteenBitWords) {
  const fs::path file =
      fs::temp_directory_path() / ("tarvik-sim-pm-" + std::to_string(getpid()) + ".bin");
  { std::ofstream(file, std::ios::binary) << "\xFF\xFF\x34\xD2"; }
  SimProcess sim({"--card", "0", "--program", file.string()});
  EXPECT_EQ(Ask(sim.path(), {{"k", 1}, {"l", 2}}), "\xFF\x3F");
  EXPECT_EQ(Ask(sim.path(), {{"k", 1}, {"l", 2}, {"l", 2}}), "\x34\x12");
  fs::remove(file);
}

}  // namespace
