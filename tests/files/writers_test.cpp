// The HEX and BIN writers, the PIC splitter, the atomic save and whole-file reading.
#include "files/writers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "card/catalogue.h"
#include "files/hex.h"
#include "tests/support/recording.h"
#include "tests/support/temp_dir.h"
#include "tests/support/writer_calls.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::RecordingNotifier;

MemImage Image(std::vector<uint8_t> bytes) {
  MemImage m;
  m.assign(std::move(bytes));
  return m;
}

MemImage Counting(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return Image(std::move(v));
}

class FilesDir : public test::TempDirTest {
 protected:
  static void WriteText(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(HexRecords, LinesOfKnownImages) {
  struct Case {
    const char* name;
    uint32_t base;
    MemImage image;
    std::string text;
  };
  const Case cases[] = {
      {"sixteen FF", 0, Image(std::vector<uint8_t>(16, 0xFF)),
       ":10000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00\r\n"},
      {"00..0F at 0x0010", 0x10, Counting(16), ":10001000000102030405060708090A0B0C0D0E0F68\r\n"},
      {"20 bytes: a last record for the 4 left over", 0, Counting(20),
       ":10000000000102030405060708090A0B0C0D0E0F78\r\n:0400100010111213A6\r\n"},
      {"fewer than 16 bytes", 0x4200, Counting(3, 0xA0), ":03420000A0A1A2D8\r\n"},
      {"empty", 0, MemImage(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_TRUE(AppendHexRecords(out, c.base, c.image));
    EXPECT_EQ(out, c.text);
  }
  std::string out;
  EXPECT_FALSE(AppendHexRecords(out, 0x4200, Counting(0xBE01)));  // past 0xFFFF
  EXPECT_TRUE(AppendHexRecords(out, 0x4200, Counting(0xBE00)));
}

TEST_F(FilesDir, ImageFileAsHex) {
  RecordingNotifier n;
  const std::string file = path("flash.hex");
  ASSERT_TRUE(SaveImageFile(file, Counting(2048), n));
  const std::string text = ReadText(file);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t crlf; (crlf = text.find("\r\n", start)) != std::string::npos; start = crlf + 2)
    lines.push_back(text.substr(start, crlf - start));
  EXPECT_EQ(start, text.size());  // every line, the last included, ends in CR LF
  ASSERT_EQ(lines.size(), 129u);
  EXPECT_EQ(lines.front().substr(0, 9), ":10000000");
  EXPECT_EQ(lines[127].substr(0, 9), ":1007F000");
  EXPECT_EQ(lines.back(), ":00000001FF");
  EXPECT_TRUE(n.events.empty());
}

// A HEX file's 16-bit addresses reach 64 KiB: an image of exactly that size is written whole
// and reads back; one byte more is refused rather than cut.
TEST_F(FilesDir, AHexImageOfExactly64KiBIsWrittenAndOneByteMoreIsRefused) {
  RecordingNotifier n;
  const std::string file = path("flash.hex");
  const MemImage full = Counting(0x10000, 3);
  ASSERT_TRUE(SaveImageFile(file, full, n));
  MemImage text, back;
  uint64_t size = 0;
  ASSERT_TRUE(LoadWholeFile(file, text, kHexTextLimit, size));
  ASSERT_TRUE(ReadHexFile(text, back, n));
  EXPECT_EQ(back, full);
  EXPECT_TRUE(n.events.empty());
  fs::remove(file);
  EXPECT_FALSE(SaveImageFile(file, Counting(0x10001, 3), n));
  EXPECT_EQ(n.messages(), std::vector<std::string>{kCannotWriteFile + file});
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(FilesDir, ExtensionChoosesBinOrHex) {
  struct Case {
    const char* name;
    bool bin;
  };
  const Case cases[] = {{"a.bin", true},      {"b.BIN", true},   {"c.Bin", true},
                        {".bin", true},       {"d.hex", false},  {"e", false},
                        {"f.bin.hex", false}, {"g.binx", false}, {"h.bin/inner", false}};
  fs::create_directory(dir_ / "h.bin");
  const MemImage image = Counting(37);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingNotifier n;
    ASSERT_TRUE(SaveImageFile(path(c.name), image, n));
    const std::string text = ReadText(path(c.name));
    if (c.bin) {
      EXPECT_EQ(text, std::string(image.bytes().begin(), image.bytes().end()));
    } else {
      MemImage hex, work;
      hex.assign(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      ASSERT_TRUE(ReadHexFile(hex, work, n));
      EXPECT_EQ(work, image);  // all 37 bytes, the last 5 in a shorter record
    }
  }
}

TEST(FileNameParts, FolderAndExtension) {
  EXPECT_EQ(FolderOf("file.hex"), "");
  EXPECT_EQ(FolderOf("/file.hex"), "/");
  EXPECT_EQ(FolderOf("/a.d/b/file.hex"), "/a.d/b");
  EXPECT_EQ(ExtensionOf("/a.d/file"), "");
  EXPECT_EQ(ExtensionOf("/a.d/file.HeX"), ".hex");
  EXPECT_EQ(ExtensionOf(""), "");
}

TEST_F(FilesDir, FailedSaveKeepsTheOldFileAndNamesIt) {
  const std::string good = ":00000001FF\r\n";
  const std::string file = path("good.hex");
  WriteText(file, good);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

  // The disk "fills up" in the middle of the write: a file size limit below the new text.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  RecordingNotifier n;
  const bool saved = SaveImageFile(file, Counting(4096), n);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(saved);
  EXPECT_EQ(n.messages(), std::vector<std::string>{kCannotWriteFile + file});
  EXPECT_EQ(ReadText(file), good);
  EXPECT_EQ(Entries(), std::vector<std::string>{"good.hex"});  // no temporary file left

  // Other failures: a missing folder, a folder where the file should be, something that is
  // no plain file (a pipe or a device is never replaced by a file of that name).
  fs::create_directory(dir_ / "taken.bin");
  ASSERT_EQ(::mkfifo(path("pipe.hex").c_str(), 0600), 0);
  for (const std::string& bad : {path("missing/x.hex"), path("taken.bin"), path("pipe.hex")}) {
    RecordingNotifier m;
    EXPECT_FALSE(SaveImageFile(bad, Counting(16), m));
    EXPECT_EQ(m.messages(), std::vector<std::string>{kCannotWriteFile + bad});
  }
  EXPECT_TRUE(fs::is_fifo(path("pipe.hex")));
  fs::remove(path("pipe.hex"));
  RecordingNotifier m;
  EXPECT_FALSE(SavePicHex(path("missing/p.hex"), Counting(16), Counting(16), Counting(16), m));
  EXPECT_EQ(m.messages(), std::vector<std::string>{kCannotWriteFile + path("missing/p.hex")});

  // A good save replaces the content and keeps the file's permissions.
  RecordingNotifier ok;
  ASSERT_TRUE(SaveImageFile(file, Counting(16), ok));
  EXPECT_NE(ReadText(file), good);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Saving through a symbolic link replaces the file it points to and keeps the link.
  const std::string link = path("link.hex");
  fs::create_symlink(file, link);
  ASSERT_TRUE(SaveImageFile(link, Counting(32), ok));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadText(file), ReadText(link));
  EXPECT_EQ(ReadText(file).size(), 2 * 45 + 13u);
}

// A dangling link is followed: the save creates the file it names and the link stays. A
// loop of links is refused and left as it was. Both used to be replaced by a plain file.
TEST_F(FilesDir, ADanglingLinkIsFollowedAndALoopRefused) {
  fs::create_directory(dir_ / "sub");
  fs::create_symlink("sub/new.bin", path("dangling.bin"));  // relative to the link's folder
  fs::create_symlink("dangling.bin", path("chain.bin"));
  RecordingNotifier ok;
  ASSERT_TRUE(SaveImageFile(path("chain.bin"), Counting(16), ok));
  EXPECT_TRUE(fs::is_symlink(path("chain.bin")));
  EXPECT_TRUE(fs::is_symlink(path("dangling.bin")));
  EXPECT_EQ(ReadText(path("sub/new.bin")).size(), 16u);

  fs::create_symlink("b.bin", path("a.bin"));
  fs::create_symlink("a.bin", path("b.bin"));
  RecordingNotifier m;
  EXPECT_FALSE(SaveImageFile(path("a.bin"), Counting(16), m));
  EXPECT_EQ(m.messages(), std::vector<std::string>{kCannotWriteFile + path("a.bin")});
  EXPECT_TRUE(fs::is_symlink(path("a.bin")));
  EXPECT_TRUE(fs::is_symlink(path("b.bin")));
}

// What a save may replace. The rename needs only the folder's permission, so the file's own
// permissions have to be asked for; a file without any write bit is read-only for root too.
// "Someone else's file" is tried by an unprivileged child process, which needs root to
// become another user; without root those rows are skipped.
TEST_F(FilesDir, AFileTheUserMayNotWriteIsNotReplaced) {
  struct Case {
    const char* name;
    mode_t mode;
    bool asOtherUser;  // saved by user 65534, the file owned by us
    bool ownedByThatUser;
    bool saved;
  };
  const Case cases[] = {
      {"read-only.hex", 0444, false, false, false},
      {"owner-read-only.bin", 0400, false, false, false},
      {"ours.hex", 0644, true, false, false},
      {"ours-group-writable.hex", 0664, true, false, false},
      {"theirs.hex", 0644, true, true, true},  // the control: that user may save its own file
  };
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const std::string old = ":00000001FF\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asOtherUser && !root) continue;
    const std::string file = path(c.name);
    WriteText(file, old);
    if (c.ownedByThatUser) {
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    bool saved = false;
    std::vector<std::string> messages;
    if (!c.asOtherUser) {
      RecordingNotifier n;
      saved = SaveImageFile(file, Counting(16), n);
      messages = n.messages();
    } else {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        RecordingNotifier n;
        const bool ok = SaveImageFile(file, Counting(16), n);
        const bool named = n.messages() == std::vector<std::string>{kCannotWriteFile + file};
        _exit(ok ? (n.messages().empty() ? 1 : 4) : (named ? 0 : 5));
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_LE(WEXITSTATUS(status), 1) << "the child could not run the save as told";
      saved = WEXITSTATUS(status) == 1;
      if (!saved) messages = {kCannotWriteFile + file};
    }
    EXPECT_EQ(saved, c.saved);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.saved) {
      EXPECT_NE(ReadText(file), old);
    } else {
      EXPECT_EQ(messages, std::vector<std::string>{kCannotWriteFile + file});
      EXPECT_EQ(ReadText(file), old);
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
  }
  // No temporary file is left behind by a refusal.
  for (const std::string& name : Entries()) EXPECT_EQ(name.find(".tmp-"), std::string::npos);
  if (!root) GTEST_SKIP() << "the rows of another user's save need root; the others ran";
}

// The replacement keeps the old file's owner and group (a process may give a file away only
// with root's privileges, so this runs only as root) and its permission bits, set-ID ones
// included.
TEST_F(FilesDir, TheNewFileKeepsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
  const std::string file = path("owned.bin");
  WriteText(file, "old");
  ASSERT_EQ(::chown(file.c_str(), 4321, 8765), 0);
  ASSERT_EQ(::chmod(file.c_str(), 02640), 0);
  RecordingNotifier n;
  ASSERT_TRUE(SaveImageFile(file, Counting(16), n));
  EXPECT_EQ(ReadText(file).size(), 16u);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 07777, 02640u);
}

// A file with a second name is written in place: both names show the new content, which is
// cut to its own length whether it is shorter or longer than the old one.
TEST_F(FilesDir, AHardLinkedFileIsWrittenInPlace) {
  const struct { size_t oldSize, newSize; } cases[] = {{4096, 16}, {3, 100}, {37, 37}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oldSize);
    const std::string file = path("card.bin"), other = path("copy-of-card.bin");
    WriteText(file, std::string(c.oldSize, 'x'));
    ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
    fs::create_hard_link(file, other);
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    RecordingNotifier n;
    const MemImage image = Counting(c.newSize, 0x40);
    ASSERT_TRUE(SaveImageFile(other, image, n));
    const std::string expected(image.bytes().begin(), image.bytes().end());
    EXPECT_EQ(ReadText(file), expected);
    EXPECT_EQ(ReadText(other), expected);
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"card.bin", "copy-of-card.bin"}));
    fs::remove(file);
    fs::remove(other);
  }
}

