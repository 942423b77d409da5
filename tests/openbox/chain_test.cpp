// The whole chain: tarvik-cli over a pseudo-terminal to tarvik-openbox-sim, where the box's
// own firmware runs on simavr and programs the card through its pins.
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

namespace {

const std::string kCli = TARVIK_BINARY_DIR "/cli/tarvik-cli";
const std::string kBox = TARVIK_BINARY_DIR "/sim/openbox/tarvik-openbox-sim";

// tarvik-openbox-sim in a child process, on a pty of its own.
class OpenBoxProcess {
 public:
  explicit OpenBoxProcess(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv{const_cast<char*>(kBox.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kBox.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[512] = {};
    if (f && std::fgets(line, sizeof line, f)) path_ = line;
    while (!path_.empty() && (path_.back() == '\n' || path_.back() == '\r')) path_.pop_back();
    if (f) std::fclose(f);
  }
  ~OpenBoxProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  const std::string& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  std::string path_;
};

struct CliRun {
  int status = -1;
  std::string out;
};

CliRun Cli(const std::string& args, const std::string& dir) {
  const std::string command = kCli + " --settings " + dir + "/none.ini " + args + " 2>&1";
  CliRun r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class OpenBoxChain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kBox) || !std::filesystem::exists(kCli)) {
      GTEST_SKIP() << "tarvik-openbox-sim or tarvik-cli not built";
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvik-openbox-" + std::to_string(getpid()) + "-" + std::to_string(++serial_));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  static inline int serial_ = 0;
};

TEST_F(OpenBoxChain, TitleShowsTheBoardText) {
  OpenBoxProcess box({"--card", "0"});
  ASSERT_FALSE(box.path().empty());
  const CliRun r = Cli("--port " + box.path() + " board", dir_.string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "title:  Tarvik! V3.22. Плата: TBOX-1.00 (" + box.path() + ")\n");
}

TEST_F(OpenBoxChain, EmptySocketIsReported) {
  OpenBoxProcess box({"--no-card"});
  const CliRun r = Cli("--port " + box.path() + " --card 10 read-signature", dir_.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("message: Карточка не вставленна\n"), std::string::npos) << r.out;
}

}  // namespace
