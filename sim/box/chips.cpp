#include "sim/box/chips.h"

#include <algorithm>
#include <stdexcept>

namespace tarvik::sim {

namespace {

constexpr uint32_t kMs = 1000000;

// Device ID words (configuration address 0x2006): device bits 13..5, revision bits 4..0
// (revision 0 here). The cards' PIC16F84(A) is modelled as the PIC16F84A, whose device
// bits are 00 0101 011; the older PIC16F84 has no device ID (its 0x2006 reads erased).
constexpr std::array<ChipInfo, 11> kChips = {{
    {CardCpu::Pic16F84, "PIC16F84A", 1024, 64, 0x0560, 0x3FFF, {}, 0, 0, 0},
    {CardCpu::Pic16F627, "PIC16F627", 1024, 128, 0x07A0, 0x3DFF, {}, 0, 0, 0},
    {CardCpu::Pic16F628, "PIC16F628", 2048, 128, 0x07C0, 0x3DFF, {}, 0, 0, 0},
    {CardCpu::Pic16F873, "PIC16F873", 4096, 128, 0x0960, 0x3BFF, {}, 0, 0, 0},
    {CardCpu::Pic16F874, "PIC16F874", 4096, 128, 0x0920, 0x3BFF, {}, 0, 0, 0},
    {CardCpu::Pic16F876, "PIC16F876", 8192, 256, 0x09E0, 0x3BFF, {}, 0, 0, 0},
    {CardCpu::Pic16F877, "PIC16F877", 8192, 256, 0x09A0, 0x3BFF, {}, 0, 0, 0},
    {CardCpu::At90S2323,
     "AT90S2323",
     1024,
     128,
     0,
     0,
     {0x1E, 0x91, 0x02},
     4 * kMs,
     4 * kMs,
     8 * kMs},
    {CardCpu::At90S2343,
     "AT90S2343",
     1024,
     128,
     0,
     0,
     {0x1E, 0x91, 0x03},
     4 * kMs,
     4 * kMs,
     8 * kMs},
    {CardCpu::At90S8515,
     "AT90S8515",
     4096,
     512,
     0,
     0,
     {0x1E, 0x93, 0x01},
     4 * kMs,
     4 * kMs,
     8 * kMs},
    {CardCpu::At90S8535,
     "AT90S8535",
     4096,
     512,
     0,
     0,
     {0x1E, 0x93, 0x03},
     4 * kMs,
     4 * kMs,
     8 * kMs},
}};

enum class PicGroup { F84, F62x, F87x };

PicGroup GroupOf(CardCpu cpu) {
  if (cpu == CardCpu::Pic16F84) return PicGroup::F84;
  if (cpu == CardCpu::Pic16F627 || cpu == CardCpu::Pic16F628) return PicGroup::F62x;
  return PicGroup::F87x;
}

// Configuration-word bits that only a bulk erase can set back to 1 (code and data
// protection), per group.
uint16_t ProtectionBits(PicGroup g) {
  switch (g) {
    case PicGroup::F84:
      return 0x3FF0;  // CP, bits 13..4
    case PicGroup::F62x:
      return 0x3D00;  // CP1:CP0 twice (13..12, 11..10), CPD (8)
    case PicGroup::F87x:
      return 0x3130;  // CP1:CP0 twice (13..12, 5..4), CPD (8)
  }
  return 0;
}

// A code-protected PIC reads every protected program word as 0x0000 and, with CPD, every
// data EEPROM cell as 0x00.
constexpr uint16_t kProtectedWord = 0x0000;
constexpr uint8_t kProtectedData = 0x00;

// AT90S lock mode 3 (LB1 and LB2 programmed): the memories no longer answer the serial
// interface, which then shifts out the byte it has just received, the low address byte of
// the read instruction. A flash word therefore reads as that byte twice, an EEPROM byte as
// that byte, and the three signature bytes as their addresses 00 01 02.
uint8_t LockedEcho(uint32_t address) {
  return static_cast<uint8_t>(address & 0xFF);
}

}  // namespace

uint64_t PicProgramNs(CardCpu cpu) {
  switch (GroupOf(cpu)) {
    case PicGroup::F84:
      return FigureValue(Fig::Pic84ProgramNs);
    case PicGroup::F62x:
      return FigureValue(Fig::Pic62xProgramNs);
    case PicGroup::F87x:
      break;
  }
  return FigureValue(Fig::Pic87xProgramNs);
}

uint64_t PicProgramOnlyNs(CardCpu cpu) {
  return GroupOf(cpu) == PicGroup::F87x ? FigureValue(Fig::Pic87xProgramOnlyNs) : PicProgramNs(cpu);
}

uint64_t PicEraseNs(CardCpu cpu) {
  switch (GroupOf(cpu)) {
    case PicGroup::F84:
      return FigureValue(Fig::Pic84EraseNs);
    case PicGroup::F62x:
      return FigureValue(Fig::Pic62xEraseNs);
    case PicGroup::F87x:
      break;
  }
  return FigureValue(Fig::Pic87xEraseNs);
}

const ChipInfo& InfoOf(CardCpu cpu) {
  for (const ChipInfo& c : kChips) {
    if (c.cpu == cpu) return c;
  }
  throw std::out_of_range("unknown chip");
}

Chip::Chip(CardCpu cpu) : info_(&InfoOf(cpu)) {
  if (isPic()) {
    picBulkErase();
  } else {
    avrChipErase();
  }
}

CardChipView Chip::view() const {
  return CardChipView{cpu(), std::span<const uint16_t>(program_),
                      isPic() ? config_[kPicConfigWordIndex] : uint16_t{0}};
}

// ---- PIC ----

bool Chip::picProgramProtected(uint32_t address) const {
  const uint32_t size = info_->programWords;
  address %= size;
  const uint16_t cw = config_[kPicConfigWordIndex];
  switch (GroupOf(cpu())) {
    case PicGroup::F84:
      // CP bits 13..4 are all programmed together; any of them at 0 protects everything.
      return (cw & 0x3FF0) != 0x3FF0;
    case PicGroup::F62x: {
      // CP1:CP0 (bits 13..12): 11 off, 10 from 0x400, 01 from 0x200, 00 all (up to 0x7FF).
      const uint32_t starts[4] = {0x000, 0x200, 0x400, 0x800};
      return address >= starts[(cw >> 12) & 3];
    }
    case PicGroup::F87x: {
      // CP1:CP0 (bits 13..12): 11 off, 10 the last 256 words, 01 the upper half, 00 all.
      const uint32_t starts[4] = {0, size / 2, size - 256, size};
      return address >= starts[(cw >> 12) & 3];
    }
  }
  return false;
}

bool Chip::picDataProtected() const {
  if (GroupOf(cpu()) == PicGroup::F84) {
    // The PIC16F84(A) has no separate data protection bit: its CP bits cover the data
    // EEPROM as well.
    return picProgramProtected(0);
  }
  return (config_[kPicConfigWordIndex] & 0x0100) == 0;  // CPD programmed
}

uint16_t Chip::picReadProgram(uint32_t address) const {
  if (picProgramProtected(address)) return kProtectedWord;
  return program_[address % program_.size()];
}

void Chip::picWriteProgram(uint32_t address, uint16_t word) {
  if (picProgramProtected(address)) return;  // protected memory cannot be programmed
  program_[address % program_.size()] = word & 0x3FFF;
}

uint8_t Chip::picReadData(uint32_t address) const {
  if (picDataProtected()) return kProtectedData;
  return data_[address % data_.size()];
}

void Chip::picWriteData(uint32_t address, uint8_t value) {
  if (picDataProtected()) return;
  data_[address % data_.size()] = value;
}

uint16_t Chip::picReadConfig(int index) const {
  if (index == kPicDeviceIdIndex) return info_->deviceId;
  return config_[static_cast<size_t>(index) % kPicConfigWords];
}

void Chip::picWriteConfig(int index, uint16_t word) {
  word &= 0x3FFF;
  if (index == kPicDeviceIdIndex || index == 4 || index == 5) return;  // read-only / reserved
  if (index != kPicConfigWordIndex) {
    config_[static_cast<size_t>(index)] = word;
    return;
  }
  const uint16_t unimplemented = static_cast<uint16_t>(~info_->configImplemented & 0x3FFF);
  // A protection bit once programmed (0) stays programmed until a bulk erase.
  const uint16_t prot = ProtectionBits(GroupOf(cpu()));
  const uint16_t old = config_[kPicConfigWordIndex];
  uint16_t next = static_cast<uint16_t>((word & ~prot) | (word & old & prot));
  config_[kPicConfigWordIndex] = static_cast<uint16_t>(next | unimplemented);
}

void Chip::picBulkErase() {
  program_.assign(info_->programWords, kPicErased);
  data_.assign(info_->dataBytes, 0xFF);
  config_.fill(kPicErased);
  config_[kPicDeviceIdIndex] = info_->deviceId;
}

// ---- AVR ----

int Chip::avrLockMode() const {
  const bool lb1 = (lockBits_ & 0x02) == 0;
  const bool lb2 = (lockBits_ & 0x04) == 0;
  if (lb1 && lb2) return 3;
  if (lb1) return 2;
  return 1;  // LB2 alone is reserved; the chips treat it as unlocked
}

uint16_t Chip::avrReadFlash(uint32_t wordAddress) const {
  if (avrLockMode() == 3) return static_cast<uint16_t>(LockedEcho(wordAddress) * 0x0101);
  return program_[wordAddress % program_.size()];
}

void Chip::avrWriteFlash(uint32_t wordAddress, uint16_t word) {
  if (avrLockMode() >= 2) return;
  // Flash cells can only be programmed from 1 to 0; chip erase sets them back to 1.
  program_[wordAddress % program_.size()] &= word;
}

uint8_t Chip::avrReadEeprom(uint32_t address) const {
  if (avrLockMode() == 3) return LockedEcho(address);
  return data_[address % data_.size()];
}

void Chip::avrWriteEeprom(uint32_t address, uint8_t value) {
  if (avrLockMode() >= 2) return;
  // The AT90S EEPROM erases the byte before it writes it (an erase-write cycle).
  data_[address % data_.size()] = value;
}

std::array<uint8_t, 3> Chip::avrSignature() const {
  if (avrLockMode() == 3) return {LockedEcho(0), LockedEcho(1), LockedEcho(2)};
  return info_->signature;
}

void Chip::avrWriteLockBits(uint8_t value) {
  lockBits_ &= static_cast<uint8_t>(value | 0xF9);
}

void Chip::avrChipErase() {
  program_.assign(info_->programWords, 0xFFFF);
  data_.assign(info_->dataBytes, 0xFF);
  lockBits_ = 0xFF;
}

}  // namespace tarvik::sim
