// Test helper: records the system calls by which the file writers reach the disk
// (files/writers.h, WriterSystemCalls) while it lives, and can make some of them fail.
#pragma once

#include <string>
#include <vector>

namespace tarvik::test {

class WriterCallLog {
 public:
  WriterCallLog();  // one at a time
  ~WriterCallLog();
  WriterCallLog(const WriterCallLog&) = delete;
  WriterCallLog& operator=(const WriterCallLog&) = delete;

  // The calls in their order: "fsync PATH" (the file or folder the descriptor is open on),
  // "rename FROM TO", "rename-noreplace FROM TO". A temporary file's six random characters
  // are shown as XXXXXX (NAME.tmp-XXXXXX).
  std::vector<std::string> calls;
  // Calls of this kind ("fsync", "rename", "rename-noreplace") on a path (for the renames: the
  // target; as shown in `calls`) ending in `pathEnd` fail with EIO instead of being made (they are still recorded).
  void failOn(const std::string& call, const std::string& pathEnd);

 private:
  friend struct WriterCallHooks;
  bool fails(const std::string& call, const std::string& path) const;
  std::vector<std::pair<std::string, std::string>> failures_;
};

}  // namespace tarvik::test
