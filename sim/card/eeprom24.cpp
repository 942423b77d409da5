#include "sim/card/eeprom24.h"

namespace tarvik::sim {

Eeprom24::Eeprom24(EepromKind kind) : kind_(kind) {
  size_t n = 2048;
  switch (kind) {
    case EepromKind::C16: n = 2048; break;
    case EepromKind::C64: n = 8192; break;
    case EepromKind::C128: n = 16384; break;
    case EepromKind::C256: n = 32768; break;
  }
  cells_.assign(n, 0xFF);
}

size_t Eeprom24::pageSize() const {
  switch (kind_) {
    case EepromKind::C16: return 16;
    case EepromKind::C64: return 32;
    default: return 64;
  }
}

// Pin level arrives with the card simulation.
void Eeprom24::drive(bool, bool, uint64_t) {}
bool Eeprom24::sdaOut() const { return true; }
void Eeprom24::powerDown() {}

}  // namespace tarvik::sim
