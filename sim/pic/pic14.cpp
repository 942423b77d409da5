#include "sim/pic/pic14.h"

#include <algorithm>

namespace tarvik::sim {
namespace {

// INTCON bits.
constexpr uint8_t kGie = 0x80;
constexpr uint8_t kT0ie = 0x20;
constexpr uint8_t kT0if = 0x04;
// OPTION_REG bits.
constexpr uint8_t kT0cs = 0x20;
constexpr uint8_t kPsa = 0x08;

// Start-up delays in instruction cycles at the card's clock: the oscillator start-up timer
// (1024 oscillator periods) and the power-up timer (72 ms nominal). The watchdog's nominal
// period without prescaler is 18 ms; it runs from its own RC oscillator.
constexpr uint64_t kOstCycles = 1024 / 4;
constexpr uint64_t kPwrtCycles = 72 * kCardClockHz / 4000;
constexpr uint64_t kWdtCycles = 18 * kCardClockHz / 4000;

constexpr uint64_t kNoEvent = ~uint64_t{0};

}  // namespace

Pic14::Pic14(CardCpu cpu, std::span<const uint16_t> program, uint16_t configWord, Pic14Pins* pins)
    : program_(program.begin(), program.end()), config_(configWord), pins_(pins) {
  // Program memory is a power of two on every chip served; an address wraps inside it.
  size_t size = 1;
  while (size < program_.size()) size <<= 1;
  program_.resize(size, 0x3FFF);
  programMask_ = uint16_t(size - 1);
  for (uint16_t& word : program_) word &= 0x3FFF;
  buildMap(cpu);
  powerOnReset();
}

void Pic14::buildMap(CardCpu cpu) {
  map_.fill(kUnimplemented);
  gpr_.fill(false);
  auto range = [&](uint16_t from, uint16_t to, uint16_t canonical) {
    for (uint16_t a = from; a <= to; ++a) map_[a] = uint16_t(canonical + (a - from));
  };
  // General purpose RAM: the cells from `canonical` on, seen at from…to.
  auto ram = [&](uint16_t from, uint16_t to, uint16_t canonical) {
    range(from, to, canonical);
    for (uint16_t a = from; a <= to; ++a) gpr_[canonical + (a - from)] = true;
  };
  // Special function registers: each bank's own, and the mirrors of the core registers.
  const bool f84 = cpu == CardCpu::Pic16F84;
  range(0x00, f84 ? 0x0B : 0x1F, 0x00);
  range(0x80, f84 ? 0x8B : 0x9F, 0x80);
  for (uint16_t bank : {0x80, 0x100, 0x180}) {
    for (uint16_t r : {kIndf, kPcl, kStatus, kFsr, kPclath, kIntcon}) {
      map_[bank + r] = r;
    }
  }
  map_[0x101] = kTmr0;
  map_[0x106] = kPortB;
  map_[0x181] = kOption;
  map_[0x186] = kTrisB;
  if (f84) map_[0x07] = map_[0x87] = kUnimplemented;
  switch (cpu) {
    case CardCpu::Pic16F84:
      // 68 bytes at 0x0C–0x4F, the same cells in bank 1; the chip has no RP1 or IRP, so
      // addresses 0x100–0x1FF are those of 0x000–0x0FF.
      ram(0x0C, 0x4F, 0x0C);
      ram(0x8C, 0xCF, 0x0C);
      map_[0x86] = kTrisB;
      for (uint16_t a = 0x100; a < 0x200; ++a) map_[a] = map_[a - 0x100];
      break;
    case CardCpu::Pic16F627:
    case CardCpu::Pic16F628:
      // 224 bytes: 0x20–0x7F, 0xA0–0xEF, 0x120–0x14F; 0x70–0x7F seen from every bank.
      ram(0x20, 0x7F, 0x20);
      ram(0xA0, 0xEF, 0xA0);
      ram(0xF0, 0xFF, 0x70);
      ram(0x120, 0x14F, 0x120);
      ram(0x170, 0x17F, 0x70);
      ram(0x1F0, 0x1FF, 0x70);
      break;
    case CardCpu::Pic16F873:
    case CardCpu::Pic16F874:
      // 192 bytes: 0x20–0x7F and 0xA0–0xFF; banks 2 and 3 reach the same cells.
      range(0x10C, 0x10F, 0x10C);
      range(0x18C, 0x18D, 0x18C);
      ram(0x20, 0x7F, 0x20);
      ram(0xA0, 0xFF, 0xA0);
      ram(0x120, 0x17F, 0x20);
      ram(0x1A0, 0x1FF, 0xA0);
      break;
    default:
      // 16F876/877, 368 bytes: 0x20–0x7F, 0xA0–0xEF, 0x110–0x16F, 0x190–0x1EF; 0x70–0x7F
      // seen from every bank.
      range(0x10C, 0x10F, 0x10C);
      range(0x18C, 0x18D, 0x18C);
      ram(0x20, 0x7F, 0x20);
      ram(0xA0, 0xEF, 0xA0);
      ram(0xF0, 0xFF, 0x70);
      ram(0x110, 0x16F, 0x110);
      ram(0x170, 0x17F, 0x70);
      ram(0x190, 0x1EF, 0x190);
      ram(0x1F0, 0x1FF, 0x70);
      break;
  }
}

int Pic14::ramBytes() const {
  return int(std::count(gpr_.begin(), gpr_.end(), true));
}

void Pic14::powerOnReset() {
  // RAM and W are undefined at power-on: fill them with a fixed pattern that is not 0, so
  // that a program relying on cleared RAM does not pass by luck.
  uint32_t x = 0x2545F491u;
  for (uint8_t& cell : ram_) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    cell = uint8_t(x);
  }
  w_ = uint8_t(x >> 8);
  cycles_ = 0;
  instructions_ = 0;
  wdtResets_ = 0;
  reset(true);
}

