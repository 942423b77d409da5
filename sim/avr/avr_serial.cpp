#include "sim/avr/avr_serial.h"

namespace tarvik::sim {

namespace {
constexpr uint8_t kEnable1 = 0xAC, kEnable2 = 0x53;
constexpr uint8_t kReadFlash = 0x20, kWriteFlash = 0x40, kHighByte = 0x08;
constexpr uint8_t kReadEeprom = 0xA0, kWriteEeprom = 0xC0, kReadSignature = 0x30;
constexpr uint64_t kSecondNs = 1000000000;

uint8_t UndefinedUnlike(uint8_t meant) {
  return meant == AvrSerialPort::kUndefined ? uint8_t(~AvrSerialPort::kUndefined)
                                            : AvrSerialPort::kUndefined;
}
}  // namespace

bool AvrSerialPort::rc() const {
  return chip_.avrRcOscillator();
}

uint64_t AvrSerialPort::sampleHz() const {
  return rc() ? FigureValue(Fig::AvrRcHz) : clockHz_;
}

void AvrSerialPort::resetLow(bool sck, uint64_t ns) {
  if (resetHighSeen_) {
    // A positive pulse on RESET: it must last two clock periods to be seen.
    resetHighSeen_ = false;
    const uint64_t pulse = ns - resetHighNs_;
    if (pulse * sampleHz() < FigureValue(Fig::AvrResetPulseClocks) * kSecondNs) {
      ++shortPulses_;
      listening_ = saved_.listening;
      enabled_ = saved_.enabled;
      afterEraseLock_ = saved_.afterEraseLock;
      awaitingPulse_ = saved_.awaitingPulse;
      return;  // not seen: the chip goes on as it was
    }
  }
  listening_ = !sck;
  awaitingPulse_ = sck;  // SCK may have been high: only a RESET pulse brings the chip in
  resetLowNs_ = ns;
  enabled_ = false;
  afterEraseLock_ = false;
  sckBox_ = sckSeen_ = sck;
  lastEdgeNs_ = ns;
  shift_ = 0;
  bits_ = 0;
  byteIndex_ = 0;
}

void AvrSerialPort::resetHigh(uint64_t ns) {
  saved_ = {listening_, enabled_, afterEraseLock_, awaitingPulse_};
  awaitingPulse_ = false;
  if (ns < busyUntil_) cut();
  listening_ = false;
  enabled_ = false;
  resetHighSeen_ = true;
  resetHighNs_ = ns;
}

void AvrSerialPort::powerOff(uint64_t ns) {
  resetHigh(ns);
  resetHighSeen_ = false;
}

void AvrSerialPort::cut() {
  // The cells the programming time was writing hold neither the old value nor the new one.
  ++cut_;
  switch (busy_) {
    case Busy::Flash: {
      uint16_t& w = chip_.program()[busyAddr_ % chip_.program().size()];
      const uint8_t bad = UndefinedUnlike(busyValue_);
      w = busyHigh_ ? uint16_t((w & 0x00FF) | bad << 8) : uint16_t((w & 0xFF00) | bad);
      break;
    }
    case Busy::Eeprom:
      chip_.data()[busyAddr_ % chip_.data().size()] = UndefinedUnlike(busyValue_);
      break;
    case Busy::Erase:
      chip_.program().assign(chip_.program().size(), uint16_t(kUndefined * 0x0101));
      chip_.data().assign(chip_.data().size(), kUndefined);
      break;
    case Busy::Lock:
    case Busy::None:
      break;
  }
  busy_ = Busy::None;
  busyUntil_ = 0;
}

bool AvrSerialPort::polled(uint8_t op, uint32_t word, uint32_t cell, uint64_t ns,
                           uint8_t& value) const {
  if (busy_ == Busy::Flash && (op & ~kHighByte) == kReadFlash && word == busyAddr_ &&
      ((op & kHighByte) != 0) == busyHigh_) {
    value = uint8_t(FigureValue(Fig::AvrFlashPoll));
    return true;
  }
  if (busy_ == Busy::Eeprom && op == kReadEeprom && cell == busyAddr_) {
    // The byte is erased first, then written: P1 for the first half of the time, then P2.
    const bool erasing = ns < busyFrom_ + (busyUntil_ - busyFrom_) / 2;
    value = uint8_t(FigureValue(erasing ? Fig::AvrEepromPollP1 : Fig::AvrEepromPollP2));
    return true;
  }
  return false;
}

void AvrSerialPort::sckEdge(bool sck, bool mosi, uint64_t ns) {
  if (sck == sckBox_) return;
  sckBox_ = sck;
  const uint64_t phaseNs = ns - lastEdgeNs_;
  lastEdgeNs_ = ns;
  // Powered with SCK high and never given the pulse: it does not see the clock.
  if (awaitingPulse_ && sck) ++missedEdges_;
  if (!listening_) return;
  const bool clocked = clockRunning_ || rc();
  if (!listening(ns) || !clocked || phaseNs * sampleHz() <= kMinPhaseClocks * kSecondNs) {
    ++missedEdges_;
    return;
  }
  if (sck == sckSeen_) return;  // the chip missed the edge before: it is back in step
  sckSeen_ = sck;
  if (sck) {
    sampled_ = mosi;
    return;
  }
  shift_ = static_cast<uint8_t>(shift_ << 1 | (sampled_ ? 1 : 0));
  if (++bits_ == 8) {
    bits_ = 0;
    byteDone(ns);
  }
}

void AvrSerialPort::byteDone(uint64_t ns) {
  if (ns >= busyUntil_) busy_ = Busy::None;
  if (!enabled_) {
    // Looks for Programming Enable at every byte: the byte before and this one.
    const uint8_t previous = bytes_[0];
    bytes_[0] = shift_;
    if (previous == kEnable1 && shift_ == kEnable2) {
      if (busy_ != Busy::None) ++refused_;
      enabled_ = true;
      bytes_[0] = kEnable1;
      bytes_[1] = kEnable2;
      byteIndex_ = 2;  // the third byte echoes 0x53, the fourth is ignored
    } else {
      shift_ = 0;  // out of step, or not yet enabled: nothing goes back
    }
    return;
  }
  bytes_[byteIndex_] = shift_;
  const bool busy = busy_ != Busy::None;
  const uint8_t op = bytes_[0];
  const uint32_t word = uint32_t(bytes_[1] & 0x0F) << 8 | bytes_[2];
  const uint32_t cell = uint32_t(bytes_[1] & 0x01) << 8 | bytes_[2];
  if (byteIndex_ == 2) {
    byteIndex_ = 3;
    polledRead_ = false;
    if (busy) {
      uint8_t v = 0;
      polledRead_ = polled(op, word, cell, ns, v);
      if (polledRead_) shift_ = v;
      return;
    }
    // A read puts its answer in the register for the fourth byte; a chip in lock mode 3
    // gives nothing and the byte just received goes back out.
    const bool verify = chip_.avrLockMode() < 3;
    if ((op & ~kHighByte) == kReadFlash) {
      const uint16_t w = chip_.avrReadFlash(word);
      if (verify) shift_ = static_cast<uint8_t>(op & kHighByte ? w >> 8 : w & 0xFF);
    } else if (op == kReadEeprom) {
      if (verify) shift_ = chip_.avrReadEeprom(cell);
    } else if (op == kReadSignature) {
      const unsigned index = bytes_[2] & 3u;
      if (verify) shift_ = index < 3 ? chip_.avrSignature()[index] : 0xFF;
    }
    return;
  }
  if (byteIndex_ < 3) {
    ++byteIndex_;
    return;
  }
  byteIndex_ = 0;
  if (busy) {
    // Only a read of the location being programmed is answered during a programming time.
    if (!polledRead_) ++refused_;
    polledRead_ = false;
    return;
  }
  const bool writes = (op & ~kHighByte) == kWriteFlash || op == kWriteEeprom ||
                      (op == kEnable1 && (bytes_[1] & 0xE0) != 0x40);
  if (!writes) return;
  const bool erase = op == kEnable1 && (bytes_[1] & 0xE0) == 0x80;
  if (afterEraseLock_ && !erase) {
    ++afterErase_;  // the erased chip waits for a RESET pulse and a new Programming Enable
    return;
  }
  busyFrom_ = ns;
  if ((op & ~kHighByte) == kWriteFlash) {
    // One byte of the word; the other stays as it is (flash bits only go from 1 to 0).
    const uint16_t w = op & kHighByte ? static_cast<uint16_t>(bytes_[3] << 8 | 0xFF)
                                      : static_cast<uint16_t>(0xFF00 | bytes_[3]);
    chip_.avrWriteFlash(word, w);
    busy_ = Busy::Flash;
    busyAddr_ = word;
    busyHigh_ = (op & kHighByte) != 0;
    busyValue_ = bytes_[3];
    busyUntil_ = ns + FigureValue(Fig::AvrFlashWriteNs);
  } else if (op == kWriteEeprom) {
    chip_.avrWriteEeprom(cell, bytes_[3]);
    busy_ = Busy::Eeprom;
    busyAddr_ = cell;
    busyValue_ = bytes_[3];
    busyUntil_ = ns + FigureValue(Fig::AvrEepromWriteNs);
  } else if (erase) {
    chip_.avrChipErase();
    busy_ = Busy::Erase;
    afterEraseLock_ = true;
    busyUntil_ = ns + FigureValue(Fig::AvrEraseNs);
  } else if ((bytes_[1] & 0xE0) == 0xE0) {
    chip_.avrWriteLockBits(bytes_[1]);
    busy_ = Busy::Lock;
    busyUntil_ = ns + FigureValue(Fig::AvrFlashWriteNs);
  }
}

}  // namespace tarvik::sim
