#include "sim/avr/avr_serial.h"

namespace tarvik::sim {

namespace {
constexpr uint8_t kEnable1 = 0xAC, kEnable2 = 0x53;
constexpr uint8_t kReadFlash = 0x20, kWriteFlash = 0x40, kHighByte = 0x08;
constexpr uint8_t kReadEeprom = 0xA0, kWriteEeprom = 0xC0, kReadSignature = 0x30;
}  // namespace

void AvrSerialPort::resetLow(bool sck, uint64_t ns) {
  listening_ = !sck;
  resetLowNs_ = ns;
  enabled_ = false;
  sckBox_ = sckSeen_ = sck;
  lastEdgeNs_ = ns;
  shift_ = 0;
  bits_ = 0;
  byteIndex_ = 0;
}

void AvrSerialPort::resetHigh() {
  listening_ = false;
  enabled_ = false;
}

void AvrSerialPort::sckEdge(bool sck, bool mosi, uint64_t ns) {
  if (sck == sckBox_) return;
  sckBox_ = sck;
  const uint64_t phaseNs = ns - lastEdgeNs_;
  lastEdgeNs_ = ns;
  if (!listening_) return;
  if (!listening(ns) || !clockRunning_ ||
      phaseNs * clockHz_ <= kMinPhaseClocks * uint64_t{1000000000}) {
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
  if (!enabled_) {
    // Looks for Programming Enable at every byte: the byte before and this one.
    const uint8_t previous = bytes_[0];
    bytes_[0] = shift_;
    if (previous == kEnable1 && shift_ == kEnable2) {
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
  const bool busy = ns < busyUntil_;
  const uint8_t op = bytes_[0];
  if (byteIndex_ == 2) {
    byteIndex_ = 3;
    if (busy) return;
    // A read puts its answer in the register for the fourth byte; a chip in lock mode 3
    // gives nothing and the byte just received goes back out.
    const bool verify = chip_.avrLockMode() < 3;
    const uint32_t word = uint32_t(bytes_[1] & 0x0F) << 8 | bytes_[2];
    const uint32_t cell = uint32_t(bytes_[1] & 0x01) << 8 | bytes_[2];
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
  const bool writes = (op & ~kHighByte) == kWriteFlash || op == kWriteEeprom ||
                      (op == kEnable1 && (bytes_[1] & 0xE0) != 0x40);
  if (!writes) return;
  if (busy) {
    ++refused_;
    return;
  }
  const ChipInfo& info = chip_.info();
  const uint32_t word = uint32_t(bytes_[1] & 0x0F) << 8 | bytes_[2];
  const uint32_t cell = uint32_t(bytes_[1] & 0x01) << 8 | bytes_[2];
  if ((op & ~kHighByte) == kWriteFlash) {
    // One byte of the word; the other stays as it is (flash bits only go from 1 to 0).
    const uint16_t w = op & kHighByte ? static_cast<uint16_t>(bytes_[3] << 8 | 0xFF)
                                      : static_cast<uint16_t>(0xFF00 | bytes_[3]);
    chip_.avrWriteFlash(word, w);
    busyUntil_ = ns + info.flashWriteNs;
  } else if (op == kWriteEeprom) {
    chip_.avrWriteEeprom(cell, bytes_[3]);
    busyUntil_ = ns + info.eepromWriteNs;
  } else if ((bytes_[1] & 0xE0) == 0x80) {
    chip_.avrChipErase();
    busyUntil_ = ns + info.chipEraseNs;
  } else if ((bytes_[1] & 0xE0) == 0xE0) {
    chip_.avrWriteLockBits(bytes_[1]);
    busyUntil_ = ns + info.flashWriteNs;
  }
}

}  // namespace tarvik::sim