// The order in which a save reaches the disk: the temporary copy is synced before it takes
// the target's name, and the folder after, so a crash shows the old file or the new one.
TEST_F(FilesDir, TheTemporaryFileIsSyncedBeforeItIsRenamed) {
  const std::string target = path("t.bin"), tmp = target + ".tmp-XXXXXX";
  const std::string folder = dir_.string();
  RecordingNotifier n;
  const uint8_t bytes[] = {1, 2, 3};
  struct Row {
    const char* name;
    bool exists;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"a new file", false, {"fsync " + tmp, "rename " + tmp + " " + target, "fsync " + folder}},
      {"over an old one", true, {"fsync " + tmp, "rename " + tmp + " " + target, "fsync " + folder}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(target);
    if (r.exists) WriteText(target, "old");
    test::WriterCallLog log;
    ASSERT_TRUE(WriteFileAtomically(target, bytes, sizeof bytes, n));
    EXPECT_EQ(log.calls, r.calls);
  }
  fs::remove(target);
  {
    test::WriterCallLog log;
    ASSERT_EQ(WriteNewFileAtomically(target, bytes, sizeof bytes, n), NewFile::Written);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"fsync " + tmp,
                                                   "rename-noreplace " + tmp + " " + target,
                                                   "fsync " + folder}));
  }
  // A copy that cannot be synced never takes the name.
  fs::remove(target);
  test::WriterCallLog log;
  log.failOn("fsync", ".tmp-XXXXXX");
  EXPECT_FALSE(WriteFileAtomically(target, bytes, sizeof bytes, n));
  EXPECT_EQ(WriteNewFileAtomically(target, bytes, sizeof bytes, n), NewFile::Failed);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"fsync " + tmp, "fsync " + tmp}));
  EXPECT_EQ(Entries(), std::vector<std::string>{});
  EXPECT_EQ(n.messages(), std::vector<std::string>(2, kCannotWriteFile + target));
}

