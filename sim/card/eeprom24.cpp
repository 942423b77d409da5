#include "sim/card/eeprom24.h"

#include <algorithm>

#include "sim/box/chips.h"

namespace tarvik::sim {

// The bus protocol of the 24Cxx family: a start condition (SDA falls while SCL is high)
// opens a transfer, a stop condition (SDA rises while SCL is high) ends it. Data bits are
// taken on the rising edge of SCL and changed by the sender while SCL is low; the ninth
// clock of each byte carries the receiver's acknowledge (SDA low).
//
// Device address byte: 1010 A2 A1 A0 R/W. The A pins are tied low, so the larger parts
// answer only to 1010 000x; the 24C16 has no A pins and takes those three bits as the
// block bits, the high bits of its 11-bit word address. The 24C16 then takes one word
// address byte, the larger parts two (unused high bits ignored).
//
// Writes go into a page buffer; the address rolls over inside the page. A stop condition
// right after a data byte's acknowledge starts the write cycle (5 ms at most, or 10 ms for
// the older parts: setWriteCycleNs()), during which the device does not acknowledge its
// address. Reads deliver the byte at the address counter
// and advance it, rolling over from the last cell to cell 0; a master acknowledge asks for
// the next byte, no acknowledge ends the read.

Eeprom24::Eeprom24(EepromKind kind)
    : kind_(kind), writeCycleNs_(FigureValue(Fig::Ee24WriteCycleNs)) {
  size_t n = 2048;
  switch (kind) {
    case EepromKind::C16:
      n = 2048;
      break;
    case EepromKind::C64:
      n = 8192;
      break;
    case EepromKind::C128:
      n = 16384;
      break;
    case EepromKind::C256:
      n = 32768;
      break;
  }
  cells_.assign(n, 0xFF);
}

size_t Eeprom24::pageSize() const {
  switch (kind_) {
    case EepromKind::C16:
      return 16;
    case EepromKind::C64:
      return 32;
    default:
      return 64;
  }
}

void Eeprom24::checkTiming(const char* name, uint64_t since, uint64_t timeNs, uint64_t minimum) {
  if (since == kNone || timeNs - since >= minimum) return;
  if (timingViolations_++ == 0) {
    firstTimingViolation_ = std::string(name) + " " + std::to_string(timeNs - since) + " ns < " +
                            std::to_string(minimum) + " ns";
  }
}

void Eeprom24::drive(bool scl, bool sda, uint64_t timeNs) {
  if (timeNs < lastNs_) {  // a new card session counts its time from 0 again
    sclRiseNs_ = sclFallNs_ = sdaChangeNs_ = startNs_ = stopNs_ = kNone;
  }
  lastNs_ = timeNs;
  // When SCL and SDA change together, take the safe order: a falling SCL first (the data
  // change then happens with SCL low), a rising SCL last.
  if (scl_ && !scl) {
    scl_ = false;
    checkTiming("tHIGH", sclRiseNs_, timeNs, timing_.high);
    if (startNs_ != kNone && (sclRiseNs_ == kNone || startNs_ > sclRiseNs_)) {
      checkTiming("tHD:STA", startNs_, timeNs, timing_.holdStart);
    }
    sclFallNs_ = timeNs;
    onSclFall(timeNs);
  }
  if (sda != masterSda_) {
    masterSda_ = sda;
    sdaChangeNs_ = timeNs;
  }
  bool line = sda && out_;
  if (line != sda_) {
    sda_ = line;
    if (scl_) {
      if (line) {
        checkTiming("tSU:STO", sclRiseNs_, timeNs, timing_.setupStop);
        stopNs_ = timeNs;
        onStop(timeNs);
      } else {
        checkTiming("tSU:STA", sclRiseNs_, timeNs, timing_.setupStart);
        checkTiming("tBUF", stopNs_, timeNs, timing_.busFree);
        startNs_ = timeNs;
        stopNs_ = kNone;
        onStart();
      }
    }
  }
  if (!scl_ && scl) {
    scl_ = true;
    checkTiming("tLOW", sclFallNs_, timeNs, timing_.low);
    checkTiming("tSU:DAT", sdaChangeNs_, timeNs, timing_.setupData);
    sclRiseNs_ = timeNs;
    onSclRise();
  }
}

void Eeprom24::undefinePage(size_t base) {
  const size_t page = pageSize();
  std::fill_n(cells_.begin() + static_cast<ptrdiff_t>(base), page, kUndefined);
}

void Eeprom24::powerDown(uint64_t timeNs) {
  if (cycleKnown_ && (timeNs < busyUntilNs_ || timeNs < cycleStartNs_)) {
    ++cutWriteCycles_;
    undefinePage(cyclePage_);
  }
  masterStopped(timeNs);
}

uint64_t Eeprom24::masterStopped(uint64_t timeNs) {
  if (phase_ == Phase::Write && pageBytes_ > 0) ++abandonedWrites_;
  uint64_t remaining = 0;
  if (cycleKnown_ && timeNs < cycleStartNs_) {
    // The stop that began this cycle came after the moment the master stopped.
    ++abandonedWrites_;
    undefinePage(cyclePage_);
  } else if (cycleKnown_ && timeNs < busyUntilNs_) {
    remaining = busyUntilNs_ - timeNs;
  }
  powerDown();
  return remaining;
}

void Eeprom24::powerLostDuringCycle() {
  ++cutWriteCycles_;
  undefinePage(cyclePage_);
}

void Eeprom24::powerDown() {
  // Only the bus state is lost; card time begins again.
  cycleKnown_ = false;
  phase_ = Phase::Idle;
  out_ = true;
  bit_ = 0;
  scl_ = true;
  sda_ = true;
  masterSda_ = true;
  busyUntilNs_ = 0;
  sclRiseNs_ = sclFallNs_ = sdaChangeNs_ = startNs_ = stopNs_ = kNone;
}

void Eeprom24::onStart() {
  // A start inside a write (before its stop) abandons the page buffer.
  if (phase_ == Phase::Write && pageBytes_ > 0) ++abandonedWrites_;
  phase_ = Phase::Device;
  bit_ = 0;
  shift_ = 0;
  out_ = true;
  readAfterAck_ = false;
  pageBytes_ = 0;
}

void Eeprom24::onStop(uint64_t timeNs) {
  // The stop follows the acknowledge of the last data byte; the rising SCL that carries
  // it was taken as the first bit of a byte that never came, so one bit may be counted.
  if (phase_ == Phase::Write && pageBytes_ > 0 && bit_ <= 1) {
    std::copy(page_.begin(), page_.end(), cells_.begin() + static_cast<ptrdiff_t>(pageBase_));
    pointer_ = pageBase_ + pageOffset_;
    busyUntilNs_ = timeNs + writeCycleNs_;
    cycleStartNs_ = timeNs;
    cyclePage_ = pageBase_;
    cycleKnown_ = true;
  } else if (phase_ == Phase::Write && pageBytes_ > 0) {
    ++abandonedWrites_;  // a stop inside a byte: the page is not written
  }
  phase_ = Phase::Idle;
  pageBytes_ = 0;
  bit_ = 0;
  out_ = true;
}

void Eeprom24::onSclRise() {
  if (phase_ == Phase::Idle) return;
  if (phase_ == Phase::Read) {
    if (bit_ < 8) {
      ++bit_;  // the master samples our bit
    } else if (bit_ == 9) {
      acked_ = !sda_;  // the master's acknowledge
      bit_ = 10;
    }
    return;
  }
  if (bit_ < 8) {
    shift_ = static_cast<uint8_t>(shift_ << 1 | (sda_ ? 1 : 0));
    ++bit_;
  } else if (bit_ == 9) {
    bit_ = 10;  // the master samples our acknowledge
  }
}

void Eeprom24::onSclFall(uint64_t timeNs) {
  if (phase_ == Phase::Idle) return;
  if (phase_ == Phase::Read) {
    if (bit_ >= 1 && bit_ <= 7) {
      out_ = ((shift_ >> (7 - bit_)) & 1) != 0;
    } else if (bit_ == 8) {
      out_ = true;  // release SDA for the master's acknowledge
      bit_ = 9;
    } else if (bit_ == 10) {
      if (acked_) {
        loadReadByte();
      } else {
        phase_ = Phase::Idle;  // no acknowledge: wait for the stop
        out_ = true;
      }
    }
    return;
  }
  if (bit_ == 8) {
    acked_ = takeByte(shift_, timeNs);
    out_ = !acked_;
    bit_ = 9;
  } else if (bit_ == 10) {
    out_ = true;
    bit_ = 0;
    shift_ = 0;
    if (!acked_) {
      phase_ = Phase::Idle;
    } else if (readAfterAck_) {
      readAfterAck_ = false;
      phase_ = Phase::Read;
      loadReadByte();
    }
  }
}

bool Eeprom24::takeByte(uint8_t b, uint64_t timeNs) {
  const size_t page = pageSize();
  switch (phase_) {
    case Phase::Device: {
      if ((b >> 4) != 0xA) return false;
      uint8_t select = (b >> 1) & 7;
      if (kind_ != EepromKind::C16 && select != 0) return false;
      if (timeNs < busyUntilNs_) return false;  // write cycle in progress
      if (b & 1) {
        readAfterAck_ = true;
      } else if (kind_ == EepromKind::C16) {
        addrHigh_ = select;
        phase_ = Phase::AddrLow;
      } else {
        phase_ = Phase::AddrHigh;
      }
      return true;
    }
    case Phase::AddrHigh:
      addrHigh_ = b;
      phase_ = Phase::AddrLow;
      return true;
    case Phase::AddrLow:
      pointer_ = (size_t{addrHigh_} << 8 | b) & addressMask();
      pageBase_ = pointer_ & ~(page - 1);
      pageOffset_ = pointer_ & (page - 1);
      pageBytes_ = 0;
      page_.assign(cells_.begin() + static_cast<ptrdiff_t>(pageBase_),
                   cells_.begin() + static_cast<ptrdiff_t>(pageBase_ + page));
      phase_ = Phase::Write;
      return true;
    case Phase::Write:
      page_[pageOffset_] = b;
      pageOffset_ = (pageOffset_ + 1) & (page - 1);
      ++pageBytes_;
      return true;
    default:
      return false;
  }
}

void Eeprom24::loadReadByte() {
  shift_ = cells_[pointer_];
  pointer_ = (pointer_ + 1) & addressMask();
  bit_ = 0;
  out_ = (shift_ & 0x80) != 0;
}

}  // namespace tarvik::sim
