// The card as the box sees it once it is powered, clocked and out of reset: one half-duplex
// I/O line carrying asynchronous characters (docs/card-io.md). Time is card time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace tarvik::sim {

class Eeprom24;

// The card's clock from the box, and the bit time on the I/O line (one ETU).
inline constexpr uint64_t kCardClockHz = 3579545;
inline constexpr uint32_t kClocksPerEtu = 372;  // 9622 bit/s

// Exact for any time a session can reach (no intermediate overflow).
inline constexpr uint64_t ClocksToNs(uint64_t clocks) {
  return clocks / kCardClockHz * 1000000000u + clocks % kCardClockHz * 1000000000u / kCardClockHz;
}
inline constexpr uint64_t NsToClocks(uint64_t ns) {
  return ns / 1000000000u * kCardClockHz + ns % 1000000000u * kCardClockHz / 1000000000u;
}

// One character frame on the I/O line: start, 8 data (least significant first), 2 stop bits.
inline constexpr uint32_t kCardFrameBits = 11;
inline constexpr uint64_t kCardFrameNs = ClocksToNs(uint64_t{kCardFrameBits} * kClocksPerEtu);

class CardSide {
 public:
  virtual ~CardSide() = default;
  // Box → card: one character frame whose start bit begins now (or as soon as the box's
  // previous frame has ended). Runs the card for the frame's duration.
  virtual void send(uint8_t c) = 0;
  // Runs the card for at most `budgetNs` of card time, stopping as soon as the card has
  // completed one character towards the box. `usedNs` receives the card time that passed.
  virtual bool receive(uint8_t& c, uint64_t budgetNs, uint64_t& usedNs) = 0;
  // The box's bit time on the I/O line from now on, in card clocks (kClocksPerEtu, or a
  // fast exchange's; docs/card-io.md). Called between characters only. A card that is only
  // ever spoken to at one ETU a bit may ignore it.
  virtual void setClocksPerBit(uint32_t /*clocks*/) {}
};

// The microcontroller a card carries.
enum class CardCpu {
  Pic16F84,
  Pic16F627,
  Pic16F628,
  Pic16F873,
  Pic16F874,
  Pic16F876,
  Pic16F877,
  At90S2323,
  At90S2343,
  At90S8515,
  At90S8535,
};
inline bool IsPic(CardCpu c) { return c <= CardCpu::Pic16F877; }

struct CardChipView {
  CardCpu cpu;
  std::span<const uint16_t> program;  // program words (PIC: 14 bits; AVR: 16 bits)
  uint16_t configWord;                // PIC configuration word; unused for AVR
};

// A card that runs whatever its program memory holds, on an instruction-level core, with
// its port pins wired to the EEPROM and to the I/O line. Null when no core serves `cpu`.
std::unique_ptr<CardSide> MakeRunningCard(const CardChipView& chip, Eeprom24& eeprom);

}  // namespace tarvik::sim
