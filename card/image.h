// Memory images: growable byte buffers with a read/write position.
//
// Every card memory, file and transfer passes through one of these. Multi-byte values are
// little-endian. Reading past the end yields fewer bytes; writing past the end grows the
// buffer, and any gap between the old end and the write position is filled with kFillByte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik {

// The value of image bytes that nothing has written: 0xFF, the erased state of every
// memory the system handles (PIC and AVR flash and EEPROM, 24Cxx cells).
inline constexpr uint8_t kFillByte = 0xFF;

class MemImage {
 public:
  MemImage() = default;

  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  size_t position() const { return pos_; }
  // The position may lie past the end; the next write fills the gap.
  void seek(size_t pos) { pos_ = pos; }

  // Empties the image and sets the position to 0.
  void clear() {
    bytes_.clear();
    pos_ = 0;
  }
  // Sets the size; new bytes take `fill`. The position is left where it is.
  void resize(size_t n, uint8_t fill = kFillByte) { bytes_.resize(n, fill); }

  // Reads up to n bytes from the position; returns how many were read.
  size_t read(uint8_t* dst, size_t n);
  bool readByte(uint8_t& b);
  bool readWord(uint16_t& w);  // low byte first

  // Writes at the position and advances it, growing the image as needed.
  void write(const uint8_t* src, size_t n);
  void writeByte(uint8_t b) { write(&b, 1); }
  void writeWord(uint16_t w);  // low byte first

  // Appends at the end (the position moves to the new end).
  void append(const uint8_t* src, size_t n) {
    pos_ = bytes_.size();
    write(src, n);
  }
  void appendByte(uint8_t b) { append(&b, 1); }
  void appendWord(uint16_t w) {
    pos_ = bytes_.size();
    writeWord(w);
  }

  // Replaces the content with a copy of `other`; position 0.
  void assign(const MemImage& other) {
    if (this != &other) bytes_ = other.bytes_;
    pos_ = 0;
  }
  void assign(const uint8_t* src, size_t n) {
    bytes_.assign(src, src + n);
    pos_ = 0;
  }
  void assign(std::vector<uint8_t> bytes) {
    bytes_ = std::move(bytes);
    pos_ = 0;
  }

  // Word at a byte offset (low byte first); reading past the end yields kFillByte bytes.
  uint16_t wordAt(size_t offset) const;
  // Writes a word at a byte offset, growing the image as needed; the position is unchanged.
  void setWordAt(size_t offset, uint16_t w);

  uint8_t operator[](size_t i) const { return bytes_[i]; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  friend bool operator==(const MemImage& a, const MemImage& b) { return a.bytes_ == b.bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace tarvik
