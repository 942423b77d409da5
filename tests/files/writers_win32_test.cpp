// The Windows file writers (files/writers_win32.cpp): old-or-new replacement, the files that
// are never replaced, hard links, stale temporaries and UTF-8 names.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "files/system.h"
#include "files/writers.h"
#include "tests/support/recording.h"
#include "tests/support/temp_dir.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::RecordingNotifier;

class WinFiles : public test::TempDirTest {
 protected:
  // A UTF-8 name inside the test's folder.
  std::string at(const std::string& utf8Name) const { return Utf8Of(dir_) + "\\" + utf8Name; }
  static bool Save(const std::string& file, const std::string& text, RecordingNotifier& n) {
    return WriteFileAtomically(file, text.data(), text.size(), n);
  }
  // The folder's entries other than `keep`.
  size_t OthersThan(const std::string& keep) const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += Utf8Of(e.path().filename()) != keep;
    return n;
  }
};

TEST_F(WinFiles, ASaveReplacesTheContentUnderItsUtf8NameAndLeavesNothingBeside) {
  const std::string name = "Карта №1.hex";  // not in the ANSI code page of a western system
  const std::string file = at(name);
  RecordingNotifier n;
  ASSERT_TRUE(Save(file, "first", n));
  ASSERT_TRUE(Save(file, "second, longer", n));
  EXPECT_TRUE(n.events.empty());
  // Read back through the wide name: a name written in the ANSI code page would differ.
  EXPECT_EQ(ReadText(dir_ / fs::path(L"Карта №1.hex")), "second, longer");
  EXPECT_EQ(OthersThan(name), 0u);
  MemImage back;
  uint64_t size = 0;
  ASSERT_TRUE(LoadWholeFile(file, back, 6, size));
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(std::string(back.bytes().begin(), back.bytes().end()), "second");
}

TEST_F(WinFiles, AReadOnlyFileAFolderAndAnEmptyNameAreNeverReplaced) {
  const std::string file = at("locked.hex");
  std::ofstream(PathOf(file), std::ios::binary) << "old";
  ASSERT_TRUE(SetFileAttributesW(WideFromUtf8(file).c_str(), FILE_ATTRIBUTE_READONLY));
  fs::create_directory(PathOf(at("folder.hex")));
  for (const std::string& target : {file, at("folder.hex"), std::string()}) {
    SCOPED_TRACE(target);
    RecordingNotifier n;
    EXPECT_FALSE(Save(target, "new", n));
    ASSERT_EQ(n.messages().size(), 1u);
    EXPECT_EQ(n.messages()[0], kCannotWriteFile + target);
  }
  EXPECT_EQ(ReadText(PathOf(file)), "old");
  EXPECT_TRUE(fs::is_directory(PathOf(at("folder.hex"))));
  EXPECT_EQ(OthersThan("locked.hex"), 1u);  // the folder; no temporary copy
  SetFileAttributesW(WideFromUtf8(file).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(WinFiles, AFileWithFurtherHardLinksIsWrittenInPlace) {
  const std::string file = at("a.bin"), other = at("b.bin");
  std::ofstream(PathOf(file), std::ios::binary) << "old content";
  if (!CreateHardLinkW(WideFromUtf8(other).c_str(), WideFromUtf8(file).c_str(), nullptr))
    GTEST_SKIP() << "no hard links on this file system";
  RecordingNotifier n;
  ASSERT_TRUE(Save(file, "new", n));
  EXPECT_EQ(ReadText(PathOf(file)), "new");
  EXPECT_EQ(ReadText(PathOf(other)), "new");  // a rename would have left "old content" here
}

TEST_F(WinFiles, ASaveRemovesOnlyItsTargetsStaleTemporaries) {
  const std::string file = at("t.hex");
  const auto make = [&](const std::string& name, int ageSeconds) {
    std::ofstream(PathOf(at(name)), std::ios::binary) << "x";
    const HANDLE h = CreateFileW(WideFromUtf8(at(name)).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{};
    t.LowPart = now.dwLowDateTime;
    t.HighPart = now.dwHighDateTime;
    t.QuadPart -= 10000000ull * static_cast<unsigned>(ageSeconds);
    const FILETIME when{t.LowPart, t.HighPart};
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
    CloseHandle(h);
  };
  make("t.hex.tmp-Ab12Cd", kStaleTemporarySeconds + 30);  // stale: removed
  make("t.hex.tmp-Fresh1", 1);                            // a save in progress: kept
  make("t.hex.tmp-Old", kStaleTemporarySeconds + 30);     // not a temporary's name: kept
  make("u.hex.tmp-Ab12Cd", kStaleTemporarySeconds + 30);  // another target's: kept
  RecordingNotifier n;
  ASSERT_TRUE(Save(file, "data", n));
  EXPECT_FALSE(fs::exists(PathOf(at("t.hex.tmp-Ab12Cd"))));
  EXPECT_TRUE(fs::exists(PathOf(at("t.hex.tmp-Fresh1"))));
  EXPECT_TRUE(fs::exists(PathOf(at("t.hex.tmp-Old"))));
  EXPECT_TRUE(fs::exists(PathOf(at("u.hex.tmp-Ab12Cd"))));
}

TEST(WinFileNameParts, BothSeparatorsEndAFolder) {
  EXPECT_EQ(FolderOf("C:\\a.d\\b\\file.hex"), "C:\\a.d\\b");
  EXPECT_EQ(FolderOf("C:\\a.d/b\\file.hex"), "C:\\a.d/b");
  EXPECT_EQ(ExtensionOf("C:\\a.d\\file"), "");
  EXPECT_EQ(ExtensionOf("C:\\a.d\\file.HeX"), ".hex");
}

}  // namespace
}  // namespace tarvik
