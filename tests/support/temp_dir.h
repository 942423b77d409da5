// Test helpers: a fixture that gives each test a fresh folder of its own under /tmp, removed
// with everything in it when the test ends, and whole-file reading for checking what a save
// wrote.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace tarvik::test {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    // The system's temporary folder (inside the wine prefix under wine).
    std::random_device random;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      const auto dir =
          std::filesystem::temp_directory_path() / ("tarvik-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(dir)) dir_ = dir;
    }
    ASSERT_FALSE(dir_.empty());
#else
    char tmpl[] = "/tmp/tarvik-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
#endif
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A name inside the test's folder.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// The file's bytes as a string; "" for a file that cannot be read.
inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarvik::test
