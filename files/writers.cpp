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
#include "files/system.h"
#include "files/writers_system.h"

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

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of(kPathSeparators);
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string ExtensionOf(const std::string& path) {
  const size_t slash = path.find_last_of(kPathSeparators);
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

WriterCalls& WriterSystemCalls() {
  static WriterCalls calls = DefaultWriterCalls();
  return calls;
}

bool IsTemporaryOf(std::string_view entry, std::string_view base) {
  constexpr std::string_view kMark = ".tmp-";
  if (entry.size() != base.size() + kMark.size() + 6 || entry.substr(0, base.size()) != base ||
      entry.substr(base.size(), kMark.size()) != kMark)
    return false;
  return std::all_of(entry.end() - 6, entry.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

bool WriteFileAtomically(const std::string& fileName, const void* data, size_t size,
                         Notifier& notifier) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  SaveTarget save;
  const std::string& target = save.path;
  std::string& tmp = save.tmp;
  Fd& old = save.old;
  const auto fail = [&] {
    if (!tmp.empty()) RemoveFile(tmp);
    notifier.message(kCannotWriteFile + fileName);
    return false;
  };
  if (fileName.empty() || !PrepareSave(fileName, bytes, size, save)) return fail();

  if (save.moreNames) {
    // A file with further names (hard links) is written in place, so that every name sees
    // the new content; the complete copy just written has shown that the disk takes it. If
    // the write in place fails after all, the copy replaces this name (the other names keep
    // what they had) and the save is still reported as failed.
    if (WriteInPlace(old.fd, bytes, size)) {
      old.reset();
      RemoveFile(tmp);
      RemoveStaleTemporaries(target);
      return true;
    }
    old.reset();
    if (WriterSystemCalls().rename(tmp.c_str(), target.c_str()) == 0) {
      tmp.clear();
      SyncFolderOf(target);
    }
    return fail();
  }
  old.reset();  // the target must not be open while it is replaced (Windows)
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
  if (fileName.empty()) return failed();
  if (NameTaken(fileName)) return NewFile::Taken;
  const std::string tmp =
      WriteNewTemporary(fileName, static_cast<const uint8_t*>(data), size);
  if (tmp.empty()) return failed();
  Fd lock;
  if (locked != nullptr) {
    lock.fd = LockTemporary(tmp);
    if (lock.fd < 0) {
      RemoveFile(tmp);
      return failed();
    }
  }
  if (WriterSystemCalls().renameNoReplace(tmp.c_str(), fileName.c_str()) != 0) {
    const bool taken = errno == EEXIST;
    lock.reset();
    RemoveFile(tmp);
    return taken ? NewFile::Taken : failed();
  }
  SyncFolderOf(fileName);
  if (locked != nullptr) *locked = std::exchange(lock.fd, -1);
  return NewFile::Written;
}

}  // namespace tarvik
