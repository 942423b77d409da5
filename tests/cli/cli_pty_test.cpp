// tarvik-cli over a real pseudo-terminal against the virtual programmer executable: what it
// prints, its exit status, and what the simulated card holds afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "files/writers.h"
#include "sim/box/box.h"
#include "sim/box/card_files.h"
#include "sim/pty_server.h"
#include "sim/usb_adapter.h"
#include "tests/support/pty_tools.h"
#include "tests/support/recording.h"

namespace {

using tarvik::test::CliRun;
using tarvik::test::ReadBytes;
using tarvik::test::Shell;
using tarvik::test::TextOf;

const std::string kCli = TARVIK_BINARY_DIR "/cli/tarvik-cli";
const std::string kSim = TARVIK_BINARY_DIR "/sim/tool/tarvik-sim";

// tarvik-sim on a pty of its own; its state is saved to `dir` when it is stopped.
class SimBox : public tarvik::test::PtyTool {
 public:
  SimBox(int card, const std::string& dir)
      : PtyTool(kSim, {"--card", std::to_string(card), "--state-dir", dir}) {}
};

// The virtual programmer's box on a pseudo-terminal that a thread of the test serves in real
// time, as tarvik-sim does, so that the test can look at the box itself when the host is
// done: whether the card is powered, not only what the host said.
class ThreadBox {
 public:
  // The card is a fresh one of its type, or the one `stateDir` holds (tarvik-sim's layout).
  explicit ThreadBox(int card, const std::string& stateDir = "") : pty_("test box") {
    box_.insertCard(card);
    if (!stateDir.empty()) tarvik::sim::LoadCardFiles(*box_.card(), stateDir);
    if (pty_.open()) thread_ = std::thread([this] { run(); });
  }
  ~ThreadBox() { stop(); }
  const std::string& path() const { return pty_.path(); }
  // From now on the box answers nothing (it still obeys the commands).
  void mute() { mute_ = true; }
  // Ends the serving; the box is the test's to look at from then on.
  const tarvik::sim::Box& stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return box_;
  }

 private:
  void run() {
    const uint64_t start = tarvik::sim::MonotonicNs();
    while (!done_) tarvik::sim::ServeTurn(pty_, adapter_, start, !mute_);
  }

  tarvik::sim::Box box_;
  tarvik::sim::UsbAdapter adapter_{box_};  // no latency: the bytes pass straight
  tarvik::sim::PtyServer pty_;
  std::atomic<bool> mute_{false}, done_{false};
  std::thread thread_;
};

// A pseudo-terminal between tarvik-cli and the box: passes the bytes both ways, counts what
// the host sent, and can swallow the box's answer to the first host byte `drop`.
class Wire {
 public:
  explicit Wire(const std::string& boxPath, std::optional<uint8_t> drop = std::nullopt)
      : drop_(drop) {
    box_ = ::open(boxPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    host_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (box_ < 0 || host_ < 0 || grantpt(host_) != 0 || unlockpt(host_) != 0) return;
    for (int fd : {box_, host_}) {
      termios t{};
      tcgetattr(fd, &t);
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
    }
    path_ = ptsname(host_);
    thread_ = std::thread([this] { run(); });
  }
  ~Wire() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {box_, host_}) {
      if (fd >= 0) close(fd);
    }
  }
  const std::string& path() const { return path_; }
  uint64_t hostBytes() const { return hostBytes_; }

 private:
  void run() {
    bool dropNext = false, dropped = false;
    while (!stop_) {
      pollfd p[2] = {{host_, POLLIN, 0}, {box_, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      uint8_t buf[256];
      if (p[0].revents & POLLIN) {
        const ssize_t n = read(host_, buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) {
          if (drop_ && !dropped && buf[i] == *drop_) dropNext = true;
        }
        if (n > 0) {
          hostBytes_ += static_cast<uint64_t>(n);
          if (write(box_, buf, static_cast<size_t>(n)) != n) break;
        }
      } else if (p[0].revents & POLLHUP) {
        usleep(10000);  // no host on the terminal between two runs
      }
      if (p[1].revents & POLLIN) {
        ssize_t n = read(box_, buf, sizeof buf);
        size_t from = 0;
        if (n > 0 && dropNext) {
          dropNext = false;
          dropped = true;
          from = 1;
        }
        if (n > static_cast<ssize_t>(from) &&
            write(host_, buf + from, static_cast<size_t>(n) - from) < 0) {
          break;
        }
      }
    }
  }

  std::optional<uint8_t> drop_;
  int box_ = -1, host_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> hostBytes_{0};
  std::thread thread_;
};

CliRun Cli(const std::string& args, const std::string& dir) {
  return Shell(kCli + " --settings " + dir + "/none.ini " + args, dir);
}

class CliOverPty : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kSim) || !std::filesystem::exists(kCli)) {
      GTEST_SKIP() << "tarvik-sim or tarvik-cli not built";
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvik-cli-" + std::to_string(getpid()) + "-" + std::to_string(++serial_));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "state");
    std::ofstream(dir_ / "none.ini");  // every setting at its default
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir() const { return dir_.string(); }
  std::string state() const { return (dir_ / "state").string(); }

