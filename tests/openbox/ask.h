// The host's side of one exchange with the simulated open box, for the firmware tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "sim/openbox/open_box_link.h"

namespace tarvik::sim {

// Sends the bytes and reads `n` answer bytes (fewer when the box falls silent for the
// host's read time-out).
inline std::vector<uint8_t> Ask(OpenBoxLink& link, const std::vector<uint8_t>& bytes, size_t n) {
  for (uint8_t b : bytes) link.send(b);
  std::vector<uint8_t> out;
  uint8_t v = 0;
  while (out.size() < n && link.receive(v)) out.push_back(v);
  return out;
}

// Puts a card of the type into the socket with its card EEPROM's loader in the chip (and,
// on a PIC, the loader's configuration word), then gives the host's sequence that starts
// the loader for a stream of `count` bytes: 'g', 'i', 'a', 'G', 'i', 'I'. False when a
// step is not acknowledged.
inline bool StartLoader(OpenBoxLink& link, int cardIndex, uint16_t count) {
  link.box().socket().insert(MakeCard(cardIndex));
  Chip& chip = link.box().socket().card()->chip;
  const auto words = LoaderWords(LoaderSlotFor(kCardTypes[size_t(cardIndex)].eeType));
  std::copy(words.begin(), words.end(), chip.program().begin());
  if (chip.isPic()) chip.config()[kPicConfigWordIndex] = PicLoaderConfigWord(cardIndex);
  const std::vector<std::vector<uint8_t>> steps = {
      {'g', uint8_t(count), uint8_t(count >> 8)}, {'i'}, {'a'}, {'G'}, {'i'}, {'I'}};
  for (const auto& step : steps) {
    if (Ask(link, step, 1) != std::vector<uint8_t>{0x0D}) return false;
  }
  return true;
}

}  // namespace tarvik::sim
