#include "tests/support/hex_image.h"

#include <gtest/gtest.h>

#include "files/hex.h"
#include "files/writers.h"
#include "tests/support/recording.h"

namespace tarvik::test {

MemImage LoadHexImage(const std::string& path) {
  MemImage hex, work;
  uint64_t size = 0;
  RecordingNotifier n;
  EXPECT_TRUE(LoadWholeFile(path, hex, kHexTextLimit, size)) << path;
  EXPECT_TRUE(ReadHexFile(hex, work, n)) << path;
  return work;
}

std::vector<uint8_t> ImageBytes(const MemImage& m, size_t from, size_t n) {
  const auto& b = m.bytes();
  if (b.size() < from + n) return {};
  return {b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n)};
}

}  // namespace tarvik::test
