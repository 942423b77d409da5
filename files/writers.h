// uFiles, writing side: the PIC image splitter, the PIC HEX writer and the image writer;
// and whole-file reading for the loading actions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "card/image.h"
#include "card/notifier.h"

namespace tarvik {

// The message of a file that could not be written; the file's name follows it.
inline constexpr const char* kCannotWriteFile = "Не удалось записать файл: ";

// The most HEX text a loading action should read (LoadWholeFile's limit). A 64 KiB image as
// Intel HEX is about 180 KB of text; 16 MiB leaves room for any real file while a larger one
// (a wrong file chosen) is refused with a size message by the caller instead of being read.
inline constexpr uint64_t kHexTextLimit = 16u * 1024 * 1024;

// Distributes the image the HEX reader built from a PIC file over the three PIC images.
void SplitPicImage(const MemImage& msWork, MemImage& msPIC_PM, MemImage& msPIC_DM,
                   MemImage& msPIC_CF);

// Writes the three PIC images as one Intel HEX file. Written to a temporary file beside the
// target and renamed over it, so a failed save never destroys a good file. On failure shows
// an error naming the file and returns false; the calling workflow stops.
bool SavePicHex(const std::string& fileName, const MemImage& msPIC_PM, const MemImage& msPIC_CF,
                const MemImage& msPIC_DM, Notifier& notifier);

// The text SavePicHex writes; false when an image does not fit below address 0x10000.
bool PicHexText(std::string& text, const MemImage& msPIC_PM, const MemImage& msPIC_CF,
                const MemImage& msPIC_DM);

// Writes an image as raw bytes when the name ends in ".bin" (any letter case), else as
// Intel HEX. Same atomic write and failure rule as SavePicHex.
bool SaveImageFile(const std::string& fileName, const MemImage& msWork, Notifier& notifier);

// Reads a whole file into `into` (replacing its content), reading at most `limit` bytes;
// `fileSize` receives the file's real size. False when the file cannot be read.
bool LoadWholeFile(const std::string& fileName, MemImage& into, uint64_t limit, uint64_t& fileSize);

// The folder part of a path ("" when it has none; "/" for a file in the root folder).
std::string FolderOf(const std::string& path);
// The extension of the file's own name, from its last "." on, in lower case; "" when the
// name has no ".".
std::string ExtensionOf(const std::string& path);

// Writes `size` bytes to a temporary file in the target's folder, flushes it to disk and
// renames it over the target, so the target holds either its old or its new content. An
// existing target keeps its permission bits, and its owner and group where the process may
// set them. A target with further hard links is written in place once the temporary copy
// has been written whole, so that every name sees the new content. Refused: a target that
// is no plain file (a folder, a pipe, a device), and one the user may not write (no write
// permission for the user, or no write permission bit at all, which also holds for root).
// On failure shows kCannotWriteFile + fileName, removes the temporary file and returns false.
// A save that succeeds also removes the target's temporary files that a killed save left
// behind (TARGET.tmp-XXXXXX, plain files of this user untouched for kStaleTemporarySeconds).
inline constexpr int kStaleTemporarySeconds = 60;
bool WriteFileAtomically(const std::string& fileName, const void* data, size_t size,
                         Notifier& notifier);

// Writes a file that must not exist yet: the whole content goes to a temporary file beside it,
// is flushed to disk, and only then takes the name, by a rename that never replaces a file.
// So the name shows the complete content or nothing, and a file another process wrote under
// it meanwhile is left alone. Taken: a file of that name exists (nothing written, no message;
// the caller picks another name). Failed: shows kCannotWriteFile + fileName.
// With `locked`, the file is locked (flock, exclusive) before it takes its name, and
// *locked receives the descriptor holding the lock (-1 unless Written): no other process
// ever sees it there unlocked until the caller closes the descriptor.
enum class NewFile { Written, Taken, Failed };
NewFile WriteNewFileAtomically(const std::string& fileName, const void* data, size_t size,
                               Notifier& notifier, int* locked = nullptr);

// Renames `from` to `to` unless `to` exists (then fails with EEXIST): rename(2) with
// RENAME_NOREPLACE, or a hard link and unlink where the file system lacks it. 0 or -1 (errno).
int RenameNoReplace(const char* from, const char* to);

// The system calls by which the writers above reach the disk, in one place so that a test can
// record their order or make one fail. Each has the signature and result of its POSIX
// namesake (renameNoReplace: RenameNoReplace). Tests that replace one put the default back.
struct WriterCalls {
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*renameNoReplace)(const char* from, const char* to);
};
WriterCalls& WriterSystemCalls();
// The system's own calls, as at start.
WriterCalls DefaultWriterCalls();

// The Intel HEX text of an image: records of 16 bytes from `base` (a last shorter record
// for the remaining 1-15 bytes), each line ended by CR LF; no end record. False when the
// image does not fit below address 0x10000.
bool AppendHexRecords(std::string& out, uint32_t base, const MemImage& image);

}  // namespace tarvik