void Pic14::reset(bool powerOn) {
  pc_ = 0;
  sp_ = 0;
  sleeping_ = false;
  // STATUS: IRP RP1 RP0 cleared; /TO and /PD set at power-on, /TO cleared by a watchdog
  // reset; C, DC, Z undefined (kept).
  uint8_t flags = ram_[kStatus] & (kC | kDC | kZ);
  ram_[kStatus] = uint8_t(powerOn ? 0x18 | flags : 0x08 | flags);
  ram_[kPclath] = 0;
  ram_[kIntcon] = powerOn ? 0 : uint8_t(ram_[kIntcon] & 0x01);
  ram_[kOption] = 0xFF;
  ram_[kTrisA] = 0xFF;
  ram_[kTrisB] = 0xFF;
  // The PORTB latches come up unknown at power-on; take the worst case, all 1 (an output
  // pin then drives high until the program clears its latch).
  if (powerOn) ram_[kPortB] = 0xFF;
  // A watchdog reset restarts at once; power-on waits for the start-up timers.
  startCycle_ = cycles_ + (powerOn ? kOstCycles + ((config_ & 0x08) ? 0 : kPwrtCycles) : 0);
  tmr0_ = ram_[kTmr0];
  tmr0At_ = startCycle_;
  wdtAt_ = startCycle_ + watchdogPeriod();
  eventAt_ = cycles_;
  if (pins_ != nullptr) pins_->portBChanged(cycles_, ram_[kPortB], ram_[kTrisB]);
}

uint32_t Pic14::tmr0Divider() const {
  uint8_t opt = ram_[kOption];
  return (opt & kPsa) ? 1u : 2u << (opt & 7);
}

uint64_t Pic14::watchdogPeriod() const {
  uint8_t opt = ram_[kOption];
  return (opt & kPsa) ? kWdtCycles << (opt & 7) : kWdtCycles;
}

uint64_t Pic14::watchdogTimeout() const {
  return (config_ & 0x04) ? wdtAt_ : kNoEvent;  // the WDTE bit
}

void Pic14::clearWatchdog() {
  wdtAt_ = cycles_ + watchdogPeriod();
  eventAt_ = cycles_;
}

void Pic14::syncTimer() {
  if ((ram_[kOption] & kT0cs) || cycles_ <= tmr0At_) return;
  uint32_t div = tmr0Divider();
  uint64_t ticks = (cycles_ - tmr0At_) / div;
  if (ticks == 0) return;
  if (tmr0_ + ticks >= 256) ram_[kIntcon] |= kT0if;
  tmr0_ = uint8_t(tmr0_ + ticks);
  tmr0At_ += ticks * div;
}

