// An AVR classic core of the AT90S family (AT90S2323/2343, AT90S8515, AT90S8535): the AT90S
// instruction set with its flags and cycle counts as Atmel's instruction set manual and the
// chips' datasheets give them, the register file, the I/O space and the internal SRAM.
//
// The core knows nothing of what its pins are wired to: reading PINB and every change of
// PORTB or DDRB go to a PortB listener, with the cycle at which they happen. Everything else
// in the I/O space is plain storage (the loaders use no peripheral), except SREG and the
// stack pointer. Interrupts are not modelled: nothing in the card raises one.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvik::sim::avr {

enum class AvrModel { At90S2323, At90S2343, At90S8515, At90S8535 };

struct AvrModelInfo {
  uint32_t flashWords;  // 1K or 4K words
  uint32_t sramBytes;   // 128 or 512 bytes from data address 0x60
  bool hasSph;          // the 2323/2343 have only SPL: an 8-bit stack pointer
};
AvrModelInfo InfoOf(AvrModel model);

// I/O addresses (IN/OUT numbering; data address = I/O address + 0x20).
namespace io {
inline constexpr uint8_t kPinB = 0x16;
inline constexpr uint8_t kDdrB = 0x17;
inline constexpr uint8_t kPortB = 0x18;
inline constexpr uint8_t kMcucr = 0x35;
inline constexpr uint8_t kSpl = 0x3D;
inline constexpr uint8_t kSph = 0x3E;
inline constexpr uint8_t kSreg = 0x3F;
}  // namespace io

// SREG bits.
namespace flag {
inline constexpr uint8_t C = 0x01, Z = 0x02, N = 0x04, V = 0x08, S = 0x10, H = 0x20, T = 0x40,
                         I = 0x80;
}

class PortBListener {
 public:
  virtual ~PortBListener() = default;
  // The levels on the port B pins at `cycle`, as PINB reads them.
  virtual uint8_t readPinB(uint64_t cycle) = 0;
  // PORTB or DDRB was written at `cycle` (called even when nothing changed).
  virtual void portBWritten(uint64_t cycle, uint8_t port, uint8_t ddr) = 0;
};

class AvrCore {
 public:
  // `program`: flash words from address 0; the rest of the flash reads 0xFFFF (erased). Words
  // past the model's flash size are ignored.
  AvrCore(AvrModel model, std::span<const uint16_t> program, PortBListener* portB = nullptr);

  // Power-on reset: registers, SRAM and I/O cleared, PC 0. The cycle counter is kept.
  void reset();

  // Executes whole instructions while the cycle counter is below `untilCycle`, or until
  // requestStop() is called from a listener (the current instruction completes). Returns the
  // number of instructions executed. A sleeping core just lets the time pass.
  // A delay loop (DEC Rd; BRNE back to it) touches nothing outside the core, so it is run
  // to its end at once, with the cycles and state of stepping through it; the core may
  // then stand past `untilCycle`.
  uint64_t run(uint64_t untilCycle);
  // Executes one instruction (or one cycle of sleep); returns its cycles.
  uint32_t step();
  void requestStop() { stop_ = true; }

  uint64_t cycle() const { return cycle_; }
  void setCycle(uint64_t c) { cycle_ = c; }
  uint64_t instructions() const { return instructions_; }

  // ---- State, for the running card and for tests ----
  AvrModel model() const { return model_; }
  uint8_t& reg(unsigned r) { return data_[r & 31]; }
  uint8_t reg(unsigned r) const { return data_[r & 31]; }
  uint8_t sreg() const { return data_[0x20 + io::kSreg]; }
  void setSreg(uint8_t s) { data_[0x20 + io::kSreg] = s; }
  uint32_t pc() const { return pc_; }
  void setPc(uint32_t pc) { pc_ = pc & flashMask_; }
  uint16_t sp() const { return sp_; }
  void setSp(uint16_t sp) { sp_ = spMask(sp); }
  bool sleeping() const { return sleeping_; }
  // Data space access as LD/ST see it (registers, I/O, SRAM); outside of it reads 0.
  uint8_t readData(uint16_t addr);
  void writeData(uint16_t addr, uint8_t v);
  // I/O space access as IN/OUT see it.
  uint8_t readIo(uint8_t a);
  void writeIo(uint8_t a, uint8_t v);
  uint16_t flashWord(uint32_t addr) const { return flash_[addr & flashMask_]; }
  // Instructions met that the AT90S family does not have (executed as NOP).
  uint64_t undefinedOps() const { return undefinedOps_; }

 private:
  // One decoded flash word.
  struct Op {
    uint8_t kind;
    uint8_t d;               // destination register, bit or I/O address
    uint8_t r;               // source register, bit, I/O address or flag number
    uint8_t wide;            // 1 when the word at this address starts a two-word instruction
    int16_t k;               // immediate, displacement or branch offset
    bool delayLoop = false;  // DEC Rd followed by BRNE back to it: a pure delay loop
  };
  void decodeAll();
  static Op decode(uint16_t w);
  uint16_t spMask(uint32_t sp) const { return hasSph_ ? uint16_t(sp) : uint16_t(sp & 0xFF); }
  void push(uint8_t v);
  uint8_t pop();
  uint32_t skipCycles() const;  // extra cycles of a taken skip over the next instruction

  AvrModel model_;
  uint32_t flashMask_;
  uint32_t dataEnd_;  // one past the last SRAM address
  bool hasSph_;
  PortBListener* portB_;
  std::vector<uint16_t> flash_;
  std::vector<Op> ops_;
  std::vector<uint8_t> data_;  // registers 0x00–0x1F, I/O 0x20–0x5F, SRAM from 0x60
  uint32_t pc_ = 0;
  uint16_t sp_ = 0;
  uint64_t cycle_ = 0;
  uint64_t instructions_ = 0;
  uint64_t undefinedOps_ = 0;
  bool sleeping_ = false;
  bool stop_ = false;
};

}  // namespace tarvik::sim::avr
