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
  enum class Phase { Idle, Device, AddrHigh, AddrLow, Write, Read };
  static constexpr uint64_t kWriteCycleNs = 5000000;  // tWC, 5 ms

  void onStart();
  void onStop(uint64_t timeNs);
  void onSclRise();
  void onSclFall(uint64_t timeNs);
  bool takeByte(uint8_t b, uint64_t timeNs);  // a received byte; true to acknowledge it
  void loadReadByte();
  size_t addressMask() const { return cells_.size() - 1; }

  EepromKind kind_;
  std::vector<uint8_t> cells_;

  bool scl_ = true;  // line levels last seen
  bool sda_ = true;
  bool out_ = true;  // what the EEPROM leaves on SDA
  Phase phase_ = Phase::Idle;
  int bit_ = 0;         // clocks of the current byte seen so far (8 = acknowledge clock)
  uint8_t shift_ = 0;   // byte being received or sent
  bool acked_ = false;  // receiving: this byte is being acknowledged; sending: master acked
  bool readAfterAck_ = false;
  uint8_t addrHigh_ = 0;  // high byte of the word address (24C16: the block bits)
  size_t pointer_ = 0;    // the internal address counter
  size_t pageBase_ = 0;   // page buffer of a write in progress
  size_t pageOffset_ = 0;
  size_t pageBytes_ = 0;  // data bytes taken into the page buffer
  std::vector<uint8_t> page_;
  uint64_t busyUntilNs_ = 0;  // end of the write cycle
};

}  // namespace tarvik::sim