// A file that must be new never replaces one: a name taken before, or taken while the copy
// was being written, leaves that file as it was.
TEST_F(FilesDir, ANewFileNeverReplacesOne) {
  const std::string target = path("t.bin");
  RecordingNotifier n;
  const uint8_t bytes[] = {1, 2, 3};
  WriteText(target, "other");
  EXPECT_EQ(WriteNewFileAtomically(target, bytes, sizeof bytes, n), NewFile::Taken);
  EXPECT_EQ(test::ReadText(target), "other");
  fs::remove(target);
  // The rename itself meets the other file (it came after the look).
  struct Race {
    static int RenameAfterAnother(const char* from, const char* to) {
      std::ofstream(to, std::ios::binary) << "other";
      return RenameNoReplace(from, to);
    }
  };
  WriterSystemCalls().renameNoReplace = Race::RenameAfterAnother;
  EXPECT_EQ(WriteNewFileAtomically(target, bytes, sizeof bytes, n), NewFile::Taken);
  WriterSystemCalls() = DefaultWriterCalls();
  EXPECT_EQ(test::ReadText(target), "other");
  EXPECT_EQ(Entries(), std::vector<std::string>{"t.bin"});
  EXPECT_EQ(n.messages(), std::vector<std::string>{});
}

TEST(SplitPicImage, StretchesOfTheWorkImage) {
  const MemImage oldCf = Counting(16, 0x80);
  struct Case {
    const char* name;
    size_t workSize;
    size_t pmSize, dmSize;
    bool cfChanged;
    size_t cfCopied;  // bytes of msWork at 0x4000 that reach msPIC_CF
  };
  const Case cases[] = {
      {"whole PIC file", 0x4280, 0x800, 0x80, true, 16},
      {"exactly 0x4000: no configuration", 0x4000, 0x4000, 0, false, 0},
      {"ends inside the configuration area", 0x4008, 0x800, 0, true, 8},
      {"program image longer than the work image", 0x100, 0x800, 0, false, 0},
      {"data image longer than the work image", 0x4210, 0, 0x80, true, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemImage work = Counting(c.workSize, 7);
    MemImage pm, dm, cf = oldCf;
    pm.resize(c.pmSize, 0x00);
    dm.resize(c.dmSize, 0x00);
    SplitPicImage(work, pm, dm, cf);
    ASSERT_EQ(pm.size(), c.pmSize);
    ASSERT_EQ(dm.size(), c.dmSize);
    for (size_t i = 0; i < pm.size(); ++i)
      ASSERT_EQ(pm[i], i < work.size() ? work[i] : kFillByte) << i;
    for (size_t i = 0; i < dm.size(); ++i)
      ASSERT_EQ(dm[i], 0x4200 + i < work.size() ? work[0x4200 + i] : kFillByte) << i;
    if (!c.cfChanged) {
      EXPECT_EQ(cf, oldCf);
    } else {
      ASSERT_EQ(cf.size(), 16u);
      for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(cf[i], i < c.cfCopied ? work[0x4000 + i] : kFillByte) << i;
    }
  }
  MemImage pm = Counting(4), dm = Counting(4), cf = oldCf;
  SplitPicImage(MemImage(), pm, dm, cf);  // an empty work image changes nothing
  EXPECT_EQ(pm, Counting(4));
  EXPECT_EQ(cf, oldCf);
}

// The PIC file: program memory, configuration, data EEPROM, end, in that order; an empty
// image leaves its area out.
// A save killed before its rename leaves its temporary copy; the next save of the same
// target removes those of its own name that are stale, and nothing else.
TEST_F(FilesDir, ASaveRemovesTheStaleTemporariesOfItsTarget) {
  const std::string target = (dir_ / "card.bin").string();
  const auto age = [](const std::string& p, int seconds) {
    const timespec then{::time(nullptr) - seconds, 0};
    const timespec times[2] = {then, then};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  };
  struct Entry {
    const char* name;
    int ageSeconds;
    bool removed;
  };
  const Entry entries[] = {
      {"card.bin.tmp-a1B2c3", kStaleTemporarySeconds + 5, true},    // left by a killed save
      {"card.bin.tmp-Zz9Yy8", kStaleTemporarySeconds + 600, true},  // an older one
      {"card.bin.tmp-q7w8e9", 0, false},      // fresh: a save still writing it
      {"card.bin.tmp-abc", 3600, false},      // not mkstemp's six characters
      {"card.bin.tmp-abcdefg", 3600, false},  // seven
      {"card.bin.tmp-ab_def", 3600, false},   // not a letter or digit
      {"other.bin.tmp-a1B2c3", 3600, false},  // another target's
      {"xcard.bin.tmp-a1B2c3", 3600, false},  // another target's
      {"card.bin.bak", 3600, false},
  };
  for (const Entry& e : entries) {
    WriteText((dir_ / e.name).string(), "old");
    age((dir_ / e.name).string(), e.ageSeconds);
  }
  fs::create_directory(dir_ / "card.bin.tmp-D1r2e3");  // a folder of that name stays
  age((dir_ / "card.bin.tmp-D1r2e3").string(), 3600);
  RecordingNotifier n;
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE(WriteFileAtomically(target, bytes, sizeof bytes, n));
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(dir_ / e.name), !e.removed) << e.name;
  EXPECT_TRUE(fs::is_directory(dir_ / "card.bin.tmp-D1r2e3"));
  EXPECT_EQ(fs::file_size(target), 3u);
}

