// The programmer side of the cards' serial programming interfaces, at the contacts of a
// PinCard, with the timing a real box gives them: the box model's pin-level mode drives the
// card through it, and tests use it to speak to the chips at their pins.
//
// Every call starts at `now()` and moves it on by the time the box spends on the contacts.
//   PIC: RB6 runs at 250 kHz (2 µs high, 2 µs low); RB7 is set up 1 µs before each falling
//     edge; 2 µs pass between a command and its data frame and between two commands.
//   AVR: SCK runs at 125 kHz (4 µs high, 4 µs low), well over the two card-clock periods
//     per phase the chip needs; MOSI changes 2 µs before each rising edge.
#pragma once

#include <array>
#include <cstdint>

#include "sim/card/pin_card.h"

namespace tarvik::sim {

class PinProgrammer {
 public:
  static constexpr uint64_t kPicHalfClockNs = 2000;
  static constexpr uint64_t kPicGapNs = 2000;
  static constexpr uint64_t kAvrHalfClockNs = 4000;
  // Vcc settles, MCLR/RESET is held, and the like.
  static constexpr uint64_t kSettleNs = 100000;

  explicit PinProgrammer(PinCard& card) : card_(card) {}

  uint64_t now() const { return now_; }
  void setNow(uint64_t ns) { now_ = ns; }
  void wait(uint64_t ns) { now_ += ns; }
  PinCard& card() { return card_; }

  // ---- PIC ----
  // Vcc on with MCLR low and RB6/RB7 low, then MCLR to Vpp: the address counter is 0.
  void picEnter();
  // A 6-bit command without data.
  void picCommand(uint8_t command);
  // A command with a 14-bit data word for the chip.
  void picLoad(uint8_t command, uint16_t word);
  // A command whose 14-bit answer the chip sends.
  uint16_t picRead(uint8_t command);

  // ---- AVR ----
  // Vcc and CLK on, RESET low (a positive pulse first if the card was powered), SCK low,
  // 20 ms, then Programming Enable; true when the chip echoed 0x53.
  bool avrEnable();
  // One 4-byte instruction; returns the byte the chip sent during the fourth.
  uint8_t avrInstruction(std::array<uint8_t, 4> bytes);
  // Returns each byte the chip sent during the four.
  std::array<uint8_t, 4> avrTransfer(std::array<uint8_t, 4> bytes);

  // Leaves programming mode: lines released, RST low.
  void leave();
  // Every programming line released (RST as it is).
  void releaseLines();

 private:
  void picBit(bool bit);
  uint8_t avrByte(uint8_t out);

  PinCard& card_;
  uint64_t now_ = 0;
};

}  // namespace tarvik::sim