  std::filesystem::path dir_;
  static inline int serial_ = 0;
};

TEST_F(CliOverPty, BoardCheckPrintsTheTitleLine) {
  SimBox box(0, state());
  ASSERT_FALSE(box.path().empty());
  const CliRun r = Cli("--port " + box.path() + " board", dir());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "title:  Tarvik! V3.22. Плата: VBOX-1.00 (" + box.path() + ")\n");
  EXPECT_EQ(r.err, "") << "no progress bar when stderr is no terminal";
}

// The box keeps the chips' real programming times, so the run is kept short: a 24-byte
// internal EEPROM (the card EEPROM workflows run on the in-process box in tests/ops).
TEST_F(CliOverPty, IntEepromWriteReachesTheCard) {
  SimBox box(10, state());
  std::vector<uint8_t> data(24);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x30 + i);
  const std::string file = dir() + "/int.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));

  const CliRun r =
      Cli("--port " + box.path() + " --card 10 --avr-int-ee " + file + " write-int-eeprom", dir());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("status: Пишем AVR Int EEPROM..Проверяем..Ok!\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("message:"), std::string::npos) << r.out;
  box.stop();
  const auto cells = ReadBytes(state() + "/data.bin");
  ASSERT_GE(cells.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), cells.begin()));
  EXPECT_EQ(cells[data.size()], 0xFF);
}

TEST_F(CliOverPty, QuestionsGetCancelUnlessYesAndStopTheRun) {
  SimBox box(10, state());
  const CliRun cancelled = Cli("--port " + box.path() + " --card 10 erase-avr", dir());
  EXPECT_EQ(cancelled.status, 1);
  EXPECT_NE(cancelled.out.find("question: Уничтожится всё содержимое AVRa! Продолжить?\n"
                               "answer: Cancel\n"),
            std::string::npos)
      << cancelled.out;
  EXPECT_EQ(cancelled.out.find("status:"), std::string::npos);
  const CliRun yes = Cli("--port " + box.path() + " --card 10 --yes erase-avr", dir());
  EXPECT_EQ(yes.status, 0) << yes.out;
  EXPECT_NE(yes.out.find("answer: OK\nstatus: Стираем AVR .. \nstatus: Стираем AVR .. Ok!\n"),
            std::string::npos)
      << yes.out;
}

TEST_F(CliOverPty, AReadWithoutItsFileStopsAtTheDialog) {
  SimBox box(0, state());
  const CliRun r = Cli("--port " + box.path() + " --card 0 read-pic", dir());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("dialog: Сохранить \"PIC\" файл -> Cancel\n"), std::string::npos) << r.out;
}

