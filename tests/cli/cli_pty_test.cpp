// tarvik-cli over a real pseudo-terminal against the virtual programmer executable: what it
// prints, its exit status, and what the simulated card holds afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "files/writers.h"
#include "tests/support/recording.h"

namespace {

const std::string kCli = TARVIK_BINARY_DIR "/cli/tarvik-cli";
const std::string kSim = TARVIK_BINARY_DIR "/sim/tool/tarvik-sim";

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// tarvik-sim in a child process, on a pty of its own; its state is saved to `dir` when it
// is stopped.
class SimBox {
 public:
  SimBox(int card, const std::string& dir) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const std::string cardText = std::to_string(card);
      execl(kSim.c_str(), kSim.c_str(), "--card", cardText.c_str(), "--state-dir", dir.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[512] = {};
    if (f && std::fgets(line, sizeof line, f)) path_ = line;
    while (!path_.empty() && (path_.back() == '\n' || path_.back() == '\r')) path_.pop_back();
    if (f) std::fclose(f);
  }
  ~SimBox() { stop(); }
  // Stops the box; it saves the card's state on the way out.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  const std::string& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  std::string path_;
};

struct CliRun {
  int status = -1;
  std::string out, err;
};

CliRun Cli(const std::string& args, const std::string& dir) {
  const std::string errFile = dir + "/stderr.txt";
  const std::string command = kCli + " --settings " + dir + "/none.ini " + args + " 2>" + errFile;
  CliRun r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const auto err = ReadBytes(errFile);
  r.err.assign(err.begin(), err.end());
  return r;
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

TEST_F(CliOverPty, UsageErrorsAndHelp) {
  struct Case {
    const char* args;
    int status;
    const char* stream;  // "out" or "err": where the usage text goes
  };
  const Case cases[] = {
      {"", 2, "err"},       {"frobnicate", 2, "err"}, {"--card 13 board", 2, "err"},
      {"--port", 2, "err"}, {"mode warp", 2, "err"},  {"read-pic write-pic", 2, "err"},
      {"--help", 0, "out"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    const CliRun r = Cli(k.args, dir());
    EXPECT_EQ(r.status, k.status);
    const std::string& text = std::string(k.stream) == "out" ? r.out : r.err;
    EXPECT_NE(text.find("Usage: tarvik-cli [options] ACTION"), std::string::npos);
    EXPECT_NE(text.find("write-avr-card"), std::string::npos);
  }
}

}  // namespace
