// Serial downloading of the cards' AT90S chips (AT90S2323/2343, AT90S8515, AT90S8535) at its
// three pins: SCK and MOSI from the programmer, MISO from the chip, with RESET held low and
// the chip clocked. It works on the chip's memories and lock bits (sim/box/chips.h); the card
// around it (sim/card/pin_card.h) says when RESET is low and which levels reach the pins.
//
// One 8-bit shift register, most significant bit first: MOSI is taken on each rising edge
// of SCK, the register shifts on the falling edge, and MISO shows its top bit. After every
// eighth bit the register holds the byte just received; an instruction that answers loads
// its answer there, and otherwise the chip shifts that same byte back out during the next
// one (which is the echo of 0x53 in the third byte of Programming Enable, and all a locked
// chip gives for a read). Instructions are four bytes; until Programming Enable (AC 53) is
// recognised the chip obeys nothing else, sends zeros, and keeps looking for it at every
// byte boundary, so a programmer that lost a bit comes back in step by pulsing SCK.
//
// The chip samples SCK with its own clock: each high and each low phase must last more
// than two clock periods, or the edge that ends the short phase is not seen; without a
// clock nothing is seen at all. RESET must have been low for 20 ms before the chip listens.
// A write or erase starts a programming time during which the chip obeys no instruction.
#pragma once

#include <cstdint>

#include "sim/box/chips.h"

namespace tarvik::sim {

class AvrSerialPort {
 public:
  // RESET low this long before the serial interface listens.
  static constexpr uint64_t kEnableDelayNs = 20000000;
  // Each SCK phase lasts more than this many periods of the chip's clock.
  static constexpr uint64_t kMinPhaseClocks = 2;

  // `clockHz` is the chip's clock while it runs.
  AvrSerialPort(Chip& chip, uint64_t clockHz) : chip_(chip), clockHz_(clockHz) {}

  // RESET went low (or Vcc came with RESET low) at `ns`, with SCK at `sck`. A chip that
  // sees SCK high then does not listen until RESET is pulsed again with SCK low.
  void resetLow(bool sck, uint64_t ns);
  // RESET went high or Vcc went: the interface is off, programming mode is left.
  void resetHigh();
  // The chip's clock starts or stops.
  void setClock(bool running) { clockRunning_ = running; }

  // SCK changed to `sck` at `ns`; `mosi` is the level on MOSI then.
  void sckEdge(bool sck, bool mosi, uint64_t ns);
  // The level the chip drives on MISO while its interface is on; false when it is off
  // (the pin is then an input).
  bool misoDriven() const { return listening_; }
  bool miso() const { return (shift_ & 0x80) != 0; }

  bool programmingEnabled() const { return enabled_; }
  uint64_t busyUntil() const { return busyUntil_; }
  // Edges the chip did not see (too short a phase, no clock) and instructions it did not
  // obey because a programming time was running.
  uint64_t missedEdges() const { return missedEdges_; }
  uint64_t refusedInstructions() const { return refused_; }

 private:
  void byteDone(uint64_t ns);
  bool listening(uint64_t ns) const { return listening_ && ns >= resetLowNs_ + kEnableDelayNs; }

  Chip& chip_;
  uint64_t clockHz_;
  bool clockRunning_ = false;
  bool listening_ = false;  // RESET low, entered with SCK low
  uint64_t resetLowNs_ = 0;
  bool sckBox_ = false;   // SCK as the programmer drives it
  bool sckSeen_ = false;  // SCK as the chip has seen it
  uint64_t lastEdgeNs_ = 0;
  bool sampled_ = false;  // MOSI taken at the last rising edge
  uint8_t shift_ = 0;
  int bits_ = 0;
  uint8_t bytes_[4] = {};
  int byteIndex_ = 0;
  bool enabled_ = false;
  uint64_t busyUntil_ = 0;
  uint64_t missedEdges_ = 0;
  uint64_t refused_ = 0;
};

}  // namespace tarvik::sim
