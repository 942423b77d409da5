// CRC-16/X-25, the check a loader sends after the cells of a fast card EEPROM read
// (docs/card-io.md, "The fast exchange"): polynomial 0x1021 taken least significant bit
// first (0x8408), initial value 0xFFFF, the result complemented; sent low byte first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

// The running value before any byte, and one byte more.
inline constexpr uint16_t kCrc16X25Start = 0xFFFF;
inline constexpr uint16_t Crc16X25Step(uint16_t crc, uint8_t byte) {
  crc = static_cast<uint16_t>(crc ^ byte);
  for (int bit = 0; bit < 8; ++bit) {
    crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}
// The check of `n` bytes (complemented).
inline constexpr uint16_t Crc16X25(const uint8_t* bytes, size_t n) {
  uint16_t crc = kCrc16X25Start;
  for (size_t i = 0; i < n; ++i) crc = Crc16X25Step(crc, bytes[i]);
  return static_cast<uint16_t>(~crc);
}

}  // namespace tarvik
