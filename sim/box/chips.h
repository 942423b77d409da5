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
  // AVR: the abstract box model's answer times for a flash byte, an EEPROM byte and chip
  // erase (the AT90S figures at 5 V). The pin-level chip models judge by Figures() below.
  uint32_t flashWriteNs;
  uint32_t eepromWriteNs;
  uint32_t chipEraseNs;
};

const ChipInfo& InfoOf(CardCpu cpu);

// ---- The chips' documented figures ----
//
// Every time, count and frequency the pin-level chip models judge a programmer by, each
// stated once with the maker's document it comes from (docs/virtual-programmer.md lists
// the documents and, where a document was not found, why the value was chosen). Times are
// the worst-case part's maximum (a programmer must wait at least this long) or the
// documents' minimum a programmer must keep (set-up, hold, phases).
enum class Fig {
  PicEntrySetupNs,      // RB6/RB7 low before MCLR rises
  PicEntryHoldNs,       // RB6/RB7 held low after MCLR reaches VIHH
  PicMclrRiseClocks,    // oscillator clocks MCLR may spend between VIL and VIHH
  PicGapNs,             // command to data, and command to command
  PicDataSetupNs,       // RB7 stable before RB6 falls
  PicDataHoldNs,        // RB7 stable after RB6 falls
  PicDataOutValidNs,    // a read's bit on RB7 is valid this long after RB6 rises
  Pic87xProgramNs,      // Begin Erase/Programming (erase + program)
  Pic87xProgramOnlyNs,  // Begin Programming Only
  Pic87xEraseNs,        // the bulk erase sequences, protected or not
  Pic62xProgramNs,
  Pic62xEraseNs,
  Pic84ProgramNs,
  Pic84EraseNs,
  PicOstCycles,         // oscillator start-up timer, XT/LP/HS, in oscillator periods
  PicPwrtNs,            // power-up timer, when the configuration word enables it
  AvrEnableWaitNs,      // RESET low (after power-up or a pulse) before Programming Enable
  AvrResetPulseClocks,  // a positive RESET pulse, in XTAL1 periods
  AvrPhaseClocks,       // each SCK phase lasts more than this many XTAL1 (or RC) periods
  AvrResyncAttempts,    // Programming Enable attempts before "no device"
  AvrFlashWriteNs,      // t_WD_FLASH
  AvrEepromWriteNs,     // t_WD_EEPROM
  AvrEraseNs,           // t_WD_ERASE
  AvrEepromPollP1,      // the EEPROM reads P1 while it erases the byte, then P2
  AvrEepromPollP2,
  AvrFlashPoll,          // the flash reads this while a byte programs
  AvrResetTimeoutNs,     // RESET released to the program's first instruction (t_TOUT)
  AvrRcHz,               // AT90S2343 internal RC oscillator (RCEN programmed), slowest
  Ee24WriteCycleNs,      // 24LC16B / 24LC64 / 24LC256 t_WC
  Ee24SlowWriteCycleNs,  // the older 24C16 parts some cards carry
  Count,
};

struct Figure {
  Fig id;
  uint64_t value;
  const char* unit;  // "ns", "clocks", "Hz", "tries", "value"
  const char* what;
  const char* source;
};

inline constexpr uint64_t kFigMs = 1000000;

