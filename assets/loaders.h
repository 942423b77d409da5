// The seven built-in loader images (PIC_L1 … AVR_L4), embedded at build time from
// assets/loaders/*.bin. Each is a run of program words, low byte first, from address 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvik {

// slot: a LoaderSlot (card/catalogue.h), 0..6.
std::span<const uint8_t> LoaderImage(int slot);

// The same image as the program words it holds, from address 0.
inline std::vector<uint16_t> LoaderWords(int slot) {
  const std::span<const uint8_t> bytes = LoaderImage(slot);
  std::vector<uint16_t> words(bytes.size() / 2);
  for (size_t i = 0; i < words.size(); ++i) {
    words[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return words;
}

}  // namespace tarvik
