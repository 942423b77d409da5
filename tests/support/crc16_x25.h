// The tests' own CRC-16/X-25, written from its definition and kept apart from the host's
// (link/crc16.h), so that it can judge the loaders and the box: polynomial 0x1021 taken least
// significant bit first (0x8408), initial value 0xFFFF, the result complemented; a fast card
// EEPROM read sends it low byte first after the cells.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarvik::test {

constexpr uint16_t Crc16X25(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
  }
  return uint16_t(~crc);
}

// The standard's check value: "123456789" gives 0x906E.
inline constexpr uint8_t kCrcCheckText[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(Crc16X25(kCrcCheckText) == 0x906E);

// The cells followed by their check, low byte first, as a fast read sends them.
inline std::vector<uint8_t> WithCheck(std::vector<uint8_t> cells) {
  const uint16_t crc = Crc16X25(cells);
  cells.push_back(uint8_t(crc));
  cells.push_back(uint8_t(crc >> 8));
  return cells;
}

}  // namespace tarvik::test
