#include <windows.h>
// After windows.h:
#include <shlobj.h>

#include <csignal>
#include <vector>

#include "files/settings.h"
#include "files/system.h"

namespace tarvik {

std::wstring WideFromUtf8(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string Utf8FromWide(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                      nullptr, nullptr);
  return utf8;
}

int ConsoleEventSignal(unsigned long event, bool sessionEnd) {
  switch (event) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_BREAK_EVENT:
      return SIGBREAK;
    case CTRL_CLOSE_EVENT:
      return SIGTERM;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return sessionEnd ? SIGTERM : 0;
    default:
      return 0;
  }
}

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(WideFromUtf8(utf8));
}

std::string Utf8Of(const std::filesystem::path& path) {
  return Utf8FromWide(path.wstring());
}

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

namespace {

// A known folder of the user's (FOLDERID_…) and "\tarvik" in it; "" when there is none.
std::string KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR wide = nullptr;
  std::string folder;
  if (SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &wide) == S_OK && wide != nullptr)
    folder = Utf8FromWide(wide) + "\\tarvik";
  CoTaskMemFree(wide);
  return folder;
}

}  // namespace

std::string UserStateFolder() {
  return KnownFolder(FOLDERID_LocalAppData);
}

std::string UserConfigFolder() {
  return KnownFolder(FOLDERID_RoamingAppData);
}

bool StampOf(const std::string& path, FileStamp& stamp) {
  const HANDLE h =
      CreateFileW(WideFromUtf8(path).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!known) return false;
  const DWORD kNotPlain =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  stamp.regular = (info.dwFileAttributes & kNotPlain) == 0;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // 100 ns ticks since 1601.
  const uint64_t ticks = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                         info.ftLastWriteTime.dwLowDateTime;
  stamp.modifiedNs = static_cast<int64_t>(ticks) * 100;
  return true;
}

bool LockRunByte(void* handle, bool exclusive) {
  OVERLAPPED at{};
  at.Offset = 0;
  at.OffsetHigh = 0x7FFFFFFF;
  const DWORD flags = exclusive ? LOCKFILE_EXCLUSIVE_LOCK : LOCKFILE_FAIL_IMMEDIATELY;
  return LockFileEx(static_cast<HANDLE>(handle), flags, 0, 1, 0, &at);
}

bool HeldByAnotherRun(const std::string& path) {
  const HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool held = !LockRunByte(h, false) && GetLastError() == ERROR_LOCK_VIOLATION;
  CloseHandle(h);  // also ends the lock just taken
  return held;
}

// The folder's attributes say nothing of its access rights: a file is made and removed.
bool WritableFolder(const std::string& folder) {
  const std::wstring w = WideFromUtf8(folder);
  const DWORD attributes = GetFileAttributesW(w.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  const std::wstring probe = w + L"\\tarvik-write-test-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

std::string ProgramFolder() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return ".";
    if (n < buf.size()) {
      const std::string exe = Utf8FromWide(std::wstring(buf.data(), n));
      const size_t slash = exe.find_last_of(kPathSeparators);
      if (slash == std::string::npos) return ".";
      return exe.substr(0, slash == 2 && exe[1] == ':' ? 3 : slash);  // C:\ for C:\x.exe
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tarvik