uint64_t Pic14::nextTimerOverflow() const {
  if (ram_[kOption] & kT0cs) return kNoEvent;
  return tmr0At_ + uint64_t(256 - tmr0_) * tmr0Divider();
}

uint8_t Pic14::peek(uint16_t address) const {
  uint16_t c = map_[address & 0x1FF];
  if (c == kUnimplemented) return 0;
  if (c == kPcl) return uint8_t(pc_);
  return ram_[c];
}

void Pic14::poke(uint16_t address, uint8_t v) {
  uint16_t c = map_[address & 0x1FF];
  if (c == kUnimplemented) return;
  if (c == kPcl) {
    pc_ = uint16_t((pc_ & 0x1F00) | v);
    return;
  }
  ram_[c] = v;
  if (c == kTmr0) {
    tmr0_ = v;
    tmr0At_ = cycles_;
  }
  eventAt_ = cycles_;
}

uint8_t Pic14::read(uint16_t address) {
  uint16_t c = map_[address];
  switch (c) {
    case kIndf: {
      const uint16_t a = indirect();
      if (map_[a] == kIndf) return 0;  // INDF through INDF reads 0
      return read(a);
    }
    case kTmr0:
      syncTimer();
      if (cycles_ < tmr0At_) return tmr0_;
      return uint8_t(tmr0_ + (cycles_ - tmr0At_) / tmr0Divider());
    case kPcl:
      return uint8_t(pc_);
    case kPortB:
      return pins_ != nullptr ? pins_->readPortB(cycles_) : ram_[kPortB];
    case kIntcon:
      syncTimer();
      return ram_[kIntcon];
    case kUnimplemented:
      return 0;
    default:
      return ram_[c];
  }
}

void Pic14::write(uint16_t address, uint8_t v, uint8_t keepFlags) {
  uint16_t c = map_[address];
  switch (c) {
    case kIndf: {
      const uint16_t a = indirect();
      if (map_[a] != kIndf) write(a, v, keepFlags);
      return;
    }
    case kTmr0:
      // Writing TMR0 clears the prescaler and holds the count for two cycles.
      ram_[kTmr0] = v;
      tmr0_ = v;
      tmr0At_ = cycles_ + 3;
      eventAt_ = cycles_;
      return;
    case kPcl:
      pc_ = uint16_t((ram_[kPclath] & 0x1F) << 8 | v);
      extraCycle_ = true;
      return;
    case kStatus: {
      // /TO and /PD are read-only; flags the instruction sets are not written.
      uint8_t keep = kTO | kPD | keepFlags;
      ram_[kStatus] = uint8_t((ram_[kStatus] & keep) | (v & ~keep));
      return;
    }
    case kPclath:
      ram_[kPclath] = v & 0x1F;
      return;
    case kIntcon:
      syncTimer();
      ram_[kIntcon] = v;
      eventAt_ = cycles_;
      return;
    case kOption:
      syncTimer();
      ram_[kOption] = v;
      tmr0At_ = std::max(tmr0At_, cycles_);
      eventAt_ = cycles_;
      return;
    case kPortB:
      ram_[kPortB] = v;
      if (pins_ != nullptr) pins_->portBChanged(cycles_ + 1, v, ram_[kTrisB]);
      return;
    case kTrisB:
      ram_[kTrisB] = v;
      if (pins_ != nullptr) pins_->portBChanged(cycles_ + 1, ram_[kPortB], v);
      return;
    case kUnimplemented:
      return;
    default:
      ram_[c] = v;
      return;
  }
}

void Pic14::push(uint16_t v) {
  stack_[sp_] = v;
  sp_ = (sp_ + 1) & 7;  // the ninth push overwrites the first
}

uint16_t Pic14::pop() {
  sp_ = (sp_ + 7) & 7;
  return stack_[sp_];
}

void Pic14::interrupt() {
  ram_[kIntcon] &= uint8_t(~kGie);
  push(pc_);
  pc_ = 0x0004;
  sleeping_ = false;
  cycles_ += 2;
}