// A rescue file of a PIC card put back: the card type comes from the file's name.
TEST_F(CliOverPty, RestoreCardWritesTheRescueFileBack) {
  SimBox box(0, state());
  const size_t words = tarvik::LoaderImage(tarvik::PIC_L1).size() / 2;
  tarvik::MemImage area, config, none;
  for (size_t i = 0; i < words; ++i) area.appendWord(static_cast<uint16_t>(0x1000 + i * 3));
  for (int i = 0; i < 8; ++i) config.appendWord(static_cast<uint16_t>(i == 7 ? 0x3FF1 : 0x3FFF));
  const std::string file = dir() + "/20261224-101010-PICCARD1_GOLDWAFER_PIC16F84_A_24C16.hex";
  tarvik::test::RecordingNotifier n;
  ASSERT_TRUE(tarvik::SavePicHex(file, area, config, none, n));

  const CliRun no = Cli("--port " + box.path() + " restore-card " + file, dir());
  EXPECT_EQ(no.status, 1) << no.out;
  EXPECT_EQ(no.out.find("status:"), std::string::npos) << "asked first: " << no.out;
  const CliRun r = Cli("--port " + box.path() + " --yes restore-card " + file, dir());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("status: PM...CF...Ok!\n"), std::string::npos) << r.out;
  box.stop();
  const auto program = ReadBytes(state() + "/program.bin");
  ASSERT_GE(program.size(), area.size());
  EXPECT_TRUE(std::equal(area.bytes().begin(), area.bytes().end(), program.begin()));
  const auto words8 = ReadBytes(state() + "/config.bin");
  ASSERT_EQ(words8.size(), 16u);
  EXPECT_EQ(words8[14] | words8[15] << 8, 0x3FF1);
}

