// Where the Windows program keeps its files (files/system_win32.cpp), its code page, and
// the signals its console's events stand for.
#include <gtest/gtest.h>
#include <windows.h>

#include <csignal>
#include <string>

#include "files/settings.h"
#include "files/system.h"
#include "tests/support/temp_dir.h"

namespace tarvik {
namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(WinFolders, TheProgramsFolderAndTheUsersAppDataFolders) {
  wchar_t exe[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  EXPECT_EQ(PathOf(ProgramFolder()), std::filesystem::path(exe).parent_path());
  EXPECT_TRUE(EndsWith(UserConfigFolder(), "\\AppData\\Roaming\\tarvik")) << UserConfigFolder();
  EXPECT_TRUE(EndsWith(UserStateFolder(), "\\AppData\\Local\\tarvik")) << UserStateFolder();
}

// The manifest's code page: narrow file names in the C library are UTF-8, as everywhere else.
TEST(WinFolders, TheProgramsRunInTheUtf8CodePage) {
  EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
}

// tarvik-cli takes the session's end as a stop (sessionEnd), the window only the console's
// own events.
TEST(WinConsoleEvents, EachEventsSignalWithAndWithoutTheSessionsEnd) {
  struct Row {
    DWORD event;
    int withSessionEnd, without;
  };
  const Row rows[] = {
      {CTRL_C_EVENT, SIGINT, SIGINT},
      {CTRL_BREAK_EVENT, SIGBREAK, SIGBREAK},
      {CTRL_CLOSE_EVENT, SIGTERM, SIGTERM},
      {CTRL_LOGOFF_EVENT, SIGTERM, 0},
      {CTRL_SHUTDOWN_EVENT, SIGTERM, 0},
      {7, 0, 0},  // no event the system sends
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ConsoleEventSignal(r.event, true), r.withSessionEnd) << r.event;
    EXPECT_EQ(ConsoleEventSignal(r.event, false), r.without) << r.event;
  }
}

class WinSettingsPlace : public test::TempDirTest {};

TEST_F(WinSettingsPlace, BesideTheProgramWhenItsFolderIsWritableElseInAppData) {
  const std::string folder = Utf8Of(dir_), config = UserConfigFolder();
  EXPECT_EQ(ChooseSettingsPath(folder, config), folder + "/Zu.ini");
  EXPECT_EQ(ChooseSettingsPath(folder + "\\gone", config), config + "/Zu.ini");
  EXPECT_TRUE(WritableFolder(folder));
  EXPECT_FALSE(WritableFolder(folder + "\\gone"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));  // the probe leaves nothing behind
}

}  // namespace
}  // namespace tarvik