void Pic14::run(uint64_t untilCycle) {
  stop_ = false;
  while (cycles_ < untilCycle && !stop_) {
    if (cycles_ < startCycle_) {
      cycles_ = std::min(startCycle_, untilCycle);
      continue;
    }
    if (sleeping_) {
      // The instruction clock is stopped; only the watchdog wakes the chip here.
      const uint64_t wake = watchdogTimeout();
      if (cycles_ < wake) {
        cycles_ = std::min(wake, untilCycle);
        continue;
      }
    }
    if (cycles_ >= eventAt_ || sleeping_) {
      step();
      continue;
    }
    // The fast path: nothing to look at before eventAt_.
    while (cycles_ < untilCycle && cycles_ < eventAt_ && !stop_) {
      uint16_t op = program_[pc_ & programMask_];
      pc_ = (pc_ + 1) & 0x1FFF;
      execute(op);
    }
  }
}

void Pic14::step() {
  if (cycles_ < startCycle_) {
    cycles_ = startCycle_;
    return;
  }
  if (cycles_ >= eventAt_) {
    syncTimer();
    if (cycles_ >= watchdogTimeout()) {
      if (sleeping_) {
        // Wake-up: /TO cleared, execution goes on after the SLEEP once the oscillator
        // start-up timer has run.
        sleeping_ = false;
        ram_[kStatus] = uint8_t(ram_[kStatus] & ~(kTO | kPD));
        clearWatchdog();
        startCycle_ = cycles_ + kOstCycles;
        return;
      } else {
        ++wdtResets_;
        reset(false);
        return;
      }
    }
    uint8_t intcon = ram_[kIntcon];
    const bool take = (intcon & kGie) && (intcon & kT0ie) && (intcon & kT0if);
    if (take) interrupt();
    eventAt_ =
        std::min(watchdogTimeout(), (ram_[kIntcon] & kT0ie) ? nextTimerOverflow() : kNoEvent);
    // Keep TMR0 and T0IF current now and then even without an interrupt to take.
    eventAt_ = std::min(eventAt_, cycles_ + 65536);
    if (take) return;  // the jump to the vector is this step
  }
  if (sleeping_) {
    cycles_ = std::max(cycles_ + 1, std::min(watchdogTimeout(), eventAt_));
    return;
  }
  uint16_t op = program_[pc_ & programMask_];
  pc_ = (pc_ + 1) & 0x1FFF;
  execute(op);
}

