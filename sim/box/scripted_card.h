// The scripted loader stand-in: a card that answers the box on the I/O line as a loader
// does (docs/card-io.md), by script, directly on the EEPROM's cells. It runs no program,
// so it serves any card whatever its program memory holds; the box uses it only when no
// instruction-level core serves the card's chip, or when told to (Faults::scriptedLoader).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/card/card_side.h"
#include "sim/card/eeprom24.h"

namespace tarvik::sim {

class ScriptedCard : public CardSide {
 public:
  // The EEPROM's write cycle after each page (tWC).
  static constexpr uint64_t kPageWriteNs = 5000000;

  explicit ScriptedCard(Eeprom24& eeprom) : eeprom_(eeprom) {}

  void send(uint8_t c) override;
  bool receive(uint8_t& c, uint64_t budgetNs, uint64_t& usedNs) override;
  // The fast modes ('r', 'w') run at the bit time the box sets for them.
  void setClocksPerBit(uint32_t clocks) override { bitClocks_ = clocks; }

  uint64_t nowNs() const { return now_; }

 private:
  enum class State { Mode, CountLow, CountHigh, Reading, Writing, Done };

  void startOutput(uint8_t c, uint64_t readyAt);
  uint64_t frameNs() const { return ClocksToNs(uint64_t{kCardFrameBits} * bitClocks_); }
  // The character after cell done_ of a read: the next cell, or a fast read's check.
  void nextReadOutput();

  Eeprom24& eeprom_;
  uint64_t now_ = 0;  // card time
  State state_ = State::Mode;
  uint8_t mode_ = 0;     // 'R' or 'W'
  bool fast_ = false;    // the fast exchange: the check after a read, 16 bytes a request
  uint32_t bitClocks_ = kClocksPerEtu;
  uint16_t crc_ = 0;     // a fast read's check so far
  uint32_t chunkLeft_ = 0;  // fast write: bytes still to come for the last request
  uint32_t count_ = 0;
  uint32_t done_ = 0;  // bytes sent (read) or taken (write)
  // The character the card is sending, and when its last stop bit ends.
  bool outPending_ = false;
  uint8_t out_ = 0;
  uint64_t outReady_ = 0;
  bool awaitingData_ = false;  // write: a '2' went out, the data byte has not come yet
  std::vector<uint8_t> page_;  // write: bytes of the page not yet committed
};

}  // namespace tarvik::sim
