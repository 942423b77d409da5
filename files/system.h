// Where the core meets the operating system outside the serial port and the file writers:
// the folders the program keeps its files in, local time, path names and (Windows) the
// console's events. One implementation per system: system_posix.cpp, system_win32.cpp.
// Paths are UTF-8 strings everywhere in the program; the Windows side converts them at its
// calls.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#if defined(_WIN32)
// The open() flags Windows has no use for: a pipe never holds an open, there is no
// controlling terminal, and _O_NOINHERIT keeps a descriptor from the programs started.
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
#endif

namespace tarvik {

// The characters that end a folder name in a path: '/' and, on Windows, '\' too; and the
// one the program puts between a folder and a name.
#if defined(_WIN32)
inline constexpr const char* kPathSeparators = "/\\";
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr const char* kPathSeparators = "/";
inline constexpr char kPathSeparator = '/';
#endif

// A UTF-8 path name as a filesystem path (on Windows std::filesystem::path of a std::string
// would read it in the ANSI code page), and back.
std::filesystem::path PathOf(const std::string& utf8);
std::string Utf8Of(const std::filesystem::path& path);

// The broken-down local time.
std::tm LocalTime(std::time_t t);

// The folder for the program's state (rescue files): $XDG_STATE_HOME/tarvik, else
// ~/.local/state/tarvik; on Windows %LOCALAPPDATA%\tarvik. "" when none is known.
std::string UserStateFolder();

// What tells a file from another one put under its name later: its device and file number,
// size and modification time, for the name itself (a symbolic link is not followed).
struct FileStamp {
  bool regular = false;  // a plain file
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modifiedNs = 0;
};
// False when there is nothing under the name.
bool StampOf(const std::string& path, FileStamp& stamp);

// Whether a run in progress (another programmer's) holds the file locked until it ends:
// flock on POSIX systems, a byte-range lock on Windows.
bool HeldByAnotherRun(const std::string& path);

// Whether the folder exists and this user may create files in it.
bool WritableFolder(const std::string& folder);

#if defined(_WIN32)
// A run's lock on a file (HANDLE): one byte far past any end of file, so that it keeps no
// reader out as a lock on the content would. Exclusive waits for it; shared only tries.
bool LockRunByte(void* handle, bool exclusive);
// UTF-8 to UTF-16 and back, for the wide Win32 calls.
std::wstring WideFromUtf8(const std::string& utf8);
std::string Utf8FromWide(const std::wstring& wide);
// The signal a console's control event (DWORD) stands for: Ctrl-C SIGINT, Ctrl-Break
// SIGBREAK, the console's closing SIGTERM and, with `sessionEnd`, the user's logging off
// and the system's shutting down SIGTERM too; 0 for any other event.
int ConsoleEventSignal(unsigned long event, bool sessionEnd);
#endif

}  // namespace tarvik
