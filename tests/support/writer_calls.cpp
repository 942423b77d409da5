#include "tests/support/writer_calls.h"

#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#endif

#include <cerrno>
#include <regex>

#include "files/system.h"
#include "files/writers.h"

namespace tarvik::test {

namespace {

WriterCallLog* gLog = nullptr;

std::string Shown(const std::string& path) {
  static const std::regex temporary(R"(\.tmp-[A-Za-z0-9]{6}$)");
  return std::regex_replace(path, temporary, ".tmp-XXXXXX");
}

std::string PathOf(int fd) {
#if defined(_WIN32)
  wchar_t buf[4096];
  const DWORD n = GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), buf,
                                            4096, FILE_NAME_NORMALIZED);
  std::wstring path(buf, n > 0 && n < 4096 ? n : 0);
  if (path.rfind(L"\\\\?\\", 0) == 0) path.erase(0, 4);
  return n > 0 && n < 4096 ? Utf8FromWide(path) : "fd " + std::to_string(fd);
#else
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "fd " + std::to_string(fd);
#endif
}

}  // namespace

struct WriterCallHooks {
  static int Record(const std::string& call, const std::string& path, const std::string& shown) {
    gLog->calls.push_back(call + " " + shown);
    if (gLog->fails(call, Shown(path))) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  static int Fsync(int fd) {
    const std::string path = PathOf(fd);
    if (Record("fsync", path, Shown(path)) != 0) return -1;
    return DefaultWriterCalls().fsync(fd);
  }
  static int Rename(const char* from, const char* to) {
    if (Record("rename", to, Shown(from) + " " + Shown(to)) != 0) return -1;
    return DefaultWriterCalls().rename(from, to);
  }
  static int RenameNoReplace(const char* from, const char* to) {
    if (Record("rename-noreplace", to, Shown(from) + " " + Shown(to)) != 0) return -1;
    return DefaultWriterCalls().renameNoReplace(from, to);
  }
};

WriterCallLog::WriterCallLog() {
  gLog = this;
  WriterSystemCalls() = WriterCalls{WriterCallHooks::Fsync, WriterCallHooks::Rename,
                                    WriterCallHooks::RenameNoReplace};
}

WriterCallLog::~WriterCallLog() {
  WriterSystemCalls() = DefaultWriterCalls();
  gLog = nullptr;
}

void WriterCallLog::failOn(const std::string& call, const std::string& pathEnd) {
  failures_.emplace_back(call, pathEnd);
}

bool WriterCallLog::fails(const std::string& call, const std::string& path) const {
  for (const auto& [c, end] : failures_) {
    if (c == call && path.size() >= end.size() &&
        path.compare(path.size() - end.size(), end.size(), end) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace tarvik::test
