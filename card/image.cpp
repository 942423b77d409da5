#include "card/image.h"

#include <algorithm>
#include <cstring>

namespace tarvik {

size_t MemImage::read(uint8_t* dst, size_t n) {
  if (pos_ >= bytes_.size()) return 0;
  const size_t k = std::min(n, bytes_.size() - pos_);
  std::memcpy(dst, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

bool MemImage::readByte(uint8_t& b) { return read(&b, 1) == 1; }

bool MemImage::readWord(uint16_t& w) {
  uint8_t two[2];
  if (read(two, 2) != 2) return false;
  w = static_cast<uint16_t>(two[0] | (two[1] << 8));
  return true;
}

void MemImage::write(const uint8_t* src, size_t n) {
  if (n == 0) return;
  if (pos_ + n > bytes_.size()) bytes_.resize(pos_ + n, kFillByte);
  std::memcpy(bytes_.data() + pos_, src, n);
  pos_ += n;
}

void MemImage::writeWord(uint16_t w) {
  const uint8_t two[2] = {static_cast<uint8_t>(w & 0xFF), static_cast<uint8_t>(w >> 8)};
  write(two, 2);
}

uint16_t MemImage::wordAt(size_t offset) const {
  const uint8_t lo = offset < bytes_.size() ? bytes_[offset] : kFillByte;
  const uint8_t hi = offset + 1 < bytes_.size() ? bytes_[offset + 1] : kFillByte;
  return static_cast<uint16_t>(lo | (hi << 8));
}

void MemImage::setWordAt(size_t offset, uint16_t w) {
  if (offset + 2 > bytes_.size()) bytes_.resize(offset + 2, kFillByte);
  bytes_[offset] = static_cast<uint8_t>(w & 0xFF);
  bytes_[offset + 1] = static_cast<uint8_t>(w >> 8);
}

}  // namespace tarvik
