// A PIC mid-range (14-bit instruction) core: the 16F84(A), 16F627/628 and 16F873/874/876/877
// as far as a card's program sees them. All 35 instructions with their flags and cycles,
// the 8-level hardware stack, banked file registers with each chip's memory map, STATUS,
// OPTION_REG, INTCON, TMR0 with its prescaler, the watchdog, and PORTB/TRISB as pins.
//
// Time is counted in instruction cycles (4 clocks each). Peripherals other than TMR0 and
// PORTB are not modelled: their registers keep what is written to them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/card/card_side.h"

namespace tarvik::sim {

// What the core's PORTB pins are connected to.
class Pic14Pins {
 public:
  virtual ~Pic14Pins() = default;
  // The levels on the eight RB pins at `cycle`, as an input read sees them.
  virtual uint8_t readPortB(uint64_t cycle) = 0;
  // The output latch or the direction register changed; it takes effect at `cycle`.
  // A pin drives when its TRIS bit is 0, to the level of its latch bit.
  virtual void portBChanged(uint64_t cycle, uint8_t latch, uint8_t tris) = 0;
};

class Pic14 {
 public:
  // File register addresses (bank 0 / bank 1 names).
  enum : uint16_t {
    kIndf = 0x00,
    kTmr0 = 0x01,
    kPcl = 0x02,
    kStatus = 0x03,
    kFsr = 0x04,
    kPortA = 0x05,
    kPortB = 0x06,
    kPclath = 0x0A,
    kIntcon = 0x0B,
    kOption = 0x81,
    kTrisA = 0x85,
    kTrisB = 0x86,
  };
  // STATUS bits.
  enum : uint8_t { kC = 0x01, kDC = 0x02, kZ = 0x04, kPD = 0x08, kTO = 0x10 };

  // `program`: the program memory (its size is the chip's); `configWord`: the chip's
  // configuration word (its WDTE bit, bit 2, enables the watchdog; its /PWRTE bit, bit 3,
  // at 0 adds the 72 ms power-up timer before the first instruction).
  Pic14(CardCpu cpu, std::span<const uint16_t> program, uint16_t configWord, Pic14Pins* pins);

  // Power-on reset: registers as the datasheets give them, PC 0, cycle count 0. The first
  // instruction runs after the oscillator start-up timer (1024 clocks) and, when enabled,
  // the power-up timer.
  void powerOnReset();

  // Runs whole instructions until cycles() reaches `untilCycle` or requestStop() is called
  // (from a pin callback); the last instruction may end past `untilCycle`.
  void run(uint64_t untilCycle);
  // Executes one instruction (or one cycle of sleep or start-up delay).
  void step();
  void requestStop() { stop_ = true; }
  uint64_t cycles() const { return cycles_; }
  // Instructions executed since power-on.
  uint64_t instructions() const { return instructions_; }

  // State, for tests and for the card around the core.
  uint8_t w() const { return w_; }
  void setW(uint8_t v) { w_ = v; }
  uint16_t pc() const { return pc_; }
  void setPc(uint16_t v) { pc_ = v & 0x1FFF; }
  // A file register by its full 9-bit address (bank bits included), without side effects
  // of the access (no pin read, no timer update).
  uint8_t peek(uint16_t address) const;
  void poke(uint16_t address, uint8_t v);
  uint16_t stackTop() const { return stack_[(sp_ + 7) & 7]; }
  bool sleeping() const { return sleeping_; }
  // Number of watchdog resets since power-on.
  int watchdogResets() const { return wdtResets_; }
  // Number of GPR cells implemented (to check the memory maps).
  int ramBytes() const;

 private:
  static constexpr uint16_t kUnimplemented = 0xFFFF;
  void buildMap(CardCpu cpu);
  void reset(bool powerOn);
  void execute(uint16_t op);
  uint8_t read(uint16_t address);
  // Writes a file register; `keepFlags` are STATUS bits the instruction sets itself, so
  // that a write of STATUS does not change them.
  void write(uint16_t address, uint8_t v, uint8_t keepFlags = 0);
  // The file register an instruction names (bank from RP1:RP0), and the one INDF reaches
  // (bank from IRP and FSR).
  uint16_t direct(uint16_t op) const { return uint16_t((ram_[kStatus] & 0x60) << 2 | (op & 0x7F)); }
  uint16_t indirect() const { return uint16_t((ram_[kStatus] & 0x80) << 1 | ram_[kFsr]); }
  void push(uint16_t v);
  uint16_t pop();
  void setZ(uint8_t r) { ram_[kStatus] = uint8_t((ram_[kStatus] & ~kZ) | (r == 0 ? kZ : 0)); }
  void setFlag(uint8_t bit, bool on) {
    ram_[kStatus] = uint8_t(on ? ram_[kStatus] | bit : ram_[kStatus] & ~bit);
  }
  // a + b and a − b, setting C (no borrow for a subtraction), DC and Z.
  uint8_t add(uint8_t a, uint8_t b) {
    const uint8_t r = uint8_t(a + b);
    setFlag(kC, unsigned(a) + b > 0xFF);
    setFlag(kDC, (a & 0xF) + (b & 0xF) > 0xF);
    setZ(r);
    return r;
  }
  uint8_t subtract(uint8_t a, uint8_t b) {
    const uint8_t r = uint8_t(a - b);
    setFlag(kC, a >= b);
    setFlag(kDC, (a & 0xF) >= (b & 0xF));
    setZ(r);
    return r;
  }
  // A skip: the next instruction is passed over, and this one takes a second cycle.
  void skipNext() {
    pc_ = (pc_ + 1) & 0x1FFF;
    extraCycle_ = true;
  }
  // TMR0 and the watchdog are kept lazily, as values at a reference cycle.
  uint32_t tmr0Divider() const;
  void syncTimer();  // brings TMR0 and T0IF up to the current cycle
  uint64_t nextTimerOverflow() const;
  uint64_t watchdogPeriod() const;
  // The cycle at which the watchdog times out; never when the configuration disables it.
  uint64_t watchdogTimeout() const;
  void clearWatchdog();
  void interrupt();

  std::vector<uint16_t> program_;
  uint16_t programMask_;
  uint16_t config_;
  Pic14Pins* pins_;
  bool portBIsPins_ = true;
  std::array<uint16_t, 512> map_{};  // full address → canonical cell or kUnimplemented
  std::array<uint8_t, 512> ram_{};   // canonical cells
  std::array<bool, 512> gpr_{};      // canonical cells that are general purpose RAM
  std::array<uint16_t, 8> stack_{};
  unsigned sp_ = 0;
  uint8_t w_ = 0;
  uint16_t pc_ = 0;
  uint64_t cycles_ = 0;
  uint64_t instructions_ = 0;
  uint64_t startCycle_ = 0;  // the first instruction runs at this cycle
  bool stop_ = false;
  bool sleeping_ = false;
  bool extraCycle_ = false;  // the instruction takes a second cycle
  // TMR0: value `tmr0_` at `tmr0At_`; it counts from there every tmr0Divider() cycles.
  uint8_t tmr0_ = 0;
  uint64_t tmr0At_ = 0;
  uint64_t eventAt_ = 0;  // next cycle at which the timers must be looked at
  uint64_t wdtAt_ = 0;    // the watchdog times out at this cycle
  int wdtResets_ = 0;
};

}  // namespace tarvik::sim