TEST_F(FilesDir, PicFileAreasInOrder) {
  MemImage cf;
  for (int w = 0; w < 8; ++w) cf.appendWord(0x3FFF);
  const std::string cfLine = ":10400000FF3FFF3FFF3FFF3FFF3FFF3FFF3FFF3FC0\r\n";
  const std::string pmLines =
      ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
      ":10001000101112131415161718191A1B1C1D1E1F68\r\n";
  std::string dmLines;
  for (int i = 0; i < 8; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, ":10%04X00", 0x4200 + 16 * i);
    const int check = (0x100 - (0x10 + 0x42 + 16 * i)) & 0xFF;  // sixteen 0x00 bytes
    char tail[8];
    std::snprintf(tail, sizeof tail, "%02X\r\n", check);
    dmLines += head + std::string(32, '0') + tail;
  }
  struct Case {
    const char* name;
    MemImage pm, cf, dm;
    std::string text;
  };
  const Case cases[] = {
      {"all three", Counting(32), cf, Image(std::vector<uint8_t>(128, 0x00)),
       pmLines + cfLine + dmLines + ":00000001FF\r\n"},
      {"no program memory", MemImage(), cf, Image(std::vector<uint8_t>(128, 0x00)),
       cfLine + dmLines + ":00000001FF\r\n"},
      {"no configuration", Counting(32), MemImage(), MemImage(), pmLines + ":00000001FF\r\n"},
      {"nothing", MemImage(), MemImage(), MemImage(), ":00000001FF\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingNotifier n;
    const std::string file = path("areas.hex");
    ASSERT_TRUE(SavePicHex(file, c.pm, c.cf, c.dm, n));
    EXPECT_EQ(ReadText(file), c.text);
    EXPECT_TRUE(n.events.empty());
  }
}