// Documents: [87X] DS39025F, [84] DS30262E, [C84] DS30189D, [62X] DS30034, [8515] AT90S8515
// 0841G, [8535] AT90S4434/8535, [2323] AT90S2323/2343 1004D, [1200] AT90S1200 0838H,
// [M8515] ATmega8515 2512G, [F84A] PIC16F84A data sheet DS35007, [24] DS21703/DS21189/
// DS20001203.
inline constexpr std::array<Figure, size_t(Fig::Count)> kFigures = {{
    {Fig::PicEntrySetupNs, 100, "ns", "RB6/RB7 low before MCLR rises", "[87X] Table 6-1"},
    {Fig::PicEntryHoldNs, 5000, "ns", "RB6/RB7 held low after MCLR rises", "[87X] Table 6-1"},
    {Fig::PicMclrRiseClocks, 72, "clocks", "MCLR between VIL and VIHH, at most", "[87X] 2.4"},
    {Fig::PicGapNs, 1000, "ns", "command to data, command to command", "[87X] Table 6-1"},
    {Fig::PicDataSetupNs, 100, "ns", "RB7 set up before RB6 falls", "[87X] Table 6-1"},
    {Fig::PicDataHoldNs, 100, "ns", "RB7 held after RB6 falls", "[87X] Table 6-1"},
    {Fig::PicDataOutValidNs, 80, "ns", "read data valid after RB6 rises", "[87X] Table 6-1"},
    {Fig::Pic87xProgramNs, 8 * kFigMs, "ns",
     "PIC16F87x Begin Erase/Programming (erase 4 + program 4)", "[87X] Table 6-1"},
    {Fig::Pic87xProgramOnlyNs, 4 * kFigMs, "ns", "PIC16F87x Begin Programming Only",
     "[87X] Table 6-1"},
    {Fig::Pic87xEraseNs, 8 * kFigMs, "ns", "PIC16F87x bulk erase, unprotected or protected",
     "[87X] 2.5.1"},
    {Fig::Pic62xProgramNs, 8 * kFigMs, "ns", "PIC16F62x program cycle",
     "not found; the PIC16F87x's 8 ms (check DS30034)"},
    {Fig::Pic62xEraseNs, 10 * kFigMs, "ns", "PIC16F62x bulk erase", "[62X] rev. C 2.3.2.10"},
    {Fig::Pic84ProgramNs, 10 * kFigMs, "ns", "PIC16F84(A) program cycle",
     "not found; 10 ms for the old PIC16F84 (check DS30262)"},
    {Fig::Pic84EraseNs, 10 * kFigMs, "ns", "PIC16F84(A) bulk erase", "[C84] 2.3.1.8"},
    {Fig::PicOstCycles, 1024, "clocks", "oscillator start-up timer (XT)", "[F84A] 6.4 (OST)"},
    {Fig::PicPwrtNs, 132 * kFigMs, "ns", "power-up timer when PWRTE is programmed (72 ms typ.)",
     "[F84A] Table 11-4 (TPWRT max)"},
    {Fig::AvrEnableWaitNs, 20 * kFigMs, "ns", "RESET low before Programming Enable",
     "[8535] p. 93, [2323] p. 43"},
    {Fig::AvrResetPulseClocks, 2, "clocks", "positive RESET pulse (SCK may have been high)",
     "[8535] p. 93, [2323] p. 43"},
    {Fig::AvrPhaseClocks, 2, "clocks", "each SCK phase longer than this",
     "[8515] Serial Downloading"},
    {Fig::AvrResyncAttempts, 32, "tries", "Programming Enable attempts before giving up",
     "[8515] p. 87 step 3"},
    {Fig::AvrFlashWriteNs, 9 * kFigMs, "ns", "t_WD_FLASH at the lowest supply",
     "not found ([8515] Table 35); [M8515] Table 93's 9.0 ms (its t_WD_EEPROM)"},
    {Fig::AvrEepromWriteNs, 9 * kFigMs, "ns", "t_WD_EEPROM at the lowest supply",
     "not found ([8515] Table 35); [M8515] Table 93: 9.0 ms"},
    {Fig::AvrEraseNs, 18 * kFigMs, "ns", "t_WD_ERASE at the lowest supply",
     "not found ([8515] Table 34); above [M8515] 9.0 ms and [1200] Table 17 chip erase 15 ms"},
    {Fig::AvrEepromPollP1, 0x80, "value", "EEPROM polling value while the byte erases",
     "[8515] Table 31 (not in the stored pages: check)"},
    {Fig::AvrEepromPollP2, 0x7F, "value", "EEPROM polling value while the byte programs",
     "[8515] Table 31 (not in the stored pages: check)"},
    {Fig::AvrFlashPoll, 0x7F, "value", "flash polling value while a byte programs",
     "[8515] manual p. 79"},
    {Fig::AvrResetTimeoutNs, 21 * kFigMs, "ns", "reset delay time-out t_TOUT at 5 V (max)",
     "[1200] Table 3 (11 / 16 / 21 ms)"},
    {Fig::AvrRcHz, 500000, "Hz", "AT90S2343 internal RC oscillator, slowest",
     "[2323]: 1 MHz nominal at 5 V; half of it taken"},
    {Fig::Ee24WriteCycleNs, 5 * kFigMs, "ns", "24Cxx write cycle", "[24]"},
    {Fig::Ee24SlowWriteCycleNs, 10 * kFigMs, "ns", "older 24C16 write cycle",
     "e.g. Atmel AT24C16 (0180): 10 ms; check the card's part"},
}};

constexpr bool FiguresInOrder() {
  for (size_t i = 0; i < kFigures.size(); ++i) {
    if (size_t(kFigures[i].id) != i) return false;
  }
  return true;
}
static_assert(FiguresInOrder(), "kFigures follows the order of Fig");

inline constexpr std::span<const Figure> Figures() {
  return kFigures;
}
inline constexpr uint64_t FigureValue(Fig id) {
  return kFigures[size_t(id)].value;
}

// The family's cycle times (PIC).
uint64_t PicProgramNs(CardCpu cpu);      // Begin Erase/Programming
uint64_t PicProgramOnlyNs(CardCpu cpu);  // Begin Programming Only
uint64_t PicEraseNs(CardCpu cpu);        // bulk erase, the protected-part erase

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

  // AT90S2343: its RCEN fuse is programmed, so it runs on its internal RC oscillator and
  // not on the card's clock (the cards' loaders need the card's clock: off by default).
  bool avrRcOscillator() const { return rcOscillator_ && cpu() == CardCpu::At90S2343; }
  void setAvrRcOscillator(bool on) { rcOscillator_ = on; }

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
  bool rcOscillator_ = false;
};

}  // namespace tarvik::sim
