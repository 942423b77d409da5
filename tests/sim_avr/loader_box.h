// The box's side of the I/O line for the AVR loader tests: waits out the reset delay, then
// talks to the loader as docs/card-io.md describes the exchanges.
#pragma once

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "card/catalogue.h"
#include "sim/avr/avr_card.h"
#include "sim/card/eeprom24.h"
#include "tests/support/crc16_x25.h"

namespace tarvik::sim::avr::test {

inline constexpr uint64_t kMs = 1000000;
// The fast exchanges' bit time on AVR cards, in card clocks.
inline constexpr uint32_t kFastBit = 32;

inline std::vector<uint8_t> Pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return v;
}

using tarvik::test::WithCheck;

// Every card an AVR loader serves: its chip, loader slot and EEPROM.
struct CardCase {
  const char* name;
  AvrModel model;
  int slot;
  EepromKind kind;
};
inline void PrintTo(const CardCase& c, std::ostream* os) {
  *os << c.name;
}
inline constexpr CardCase kCards[] = {
    {"L1_8515_24C64", AvrModel::At90S8515, AVR_L1, EepromKind::C64},
    {"L4_8535_24C64", AvrModel::At90S8535, AVR_L4, EepromKind::C64},
    {"L2_8515_24C128", AvrModel::At90S8515, AVR_L2, EepromKind::C128},
    {"L2_8515_24C256", AvrModel::At90S8515, AVR_L2, EepromKind::C256},
    {"L3_2323_24C16", AvrModel::At90S2323, AVR_L3, EepromKind::C16},
    {"L3_2343_24C16", AvrModel::At90S2343, AVR_L3, EepromKind::C16},
};

class Box {
 public:
  // `boxClocksPerBit`: the box's bit time in card clocks, 372 when its UART clock is exact.
  Box(AvrModel model, std::vector<uint16_t> program, EepromKind kind,
      uint32_t boxClocksPerBit = kClocksPerEtu)
      : program_(std::move(program)), eeprom_(kind), card_(model, program_, eeprom_),
        normalBit_(boxClocksPerBit) {
    card_.line().setClocksPerBit(boxClocksPerBit);
    uint8_t c;
    uint64_t used;
    silentAtStart_ = !card_.receive(c, 30 * kMs, used);
  }

  // The mode character and the count, at the normal bit time.
  void command(char mode, size_t n) {
    card_.send(uint8_t(mode));
    card_.send(uint8_t(n));
    card_.send(uint8_t(n >> 8));
  }
  // 'r' or 'w' and the count, then the box's line at `fastBit` until endFast().
  void fastCommand(char mode, size_t n, uint32_t fastBit = kFastBit) {
    command(mode, n);
    card_.line().setClocksPerBit(fastBit);
  }
  void endFast() { card_.line().setClocksPerBit(normalBit_); }

  // The next character within `budgetMs`, or -1.
  int next(uint64_t budgetMs = 50) {
    uint8_t c;
    uint64_t used;
    return card_.receive(c, budgetMs * kMs, used) ? c : -1;
  }
  // A whole read of n bytes; stops at the first missing one.
  std::vector<uint8_t> read(size_t n) {
    command('R', n);
    return take(n);
  }
  // A fast read: what came of the n cells and the two check bytes, stopping at the first
  // character missing.
  std::vector<uint8_t> fastRead(size_t n, uint32_t fastBit = kFastBit) {
    fastCommand('r', n, fastBit);
    std::vector<uint8_t> out = take(n + 2);
    endFast();
    return out;
  }
  // A whole write. Returns the number of bytes the loader asked for and took, and in `last`
  // what came instead of the next request (or the final 0x0D; -1 for nothing).
  size_t write(const std::vector<uint8_t>& data, int& last) {
    command('W', data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      int c = next();
      if (c != '2') {
        last = c;
        return i;
      }
      card_.send(data[i]);
    }
    last = next(100);
    return data.size();
  }
  // A fast write by 16-byte chunks, each sent back to back after its '2'. Returns the bytes
  // the loader asked for, and in `last` what came instead of the next '2' (or the final
  // 0x0D; -1 for nothing).
  size_t fastWrite(const std::vector<uint8_t>& data, int& last, uint32_t fastBit = kFastBit) {
    fastCommand('w', data.size(), fastBit);
    size_t taken = 0;
    for (; taken < data.size(); taken += 16) {
      const int c = next();
      if (c != '2') {
        last = c;
        endFast();
        return taken;
      }
      for (size_t i = taken; i < taken + 16 && i < data.size(); ++i) card_.send(data[i]);
    }
    last = next(100);
    endFast();
    return taken;
  }

  Eeprom24& eeprom() { return eeprom_; }
  AvrCard& card() { return card_; }
  bool silentAtStart() const { return silentAtStart_; }

 private:
  std::vector<uint8_t> take(size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) {
      int c = next();
      if (c < 0) break;
      out.push_back(uint8_t(c));
    }
    return out;
  }

  std::vector<uint16_t> program_;
  Eeprom24 eeprom_;
  AvrCard card_;
  uint32_t normalBit_;
  bool silentAtStart_ = false;
};

}  // namespace tarvik::sim::avr::test
