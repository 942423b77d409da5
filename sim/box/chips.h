// The microcontrollers of the cards as the programmer box sees them in programming mode:
// memory sizes, configuration area and device identification (PIC), signature and lock
// bits (AVR), code protection, erase and programming times. Values are those of each chip's
// datasheet and programming specification (docs/virtual-programmer.md lists them).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/card/card_side.h"

namespace tarvik::sim {

struct ChipInfo {
  CardCpu cpu;
  const char* name;
  uint16_t programWords;  // PIC: 14-bit words; AVR: 16-bit flash words
  uint16_t dataBytes;     // data EEPROM (PIC) or internal EEPROM (AVR)
  // PIC: the word at configuration address 0x2006 (device ID + revision).
  uint16_t deviceId;
  // PIC: the configuration-word bits that exist; the others read as 1.
  uint16_t configImplemented;
  std::array<uint8_t, 3> signature;  // AVR: vendor, flash size, device
  uint32_t flashWriteNs;             // AVR: tWD_FLASH
  uint32_t eepromWriteNs;            // AVR: tWD_EEPROM
  uint32_t chipEraseNs;              // AVR: tWD_ERASE
};

const ChipInfo& InfoOf(CardCpu cpu);

inline constexpr uint16_t kPicErased = 0x3FFF;
// Configuration memory of a PIC: 0x2000..0x2003 user IDs, 0x2004/0x2005 reserved,
// 0x2006 device ID, 0x2007 configuration word.
inline constexpr int kPicConfigWords = 8;
inline constexpr int kPicDeviceIdIndex = 6;
inline constexpr int kPicConfigWordIndex = 7;

// One chip's memories and protection state.
class Chip {
 public:
  explicit Chip(CardCpu cpu);  // erased

  CardCpu cpu() const { return info_->cpu; }
  const ChipInfo& info() const { return *info_; }
  bool isPic() const { return IsPic(cpu()); }

  // Raw memories, as the chip holds them (state files, tests, a running card).
  std::vector<uint16_t>& program() { return program_; }
  const std::vector<uint16_t>& program() const { return program_; }
  std::vector<uint8_t>& data() { return data_; }
  const std::vector<uint8_t>& data() const { return data_; }
  std::array<uint16_t, kPicConfigWords>& config() { return config_; }
  const std::array<uint16_t, kPicConfigWords>& config() const { return config_; }
  uint8_t lockBits() const { return lockBits_; }  // AVR: bit 1 LB1, bit 2 LB2; 0 = programmed
  void setLockBits(uint8_t lb) { lockBits_ = lb | 0xF9; }

  CardChipView view() const;

  // ---- PIC, programming mode (serial programming commands of the chip) ----
  // `address` is the chip's program counter in programming mode; it wraps within the
  // program memory. Data EEPROM cells are addressed by the low bits of the same counter.
  uint16_t picReadProgram(uint32_t address) const;
  void picWriteProgram(uint32_t address, uint16_t word);
  uint8_t picReadData(uint32_t address) const;
  void picWriteData(uint32_t address, uint8_t value);
  uint16_t picReadConfig(int index) const;
  void picWriteConfig(int index, uint16_t word);
  void picBulkErase();
  // True when the word at `address` lies in a code-protected range.
  bool picProgramProtected(uint32_t address) const;
  bool picDataProtected() const;

  // ---- AVR, serial programming ----
  uint16_t avrReadFlash(uint32_t wordAddress) const;
  void avrWriteFlash(uint32_t wordAddress, uint16_t word);
  uint8_t avrReadEeprom(uint32_t address) const;
  void avrWriteEeprom(uint32_t address, uint8_t value);
  // Programs lock bits: a 0 bit in `value` (bit 1 LB1, bit 2 LB2) programs that bit; only
  // chip erase unprograms them.
  void avrWriteLockBits(uint8_t value);
  // 1 no lock, 2 further programming disabled, 3 also verification.
  int avrLockMode() const;
  // The three signature bytes as the serial interface delivers them.
  std::array<uint8_t, 3> avrSignature() const;
  void avrChipErase();

 private:
  const ChipInfo* info_;
  std::vector<uint16_t> program_;
  std::vector<uint8_t> data_;
  std::array<uint16_t, kPicConfigWords> config_{};
  uint8_t lockBits_ = 0xFF;
};

}  // namespace tarvik::sim
