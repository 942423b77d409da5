// A 24Cxx serial EEPROM (24C16, 24C64, 24C128, 24C256) at pin level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvik::sim {

enum class EepromKind { C16, C64, C128, C256 };

class Eeprom24 {
 public:
  explicit Eeprom24(EepromKind kind);  // every cell 0xFF

  EepromKind kind() const { return kind_; }
  size_t size() const { return cells_.size(); }
  size_t pageSize() const;  // 16, 32, 64, 64
  std::vector<uint8_t>& cells() { return cells_; }
  const std::vector<uint8_t>& cells() const { return cells_; }

  // The bus as the microcontroller drives it: `scl` and `sda` are the levels its pins
  // leave on the lines (true = released/high; the lines are pulled up). Call on every
  // change, with the card time in nanoseconds.
  void drive(bool scl, bool sda, uint64_t timeNs);
  // The SDA line level as the EEPROM leaves it (false while it pulls the line low).
  bool sdaOut() const;
  // Power removed: any transfer in progress is abandoned; a write cycle already begun is
  // completed (the cells are committed).
  void powerDown();

 private:
  // Pin-level state (start/stop, acknowledge, address pointer, page buffer, write cycle)
  // is private to the implementation in sim/card/eeprom24.cpp and may be shaped freely.
  EepromKind kind_;
  std::vector<uint8_t> cells_;
};

}  // namespace tarvik::sim
