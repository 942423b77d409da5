// The file writers on Windows: the temporary copy beside the target, flushed to disk
// (_commit: FlushFileBuffers) and put in the target's place by ReplaceFileW, which keeps the
// target's attributes and access rights, or for a new name by MoveFileExW with write-through;
// a target with further hard links is written in place (see WriteFileAtomically). The calls
// reach the disk through the same table as on POSIX systems (WriterSystemCalls).
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

#include "files/system.h"
#include "files/writers.h"
#include "files/writers_system.h"

namespace tarvik {

namespace {

int OpenWide(const std::string& path, int flags) {
  return ::_wopen(WideFromUtf8(path).c_str(), flags | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const unsigned ask = static_cast<unsigned>(std::min<size_t>(n, 1u << 30));
    const int k = ::_write(fd, p, ask);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// An error of the system's as errno, for the table's POSIX-like results.
int Failed(DWORD error) {
  errno = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS        ? EEXIST
          : error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES
          : error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND   ? ENOENT
                                                                             : EIO;
  return -1;
}

int Fsync(int fd) {
  return ::_commit(fd);
}

// Over an existing file ReplaceFileW (its attributes and access rights stay), else a move.
int Rename(const char* from, const char* to) {
  const std::wstring f = WideFromUtf8(from), t = WideFromUtf8(to);
  if (GetFileAttributesW(t.c_str()) != INVALID_FILE_ATTRIBUTES &&
      ReplaceFileW(t.c_str(), f.c_str(), nullptr, REPLACEFILE_WRITE_THROUGH, nullptr, nullptr))
    return 0;
  if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  return Failed(GetLastError());
}

int DefaultRenameNoReplace(const char* from, const char* to) {
  return RenameNoReplace(from, to);
}

// The target's name, ".tmp-" and six letters and digits (IsTemporaryOf).
std::string TemporaryName(const std::string& target) {
  static std::mt19937 random(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ GetCurrentProcessId()));
  constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = target + ".tmp-";
  for (int i = 0; i < 6; ++i) name += kChars[random() % 62];
  return name;
}

// The complete content in a fresh temporary file beside `target`, flushed to disk and
// closed: its name, or "" (nothing left behind) on failure.
std::string WriteTemporary(const std::string& target, const uint8_t* bytes, size_t size) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string tmp = TemporaryName(target);
    Fd fresh(OpenWide(tmp, _O_WRONLY | _O_CREAT | _O_EXCL));
    if (fresh.fd < 0) {
      if (errno == EEXIST) continue;
      return "";
    }
    bool ok = WriteAll(fresh.fd, bytes, size) && WriterSystemCalls().fsync(fresh.fd) == 0;
    ok = fresh.reset() && ok;
    if (ok) return tmp;
    RemoveFile(tmp);
    return "";
  }
  return "";
}

}  // namespace

