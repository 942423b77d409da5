// A probe on the socket's contacts for the firmware tests: every change of the pins facing
// the card, with its board cycle, and decoders that turn them back into what a chip would
// see (the PIC's commands and data frames on RB6/RB7, the AVR's instructions on SCK/MOSI,
// the box's characters on the I/O line), so that a test measures the firmware's waits and
// edges at its pins, independently of the chip models.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/openbox/open_box.h"

namespace tarvik::sim::probe {

constexpr uint64_t kNever = UINT64_MAX;
constexpr uint64_t Cycles(uint64_t ns) { return ns * 16 / 1000; }
constexpr uint64_t Ns(uint64_t cycles) { return cycles * 1000 / 16; }

enum class Rst { Low, High, Vpp };

// The contacts as the board's pins and its pull-ups and pull-downs set them
// (docs/box-hardware.md). Lines the box does not drive read as released (`true`) for C7,
// and low for C4 and C8 (their pull-downs).
struct Contacts {
  bool vcc, clk;
  Rst rst;
  bool c4, c7, c8;
  bool c7Driven;
  bool operator==(const Contacts&) const = default;
};

inline Contacts ContactsOf(const CardSocket::Pins& p) {
  Contacts c{};
  c.vcc = p.portD & 0x10;
  c.clk = p.portD & 0x40;
  c.rst = (p.portD & 0x20) ? Rst::Vpp : (p.portD & 0x80) ? Rst::Low : Rst::High;
  c.c4 = (p.ddrB & 0x02) && (p.portB & 0x02);
  c.c8 = (p.ddrB & 0x04) && (p.portB & 0x04);
  c.c7Driven = p.ddrB & 0x01;
  c.c7 = !c.c7Driven || (p.portB & 0x01);
  return c;
}

struct Sample {
  uint64_t cycle;
  Contacts c;
};

// Records the contacts from construction on (the first sample is the state then).
class PinLog {
 public:
  explicit PinLog(OpenBox& box) : box_(box) {
    box_.setPinWatch([this](uint64_t cycle, const CardSocket::Pins& p) {
      const Contacts c = ContactsOf(p);
      if (samples_.empty() || !(samples_.back().c == c)) samples_.push_back({cycle, c});
    });
  }
  ~PinLog() { box_.setPinWatch(nullptr); }
  PinLog(const PinLog&) = delete;
  PinLog& operator=(const PinLog&) = delete;

  const std::vector<Sample>& samples() const { return samples_; }
  void clear() { samples_.clear(); }