void Pic14::execute(uint16_t op) {
  extraCycle_ = false;
  const uint16_t f = direct(op);
  const bool toF = (op & 0x80) != 0;
  auto store = [&](uint8_t r, uint8_t keepFlags) {
    if (toF) {
      write(f, r, keepFlags);
    } else {
      w_ = r;
    }
  };
  switch (op >> 12) {
    case 0x0: {  // byte-oriented file register operations
      switch ((op >> 8) & 0xF) {
        case 0x0:
          if (op & 0x80) {  // MOVWF
            write(f, w_);
          } else if (op == 0x0008) {  // RETURN
            pc_ = pop();
            extraCycle_ = true;
          } else if (op == 0x0009) {  // RETFIE
            pc_ = pop();
            ram_[kIntcon] |= kGie;
            eventAt_ = cycles_;
            extraCycle_ = true;
          } else if (op == 0x0062) {  // OPTION
            write(kOption, w_);
          } else if (op == 0x0063) {  // SLEEP
            ram_[kStatus] = uint8_t((ram_[kStatus] | kTO) & ~kPD);
            clearWatchdog();
            sleeping_ = true;
          } else if (op == 0x0064) {  // CLRWDT
            ram_[kStatus] |= kTO | kPD;
            clearWatchdog();
          } else if (op >= 0x0065 && op <= 0x0067) {  // TRIS f
            write(uint16_t(0x80 | (op & 7)), w_);
          }
          break;     // anything else in this group is a NOP
        case 0x1: {  // CLRF / CLRW
          if (op & 0x80) {
            write(f, 0, kZ);
          } else {
            w_ = 0;
          }
          ram_[kStatus] |= kZ;
          break;
        }
        case 0x2:  // SUBWF: f − W
          store(subtract(read(f), w_), kC | kDC | kZ);
          break;
        case 0x3: {  // DECF
          uint8_t r = uint8_t(read(f) - 1);
          store(r, kZ);
          setZ(r);
          break;
        }
        case 0x4: {  // IORWF
          uint8_t r = read(f) | w_;
          store(r, kZ);
          setZ(r);
          break;
        }
        case 0x5: {  // ANDWF
          uint8_t r = read(f) & w_;
          store(r, kZ);
          setZ(r);
          break;
        }
        case 0x6: {  // XORWF
          uint8_t r = read(f) ^ w_;
          store(r, kZ);
          setZ(r);
          break;
        }
        case 0x7:  // ADDWF
          store(add(read(f), w_), kC | kDC | kZ);
          break;
        case 0x8: {  // MOVF
          uint8_t r = read(f);
          store(r, kZ);
          setZ(r);
          break;
        }
        case 0x9: {  // COMF
          uint8_t r = uint8_t(~read(f));
          store(r, kZ);
          setZ(r);
          break;
        }
        case 0xA: {  // INCF
          uint8_t r = uint8_t(read(f) + 1);
          store(r, kZ);
          setZ(r);
          break;
        }
        case 0xB: {  // DECFSZ
          uint8_t r = uint8_t(read(f) - 1);
          store(r, 0);
          if (r == 0) skipNext();
          break;
        }
        case 0xC: {  // RRF
          uint8_t a = read(f);
          uint8_t r = uint8_t(a >> 1 | ((ram_[kStatus] & kC) ? 0x80 : 0));
          store(r, kC);
          setFlag(kC, a & 1);
          break;
        }
        case 0xD: {  // RLF
          uint8_t a = read(f);
          uint8_t r = uint8_t(a << 1 | ((ram_[kStatus] & kC) ? 1 : 0));
          store(r, kC);
          setFlag(kC, a & 0x80);
          break;
        }
        case 0xE: {  // SWAPF
          uint8_t a = read(f);
          store(uint8_t(a << 4 | a >> 4), 0);
          break;
        }
        case 0xF: {  // INCFSZ
          uint8_t r = uint8_t(read(f) + 1);
          store(r, 0);
          if (r == 0) skipNext();
          break;
        }
      }
      break;
    }
    case 0x1: {  // bit-oriented operations
      const uint8_t mask = uint8_t(1u << ((op >> 7) & 7));
      const uint16_t bf = f;
      switch ((op >> 10) & 3) {
        case 0:  // BCF
          write(bf, uint8_t(read(bf) & ~mask));
          break;
        case 1:  // BSF
          write(bf, uint8_t(read(bf) | mask));
          break;
        case 2:  // BTFSC
          if ((read(bf) & mask) == 0) skipNext();
          break;
        case 3:  // BTFSS
          if (read(bf) & mask) skipNext();
          break;
      }
      break;
    }
    case 0x2: {  // CALL, GOTO: the high page bits come from PCLATH<4:3>
      const uint16_t target = uint16_t((ram_[kPclath] & 0x18) << 8 | (op & 0x7FF));
      if ((op & 0x800) == 0) push(pc_);
      pc_ = target;
      extraCycle_ = true;
      break;
    }
    case 0x3: {  // literal operations
      const uint8_t k = uint8_t(op);
      switch ((op >> 8) & 0xF) {
        case 0x0:
        case 0x1:
        case 0x2:
        case 0x3:  // MOVLW
          w_ = k;
          break;
        case 0x4:
        case 0x5:
        case 0x6:
        case 0x7:  // RETLW
          w_ = k;
          pc_ = pop();
          extraCycle_ = true;
          break;
        case 0x8:  // IORLW
          w_ |= k;
          setZ(w_);
          break;
        case 0x9:  // ANDLW
          w_ &= k;
          setZ(w_);
          break;
        case 0xA:  // XORLW
          w_ ^= k;
          setZ(w_);
          break;
        case 0xB:  // not an instruction of the mid-range set: executes as a NOP
          break;
        case 0xC:
        case 0xD:  // SUBLW: k − W
          w_ = subtract(k, w_);
          break;
        default:  // ADDLW
          w_ = add(k, w_);
          break;
      }
      break;
    }
  }
  cycles_ += extraCycle_ ? 2 : 1;
  ++instructions_;
}

}  // namespace tarvik::sim
