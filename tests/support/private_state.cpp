// Linked into every test program: the program's rescue files (and whatever else the program
// or a tool it starts keeps under $XDG_STATE_HOME, or finds from $HOME) go to folders of the
// test process's own, never to the user's.
//
// When the tests' run begins (the environments' set-up, before any test makes a session or
// starts a process; children inherit it) XDG_STATE_HOME and HOME are set to two fresh folders
// under /tmp. A test that goes round XDG_STATE_HOME (a process started without it, say) would
// write under $HOME/.local/state, in the user's own folder without this: here that folder is
// the run's, only this process and its children write there, and the run fails when it holds
// a file at the end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class PrivateStateFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvik-test-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr) << "no private state folder could be made under /tmp";
    own_ = tmpl;
    std::error_code ec;
    fs::create_directories(own_ + "/state", ec);
    fs::create_directories(own_ + "/home", ec);
    ::setenv("XDG_STATE_HOME", (own_ + "/state").c_str(), 1);
    ::setenv("HOME", (own_ + "/home").c_str(), 1);
  }
  void TearDown() override {
    std::vector<std::string> stray;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(own_ + "/home/.local/state", ec), end;
         !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec)) stray.push_back(it->path().string());
    }
    EXPECT_TRUE(stray.empty()) << "written past XDG_STATE_HOME, into what would have been the "
                                  "user's state folder: "
                               << ::testing::PrintToString(stray);
    fs::remove_all(own_, ec);
  }

 private:
  std::string own_;
};

[[maybe_unused]] ::testing::Environment* const kPrivateState =
    ::testing::AddGlobalTestEnvironment(new PrivateStateFolder);

}  // namespace
