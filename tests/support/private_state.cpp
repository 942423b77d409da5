// Linked into every test program: the program's rescue files (and any other state the
// program or a tool it starts keeps under $XDG_STATE_HOME) go to a folder of the test
// process's own, never to the user's, and the run fails when the user's state folder gained
// a file while it ran.
//
// XDG_STATE_HOME is set when the tests' run begins (the environments' set-up), before any
// test makes a session or starts a process (children inherit it). The user's folders watched are $HOME/.local/state/tarvik and,
// when the variable was set before, $XDG_STATE_HOME/tarvik as it was.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::set<std::string> FilesUnder(const std::vector<std::string>& folders) {
  std::set<std::string> files;
  for (const std::string& folder : folders) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec)) files.insert(it->path().string());
    }
  }
  return files;
}

class PrivateStateFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* var : {"XDG_STATE_HOME", "HOME"}) {
      const char* value = std::getenv(var);
      if (value == nullptr || value[0] != '/') continue;
      const std::string base(value);
      watched_.push_back(base + (var[0] == 'H' ? "/.local/state" : "") + "/tarvik");
    }
    before_ = FilesUnder(watched_);
    char tmpl[] = "/tmp/tarvik-test-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr) << "no private state folder could be made under /tmp";
    own_ = tmpl;
    ::setenv("XDG_STATE_HOME", tmpl, 1);
  }
  void TearDown() override {
    std::vector<std::string> gained;
    for (const std::string& f : FilesUnder(watched_)) {
      if (before_.count(f) == 0) gained.push_back(f);
    }
    EXPECT_TRUE(gained.empty()) << "the tests wrote into the user's state folder: "
                                << ::testing::PrintToString(gained);
    std::error_code ec;
    if (!own_.empty()) fs::remove_all(own_, ec);
  }

 private:
  std::vector<std::string> watched_;
  std::set<std::string> before_;
  std::string own_;
};

[[maybe_unused]] ::testing::Environment* const kPrivateState =
    ::testing::AddGlobalTestEnvironment(new PrivateStateFolder);

}  // namespace
