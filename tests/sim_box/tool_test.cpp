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

// One host session: open, raw 8N1 115200, purge, send the bytes, read up to n answer bytes.
std::string Ask(const std::string& path, const std::string& bytes, size_t n) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return "open failed";
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  tcsetattr(fd, TCSANOW, &t);
  std::string got;
  for (char b : bytes) {
    tcflush(fd, TCIFLUSH);
    if (write(fd, &b, 1) != 1) break;
  }
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  while (got.size() < n && poll(&p, 1, 500) > 0 && read(fd, &c, 1) == 1) got += c;
  close(fd);
  return got;
}

TEST(SimTool, AnswersTheBoardTextAcrossHostSessions) {
  SimProcess sim({"--card", "0"});
  ASSERT_FALSE(sim.path().empty());
  EXPECT_EQ(Ask(sim.path(), "f", 9), "VBOX-1.00");
  // The host closes and opens again.
  EXPECT_EQ(Ask(sim.path(), "c", 1), std::string(1, '\x01'));
  EXPECT_EQ(sim.stop(), 0);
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
    // The loader streams the initial EEPROM (each byte sent purges the acknowledgements
    // before it, as the host's own purge does).
    EXPECT_EQ(Ask(sim.path(), std::string("g\x0d\x00", 3) + "aGId", 13), "card contents");
    sim.signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ifstream in(dir / "state" / "eeprom.bin", std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(saved.size(), 2048u);
    EXPECT_EQ(saved.substr(0, 13), "card contents");
    EXPECT_EQ(sim.stop(), 0);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "port")));
  // A second start loads the saved card.
  {
    SimProcess sim({"--card", "8", "--state-dir", (dir / "state").string(), "--scripted-loader"});
    EXPECT_EQ(Ask(sim.path(), std::string("g\x04\x00", 3) + "aGId", 4), "card");
  }
  fs::remove_all(dir);
}

}  // namespace