 private:
  OpenBox& box_;
  std::vector<Sample> samples_;
};

// ---- PIC: RB6 (C4) the clock, RB7 (C7) the data, MCLR on RST ----

struct PicOp {
  uint8_t command = 0;
  uint16_t data = 0;          // a load's 14 bits
  uint64_t commandEnd = 0;    // the command's sixth falling edge
  uint64_t frameStart = 0;    // a data frame's first rising edge
  uint64_t end = 0;           // the last falling edge (of the command or its frame)
  uint64_t next = kNever;     // the next rising edge of RB6, or MCLR or Vcc changing
  bool nextIsClock = false;   // `next` is a clock edge (not MCLR or Vcc)
  int entry = 0;              // which programming-mode entry it belongs to (from 1)
};

struct PicEntry {
  uint64_t at = 0;             // MCLR reached the programming voltage
  uint64_t linesLowFrom = 0;   // RB6 and RB7 low without a break since
  uint64_t linesLowUntil = 0;  // the first change of RB6 or RB7 after the entry
  bool vccOn = false;
};

struct PicTrace {
  std::vector<PicOp> ops;
  std::vector<PicEntry> entries;
  // The shortest time RB7 was stable before and after a falling edge of RB6 the chip takes
  // a bit on (commands and loads), and the shortest RB6 phase.
  uint64_t minSetup = kNever, minHold = kNever, minPhase = kNever;
};

inline bool HasData(uint8_t command) {
  return command == 0x00 || command == 0x02 || command == 0x03 || command == 0x04 ||
         command == 0x05;
}

inline PicTrace DecodePic(const std::vector<Sample>& s) {
  PicTrace t;
  if (s.empty()) return t;
  enum { Command, Load, Read } phase = Command;
  int bits = 0;
  uint32_t shift = 0;
  PicOp op;
  PicOp* pending = nullptr;  // the last op, waiting for its `next`
  uint64_t dataChange = 0, lastFall = kNever, lastClock = s[0].cycle;
  uint64_t lowFrom = (!s[0].c.c4 && !s[0].c.c7) ? s[0].cycle : kNever;
  bool entered = false;
  for (size_t i = 1; i < s.size(); ++i) {
    const Contacts& p = s[i - 1].c;
    const Contacts& c = s[i].c;
    const uint64_t at = s[i].cycle;
    const bool linesLow = !c.c4 && !c.c7;
    if (!linesLow) {
      if (entered && t.entries.back().linesLowUntil == 0) t.entries.back().linesLowUntil = at;
      lowFrom = kNever;
    } else if (lowFrom == kNever) {
      lowFrom = at;
    }
    if (c.rst != p.rst || c.vcc != p.vcc) {
      if (pending && pending->next == kNever) pending->next = at;
      pending = nullptr;
      entered = false;
      if (c.rst == Rst::Vpp) {
        entered = true;
        t.entries.push_back({at, lowFrom == kNever ? at : lowFrom, 0, c.vcc});
        phase = Command;
        bits = 0;
        shift = 0;
      }
    }
    if (!entered) continue;
    if (c.c7 != p.c7 && (phase != Read)) dataChange = at;
    if (c.c7 != p.c7 && lastFall != kNever && phase != Read && at - lastFall < t.minHold &&
        at - lastFall < Cycles(50000)) {
      t.minHold = at - lastFall;
    }
    if (c.c4 == p.c4) continue;
    t.minPhase = std::min(t.minPhase, at - lastClock);
    lastClock = at;
    if (c.c4) {  // rising
      if (pending && pending->next == kNever) {
        pending->next = at;
        pending->nextIsClock = true;
      }
      if (phase != Command && bits == 0) op.frameStart = at;
      continue;
    }
    // Falling: a bit.
    if (phase != Read) {
      t.minSetup = std::min(t.minSetup, at - dataChange);
      lastFall = at;
    } else {
      lastFall = kNever;
    }
    if (phase != Read) shift |= uint32_t(c.c7 ? 1 : 0) << bits;
    ++bits;
    if (phase == Command && bits == 6) {
      op = PicOp{};
      op.command = uint8_t(shift & 0x3F);
      op.commandEnd = op.end = at;
      op.entry = int(t.entries.size());
      bits = 0;
      shift = 0;
      if (HasData(op.command)) {
        phase = (op.command == 0x04 || op.command == 0x05) ? Read : Load;
      } else {
        t.ops.push_back(op);
        pending = &t.ops.back();
      }
    } else if (phase != Command && bits == 16) {
      op.data = uint16_t((shift >> 1) & 0x3FFF);
      op.end = at;
      t.ops.push_back(op);
      pending = &t.ops.back();
      phase = Command;
      bits = 0;
      shift = 0;
    }
  }
  return t;
}

// ---- AVR: SCK (C4), MOSI (C8), RESET on RST ----

struct AvrInstruction {
  uint8_t b[4] = {};
  uint64_t start = 0;  // the first rising edge of SCK
  uint64_t end = 0;    // the last falling edge
};

struct AvrTrace {
  std::vector<AvrInstruction> instructions;
  std::vector<uint64_t> resetLows;                   // RESET went low with Vcc on (or Vcc came)
  std::vector<std::pair<uint64_t, uint64_t>> pulses;  // positive RESET pulses: rise, fall
  uint64_t minHigh = kNever, minLow = kNever;         // SCK phases while RESET is low
};

inline AvrTrace DecodeAvr(const std::vector<Sample>& s) {
  AvrTrace t;
  if (s.empty()) return t;
  AvrInstruction cur;
  int bits = 0;
  uint64_t lastSck = s[0].cycle, riseAt = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const Contacts& p = s[i - 1].c;
    const Contacts& c = s[i].c;
    const uint64_t at = s[i].cycle;
    const bool low = c.vcc && c.rst == Rst::Low, wasLow = p.vcc && p.rst == Rst::Low;
    if (low != wasLow) {
      bits = 0;
      if (low) {
        t.resetLows.push_back(at);
        if (p.vcc && p.rst == Rst::High && riseAt != 0) t.pulses.push_back({riseAt, at});
      } else if (c.vcc && c.rst == Rst::High) {
        riseAt = at;
      }
    }
    if (c.c4 == p.c4) continue;
    if (low) {
      (c.c4 ? t.minLow : t.minHigh) = std::min(c.c4 ? t.minLow : t.minHigh, at - lastSck);
    }
    lastSck = at;
    if (!low) continue;
    if (c.c4) {
      if (bits == 0) cur = AvrInstruction{{}, at, 0};
      cur.b[bits / 8] = uint8_t(cur.b[bits / 8] << 1 | (c.c8 ? 1 : 0));
      continue;
    }
    if (++bits == 32) {
      cur.end = at;
      t.instructions.push_back(cur);
      bits = 0;
    }
  }
  return t;
}

