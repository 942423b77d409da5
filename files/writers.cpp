// uFiles, writing side: the PIC image splitter, the HEX and BIN writers and whole-file I/O.
//
// Two deliberate departures from the plain record-cutting of the writers, both to keep data:
// - An image whose size is not a multiple of 16 ends with one shorter data record holding
//   its last 1-15 bytes, instead of losing them. It is an ordinary Intel HEX record that our
//   reader and every other reader accept.
// - Files are written to a temporary file beside the target, flushed to disk and renamed
//   over it (written in place when the target has further hard links): a failed save never
//   destroys a good file, and a file the user may not write is never replaced. A failure
//   shows a message naming the file and returns false, so the calling workflow stops (a card
//   is never erased after its contents failed to reach disk).
#include "files/writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "files/hex.h"

namespace tarvik {

namespace {

constexpr size_t kRecordBytes = 16;
constexpr uint32_t kAddressSpace = 0x10000;  // 16-bit record addresses
constexpr const char* kEndRecordLine = ":00000001FF\r\n";

constexpr char kHexDigits[] = "0123456789ABCDEF";

inline char* PutHexByte(char* p, uint8_t b) {
  p[0] = kHexDigits[b >> 4];
  p[1] = kHexDigits[b & 0x0F];
  return p + 2;
}

// One type 00 record of n (1..255) bytes at a 16-bit address, ended by CR LF.
void AppendDataRecord(std::string& out, uint16_t address, const uint8_t* bytes, size_t n) {
  const uint8_t length = static_cast<uint8_t>(n);
  const uint8_t high = static_cast<uint8_t>(address >> 8);
  const uint8_t low = static_cast<uint8_t>(address & 0xFF);
  uint8_t sum = static_cast<uint8_t>(length + high + low);
  const size_t start = out.size();
  out.resize(start + 1 + 8 + 2 * n + 2 + 2);
  char* p = out.data() + start;
  *p++ = ':';
  p = PutHexByte(p, length);
  p = PutHexByte(p, high);
  p = PutHexByte(p, low);
  p = PutHexByte(p, 0x00);
  for (size_t i = 0; i < n; ++i) {
    p = PutHexByte(p, bytes[i]);
    sum = static_cast<uint8_t>(sum + bytes[i]);
  }
  p = PutHexByte(p, static_cast<uint8_t>(0x100 - sum));
  *p++ = '\r';
  *p = '\n';
}

// Copies bytes [from, from + dst.size()) of src over dst from its start. Bytes that src does
// not hold are set to kFillByte; dst keeps its size.
void CopyStretch(const MemImage& src, size_t from, MemImage& dst) {
  const size_t n = dst.size();
  const size_t available = from < src.size() ? std::min(n, src.size() - from) : 0;
  if (available > 0) std::memcpy(dst.data(), src.data() + from, available);
  if (available < n) std::memset(dst.data() + available, kFillByte, n - available);
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string ExtensionOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

void SplitPicImage(const MemImage& msWork, MemImage& msPIC_PM, MemImage& msPIC_DM,
                   MemImage& msPIC_CF) {
  if (msWork.empty()) return;
  // A stretch that msWork holds only in part (records after the end record, which the
  // pre-scan counts but the reader never reads; or a file whose last record ends inside the
  // configuration area): what exists is copied, the rest of the destination is left at
  // kFillByte, and no message is shown.
  if (!msPIC_PM.empty()) CopyStretch(msWork, 0, msPIC_PM);
  if (!msPIC_DM.empty()) CopyStretch(msWork, kPicDataStart, msPIC_DM);
  // An image that ends at or below 0x3FFF holds no configuration: msPIC_CF keeps its content.
  if (msWork.size() > kPicConfigStart) {
    msPIC_CF.resize(kPicConfigBytes, kFillByte);
    CopyStretch(msWork, kPicConfigStart, msPIC_CF);
  }
  msPIC_PM.seek(0);
  msPIC_DM.seek(0);
  msPIC_CF.seek(0);
}

bool AppendHexRecords(std::string& out, uint32_t base, const MemImage& image) {
  const size_t n = image.size();
  if (base + static_cast<uint64_t>(n) > kAddressSpace) return false;
  out.reserve(out.size() + (n / kRecordBytes + 1) * (11 + 2 * kRecordBytes + 2));
  for (size_t at = 0; at < n; at += kRecordBytes) {
    AppendDataRecord(out, static_cast<uint16_t>(base + at), image.data() + at,
                     std::min(kRecordBytes, n - at));
  }
  return true;
}

bool PicHexText(std::string& text, const MemImage& msPIC_PM, const MemImage& msPIC_CF,
                const MemImage& msPIC_DM) {
  // Program memory, configuration, data EEPROM, end; an empty image is left out.
  text.clear();
  bool fits = AppendHexRecords(text, 0, msPIC_PM);
  if (!msPIC_CF.empty()) {
    AppendDataRecord(text, kPicConfigStart, msPIC_CF.data(),
                     std::min(kPicConfigBytes, msPIC_CF.size()));
  }
  fits = fits && AppendHexRecords(text, kPicDataStart, msPIC_DM);
  text.append(kEndRecordLine);
  return fits;
}

bool SavePicHex(const std::string& fileName, const MemImage& msPIC_PM, const MemImage& msPIC_CF,
                const MemImage& msPIC_DM, Notifier& notifier) {
  std::string text;
  if (!PicHexText(text, msPIC_PM, msPIC_CF, msPIC_DM)) {
    // Cannot happen with the images a PIC read or file gives; never write a file that
    // silently lacks data.
    notifier.message(kCannotWriteFile + fileName);
    return false;
  }
  return WriteFileAtomically(fileName, text.data(), text.size(), notifier);
}

bool SaveImageFile(const std::string& fileName, const MemImage& msWork, Notifier& notifier) {
  if (ExtensionOf(fileName) == ".bin") {
    return WriteFileAtomically(fileName, msWork.data(), msWork.size(), notifier);
  }
  std::string text;
  if (!AppendHexRecords(text, 0, msWork)) {
    // More than 16-bit addresses can reach: refuse instead of cutting the image.
    notifier.message(kCannotWriteFile + fileName);
    return false;
  }
  text.append(kEndRecordLine);
  return WriteFileAtomically(fileName, text.data(), text.size(), notifier);
}

namespace {

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Opens an existing target for writing as the user is allowed to; -1 when the user may not
// write it (permissions, an immutable file, a read-only file system). A file with no write
// permission bit at all counts as read-only for every user, also for one whose privileges
// would pass the permission check (root): such a file is marked "do not change", and a save
// must not replace it behind the mark's back.
int OpenTargetForWriting(const std::string& target, const struct stat& st) {
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return -1;
  return ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// Writes the whole content over the open target from its start and cuts it to that length.
bool WriteInPlace(int fd, const uint8_t* data, size_t size) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  if (!WriteAll(fd, data, size)) return false;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
  return WriterSystemCalls().fsync(fd) == 0;
}

void SyncFolderOf(const std::string& target) {
  std::string folder = FolderOf(target);
  if (folder.empty()) folder = ".";
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    WriterSystemCalls().fsync(dirFd);
    ::close(dirFd);
  }
}

// The temporary copies a save makes beside its target: the target's name, ".tmp-" and the
// six letters and digits mkstemp puts there.
bool IsTemporaryOf(std::string_view entry, std::string_view base) {
  constexpr std::string_view kMark = ".tmp-";
  if (entry.size() != base.size() + kMark.size() + 6 || entry.substr(0, base.size()) != base ||
      entry.substr(base.size(), kMark.size()) != kMark)
    return false;
  return std::all_of(entry.end() - 6, entry.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Removes the temporary copies of the target that a save killed before its rename left
// behind: plain files of this user, untouched for a minute (a save in progress elsewhere
// keeps writing its own). Nothing else in the folder is looked at twice.
void RemoveStaleTemporaries(const std::string& target) {
  std::string folder = FolderOf(target);
  if (folder.empty()) folder = ".";
  const std::string base = target.substr(target.find_last_of('/') + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const time_t staleBefore = std::time(nullptr) - kStaleTemporarySeconds;
  while (const dirent* e = ::readdir(dir)) {
    if (!IsTemporaryOf(e->d_name, base)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid() && st.st_mtime < staleBefore)
      ::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
}

// The complete content in a fresh temporary file beside `target` (TARGET.tmp-XXXXXX), with
// `mode`, flushed to disk and closed: its name, or "" (nothing left behind) on failure. When
// `like` is given the copy takes that file's owner and group where the process may set them.
std::string WriteTemporary(const std::string& target, const uint8_t* bytes, size_t size,
                           mode_t mode, const struct stat* like) {
  std::vector<char> tmpl(target.begin(), target.end());
  const char suffix[] = ".tmp-XXXXXX";
  tmpl.insert(tmpl.end(), suffix, suffix + sizeof suffix);  // includes the NUL
  Fd fresh(::mkstemp(tmpl.data()));
  if (fresh.fd < 0) return "";
  const std::string tmp = tmpl.data();
  // The permission bits go on after the owner: a change of owner clears the set-ID bits.
  if (like != nullptr && ::fchown(fresh.fd, like->st_uid, like->st_gid) != 0) {
    [[maybe_unused]] const int groupOnly = ::fchown(fresh.fd, static_cast<uid_t>(-1), like->st_gid);
  }
  bool ok = ::fchmod(fresh.fd, mode) == 0 && WriteAll(fresh.fd, bytes, size) &&
            WriterSystemCalls().fsync(fresh.fd) == 0;
  ok = ::close(std::exchange(fresh.fd, -1)) == 0 && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return "";
  }
  return tmp;
}

// The permission bits of any newly created file.
mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

int DefaultRenameNoReplace(const char* from, const char* to) { return RenameNoReplace(from, to); }

}  // namespace

WriterCalls DefaultWriterCalls() {
  return WriterCalls{::fsync, ::rename, DefaultRenameNoReplace};
}

WriterCalls& WriterSystemCalls() {
  static WriterCalls calls = DefaultWriterCalls();
  return calls;
}

int RenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link never replaces a name either.
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

// The file a chain of symbolic links ends at, which need not exist (a dangling link names
// the file a write through it creates); empty for a loop or a chain longer than 40 links.
static std::string LinkChainEnd(std::string at) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::vector<char> to(PATH_MAX);
    const ssize_t n = ::readlink(at.c_str(), to.data(), to.size());
    if (n <= 0 || static_cast<size_t>(n) >= to.size()) return {};
    const std::string next(to.data(), static_cast<size_t>(n));
    const std::string folder = FolderOf(at);
    at = next[0] == '/' || folder.empty() ? next
         : folder.back() == '/'           ? folder + next
                                          : folder + "/" + next;
  }
  return {};
}

bool WriteFileAtomically(const std::string& fileName, const void* data, size_t size,
                         Notifier& notifier) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string tmp;
  auto fail = [&]() {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    notifier.message(kCannotWriteFile + fileName);
    return false;
  };
  if (fileName.empty()) return fail();

  // A target that is a symbolic link is written where the link points, keeping the link;
  // a dangling link too (the file it names is created), never a loop.
  std::string target = fileName;
  struct stat linkSt;
  if (::lstat(fileName.c_str(), &linkSt) == 0 && S_ISLNK(linkSt.st_mode)) {
    if (char* real = ::realpath(fileName.c_str(), nullptr)) {
      target = real;
      std::free(real);
    } else {
      target = LinkChainEnd(fileName);
      if (target.empty()) return fail();
    }
  }

  // Only a plain file is ever replaced: renaming over a pipe or a device (a save dialog lets
  // one pick /dev/...) would put a plain file in its place. And only one the user may write:
  // the rename needs no more than the folder's permission, so without this check a
  // read-only file, or someone else's, would be replaced.
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  Fd old;
  if (exists) {
    if (!S_ISREG(st.st_mode)) return fail();
    old.fd = OpenTargetForWriting(target, st);
    if (old.fd < 0) return fail();
  }

  // The new file takes the old file's owner, group and permission bits where it may; a new
  // file gets those of any newly created file.
  tmp = WriteTemporary(target, bytes, size, exists ? st.st_mode & 07777 : NewFileMode(),
                       exists ? &st : nullptr);
  if (tmp.empty()) return fail();

  if (exists && st.st_nlink > 1) {
    // A file with further names (hard links) is written in place, so that every name sees
    // the new content; the complete copy just written has shown that the disk takes it. If
    // the write in place fails after all, the copy replaces this name (the other names keep
    // what they had) and the save is still reported as failed.
    if (WriteInPlace(old.fd, bytes, size)) {
      ::unlink(tmp.c_str());
      RemoveStaleTemporaries(target);
      return true;
    }
    if (WriterSystemCalls().rename(tmp.c_str(), target.c_str()) == 0) {
      tmp.clear();
      SyncFolderOf(target);
    }
    return fail();
  }

  if (WriterSystemCalls().rename(tmp.c_str(), target.c_str()) != 0) return fail();
  SyncFolderOf(target);  // makes the rename itself durable
  RemoveStaleTemporaries(target);
  return true;
}

NewFile WriteNewFileAtomically(const std::string& fileName, const void* data, size_t size,
                               Notifier& notifier, int* locked) {
  if (locked != nullptr) *locked = -1;
  const auto failed = [&] {
    notifier.message(kCannotWriteFile + fileName);
    return NewFile::Failed;
  };
  struct stat st;
  if (fileName.empty()) return failed();
  if (::lstat(fileName.c_str(), &st) == 0) return NewFile::Taken;
  const std::string tmp =
      WriteTemporary(fileName, static_cast<const uint8_t*>(data), size, NewFileMode(), nullptr);
  if (tmp.empty()) return failed();
  Fd lock;
  if (locked != nullptr) {
    lock.fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) {
      ::unlink(tmp.c_str());
      return failed();
    }
  }
  if (WriterSystemCalls().renameNoReplace(tmp.c_str(), fileName.c_str()) != 0) {
    const bool taken = errno == EEXIST;
    ::unlink(tmp.c_str());
    return taken ? NewFile::Taken : failed();
  }
  SyncFolderOf(fileName);
  if (locked != nullptr) *locked = std::exchange(lock.fd, -1);
  return NewFile::Written;
}

bool LoadWholeFile(const std::string& fileName, MemImage& into, uint64_t limit,
                   uint64_t& fileSize) {
  fileSize = 0;
  // Non-blocking, so that a pipe nobody writes to reads as empty instead of holding the
  // program in open() forever; plain files are not affected.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const bool regular = S_ISREG(st.st_mode);
  // A regular file reports its size, so only `limit` bytes are ever read; anything else
  // (a pipe, a device) is read up to one byte past the limit to learn that it is larger.
  const uint64_t want =
      regular ? std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit) : limit + 1;
  std::vector<uint8_t> bytes;
  bytes.reserve(regular ? static_cast<size_t>(want) : 0);
  uint8_t chunk[65536];
  uint64_t total = 0;
  while (total < want) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, want - total));
    const ssize_t k = ::read(fd, chunk, ask);
    if (k < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (k == 0) break;
    total += static_cast<uint64_t>(k);
    const size_t keep =
        static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(k), limit - bytes.size()));
    bytes.insert(bytes.end(), chunk, chunk + keep);
  }
  ::close(fd);
  fileSize = regular ? std::max<uint64_t>(static_cast<uint64_t>(st.st_size), total) : total;
  into.assign(std::move(bytes));
  return true;
}

}  // namespace tarvik
