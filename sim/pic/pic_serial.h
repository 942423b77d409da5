// The serial programming interface of the cards' PICs (PIC16F84(A), PIC16F627/628,
// PIC16F873/874/876/877) at its two pins: RB6 is the clock from the programmer, RB7 the data,
// both ways. It works on the chip's memories (sim/box/chips.h) while the chip is held in
// programming mode by its MCLR pin; the card around it (sim/card/pin_card.h) says when that
// is and which levels reach the pins.
//
// A command is 6 bits, least significant first, each taken from RB7 on a falling edge of
// RB6. Load and read commands are followed, at least 1 µs later, by a 16-clock data frame:
// a start bit, 14 data bits least significant first, a stop bit. A load takes its bits on
// the falling edges; a read drives RB7 from the first rising edge of the frame, each data bit
// from the rising edge of its clock (bit 0 on the second), and releases RB7 after the 16th
// falling edge. Begin Erase/Programming (and Programming Only, and the erase commands) start
// an internally timed cycle of the family's documented maximum (Figures(), sim/box/chips.h);
// until it is over the chip obeys nothing, and a clock edge then, MCLR leaving the
// programming voltage or Vcc going cuts the cycle short: the cells it was writing are left
// undefined (they read back a value nobody wrote). Each family knows its own commands: the
// PIC16F87x ignores the PIC16F84/62x's Bulk Erase Program / Data Memory.
//
// The model is a judge: every rule of the programming specification a programmer breaks is
// counted (entry set-up and hold, the 1 µs gaps, data set-up and hold, a clock edge during a
// cycle, a cycle cut short). docs/virtual-programmer.md lists the commands and the rules.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/box/chips.h"

namespace tarvik::sim {

class PicSerialPort {
 public:
  // The 6-bit commands.
  enum Command : uint8_t {
    kLoadConfig = 0x00,
    kEraseSetup1 = 0x01,  // first half of the sequence that clears a protected part
    kLoadProgram = 0x02,
    kLoadData = 0x03,
    kReadProgram = 0x04,
    kReadData = 0x05,
    kIncrement = 0x06,
    kEraseSetup2 = 0x07,
    kBeginEraseProgram = 0x08,
    kBulkEraseProgram = 0x09,
    kBulkEraseData = 0x0B,
    kBeginProgramOnly = 0x18,
  };
  // Least time between a command's last falling edge and the next rising edge (its data
  // frame's, or the next command's).
  static constexpr uint64_t kCommandToDataNs = FigureValue(Fig::PicGapNs);
  // First address of the configuration space (user IDs, reserved, device ID, config word).
  static constexpr uint32_t kConfigBase = 0x2000;

  explicit PicSerialPort(Chip& chip) : chip_(chip) {}

  // MCLR reached the programming voltage with RB6 and RB7 low (or, on a part whose LVP bit
  // allows it, the low-voltage entry): the address counter is 0, no command is under way.
  // `linesLowNs` is how long RB6 and RB7 had both been low then.
  void enter(uint64_t ns, uint64_t linesLowNs);
  // MCLR left the programming level or Vcc went at `ns`: the interface is off; a cycle
  // still under way is cut short.
  void leave(uint64_t ns);
  bool active() const { return active_; }

  // RB6 changed to `rb6` at `ns`; `rb7` is the level on RB7 at that moment.
  void clockEdge(bool rb6, bool rb7, uint64_t ns);
  // RB7 changed at `ns` because the programmer drove it.
  void dataEdge(uint64_t ns);
  // What the chip drives on RB7: empty while RB7 is an input.
  std::optional<bool> rb7Out() const {
    if (!driving_) return std::nullopt;
    return rb7_;
  }

