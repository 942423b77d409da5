// A HEX file as the program reads it, for tests that compare what a read saved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "card/image.h"

namespace tarvik::test {

// The file's bytes as a work image (the reader's messages fail the test).
MemImage LoadHexImage(const std::string& path);
// `n` bytes from `from`; empty when the image is shorter.
std::vector<uint8_t> ImageBytes(const MemImage& m, size_t from, size_t n);

}  // namespace tarvik::test
