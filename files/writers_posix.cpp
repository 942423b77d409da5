// The file writers on POSIX systems: the temporary copy beside the target, fsync, rename, and
// the write in place for a target with further hard links (see WriteFileAtomically).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include "files/writers.h"
#include "files/writers_system.h"

namespace tarvik {

namespace {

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

// Opens an existing target for writing as the user is allowed to; -1 when the user may not
// write it (permissions, an immutable file, a read-only file system). A file with no write
// permission bit at all counts as read-only for every user, also for one whose privileges
// would pass the permission check (root): such a file is marked "do not change", and a save
// must not replace it behind the mark's back.
int OpenTargetForWriting(const std::string& target, const struct stat& st) {
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return -1;
  return ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

}  // namespace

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

// Nothing else in the folder is looked at twice.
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

namespace {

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

int DefaultRenameNoReplace(const char* from, const char* to) {
  return RenameNoReplace(from, to);
}

}  // namespace

bool CloseFile(int fd) {
  return ::close(fd) == 0;
}

void RemoveFile(const std::string& path) {
  ::unlink(path.c_str());
}

bool NameTaken(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string WriteNewTemporary(const std::string& target, const uint8_t* bytes, size_t size) {
  return WriteTemporary(target, bytes, size, NewFileMode(), nullptr);
}

int LockTemporary(const std::string& tmp) {
  Fd lock(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) return -1;
  return std::exchange(lock.fd, -1);
}

WriterCalls DefaultWriterCalls() {
  return WriterCalls{::fsync, ::rename, DefaultRenameNoReplace};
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

bool PrepareSave(const std::string& fileName, const uint8_t* bytes, size_t size,
                 SaveTarget& save) {
  // A target that is a symbolic link is written where the link points, keeping the link;
  // a dangling link too (the file it names is created), never a loop.
  std::string& target = save.path;
  target = fileName;
  struct stat linkSt;
  if (::lstat(fileName.c_str(), &linkSt) == 0 && S_ISLNK(linkSt.st_mode)) {
    if (char* real = ::realpath(fileName.c_str(), nullptr)) {
      target = real;
      std::free(real);
    } else {
      target = LinkChainEnd(fileName);
      if (target.empty()) return false;
    }
  }

  // Only a plain file is ever replaced: renaming over a pipe or a device (a save dialog lets
  // one pick /dev/...) would put a plain file in its place. And only one the user may write:
  // the rename needs no more than the folder's permission, so without this check a
  // read-only file, or someone else's, would be replaced.
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  Fd& old = save.old;
  if (exists) {
    if (!S_ISREG(st.st_mode)) return false;
    old.fd = OpenTargetForWriting(target, st);
    if (old.fd < 0) return false;
  }

  // The new file takes the old file's owner, group and permission bits where it may; a new
  // file gets those of any newly created file.
  save.moreNames = exists && st.st_nlink > 1;
  save.tmp = WriteTemporary(target, bytes, size, exists ? st.st_mode & 07777 : NewFileMode(),
                            exists ? &st : nullptr);
  return !save.tmp.empty();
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