// tarvik-cli as a child with its output in files, for signalling it while it runs.
pid_t StartCli(const std::vector<std::string>& args, const std::string& dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = ::open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open((dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    setenv("XDG_STATE_HOME", (dir + "/state-home").c_str(), 1);  // its rescue files
    std::vector<std::string> all = {kCli, "--settings", dir + "/none.ini"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(kCli.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Waits until the run's output says the loader is going in (after the card's program was
// read and saved in the rescue file).
bool LoaderGoingIn(const std::string& dir) {
  for (int i = 0; i < 3000; ++i) {
    if (TextOf(dir + "/out.txt").find("LOADER") != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

// Ctrl-C, SIGTERM or a hang-up during a card read with the loader in the card: the run stops
// after the exchange in progress, powers the card off (the box's card is unpowered), names
// the rescue copy of the card's firmware (which stays), and exits with 128 + the signal.
TEST_F(CliOverPty, ASignalStopsTheRunAndNamesTheRescueCopy) {
  const struct {
    int sig;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    ThreadBox box(0);
    ASSERT_FALSE(box.path().empty());
    std::filesystem::remove(dir() + "/out.txt");  // the last run's says LOADER already
    const pid_t pid = StartCli({"--port", box.path(), "--pic", dir() + "/p.hex", "--pic-ee",
                                dir() + "/e.bin", "read-pic-card"},
                               dir());
    ASSERT_TRUE(LoaderGoingIn(dir())) << TextOf(dir() + "/out.txt");
    kill(pid, c.sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_FALSE(box.stop().powered());
    const std::string err = TextOf(dir() + "/err.txt");
    EXPECT_NE(err.find("the card is powered off"), std::string::npos) << err;
    const size_t at = err.find("its own firmware is in ");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string rescue = err.substr(at + 23, err.find(' ', at + 23) - at - 23);
    EXPECT_TRUE(std::filesystem::exists(rescue)) << rescue;
    EXPECT_EQ(TextOf(dir() + "/out.txt").find("Ok!"), std::string::npos);
    std::filesystem::remove(rescue);
  }
}

// A signal after a read saved files in another format (--format) keeps them under their
// names, as the read's own saves stay, and leaves no temporary folder behind.
TEST_F(CliOverPty, ASignalKeepsTheFilesSavedInAnotherFormat) {
  ThreadBox box(8);
  ASSERT_FALSE(box.path().empty());
  std::filesystem::create_directories(dir() + "/tmp");
  setenv("TMPDIR", (dir() + "/tmp").c_str(), 1);
  const pid_t pid = StartCli({"--port", box.path(), "--card", "jupiter", "--format", "bin",
                              "--avr-flash", dir() + "/flash.hex", "--avr-int-ee",
                              dir() + "/int.hex", "--avr-ext-ee", dir() + "/ext.hex",
                              "read-avr-card"},
                             dir());
  unsetenv("TMPDIR");
  ASSERT_TRUE(LoaderGoingIn(dir())) << TextOf(dir() + "/out.txt");
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 143);
  EXPECT_EQ(ReadBytes(dir() + "/flash.hex").size(), 4096u) << "2048 flash words, raw";
  EXPECT_EQ(ReadBytes(dir() + "/int.hex").size(), 128u);
  EXPECT_FALSE(std::filesystem::exists(dir() + "/ext.hex"));
  EXPECT_TRUE(std::filesystem::is_empty(dir() + "/tmp"));
}

// A second signal ends the run at once, with 128 + that signal: here the box has fallen
// silent, so the first one's stop would wait out the exchange in progress and the power-off
// (half a second each) before it could end.
TEST_F(CliOverPty, ASecondSignalExitsAtOnce) {
  ThreadBox box(0);
  ASSERT_FALSE(box.path().empty());
  const pid_t pid = StartCli({"--port", box.path(), "--pic", dir() + "/p.hex", "--pic-ee",
                              dir() + "/e.bin", "read-pic-card"},
                             dir());
  ASSERT_TRUE(LoaderGoingIn(dir())) << TextOf(dir() + "/out.txt");
  box.mute();
  kill(pid, SIGINT);
  usleep(100000);
  const auto second = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const auto took = std::chrono::steady_clock::now() - second;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 143);
  EXPECT_LT(took, std::chrono::milliseconds(400));
}

TEST_F(CliOverPty, UsageErrorsAndHelp) {
  struct Case {
    const char* args;
    int status;
    const char* stream;  // "out" or "err": where the usage text goes
  };
  const Case cases[] = {
      {"", 2, "err"},       {"frobnicate", 2, "err"}, {"--card 13 board", 2, "err"},
      {"--port", 2, "err"}, {"mode warp", 2, "err"},  {"read-pic mode warp", 2, "err"},
      {"--card funcard board", 2, "err"}, {"--format elf board", 2, "err"},
      {"--card 10 --avr-flash - --avr-int-ee - read-avr-card", 2, "err"},
      {"--card 10 --avr-flash - write-flash", 2, "err"},
      {"--config 3f read-config", 2, "err"}, {"--help", 0, "out"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    const CliRun r = Cli(k.args, dir());
    EXPECT_EQ(r.status, k.status);
    const std::string& text = std::string(k.stream) == "out" ? r.out : r.err;
    EXPECT_NE(text.find("Usage: tarvik-cli [options] ACTION"), std::string::npos);
    EXPECT_NE(text.find("write-avr-card"), std::string::npos);
  }
}

// The window shows only the buttons of the card type's page: an action of the other page is a
// usage error, found before anything is sent.
TEST_F(CliOverPty, ActionOfTheOtherPageIsAUsageError) {
  SimBox box(10, state());
  Wire wire(box.path());
  struct Case {
    const char* args;  // the settings name no card type: the first, a PIC card, is chosen
    const char* line;
  };
  const Case cases[] = {
      {"--yes write-flash",
       "tarvik-cli: write-flash is an action of the AVR page, but the card type "
       "PICCARD1/GOLDWAFER (PIC16F84(A) + 24C16) is on the PIC page (--card)\n"},
      {"--card 10 read-pic",
       "tarvik-cli: read-pic is an action of the PIC page, but the card type FUNCARD (AT90S8515 + "
       "24C64) is on the AVR page (--card)\n"},
      {"--card 4 read-signature", "read-signature is an action of the AVR page"},
      {"--card 12 write-pic-card", "write-pic-card is an action of the PIC page"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    const CliRun r = Cli("--port " + wire.path() + " " + k.args, dir());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(k.line), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(wire.hostBytes(), 0u);
}

// A named file that does not load stops a write before the port is even opened; before, a
// rejected flash HEX gave an erased card, an empty write and exit 0.
TEST_F(CliOverPty, NamedFileThatDoesNotLoadStopsTheWriteBeforeTheBox) {
  std::vector<uint8_t> flash(8192);
  for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 13 + 1);
  std::ofstream(state() + "/program.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(flash.data()),
             static_cast<std::streamsize>(flash.size()));
  SimBox box(10, state());
  Wire wire(box.path());
  std::ofstream(dir() + "/bad.hex") << ":10000000XYZ\n";
  std::ofstream(dir() + "/ee.dat") << "0123456789";
  std::ofstream(dir() + "/empty.bin");
  std::ofstream(dir() + "/huge.bin");
  std::filesystem::resize_file(dir() + "/huge.bin", 16u * 1024 * 1024 + 1);  // past the limit
  struct Case {
    const char* args;
    const char* file;
  };
  const Case cases[] = {{"--yes --avr-flash F write-flash", "bad.hex"},
                        {"--avr-flash F write-avr-card", "gone.bin"},
                        {"--avr-int-ee F write-int-eeprom", "huge.bin"},
                        {"--avr-ext-ee F write-ext-eeprom", "ee.dat"},
                        {"--avr-ext-ee F write-avr-card", "empty.bin"},
                        {"--card 0 --pic F write-pic-card", "bad.hex"},
                        {"--card 0 --pic-ee F write-pic-eeprom", "gone.bin"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args + std::string(" ") + k.file);
    std::string args = k.args;
    const std::string file = dir() + "/" + k.file;
    args.replace(args.find(" F "), 3, " " + file + " ");
    const std::string card = std::string(k.args).find("--card") == 0 ? "" : "--card 10 ";
    const CliRun r = Cli("--port " + wire.path() + " " + card + args, dir());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "tarvik-cli: " + file + " did not load; nothing was sent to the box\n");
    EXPECT_EQ(r.out.find("title:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("status:"), std::string::npos) << r.out;
  }
  EXPECT_EQ(wire.hostBytes(), 0u);
  box.stop();
  EXPECT_EQ(ReadBytes(state() + "/program.bin"), flash);
}

// The ProtectAlways write goes on after the lock bits were not acknowledged, as in the
// window, but exits 1; it prints the signature the window shows in its ID label.
TEST_F(CliOverPty, MessageOnTheWayMakesTheRunFailAndTheIdLabelIsPrinted) {
  SimBox box(10, state());
  {
    Wire wire(box.path());
    const CliRun good = Cli("--port " + wire.path() + " --card 10 read-signature", dir());
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_TRUE(good.out.ends_with("status: Ok!\nid: 1E 93 01\n")) << good.out;
  }
  Wire wire(box.path(), 'y');  // the lock-bits command's acknowledgement never arrives
  std::ofstream(dir() + "/flash.bin") << "0123456789abcdef";
  const CliRun r = Cli("--port " + wire.path() + " --card 10 --avr-flash " + dir() +
                           "/flash.bin --protect-always write-avr-card",
                       dir());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("message: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status: Ok!Ok!\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nid: "), std::string::npos) << r.out;
}

// Without --settings the CLI reads the Zu.ini the window would use: beside the program when
// that folder holds one or is writable, else in the user's configuration folder.
TEST_F(CliOverPty, WithoutSettingsItReadsTheWindowsZuIni) {
  const std::string bin = dir() + "/bin", config = dir() + "/config";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(config + "/tarvik");
  std::filesystem::copy_file(kCli, bin + "/tarvik-cli");
  const std::string avrCard = "[Chip]\r\nID=FUNCARD (AT90S8515 + 24C64)\r\n";
  const std::string run =
      "XDG_CONFIG_HOME=" + config + " " + bin + "/tarvik-cli --sim --sim-card 10 read-signature";
  // Neither file: the first card type, a PIC card.
  EXPECT_EQ(Shell(run, dir()).status, 2);
  std::ofstream(bin + "/Zu.ini") << avrCard;
  const CliRun beside = Shell(run, dir());
  EXPECT_EQ(beside.status, 0) << beside.out << beside.err;
  EXPECT_NE(beside.out.find("id: 1E 93 01"), std::string::npos) << beside.out;
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  std::filesystem::rename(bin + "/Zu.ini", config + "/tarvik/Zu.ini");
  std::filesystem::permissions(
      bin, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const CliRun installed = Shell(run, dir());
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
  EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
}

}  // namespace

namespace {

// The verify actions over the real serial code read the card back and send no command that
// erases or writes: the box, serving a card written before, counts none; and they pass.
TEST_F(CliOverPty, VerifySendsNoEraseOrWriteCommand) {
  std::vector<uint8_t> flash(64), eeprom(24);
  for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 5 + 3);
  for (size_t i = 0; i < eeprom.size(); ++i) eeprom[i] = static_cast<uint8_t>(0x40 + i);
  tarvik::test::WriteBytes(dir() + "/f.bin", flash);
  tarvik::test::WriteBytes(dir() + "/d.bin", eeprom);
  std::ofstream(dir() + "/p.hex") << ":0400000001020304F2\n:00000001FF\n";
  const struct {
    int card;
    std::string files, write, verify;
    uint8_t read;  // the command the verify reads with
  } cases[] = {
      {0, "--pic " + dir() + "/p.hex", "write-pic", "verify-pic", 'l'},
      {10, "--avr-flash " + dir() + "/f.bin", "--yes write-flash", "verify-flash", 't'},
      {10, "--avr-int-ee " + dir() + "/d.bin", "write-int-eeprom", "verify-int-eeprom", 'v'},
      {2, "--config 3f3b", "write-config", "verify-config", 'p'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verify);
    const std::string cardDir = dir() + "/card-" + c.verify;
    const std::string card = "--card " + std::to_string(c.card) + " " + c.files + " ";
    const CliRun written = Cli("--sim --sim-state " + cardDir + " " + card + c.write, dir());
    ASSERT_EQ(written.status, 0) << written.out << written.err;
    ThreadBox box(c.card, cardDir);
    ASSERT_FALSE(box.path().empty());
    const CliRun r = Cli("--port " + box.path() + " " + card + c.verify, dir());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Ok!\n"), std::string::npos) << r.out;
    const tarvik::sim::Box& seen = box.stop();
    EXPECT_GT(seen.commandCount(c.read), 0u);
    for (char command : std::string("mnoqruwyze")) {
      EXPECT_EQ(seen.commandCount(static_cast<uint8_t>(command)), 0u) << command;
    }
  }
}

// What a terminal shows of `bytes`: carriage returns go back to the line's start, ESC [ K
// erases to its end, line feeds end lines.
std::vector<std::string> Screen(const std::string& bytes) {
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string& line = lines.back();
    if (bytes[i] == '\r') {
      column = 0;
    } else if (bytes[i] == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (bytes.compare(i, 3, "\033[K") == 0) {
      line.resize(std::min(line.size(), column));
      i += 2;
    } else {
      if (column < line.size()) {
        line[column] = bytes[i];
      } else {
        line += bytes[i];
      }
      ++column;
    }
  }
  return lines;
}

// On a terminal the progress bar is one line, redrawn, naming the step with its time, and
// gone once the step ends; the lines on standard output get none of it.
TEST_F(CliOverPty, TheProgressBarRedrawsOneLineAndIsGoneAfterItsStep) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const int keep = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);  // the terminal stays open
  ASSERT_GE(keep, 0);
  termios t{};
  tcgetattr(keep, &t);
  cfmakeraw(&t);  // the bytes as written, no CR added to LF
  tcsetattr(keep, TCSANOW, &t);
  std::string shown;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (true) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) shown.append(buf, static_cast<size_t>(n));
      } else if (done) {
        break;
      }
    }
  });
  // The inner redirection is the one that counts.
  const CliRun r = Shell("{ " + kCli + " --settings " + dir() + "/none.ini --sim --card 10" +
                             " --avr-flash " + dir() + "/f.bin --avr-int-ee " + dir() +
                             "/d.bin --avr-ext-ee " + dir() + "/e.bin read-flash read-avr-card 2>" +
                             terminal + "; }",
                         dir());
  done = true;
  reader.join();
  close(keep);
  close(master);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('%'), std::string::npos) << r.out;
  EXPECT_NE(shown.find("\r\033[KЧитаем AVR Flash ["), std::string::npos) << shown.substr(0, 200);
  EXPECT_NE(shown.find("] 100% 0:0"), std::string::npos) << shown.substr(0, 200);
  EXPECT_NE(shown.find("\r\033[KInt EEPROM ["), std::string::npos) << "the step's own name";
  EXPECT_GT(std::count(shown.begin(), shown.end(), '\r'), 100) << "redrawn, not added to";
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 0) << "it never takes a line";
  for (const std::string& line : Screen(shown)) EXPECT_EQ(line, "") << "a bar left behind";
}

}  // namespace