  // The address counter: 0x0000..0x1FFF program memory (wrapping there), 0x2000..0x3FFF
  // configuration space (wrapping there); only Load Configuration enters the latter, only
  // leaving programming mode leaves it.
  uint32_t address() const { return pc_; }
  // The end of the cycle under way (or of the last one).
  uint64_t busyUntil() const { return busyUntil_; }
  // The rules broken: RB6 edges that came during a cycle; a frame or command sooner than
  // kCommandToDataNs after the last (a data frame that early is not taken); entry set-up or
  // hold too short (RB6/RB7 not low long enough before MCLR rose, or moved within 5 µs
  // after); RB7 changed within 100 ns of a falling edge of RB6 that takes it; cycles cut
  // short (their cells undefined); commands the family's programming specification does not
  // list (the chip ignores them; another part of the family may not).
  uint64_t ignoredEdges() const { return ignoredEdges_; }
  uint64_t timingFaults() const { return timingFaults_; }
  uint64_t entryFaults() const { return entryFaults_; }
  uint64_t setupHoldFaults() const { return setupHoldFaults_; }
  uint64_t cutCycles() const { return cutCycles_; }
  uint64_t unknownCommands() const { return unknownCommands_; }
  uint64_t faultCount() const {
    return ignoredEdges_ + timingFaults_ + entryFaults_ + setupHoldFaults_ + cutCycles_ +
           unknownCommands_;
  }

  // The chip's cycle times (the family's documented maximum).
  uint64_t programNs() const;  // Begin Erase/Programming
  uint64_t eraseNs() const;    // bulk erase, the protected-part erase
  // What a cell left undefined by a cut cycle reads.
  static constexpr uint16_t kUndefinedWord = 0x2A55;
  static constexpr uint8_t kUndefinedData = 0xA5;

 private:
  enum class Phase { Command, Load, Read };
  void decode(uint64_t ns);
  void execute(uint8_t cmd, uint64_t ns);
  void beginCycle(bool eraseFirst, uint64_t ns);
  void startCycle(uint64_t ns, uint64_t length);
  void cutCycle();
  void bulkEraseProgram();
  void eraseUnprotected87x();
  uint16_t readWord() const;
  void incrementAddress();

  Chip& chip_;
  bool active_ = false;
  Phase phase_ = Phase::Command;
  uint8_t cmd_ = 0;
  int bits_ = 0;            // bits taken in the current command or frame
  uint16_t shift_ = 0;      // command or frame bits, least significant first
  uint16_t out_ = 0;        // the frame a read sends
  bool frameLate_ = false;  // the current frame is sent too soon after its command
  uint64_t commandEndNs_ = 0;
  bool rb6_ = false;
  bool driving_ = false, rb7_ = false;
  uint32_t pc_ = 0;
  uint16_t programLatch_ = kPicErased;
  uint8_t dataLatch_ = 0xFF;
  bool lastLoadData_ = false;  // the last load was Load Data for Data Memory
  uint8_t lastCommand_ = 0xFF;
  bool setup1_ = false, setupDone_ = false;  // Erase Setup 1 then 2 were given
  bool bulkProgram_ = false, bulkData_ = false;
  uint64_t busyUntil_ = 0;
  // What the cycle under way writes, to leave undefined if it is cut short.
  struct Cycle {
    bool program = false, data = false, config = false;  // whole memories (an erase)
    int configIndex = -1;                                // one configuration word
    int64_t programCell = -1, dataCell = -1;
  } cycle_;
  bool cycleCut_ = false;
  uint64_t enterNs_ = 0;
  bool entryHeld_ = false;  // RB6/RB7 have moved since the entry
  uint64_t dataChangeNs_ = 0, lastFallNs_ = 0;
  bool lastFallTook_ = false;  // the last falling edge took a bit from RB7
  uint64_t ignoredEdges_ = 0;
  uint64_t timingFaults_ = 0;
  uint64_t entryFaults_ = 0;
  uint64_t setupHoldFaults_ = 0;
  uint64_t cutCycles_ = 0;
  uint64_t unknownCommands_ = 0;
};

}  // namespace tarvik::sim
