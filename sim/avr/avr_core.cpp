#include "sim/avr/avr_core.h"

#include <algorithm>

namespace tarvik::sim::avr {

namespace {

enum Kind : uint8_t {
  kUndefined,
  kNop,
  kAdd,
  kAdc,
  kSub,
  kSbc,
  kAnd,
  kOr,
  kEor,
  kCp,
  kCpc,
  kCpse,
  kMov,
  kCpi,
  kSbci,
  kSubi,
  kOri,
  kAndi,
  kLdi,
  kCom,
  kNeg,
  kSwap,
  kInc,
  kDec,
  kAsr,
  kLsr,
  kRor,
  kAdiw,
  kSbiw,
  // Loads and stores through the pointer pair X, Y or Z whose low register is `r`: at the
  // pointer plus the displacement `k`, post-increment, pre-decrement.
  kLdd,
  kLdInc,
  kLdDec,
  kStd,
  kStInc,
  kStDec,
  kLds,
  kSts,
  kPush,
  kPop,
  kLpm,
  kIn,
  kOut,
  kSbi,
  kCbi,
  kSbic,
  kSbis,
  kRjmp,
  kRcall,
  kIjmp,
  kIcall,
  kRet,
  kReti,
  kBrbs,
  kBrbc,
  kSbrc,
  kSbrs,
  kBld,
  kBst,
  kBset,
  kBclr,
  kSleep,
  kWdr,
};

constexpr uint8_t kSregAddr = 0x20 + io::kSreg;

// The flags of an addition d + r (+ carry) = res: H, V, N, S, Z, C.
inline uint8_t AddFlags(uint8_t d, uint8_t r, uint8_t res) {
  uint8_t carries = uint8_t((d & r) | (r & ~res) | (~res & d));
  uint8_t f = 0;
  if (carries & 0x08) f |= flag::H;
  if (carries & 0x80) f |= flag::C;
  if ((d ^ res) & (r ^ res) & 0x80) f |= flag::V;
  if (res & 0x80) f |= flag::N;
  if (res == 0) f |= flag::Z;
  if (bool(f & flag::N) != bool(f & flag::V)) f |= flag::S;
  return f;
}

// The flags of a subtraction d − r (− carry) = res: H, V, N, S, Z, C (Z from res alone).
inline uint8_t SubFlags(uint8_t d, uint8_t r, uint8_t res) {
  uint8_t borrows = uint8_t((~d & r) | (r & res) | (res & ~d));
  uint8_t f = 0;
  if (borrows & 0x08) f |= flag::H;
  if (borrows & 0x80) f |= flag::C;
  if ((d ^ r) & (d ^ res) & 0x80) f |= flag::V;
  if (res & 0x80) f |= flag::N;
  if (res == 0) f |= flag::Z;
  if (bool(f & flag::N) != bool(f & flag::V)) f |= flag::S;
  return f;
}

// N, Z and S of a logical result with V cleared.
inline uint8_t LogicFlags(uint8_t res) {
  uint8_t f = 0;
  if (res & 0x80) f |= flag::N | flag::S;
  if (res == 0) f |= flag::Z;
  return f;
}

// N, Z, V and S of a shift to the right whose carry out is `c`.
inline uint8_t ShiftFlags(uint8_t res, bool c) {
  uint8_t f = c ? flag::C : 0;
  bool n = res & 0x80;
  bool v = n != c;
  if (n) f |= flag::N;
  if (v) f |= flag::V;
  if (n != v) f |= flag::S;
  if (res == 0) f |= flag::Z;
  return f;
}

inline uint8_t WithSign(uint8_t f) {
  f &= uint8_t(~flag::S);
  if (bool(f & flag::N) != bool(f & flag::V)) f |= flag::S;
  return f;
}

}  // namespace

AvrModelInfo InfoOf(AvrModel model) {
  switch (model) {
    case AvrModel::At90S2323:
    case AvrModel::At90S2343:
      return {1024, 128, false};
    case AvrModel::At90S8515:
    case AvrModel::At90S8535:
      return {4096, 512, true};
  }
  return {1024, 128, false};
}

AvrCore::AvrCore(AvrModel model, std::span<const uint16_t> program, PortBListener* portB)
    : model_(model), portB_(portB) {
  AvrModelInfo info = InfoOf(model);
  flashMask_ = info.flashWords - 1;
  dataEnd_ = 0x60 + info.sramBytes;
  hasSph_ = info.hasSph;
  flash_.assign(info.flashWords, 0xFFFF);
  std::copy_n(program.begin(), std::min<size_t>(program.size(), flash_.size()), flash_.begin());
  data_.assign(dataEnd_, 0);
  decodeAll();
  reset();
}

void AvrCore::reset() {
  std::fill(data_.begin(), data_.end(), 0);
  pc_ = 0;
  sp_ = 0;
  sleeping_ = false;
  stop_ = false;
}

void AvrCore::decodeAll() {
  ops_.resize(flash_.size());
  for (size_t a = 0; a < flash_.size(); ++a) ops_[a] = decode(flash_[a]);
  for (size_t a = 0; a < flash_.size(); ++a) {
    const Op& next = ops_[(a + 1) & flashMask_];
    ops_[a].delayLoop = ops_[a].kind == kDec && next.kind == kBrbc && next.r == 1 && next.k == -2;
  }
}

AvrCore::Op AvrCore::decode(uint16_t w) {
  Op op{kUndefined, 0, 0, 0, 0};
  const uint8_t d5 = (w >> 4) & 0x1F;
  const uint8_t r5 = uint8_t(((w >> 5) & 0x10) | (w & 0x0F));
  const uint8_t d4 = 16 + ((w >> 4) & 0x0F);
  const int16_t k8 = int16_t(((w >> 4) & 0xF0) | (w & 0x0F));
  auto two = [&](uint8_t kind) { op = {kind, d5, r5, 0, 0}; };
  auto imm = [&](uint8_t kind) { op = {kind, d4, 0, 0, k8}; };
  auto one = [&](uint8_t kind) { op = {kind, d5, 0, 0, 0}; };
  constexpr uint8_t kX = 26, kY = 28, kZ = 30;  // the pointer pairs' low registers
  auto ptr = [&](uint8_t kind, uint8_t pair) { op = {kind, d5, pair, 0, 0}; };
  switch (w >> 12) {
    case 0x0:
      if (w == 0) {
        op.kind = kNop;
      } else if ((w & 0xFC00) == 0x0400) {
        two(kCpc);
      } else if ((w & 0xFC00) == 0x0800) {
        two(kSbc);
      } else if ((w & 0xFC00) == 0x0C00) {
        two(kAdd);
      }  // 0x01xx–0x03xx: MOVW and the multiplications, not in the AT90S family
      break;
    case 0x1: {
      static constexpr uint8_t kinds[4] = {kCpse, kCp, kSub, kAdc};
      two(kinds[(w >> 10) & 3]);
      break;
    }
    case 0x2: {
      static constexpr uint8_t kinds[4] = {kAnd, kEor, kOr, kMov};
      two(kinds[(w >> 10) & 3]);
      break;
    }
    case 0x3:
      imm(kCpi);
      break;
    case 0x4:
      imm(kSbci);
      break;
    case 0x5:
      imm(kSubi);
      break;
    case 0x6:
      imm(kOri);
      break;
    case 0x7:
      imm(kAndi);
      break;
    case 0x8:
    case 0xA: {
      // LDD/STD with displacement q: 10q0 qqsd dddd yqqq (q = 0: LD/ST Y or Z).
      const uint8_t q = uint8_t(((w >> 8) & 0x20) | ((w >> 7) & 0x18) | (w & 0x07));
      const bool store = w & 0x0200;
      const bool y = w & 0x0008;
      op = {uint8_t(store ? kStd : kLdd), d5, y ? kY : kZ, 0, q};
      break;
    }
    case 0x9:
      if ((w & 0xFC00) == 0x9000) {
        const bool store = w & 0x0200;
        switch (w & 0x0F) {
          case 0x0:
            op = {uint8_t(store ? kSts : kLds), d5, 0, 1, 0};
            break;
          case 0x1:
            ptr(store ? kStInc : kLdInc, kZ);
            break;
          case 0x2:
            ptr(store ? kStDec : kLdDec, kZ);
            break;
          case 0x9:
            ptr(store ? kStInc : kLdInc, kY);
            break;
          case 0xA:
            ptr(store ? kStDec : kLdDec, kY);
            break;
          case 0xC:
            ptr(store ? kStd : kLdd, kX);
            break;
          case 0xD:
            ptr(store ? kStInc : kLdInc, kX);
            break;
          case 0xE:
            ptr(store ? kStDec : kLdDec, kX);
            break;
          case 0xF:
            one(store ? kPush : kPop);
            break;
          default:
            break;  // LPM Rd,Z / ELPM: not in the AT90S family
        }
      } else if ((w & 0xFE00) == 0x9400) {
        switch (w & 0x0F) {
          case 0x0:
            one(kCom);
            break;
          case 0x1:
            one(kNeg);
            break;
          case 0x2:
            one(kSwap);
            break;
          case 0x3:
            one(kInc);
            break;
          case 0x5:
            one(kAsr);
            break;
          case 0x6:
            one(kLsr);
            break;
          case 0x7:
            one(kRor);
            break;
          case 0xA:
            one(kDec);
            break;
          case 0x8:
            if ((w & 0xFF0F) == 0x9408) {
              op = {kBset, 0, uint8_t((w >> 4) & 7), 0, 0};
              if (w & 0x0080) op.kind = kBclr;
            } else if (w == 0x9508) {
              op.kind = kRet;
            } else if (w == 0x9518) {
              op.kind = kReti;
            } else if (w == 0x9588) {
              op.kind = kSleep;
            } else if (w == 0x95A8) {
              op.kind = kWdr;
            } else if (w == 0x95C8) {
              op.kind = kLpm;
            }
            break;
          case 0x9:
            if (w == 0x9409) op.kind = kIjmp;
            if (w == 0x9509) op.kind = kIcall;
            break;
          default:
            break;  // JMP, CALL, DES…: not in the AT90S family
        }
      } else if ((w & 0xFE00) == 0x9600) {
        // ADIW/SBIW: 1001 011s KKdd KKKK, register pair 24 + 2·dd.
        op = {uint8_t((w & 0x0100) ? kSbiw : kAdiw), uint8_t(24 + 2 * ((w >> 4) & 3)), 0, 0,
              int16_t(((w >> 2) & 0x30) | (w & 0x0F))};
      } else if ((w & 0xFC00) == 0x9800) {
        static constexpr uint8_t kinds[4] = {kCbi, kSbic, kSbi, kSbis};
        op = {kinds[(w >> 8) & 3], uint8_t((w >> 3) & 0x1F), uint8_t(w & 7), 0, 0};
      }  // 1001 11..: MUL, not in the AT90S family
      break;
    case 0xB: {
      const uint8_t a = uint8_t(((w >> 5) & 0x30) | (w & 0x0F));
      op = {uint8_t((w & 0x0800) ? kOut : kIn), d5, a, 0, 0};
      break;
    }
    case 0xC:
    case 0xD: {
      int16_t k = int16_t(w & 0x0FFF);
      if (k & 0x0800) k = int16_t(k - 0x1000);
      op = {uint8_t((w >> 12) == 0xC ? kRjmp : kRcall), 0, 0, 0, k};
      break;
    }
    case 0xE:
      imm(kLdi);
      break;
    case 0xF: {
      const uint8_t b = uint8_t(w & 7);
      if ((w & 0x0800) == 0) {
        int16_t k = int16_t((w >> 3) & 0x7F);
        if (k & 0x40) k = int16_t(k - 0x80);
        op = {uint8_t((w & 0x0400) ? kBrbc : kBrbs), 0, b, 0, k};
      } else if ((w & 0x0008) == 0) {
        static constexpr uint8_t kinds[4] = {kBld, kBst, kSbrc, kSbrs};
        op = {kinds[(w >> 9) & 3], d5, b, 0, 0};
      }
      break;
    }
    default:
      break;
  }
  return op;
}

uint8_t AvrCore::readIo(uint8_t a) {
  a &= 0x3F;
  switch (a) {
    case io::kPinB:
      return portB_ ? portB_->readPinB(cycle_) : data_[0x20 + io::kPortB];
    case io::kSpl:
      return uint8_t(sp_);
    case io::kSph:
      return hasSph_ ? uint8_t(sp_ >> 8) : 0;
    default:
      return data_[0x20 + a];
  }
}

void AvrCore::writeIo(uint8_t a, uint8_t v) {
  a &= 0x3F;
  switch (a) {
    case io::kPinB:
      return;  // read only on the AT90S family
    case io::kSpl:
      sp_ = spMask((sp_ & 0xFF00) | v);
      return;
    case io::kSph:
      if (hasSph_) sp_ = uint16_t((sp_ & 0x00FF) | (v << 8));
      return;
    case io::kPortB:
    case io::kDdrB:
      data_[0x20 + a] = v;
      if (portB_) portB_->portBWritten(cycle_, data_[0x20 + io::kPortB], data_[0x20 + io::kDdrB]);
      return;
    default:
      data_[0x20 + a] = v;
      return;
  }
}

uint8_t AvrCore::readData(uint16_t addr) {
  if (addr < 0x20) return data_[addr];
  if (addr < 0x60) return readIo(uint8_t(addr - 0x20));
  return addr < dataEnd_ ? data_[addr] : 0;
}

void AvrCore::writeData(uint16_t addr, uint8_t v) {
  if (addr < 0x20) {
    data_[addr] = v;
  } else if (addr < 0x60) {
    writeIo(uint8_t(addr - 0x20), v);
  } else if (addr < dataEnd_) {
    data_[addr] = v;
  }
}

// PUSH stores at SP, then decrements it; POP increments SP, then loads.
void AvrCore::push(uint8_t v) {
  writeData(sp_, v);
  sp_ = spMask(uint32_t(sp_) - 1);
}

uint8_t AvrCore::pop() {
  sp_ = spMask(uint32_t(sp_) + 1);
  return readData(sp_);
}

uint32_t AvrCore::skipCycles() const {
  return ops_[(pc_ + 1) & flashMask_].wide ? 2 : 1;
}

uint64_t AvrCore::run(uint64_t untilCycle) {
  stop_ = false;
  const uint64_t before = instructions_;
  if (sleeping_) {
    cycle_ = std::max(cycle_, untilCycle);
    return 0;
  }
  while (cycle_ < untilCycle && !stop_) {
    const Op& op = ops_[pc_];
    if (op.delayLoop) {
      // n turns of DEC (1 cycle) and BRNE (2 taken, 1 on the last): 3n − 1 cycles.
      const uint32_t n = data_[op.d] ? data_[op.d] : 256;
      data_[op.d] = 0;
      uint8_t& sreg = data_[kSregAddr];
      sreg = uint8_t((sreg & ~(flag::S | flag::V | flag::N)) | flag::Z);
      cycle_ += 3 * n - 1;
      instructions_ += 2 * n;
      pc_ = (pc_ + 2) & flashMask_;
      continue;
    }
    step();
  }
  return instructions_ - before;
}

uint32_t AvrCore::step() {
  if (sleeping_) {
    ++cycle_;
    return 1;
  }
  const Op op = ops_[pc_];
  uint8_t* r = data_.data();
  uint8_t& sreg = data_[kSregAddr];
  uint32_t next = pc_ + 1;
  uint32_t cycles = 1;
  auto setFlags = [&](uint8_t mask, uint8_t f) { sreg = uint8_t((sreg & ~mask) | (f & mask)); };
  constexpr uint8_t kArith = flag::H | flag::S | flag::V | flag::N | flag::Z | flag::C;
  constexpr uint8_t kLogic = flag::S | flag::V | flag::N | flag::Z;
  const bool carry = sreg & flag::C;
  auto pair = [&](unsigned lo) { return uint16_t(r[lo] | (r[lo + 1] << 8)); };
  auto setPair = [&](unsigned lo, uint16_t v) {
    r[lo] = uint8_t(v);
    r[lo + 1] = uint8_t(v >> 8);
  };

  switch (op.kind) {
    case kNop:
    case kWdr:
      break;
    case kUndefined:
      ++undefinedOps_;
      break;

    case kAdd:
    case kAdc: {
      const uint8_t a = r[op.d], b = r[op.r];
      const uint8_t res = uint8_t(a + b + (op.kind == kAdc && carry ? 1 : 0));
      r[op.d] = res;
      setFlags(kArith, AddFlags(a, b, res));
      break;
    }
    case kSub:
    case kSubi:
    case kCp:
    case kCpi: {
      const uint8_t a = r[op.d];
      const uint8_t b = (op.kind == kSub || op.kind == kCp) ? r[op.r] : uint8_t(op.k);
      const uint8_t res = uint8_t(a - b);
      if (op.kind == kSub || op.kind == kSubi) r[op.d] = res;
      setFlags(kArith, SubFlags(a, b, res));
      break;
    }
    case kSbc:
    case kSbci:
    case kCpc: {
      // Z is only kept, never set: a multi-byte result is zero only if every byte is.
      const uint8_t a = r[op.d];
      const uint8_t b = op.kind == kSbci ? uint8_t(op.k) : r[op.r];
      const uint8_t res = uint8_t(a - b - (carry ? 1 : 0));
      if (op.kind != kCpc) r[op.d] = res;
      uint8_t f = SubFlags(a, b, res);
      if (res == 0 && !(sreg & flag::Z)) f &= uint8_t(~flag::Z);
      setFlags(kArith, f);
      break;
    }
    case kAnd:
      r[op.d] &= r[op.r];
      setFlags(kLogic, LogicFlags(r[op.d]));
      break;
    case kOr:
      r[op.d] |= r[op.r];
      setFlags(kLogic, LogicFlags(r[op.d]));
      break;
    case kEor:
      r[op.d] ^= r[op.r];
      setFlags(kLogic, LogicFlags(r[op.d]));
      break;
    case kAndi:
      r[op.d] &= uint8_t(op.k);
      setFlags(kLogic, LogicFlags(r[op.d]));
      break;
    case kOri:
      r[op.d] |= uint8_t(op.k);
      setFlags(kLogic, LogicFlags(r[op.d]));
      break;
    case kMov:
      r[op.d] = r[op.r];
      break;
    case kLdi:
      r[op.d] = uint8_t(op.k);
      break;
    case kCpse:
      if (r[op.d] == r[op.r]) {
        cycles += skipCycles();
        next += skipCycles();
      }
      break;

    case kCom: {
      const uint8_t res = uint8_t(~r[op.d]);
      r[op.d] = res;
      setFlags(kLogic | flag::C, LogicFlags(res) | flag::C);
      break;
    }
    case kNeg: {
      const uint8_t a = r[op.d];
      const uint8_t res = uint8_t(0 - a);
      r[op.d] = res;
      setFlags(kArith, SubFlags(0, a, res));
      break;
    }
    case kSwap:
      r[op.d] = uint8_t((r[op.d] << 4) | (r[op.d] >> 4));
      break;
    case kInc:
    case kDec: {
      const uint8_t res = uint8_t(r[op.d] + (op.kind == kInc ? 1 : -1));
      r[op.d] = res;
      uint8_t f = 0;
      if (res & 0x80) f |= flag::N;
      if (res == (op.kind == kInc ? 0x80 : 0x7F)) f |= flag::V;
      if (res == 0) f |= flag::Z;
      setFlags(kLogic, WithSign(f));
      break;
    }
    case kAsr:
    case kLsr:
    case kRor: {
      const uint8_t a = r[op.d];
      uint8_t top = 0;
      if (op.kind == kAsr) top = a & 0x80;
      if (op.kind == kRor && carry) top = 0x80;
      const uint8_t res = uint8_t(top | (a >> 1));
      r[op.d] = res;
      setFlags(kLogic | flag::C, ShiftFlags(res, a & 1));
      break;
    }
    case kAdiw:
    case kSbiw: {
      const uint16_t a = pair(op.d);
      const uint16_t res = uint16_t(op.kind == kAdiw ? a + op.k : a - op.k);
      setPair(op.d, res);
      const bool ah = a & 0x8000, rh = res & 0x8000;
      uint8_t f = 0;
      if (op.kind == kAdiw) {
        if (!ah && rh) f |= flag::V;
        if (ah && !rh) f |= flag::C;
      } else {
        if (ah && !rh) f |= flag::V;
        if (rh && !ah) f |= flag::C;
      }
      if (rh) f |= flag::N;
      if (res == 0) f |= flag::Z;
      setFlags(kLogic | flag::C, WithSign(f));
      cycles = 2;
      break;
    }

    // Loads and stores through X (r27:r26), Y (r29:r28) or Z (r31:r30): two cycles each.
    // A store takes its register before the pointer moves; a load's value wins over it.
    case kLdd:
      r[op.d] = readData(uint16_t(pair(op.r) + op.k));
      cycles = 2;
      break;
    case kLdInc: {
      const uint16_t a = pair(op.r);
      setPair(op.r, uint16_t(a + 1));
      r[op.d] = readData(a);
      cycles = 2;
      break;
    }
    case kLdDec: {
      const uint16_t a = uint16_t(pair(op.r) - 1);
      setPair(op.r, a);
      r[op.d] = readData(a);
      cycles = 2;
      break;
    }
    case kLds:
      r[op.d] = readData(flash_[next & flashMask_]);
      ++next;
      cycles = 2;
      break;
    case kStd:
      writeData(uint16_t(pair(op.r) + op.k), r[op.d]);
      cycles = 2;
      break;
    case kStInc: {
      const uint16_t a = pair(op.r);
      const uint8_t v = r[op.d];
      setPair(op.r, uint16_t(a + 1));
      writeData(a, v);
      cycles = 2;
      break;
    }
    case kStDec: {
      const uint16_t a = uint16_t(pair(op.r) - 1);
      const uint8_t v = r[op.d];
      setPair(op.r, a);
      writeData(a, v);
      cycles = 2;
      break;
    }
    case kSts:
      writeData(flash_[next & flashMask_], r[op.d]);
      ++next;
      cycles = 2;
      break;
    case kPush:
      push(r[op.d]);
      cycles = 2;
      break;
    case kPop:
      r[op.d] = pop();
      cycles = 2;
      break;
    case kLpm: {
      const uint16_t z = pair(30);
      const uint16_t word = flash_[(z >> 1) & flashMask_];
      r[0] = uint8_t((z & 1) ? word >> 8 : word);
      cycles = 3;
      break;
    }

    case kIn:
      r[op.d] = readIo(op.r);
      break;
    case kOut:
      writeIo(op.r, r[op.d]);
      break;
    case kSbi:
    case kCbi: {
      const uint8_t v = readIo(op.d);
      const uint8_t bit = uint8_t(1u << op.r);
      // PINB reads the pins; SBI/CBI on it writes the port latch value read, as any I/O.
      writeIo(op.d, op.kind == kSbi ? uint8_t(v | bit) : uint8_t(v & ~bit));
      cycles = 2;
      break;
    }
    case kSbic:
    case kSbis: {
      const bool set = readIo(op.d) & (1u << op.r);
      if (set == (op.kind == kSbis)) {
        cycles += skipCycles();
        next += skipCycles();
      }
      break;
    }

    case kRjmp:
      next = uint32_t(int32_t(pc_) + 1 + op.k);
      cycles = 2;
      break;
    case kRcall:
    case kIcall: {
      const uint32_t ret = pc_ + 1;
      push(uint8_t(ret));
      push(uint8_t(ret >> 8));
      next = op.kind == kRcall ? uint32_t(int32_t(pc_) + 1 + op.k) : pair(30);
      cycles = 3;
      break;
    }
    case kIjmp:
      next = pair(30);
      cycles = 2;
      break;
    case kRet:
    case kReti: {
      const uint8_t hi = pop();
      const uint8_t lo = pop();
      next = uint32_t((hi << 8) | lo);
      if (op.kind == kReti) sreg |= flag::I;
      cycles = 4;
      break;
    }
    case kBrbs:
    case kBrbc: {
      const bool set = sreg & (1u << op.r);
      if (set == (op.kind == kBrbs)) {
        next = uint32_t(int32_t(pc_) + 1 + op.k);
        cycles = 2;
      }
      break;
    }
    case kSbrc:
    case kSbrs: {
      const bool set = r[op.d] & (1u << op.r);
      if (set == (op.kind == kSbrs)) {
        cycles += skipCycles();
        next += skipCycles();
      }
      break;
    }
    case kBld:
      if (sreg & flag::T) {
        r[op.d] |= uint8_t(1u << op.r);
      } else {
        r[op.d] &= uint8_t(~(1u << op.r));
      }
      break;
    case kBst:
      setFlags(flag::T, (r[op.d] & (1u << op.r)) ? flag::T : 0);
      break;
    case kBset:
      sreg |= uint8_t(1u << op.r);
      break;
    case kBclr:
      sreg &= uint8_t(~(1u << op.r));
      break;
    case kSleep:
      // With no interrupt source modelled, a core asleep never wakes.
      if (data_[0x20 + io::kMcucr] & 0x20) sleeping_ = true;
      break;
    default:
      ++undefinedOps_;
      break;
  }
  pc_ = next & flashMask_;
  cycle_ += cycles;
  ++instructions_;
  return cycles;
}

}  // namespace tarvik::sim::avr