// What SavePicHex writes, loaded as the program loads a PIC file, gives the same three
// images, for the sizes of every PIC card type.
TEST_F(FilesDir, PicRoundTripForEveryPicCardType) {
  std::mt19937 rng(12345);
  for (int index = 0; index < kCardTypeCount; ++index) {
    if (FamilyOf(index) != Family::Pic) continue;
    const CardTypeInfo& type = kCardTypes[index];
    SCOPED_TRACE(type.text);
    MemImage pm, dm, cf;
    for (int w = 0; w < *type.picPmWords; ++w) pm.appendWord(rng() & 0x3FFF);
    for (int c = 0; c < *type.picDmBytes; ++c) {
      dm.appendByte(static_cast<uint8_t>(rng()));
      dm.appendByte(0x00);
    }
    for (int w = 0; w < 8; ++w) cf.appendWord(rng() & 0x3FFF);

    RecordingNotifier n;
    const std::string file = path("pic" + std::to_string(index) + ".hex");
    ASSERT_TRUE(SavePicHex(file, pm, cf, dm, n));

    MemImage hex, work, pm2, dm2, cf2 = Counting(16);
    uint64_t size = 0;
    ASSERT_TRUE(LoadWholeFile(file, hex, kHexTextLimit, size));
    EXPECT_EQ(size, hex.size());
    ASSERT_TRUE(SizePicHex(hex, pm2, dm2, n));
    ASSERT_TRUE(ReadHexFile(hex, work, n));
    SplitPicImage(work, pm2, dm2, cf2);
    EXPECT_EQ(pm2, pm);
    EXPECT_EQ(dm2, dm);
    EXPECT_EQ(cf2, cf);
    EXPECT_TRUE(n.events.empty());
  }
}

