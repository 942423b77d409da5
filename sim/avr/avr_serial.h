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
// The chip samples SCK with its own clock (the card's CLK, or the AT90S2343's internal RC
// oscillator when its RCEN fuse is programmed): each high and each low phase must last more
// than two clock periods, or the edge that ends the short phase is not seen; without a
// clock nothing is seen at all. RESET must have been low for 20 ms before the chip listens,
// and a positive RESET pulse must last two clock periods.
//
// A write or erase starts a programming time of the documents' maximum (Figures(),
// sim/box/chips.h) during which the chip obeys no instruction (each is counted); only a
// read of the location being programmed answers, with the polling value (flash $7F; EEPROM
// P1 while the byte erases, then P2). RESET leaving low or Vcc going during a programming
// time cuts it short and leaves its cells undefined. After Chip Erase the chip takes no
// write until RESET has been pulsed and Programming Enable given again (writes before that
// do not take and are counted).
#pragma once

#include <cstdint>

#include "sim/box/chips.h"

namespace tarvik::sim {

class AvrSerialPort {
 public:
  // RESET low this long before the serial interface listens.
  static constexpr uint64_t kEnableDelayNs = FigureValue(Fig::AvrEnableWaitNs);
  // Each SCK phase lasts more than this many periods of the chip's clock.
  static constexpr uint64_t kMinPhaseClocks = FigureValue(Fig::AvrPhaseClocks);
  // What a byte left undefined by a cut programming time reads.
  static constexpr uint8_t kUndefined = 0xA5;

  // `clockHz` is the chip's clock while it runs.
  AvrSerialPort(Chip& chip, uint64_t clockHz) : chip_(chip), clockHz_(clockHz) {}

  // RESET went low (or Vcc came with RESET low) at `ns`, with SCK at `sck`. A chip that
  // sees SCK high then does not listen until RESET is pulsed again with SCK low.
  void resetLow(bool sck, uint64_t ns);
  // RESET went high or Vcc went at `ns`: the interface is off, programming mode is left, a
  // programming time under way is cut short.
  void resetHigh(uint64_t ns);
  // Vcc went at `ns`: as resetHigh(), but no RESET pulse follows.
  void powerOff(uint64_t ns);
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
  // The rules broken: edges the chip did not see (too short a phase, no clock, sooner than
  // 20 ms after RESET went low, powered with SCK high and no RESET pulse since); instructions during a programming time (other than a
  // polling read); writes after Chip Erase without the RESET pulse and Programming Enable;
  // programming times cut short.
  uint64_t missedEdges() const { return missedEdges_; }
  uint64_t refusedInstructions() const { return refused_; }
  uint64_t writesAfterErase() const { return afterErase_; }
  uint64_t cutCycles() const { return cut_; }
  uint64_t faultCount() const { return missedEdges_ + refused_ + afterErase_ + cut_; }
  // RESET pulses shorter than two clock periods: the chip did not see them (what it then
  // refuses is counted above).
  uint64_t shortResetPulses() const { return shortPulses_; }
  // The frequency the chip samples SCK with: the card's clock, or the RC oscillator.
  uint64_t sampleHz() const;

 private:
  void byteDone(uint64_t ns);
  bool listening(uint64_t ns) const { return listening_ && ns >= resetLowNs_ + kEnableDelayNs; }
  bool rc() const;
  void cut();
  // The polling value a read of (word, high byte) or EEPROM cell gives at `ns`, if the
  // location is being programmed.
  bool polled(uint8_t op, uint32_t word, uint32_t cell, uint64_t ns, uint8_t& value) const;

  Chip& chip_;
  uint64_t clockHz_;
  bool clockRunning_ = false;
  bool listening_ = false;      // RESET low, entered with SCK low
  bool awaitingPulse_ = false;  // RESET low, entered with SCK high: a pulse is due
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
  uint64_t busyFrom_ = 0;
  enum class Busy { None, Flash, Eeprom, Erase, Lock } busy_ = Busy::None;
  uint32_t busyAddr_ = 0;  // flash: word address; EEPROM: cell
  bool busyHigh_ = false;  // flash: the high byte
  uint8_t busyValue_ = 0;
  bool afterEraseLock_ = false;  // erased: a RESET pulse and Programming Enable are due
  bool resetHighSeen_ = false;
  struct {
    bool listening = false, enabled = false, afterEraseLock = false, awaitingPulse = false;
  } saved_;  // the state before RESET went high, for a pulse too short to be seen
  uint64_t resetHighNs_ = 0;
  bool polledRead_ = false;  // the instruction under way is a polling read
  uint64_t missedEdges_ = 0;
  uint64_t refused_ = 0;
  uint64_t afterErase_ = 0;
  uint64_t shortPulses_ = 0;
  uint64_t cut_ = 0;
};

}  // namespace tarvik::sim