void RemoveStaleTemporaries(const std::string& target) {
  const std::wstring wide = WideFromUtf8(target);
  const size_t slash = wide.find_last_of(L"/\\");
  const std::wstring folder = slash == std::wstring::npos ? L"" : wide.substr(0, slash + 1);
  const std::string base = Utf8FromWide(wide.substr(folder.size()));
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW((wide + L".tmp-??????").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME nowFt{};
  GetSystemTimeAsFileTime(&nowFt);
  const auto ticks = [](const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  };
  const uint64_t staleBefore = ticks(nowFt) - uint64_t{10000000} * kStaleTemporarySeconds;
  const DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                          FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY;
  do {
    if (IsTemporaryOf(Utf8FromWide(found.cFileName), base) &&
        (found.dwFileAttributes & kNotPlain) == 0 && ticks(found.ftLastWriteTime) < staleBefore)
      DeleteFileW((folder + found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

bool CloseFile(int fd) {
  return ::_close(fd) == 0;
}

void RemoveFile(const std::string& path) {
  DeleteFileW(WideFromUtf8(path).c_str());
}

bool NameTaken(const std::string& path) {
  return GetFileAttributesW(WideFromUtf8(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string WriteNewTemporary(const std::string& target, const uint8_t* bytes, size_t size) {
  return WriteTemporary(target, bytes, size);
}

int LockTemporary(const std::string& tmp) {
  // Shared for deleting, so that the file can still take its name and be removed.
  const HANDLE h = CreateFileW(WideFromUtf8(tmp).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  Fd lock(::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0));
  if (lock.fd < 0) {
    CloseHandle(h);
    return -1;
  }
  if (!LockRunByte(h, true)) return -1;
  return std::exchange(lock.fd, -1);
}

bool WriteInPlace(int fd, const uint8_t* data, size_t size) {
  return ::_lseeki64(fd, 0, SEEK_SET) == 0 && WriteAll(fd, data, size) &&
         ::_chsize_s(fd, static_cast<long long>(size)) == 0 && WriterSystemCalls().fsync(fd) == 0;
}

void SyncFolderOf(const std::string&) {}

WriterCalls DefaultWriterCalls() {
  return WriterCalls{Fsync, Rename, DefaultRenameNoReplace};
}

int RenameNoReplace(const char* from, const char* to) {
  if (MoveFileExW(WideFromUtf8(from).c_str(), WideFromUtf8(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return 0;
  return Failed(GetLastError());
}

bool PrepareSave(const std::string& fileName, const uint8_t* bytes, size_t size,
                 SaveTarget& save) {
  // A target that is a symbolic link is written where the link points, keeping the link.
  std::string& target = save.path;
  target = fileName;
  std::error_code ec;
  if (std::filesystem::is_symlink(PathOf(fileName), ec)) {
    const std::filesystem::path real = std::filesystem::weakly_canonical(PathOf(fileName), ec);
    if (ec) return false;
    target = Utf8Of(real);
  }

  // Only a plain file is ever replaced, and only one the user may write: a read-only file is
  // marked "do not change", and one that does not open for writing is not ours to change.
  const DWORD attributes = GetFileAttributesW(WideFromUtf8(target).c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  Fd& old = save.old;
  DWORD links = 1;
  if (exists) {
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY))
      return false;
    old.fd = OpenWide(target, _O_WRONLY);
    if (old.fd < 0) return false;
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(old.fd));
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK) return false;
    if (GetFileInformationByHandle(h, &info)) links = info.nNumberOfLinks;
  }

  save.moreNames = exists && links > 1;
  save.tmp = WriteTemporary(target, bytes, size);
  return !save.tmp.empty();
}

bool LoadWholeFile(const std::string& fileName, MemImage& into, uint64_t limit,
                   uint64_t& fileSize) {
  fileSize = 0;
  Fd file(OpenWide(fileName, _O_RDONLY));
  if (file.fd < 0) return false;  // also a folder
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(file.fd));
  const bool regular = GetFileType(h) == FILE_TYPE_DISK;
  LARGE_INTEGER st{};
  if (regular && !GetFileSizeEx(h, &st)) return false;
  const uint64_t size = regular ? static_cast<uint64_t>(st.QuadPart) : 0;
  // A plain file reports its size, so only `limit` bytes are ever read; anything else (a
  // pipe, a device) is read up to one byte past the limit to learn that it is larger.
  const uint64_t want = regular ? std::min(size, limit) : limit + 1;
  std::vector<uint8_t> bytes;
  bytes.reserve(regular ? static_cast<size_t>(want) : 0);
  uint8_t chunk[65536];
  uint64_t total = 0;
  while (total < want) {
    const unsigned ask = static_cast<unsigned>(std::min<uint64_t>(sizeof chunk, want - total));
    const int k = ::_read(file.fd, chunk, ask);
    if (k < 0) return false;
    if (k == 0) break;
    total += static_cast<uint64_t>(k);
    const size_t keep =
        static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(k), limit - bytes.size()));
    bytes.insert(bytes.end(), chunk, chunk + keep);
  }
  fileSize = regular ? std::max(size, total) : total;
  into.assign(std::move(bytes));
  return true;
}

}  // namespace tarvik
