// The writers' side that meets the operating system: RenameNoReplace, DefaultWriterCalls and
// LoadWholeFile (declared in files/writers.h) and the steps below are written once per
// system, in writers_posix.cpp and writers_win32.cpp. WriteFileAtomically and
// WriteNewFileAtomically, which place the temporary copies and clean up after them, are
// written once, in writers.cpp, on those steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/writers.h"

namespace tarvik {

// Whether a folder entry is one of the temporary copies a save makes beside its target
// `base` (the target's own name): the name, ".tmp-" and six letters and digits.
bool IsTemporaryOf(std::string_view entry, std::string_view base);

// ---- written once per system ----

// Closes a descriptor: false when the system reports an error.
bool CloseFile(int fd);

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // False when the close reported an error.
  bool reset() {
    const bool closed = fd < 0 || CloseFile(fd);
    fd = -1;
    return closed;
  }
};

// The file a save replaces, as the save's first steps find it.
struct SaveTarget {
  std::string path;        // the file the name stands for (a symbolic link followed)
  Fd old;                  // that file open for writing; -1: there is none yet
  bool moreNames = false;  // it has further names (hard links)
  std::string tmp;         // the complete content in a temporary copy beside it
};
// The first steps of WriteFileAtomically: finds the file `fileName` stands for, refuses
// anything but a plain file the user may write, opens it, and writes the complete copy beside
// it (with that file's permissions where it exists). False when the save is refused or the
// copy could not be written; no copy is left then.
bool PrepareSave(const std::string& fileName, const uint8_t* bytes, size_t size,
                 SaveTarget& save);

// Removes a file; a failure is ignored (a temporary copy that could not go).
void RemoveFile(const std::string& path);
// Whether anything stands under the name (a symbolic link is not followed).
bool NameTaken(const std::string& path);
// The complete content in a fresh temporary file beside `target` (TARGET.tmp-XXXXXX) with
// the permissions of any newly created file, flushed to disk and closed: its name, or ""
// (nothing left behind) on failure.
std::string WriteNewTemporary(const std::string& target, const uint8_t* bytes, size_t size);
// The temporary copy opened and locked as a run's file (HeldByAnotherRun): the descriptor,
// or -1 (nothing left open).
int LockTemporary(const std::string& tmp);
// Writes the whole content over the open target from its start and cuts it to that length.
bool WriteInPlace(int fd, const uint8_t* data, size_t size);
// Makes a rename in the folder of `path` durable (nothing on Windows: its renames write
// through).
void SyncFolderOf(const std::string& path);
// Removes the temporary copies of the target that a save killed before its rename left
// behind: plain files (of this user) untouched for kStaleTemporarySeconds (a save in
// progress elsewhere keeps writing its own).
void RemoveStaleTemporaries(const std::string& target);

}  // namespace tarvik
