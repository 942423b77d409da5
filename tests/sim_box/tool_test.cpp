// tarvik-sim as a process: the board text over its pseudo-terminal with plain termios
// calls, a second host session after the first closed, the card state saved on request,
// signals during a transfer, and the files and folders it refuses to start with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> argv{const_cast<char*>(kTool)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kTool, argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    err_ = err[0];
    // The first line is the terminal's path.
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 5000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') path_ += c;
    close(out[0]);
  }
  ~SimProcess() {
    stop();
    if (err_ >= 0) close(err_);
  }
  int stop() {
    if (pid_ <= 0) return exit_;
    kill(pid_, SIGTERM);
    return wait();
  }
  // Waits for the process to end by itself; its exit code. One still running after
  // five seconds (hanging on a file, say) is killed and counts as -1.
  int wait() {
    if (pid_ <= 0) return exit_;
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      status = -1;
    }
    pid_ = -1;
    exit_ = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_;
  }
  // What it wrote to standard error, once it has ended.
  std::string errors() {
    wait();
    std::string text;
    char buf[256];
    ssize_t n;
    while (err_ >= 0 && (n = read(err_, buf, sizeof buf)) > 0) text.append(buf, n);
    return text;
  }
  void signal(int sig) { kill(pid_, sig); }
  const std::string& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  int exit_ = -1;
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

// Signals sent many times a second during a long transfer (a save request each) lose no
// answer byte.
TEST(SimTool, SignalsDuringATransferLoseNothing) {
  const fs::path dir = fs::temp_directory_path() / ("tarvik-sim-sig-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string contents;
  for (int i = 0; i < 2048; ++i) contents.push_back(static_cast<char>(i * 37 + 11));
  { std::ofstream(dir / "in.bin", std::ios::binary) << contents; }
  SimProcess sim({"--card", "8", "--eeprom", (dir / "in.bin").string(), "--state-dir",
                  (dir / "state").string(), "--scripted-loader"});
  ASSERT_FALSE(sim.path().empty());
  std::atomic<bool> done{false};
  std::thread storm([&] {
    for (int i = 0; !done; ++i) {
      sim.signal(SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::vector<Step> steps = {
      {std::string("g") + '\0' + '\x08', 1}, {"a", 1}, {"G", 1}, {"I", 1}, {"d", 2048}};
  const std::string got = Ask(sim.path(), steps);
  done = true;
  storm.join();
  EXPECT_EQ(got.size(), contents.size());
  EXPECT_TRUE(got == contents);
  EXPECT_EQ(sim.stop(), 0);
  fs::remove_all(dir);
}

// What the tool refuses to start with, each named in its message: a --link path that is
// not its own link, a second tool on one state folder, and state files that are not
// regular files of at most their memory's size.
TEST(SimTool, RefusesFilesThatAreNotItsOwn) {
  const fs::path dir = fs::temp_directory_path() / ("tarvik-sim-bad-" + std::to_string(getpid()));
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;  // prepares dir
    std::vector<std::string> args;              // "@" + name stands for dir / name
    std::string named;                          // the path the message names
  };
  const auto write = [](const fs::path& p, size_t n) {
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
  };
  const std::vector<Case> cases = {
      {"regular file at --link",
       [&](const fs::path& d) { write(d / "port", 3); },
       {"--link", "@port"},
       "port"},
      {"link to a file at --link",
       [&](const fs::path& d) {
         write(d / "f", 3);
         fs::create_symlink(d / "f", d / "port");
       },
       {"--link", "@port"},
       "port"},
      {"directory as a state file",
       [](const fs::path& d) { fs::create_directories(d / "s/eeprom.bin"); },
       {"--state-dir", "@s"},
       "s/eeprom.bin"},
      {"FIFO as a state file",
       [](const fs::path& d) {
         fs::create_directories(d / "s");
         mkfifo((d / "s/program.bin").c_str(), 0600);
       },
       {"--state-dir", "@s"},
       "s/program.bin"},
      {"endless device as a state file",
       [](const fs::path& d) {
         fs::create_directories(d / "s");
         fs::create_symlink("/dev/zero", d / "s/data.bin");
       },
       {"--state-dir", "@s"},
       "s/data.bin"},
      {"state file larger than its memory",  // card 0: 24C16, 2048 bytes
       [&](const fs::path& d) {
         fs::create_directories(d / "s");
         write(d / "s/eeprom.bin", 2049);
       },
       {"--state-dir", "@s"},
       "s/eeprom.bin"},
      {"configuration larger than 8 words",
       [&](const fs::path& d) {
         fs::create_directories(d / "s");
         write(d / "s/config.bin", 17);
       },
       {"--state-dir", "@s"},
       "s/config.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make(dir);
    std::vector<std::string> args = {"--card", "0"};
    for (const std::string& a : c.args)
      args.push_back(a[0] == '@' ? (dir / a.substr(1)).string() : a);
    SimProcess sim(args);
    EXPECT_TRUE(sim.path().empty());
    EXPECT_EQ(sim.wait(), 1);
    EXPECT_NE(sim.errors().find((dir / c.named).string()), std::string::npos);
  }
  // The regular file at --link is still there, unchanged.
  fs::remove_all(dir);
  fs::create_directories(dir);
  write(dir / "port", 3);
  { SimProcess sim({"--link", (dir / "port").string()}); }
  EXPECT_EQ(fs::file_size(dir / "port"), 3u);
  // A link left by an earlier run (to a terminal that is gone) is replaced.
  fs::remove(dir / "port");
  fs::create_symlink("/dev/pts/999999", dir / "port");
  {
    SimProcess sim({"--link", (dir / "port").string()});
    ASSERT_FALSE(sim.path().empty());
    EXPECT_EQ(fs::read_symlink(dir / "port"), sim.path());
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "port")));
  // A second tool on the state folder of a running one is refused; the first runs on.
  {
    SimProcess first({"--state-dir", (dir / "s").string()});
    ASSERT_FALSE(first.path().empty());
    SimProcess second({"--state-dir", (dir / "s").string()});
    EXPECT_EQ(second.wait(), 1);
    const std::string text = second.errors();
    EXPECT_NE(text.find((dir / "s").string()), std::string::npos) << text;
    EXPECT_NE(text.find("in use"), std::string::npos) << text;
    EXPECT_EQ(Ask(first.path(), "f", 9), "VBOX-1.00");
    EXPECT_EQ(first.stop(), 0);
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