TEST_F(FilesDir, LoadWholeFileReadsAtMostTheLimit) {
  const std::string big = path("huge.bin");
  {
    // A sparse 1 GiB file: nothing is stored, but its size is real.
    std::ofstream(big, std::ios::binary).put('x');
    fs::resize_file(big, uint64_t{1} << 30);
  }
  MemImage into = Counting(3);
  uint64_t size = 0;
  ASSERT_TRUE(LoadWholeFile(big, into, 4096, size));
  EXPECT_EQ(size, uint64_t{1} << 30);
  ASSERT_EQ(into.size(), 4096u);
  EXPECT_EQ(into[0], 'x');
  EXPECT_EQ(into.position(), 0u);

  const std::string small = path("small.bin");
  WriteText(small, "abc");
  ASSERT_TRUE(LoadWholeFile(small, into, 4096, size));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(into, Image({'a', 'b', 'c'}));

  EXPECT_FALSE(LoadWholeFile(path("none"), into, 4096, size));
  EXPECT_FALSE(LoadWholeFile(dir_.string(), into, 4096, size));

  // A pipe nobody writes to is read at once as empty, never waited on.
  const std::string pipe = path("pipe.hex");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto load = std::async(std::launch::async, [&] { return LoadWholeFile(pipe, into, 4096, size); });
  const bool prompt = load.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  if (!prompt) ::close(::open(pipe.c_str(), O_WRONLY));  // let the waiting open go on
  EXPECT_TRUE(prompt);
  if (load.get()) {
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(into.empty());
  }
}

}  // namespace
}  // namespace tarvik
