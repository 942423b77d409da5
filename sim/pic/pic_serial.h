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
// an internally timed cycle; until it is over the chip ignores RB6 altogether, so a command
// sent meanwhile is not obeyed. docs/virtual-programmer.md lists the commands and times.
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
  // Least time between a command's last falling edge and its data frame's first rising edge.
  static constexpr uint64_t kCommandToDataNs = 1000;
  // First address of the configuration space (user IDs, reserved, device ID, config word).
  static constexpr uint32_t kConfigBase = 0x2000;

  explicit PicSerialPort(Chip& chip) : chip_(chip) {}

  // MCLR reached the programming voltage with RB6 and RB7 low (or, on a part whose LVP bit
  // allows it, the low-voltage entry): the address counter is 0, no command is under way.
  void enter(uint64_t ns);
  // MCLR left the programming level or Vcc went: the interface is off. A cycle already
  // started completes.
  void leave();
  bool active() const { return active_; }

  // RB6 changed to `rb6` at `ns`; `rb7` is the level on RB7 at that moment.
  void clockEdge(bool rb6, bool rb7, uint64_t ns);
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
  // RB6 edges that came during a cycle, and commands dropped because their data frame came
  // sooner than kCommandToDataNs.
  uint64_t ignoredEdges() const { return ignoredEdges_; }
  uint64_t timingFaults() const { return timingFaults_; }

  // The chip's cycle times.
  uint64_t programNs() const;  // Begin Erase/Programming, Begin Programming Only
  uint64_t eraseNs() const;    // bulk erase, the protected-part erase

 private:
  enum class Phase { Command, Load, Read };
  void decode(uint64_t ns);
  void execute(uint8_t cmd, uint64_t ns);
  void beginCycle(bool eraseFirst, uint64_t ns);
  void bulkEraseProgram();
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
  uint64_t ignoredEdges_ = 0;
  uint64_t timingFaults_ = 0;
};

}  // namespace tarvik::sim