// ---- The box's characters on the I/O line (C7 as the box drives it) ----

struct IoFrame {
  uint8_t value = 0;
  uint64_t start = 0;
  double bit = 0;  // the bit time it was decoded at, in cycles
  std::vector<uint64_t> edges;  // every edge after the start edge, with the bit it begins
  std::vector<int> edgeBits;
};

// One bit of `clocks` card clocks in board cycles: 1662.75 at 372.
constexpr double BitCycles(double clocks) { return clocks * 16e6 / 3579545.0; }
constexpr double kEtuCycles = BitCycles(372);

// The box's characters on C7: the first `slowFrames` at `slowBit` cycles a bit, the rest at
// `fastBit` (a fast exchange's, after its mode character and count).
inline std::vector<IoFrame> DecodeBoxFrames(const std::vector<Sample>& s, size_t slowFrames = SIZE_MAX,
                                            double slowBit = kEtuCycles, double fastBit = kEtuCycles) {
  std::vector<IoFrame> frames;
  for (size_t i = 1; i < s.size(); ++i) {
    const bool fell = s[i - 1].c.c7 && !s[i].c.c7 && s[i].c.c7Driven;
    if (!fell) continue;
    IoFrame f;
    f.start = s[i].cycle;
    const double bit = frames.size() < slowFrames ? slowBit : fastBit;
    bool level = false;
    size_t j = i + 1;
    const uint64_t endAt = f.start + uint64_t(10.5 * bit);
    for (; j < s.size() && s[j].cycle < endAt; ++j) {
      if (s[j].c.c7 == level) continue;
      level = s[j].c.c7;
      f.edges.push_back(s[j].cycle);
      f.edgeBits.push_back(int(double(s[j].cycle - f.start) / bit + 0.5));
    }
    // The value: the level in each bit's middle.
    for (int d = 0; d < 8; ++d) {
      const uint64_t mid = f.start + uint64_t((d + 1.5) * bit);
      bool v = false;
      for (size_t k = i; k < s.size() && s[k].cycle <= mid; ++k) v = s[k].c.c7;
      if (v) f.value |= uint8_t(1u << d);
    }
    f.bit = bit;
    frames.push_back(f);
    i = j - 1;
  }
  return frames;
}

}  // namespace tarvik::sim::probe
