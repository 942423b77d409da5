// The physical limit of a whole-card workflow: the least time its work can take with a free
// card protocol, computed from the chips' documented figures and the wires' rates alone
// (nothing here comes from a box, a loader or the host program). Each figure is named with
// its source; each workflow's limit is a ledger of parts, summed, so that the arithmetic can
// be printed and checked (docs/performance.md, "The limit").
//
// What "free card protocol" means here: the host link (115200 8N1, full duplex) carries the
// bytes the workflow must move, the card's I/O line is no constraint of its own (its bit time
// is the protocol's choice), the card EEPROM takes a page per write cycle, and every
// programming wait is the chip's documented maximum where the chip gives no ready signal
// (PIC), or data polling where it does (AVR, with the values polling cannot see), and no
// programming at all of an erased cell's erased value. Everything written is read back once
// (the workflows verify), what a read workflow is about to destroy is read twice before (as
// the workflows check it), and a part of a workflow that waits on two resources at once
// (the host link and a write cycle, say) takes the longer of the two.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace tarvik::bench::limit {

// ---- The figures -------------------------------------------------------------------------

// The host link: 115200 baud, 8N1, 10 bits a byte (docs/card-io.md, "The serial link").
inline constexpr double kHostByteS = 10.0 / 115200.0;  // 86.8 µs

// The card's clock: 3.579545 MHz (docs/card-io.md, "Clock and bring-up").
inline constexpr double kCardClockHz = 3579545.0;

// PIC program and data memory cycle (Begin Erase/Programming), no ready signal:
//   PIC16F87x: erase ≤ 4 ms + program ≤ 4 ms = 8 ms maximum (DS39025F Table 6-1);
//   PIC16F62x: not found, the 87x's 8 ms taken (chips.md);
//   PIC16F84(A): not found in the stored pages, 10 ms taken until a document says less.
inline constexpr double kPic87xCycleS = 8e-3;
inline constexpr double kPic62xCycleS = 8e-3;
inline constexpr double kPic84CycleS = 10e-3;
// PIC bulk erase: 8 ms (87x, DS39025F §2.5.1), 10 ms (84, DS30189D §2.3.1.8; 62x, DS30034
// rev. C §2.3.2.10).
inline constexpr double kPic87xEraseS = 8e-3;
inline constexpr double kPic84EraseS = 10e-3;
inline constexpr double kPic62xEraseS = 10e-3;
// A PIC starts its program at most 1024 clock periods after reset release with the loader's
// configuration word (power-up timer off; docs/card-io.md, "Clock and bring-up").
inline constexpr double kPicStartS = 1024.0 / kCardClockHz;  // 0.29 ms
// The PIC loader's own pace for one EEPROM byte moved through it: a bit-banged I2C byte (9
// SCL periods) and a software-UART character at 0.895 MIPS (3.579545 MHz, 4 clocks an
// instruction), about 134 instruction cycles: 0.15 ms. An estimate of the instructions
// such a loader needs, not a document's figure.
inline constexpr double kPicBytePaceS = 0.15e-3;

// AVR (AT90S8515 and kin, serial downloading):
//   data polling: about 1 ms a byte programmed, the flash or EEPROM byte reading back its
//   value once it took (an estimate of a polled byte; the documents give only the ceilings
//   below);
//   values that polling cannot see need the full wait: flash $7F (a programming flash byte
//   reads $7F), EEPROM P1 and P2 ($80 and $7F on the AT90S8515, docs/card-io.md "AVR
//   waits");
//   full waits: t_WD_FLASH 4.5 ms, t_WD_EEPROM 9.0 ms, t_WD_ERASE 9.0 ms (not found for the
//   AT90S; the related ATmega8515's Table 93, chips.md);
//   a byte of 0xFF in an erased chip is not programmed ("In an erased device, no $FFs in the
//   data file(s) need to be programmed", AT90S4434/8535 data sheet);
//   20 ms after power-up before Programming Enable (AT90S4434/8535 p. 93, AT90S2323 p. 43);
//   the chip leaves reset 21 ms at most after release at 5 V (the delay timer, card-io.md).
inline constexpr double kAvrPolledByteS = 1e-3;
inline constexpr double kAvrFlashWaitS = 4.5e-3;
inline constexpr double kAvrEepromWaitS = 9.0e-3;
inline constexpr double kAvrEraseS = 9.0e-3;
inline constexpr double kAvrEnableS = 20e-3;
inline constexpr double kAvrStartS = 21e-3;
inline constexpr uint8_t kAvrFlashPollValue = 0x7F;
inline constexpr uint8_t kAvrEepromPollP1 = 0x80;
inline constexpr uint8_t kAvrEepromPollP2 = 0x7F;
// SPI at the chip's pace: SCK high and low each > 2 XTAL1 cycles, 32 SCK periods an
// instruction (a byte read or written).
inline constexpr double kAvrSpiByteS = 32 * 4 / kCardClockHz;  // 35.8 µs

// 24C16 / 24C64 / 24C256: 5 ms write cycle a page (24LC16B DS21703, 24LC64 DS21189, 24LC256
// DS20001203). During its write cycle the EEPROM takes nothing from the bus (the loader
// polls its acknowledge), so a page's transfer on the bus and its cycle follow each other.
// I2C standard mode: SCL at most 100 kHz, high ≥ 4.0 µs, low ≥ 4.7 µs: a period of
// max(10, 4.0 + 4.7) = 10 µs, 9 periods a byte (8 bits and the acknowledge); a page write
// also sends the device byte and the word address (1 byte on a 24C16, 2 on the larger ones).
inline constexpr double kEeWriteCycleS = 5e-3;
inline constexpr double kI2cPeriodS = std::max(1.0 / 100e3, 4.0e-6 + 4.7e-6);
inline constexpr double kI2cByteS = 9 * kI2cPeriodS;  // 90 µs
inline uint32_t EeAddressBytes(uint32_t eepromBytes) { return eepromBytes <= 2048 ? 1 : 2; }

// The PIC loader's pace split in its two halves: its I2C byte goes at the bus's pace (a
// bit-banged bit at 0.895 MIPS fits a 10 µs period), the rest is its software-UART
// character, which it can take in while the EEPROM's write cycle runs.
inline constexpr double kPicUartCharS = kPicBytePaceS - kI2cByteS;  // 60 µs

// The orderings the workflows' parts rely on: the AVR's SPI moves a byte faster than the
// host link, so the host link sets the pace of the chip reads; the PIC's pace is the
// slowest of all on a card EEPROM byte.
static_assert(kAvrSpiByteS < kHostByteS);
static_assert(kPicBytePaceS > kHostByteS && kPicBytePaceS > kI2cByteS && kPicUartCharS > 0);

// ---- The ledger ----------------------------------------------------------------------------

struct Part {
  std::string what;  // the arithmetic, in words and figures
  double s;
};

class Ledger {
 public:
  explicit Ledger(std::string name) : name_(std::move(name)) {}
  // Adds a part; `fmt` is printf-like and describes how `s` was reached.
  template <typename... A>
  void add(double s, const char* fmt, A... args) {
    char buf[240];
    std::snprintf(buf, sizeof buf, fmt, args...);
    parts_.push_back({buf, s});
  }
  double seconds() const {
    double s = 0;
    for (const Part& p : parts_) s += p.s;
    return s;
  }
  const std::string& name() const { return name_; }
  const std::vector<Part>& parts() const { return parts_; }
  // The ledger as lines: each part's seconds and arithmetic, then the sum.
  std::string text() const {
    std::string out = name_ + "\n";
    char buf[320];
    for (const Part& p : parts_) {
      std::snprintf(buf, sizeof buf, "  %9.4f s  %s\n", p.s, p.what.c_str());
      out += buf;
    }
    std::snprintf(buf, sizeof buf, "  %9.4f s  limit\n", seconds());
    return out + buf;
  }

 private:
  std::string name_;
  std::vector<Part> parts_;
};

// ---- The chips and what a workflow moves ---------------------------------------------------

struct Pic {
  const char* name;
  double cycleS;  // program or data memory word
  double eraseS;  // bulk erase
};
inline constexpr Pic kPic16F84{"PIC16F84(A)", kPic84CycleS, kPic84EraseS};
inline constexpr Pic kPic16F62x{"PIC16F62x", kPic62xCycleS, kPic62xEraseS};
inline constexpr Pic kPic16F87x{"PIC16F87x", kPic87xCycleS, kPic87xEraseS};

// What an AVR memory write must program: bytes that polling sees, bytes that need the full
// wait; erased bytes (0xFF) are neither.
struct AvrWrite {
  uint32_t polled = 0;
  uint32_t fullWait = 0;
};
inline AvrWrite AvrFlashWrite(std::span<const uint8_t> bytes) {
  AvrWrite w;
  for (uint8_t b : bytes) {
    if (b == 0xFF) continue;
    ++(b == kAvrFlashPollValue ? w.fullWait : w.polled);
  }
  return w;
}
inline AvrWrite AvrEepromWrite(std::span<const uint8_t> bytes) {
  AvrWrite w;
  for (uint8_t b : bytes) {
    if (b == 0xFF) continue;
    ++(b == kAvrEepromPollP1 || b == kAvrEepromPollP2 ? w.fullWait : w.polled);
  }
  return w;
}
// PIC words that are not the erased value (0x3FFF; a data cell: 0xFF) need a cycle after a
// bulk erase.
inline uint32_t PicProgrammed(std::span<const uint16_t> words, uint16_t erased = 0x3FFF) {
  return static_cast<uint32_t>(
      std::count_if(words.begin(), words.end(), [&](uint16_t w) { return w != erased; }));
}

// One byte of the card EEPROM read through the loader: the slowest of the host link, the
// I2C bus and (a PIC) the loader's own pace. The AVR at 3.58 MIPS keeps the bus at its
// pace and its character on the card line between the bus's edges, so the slower of the
// bus and the host link sets its pace.
inline double PicEeByteS() { return std::max({kHostByteS, kI2cByteS, kPicBytePaceS}); }
inline double AvrEeByteS() { return std::max(kHostByteS, kI2cByteS); }

// ---- Parts shared by the workflows ----------------------------------------------------------

inline void EeRead(Ledger& l, uint32_t bytes, double byteS, const char* pace) {
  l.add(bytes * byteS, "card EEPROM read: %u bytes x %.1f us (%s)", bytes, byteS * 1e6, pace);
}
// Page writes: each page goes on the bus (device byte, word address, its bytes) and then
// takes its write cycle; meanwhile the next page comes in from the host, and a loader that
// cannot take its character in while it works the bus (a PIC: `inS` a byte) takes it in
// during the cycle. A page costs the longer of that chain and its bytes on the host link;
// the first page comes in before any of it.
inline void EeWrite(Ledger& l, uint32_t bytes, uint32_t page, double inS, const char* loader) {
  const uint32_t pages = (bytes + page - 1) / page;
  const uint32_t onBus = 1 + EeAddressBytes(bytes) + page;
  const double chain = onBus * kI2cByteS + std::max(kEeWriteCycleS, page * inS);
  const double perPage = std::max(page * kHostByteS, chain);
  const double first = page * std::max(kHostByteS, inS);
  l.add(first + pages * perPage,
        "card EEPROM write (%s): %u pages x max(%u x 86.8 us host, %u x 90 us bus + max(5 ms "
        "cycle, %u x %.0f us in)) = %.2f ms + the first page in",
        loader, pages, page, onBus, page, inS * 1e6, perPage * 1e3);
}
inline void PicWords(Ledger& l, const Pic& pic, uint32_t words, const char* what) {
  l.add(words * pic.cycleS, "%s: %u word%s x %.0f ms (%s cycle)", what, words,
        words == 1 ? "" : "s", pic.cycleS * 1e3, pic.name);
}
inline void HostBytes(Ledger& l, uint32_t bytes, const char* what) {
  l.add(bytes * kHostByteS, "%s: %u bytes x 86.8 us on the host link", what, bytes);
}
inline void AvrProgram(Ledger& l, const AvrWrite& w, double fullS, const char* what) {
  l.add(w.polled * kAvrPolledByteS + w.fullWait * fullS,
        "%s: %u bytes polled x %.1f ms + %u x %.1f ms full wait (0xFF skipped)", what, w.polled,
        kAvrPolledByteS * 1e3, w.fullWait, fullS * 1e3);
}

// ---- The workflows ---------------------------------------------------------------------------

// PIC whole-card read: program memory, data memory and configuration read, and the loader
// area and the configuration a second time (the workflow's check that what the loader will
// replace was read right); the loader in (its words and the loader's configuration word); the
// card EEPROM through it; the loader area and the card's configuration word back. A read's answers come two bytes a word on
// the host link; the commands travel the other way at the same time.
inline Ledger PicCardRead(const Pic& pic, uint32_t pmWords, uint32_t dmBytes, uint32_t loaderWords,
                          uint32_t eeBytes, const std::string& name = "PIC whole-card read") {
  Ledger l(name);
  HostBytes(l, 2 * pmWords, "program memory read, 2 answer bytes a word");
  HostBytes(l, dmBytes, "data memory read");
  HostBytes(l, 16, "configuration read");
  HostBytes(l, 2 * loaderWords + 16, "second read of the loader area and the configuration");
  PicWords(l, pic, loaderWords, "loader in");
  PicWords(l, pic, 1, "loader's configuration word");
  l.add(kPicStartS, "loader start: 1024 clocks");
  EeRead(l, eeBytes, PicEeByteS(), "the PIC's pace");
  PicWords(l, pic, loaderWords, "loader area back");
  PicWords(l, pic, 1, "card's configuration word back");
  return l;
}

// PIC whole-card write: bulk erase, the loader in, the card EEPROM written and read back
// through it, bulk erase, then the program words, data cells and configuration words that
// are not erased, each a cycle (the host link's 3 bytes a word hide under the cycle).
inline Ledger PicCardWrite(const Pic& pic, uint32_t pmProgrammed, uint32_t dmProgrammed,
                           uint32_t cfProgrammed, uint32_t loaderWords, uint32_t eeBytes,
                           uint32_t eePage, const std::string& name = "PIC whole-card write") {
  Ledger l(name);
  l.add(pic.eraseS, "bulk erase, %.0f ms", pic.eraseS * 1e3);
  PicWords(l, pic, loaderWords, "loader in");
  PicWords(l, pic, 1, "loader's configuration word");
  l.add(kPicStartS, "loader start: 1024 clocks");
  EeWrite(l, eeBytes, eePage, kPicUartCharS, "a PIC, its UART half taken in during the cycle");
  l.add(kPicStartS, "loader start again: 1024 clocks");
  EeRead(l, eeBytes, PicEeByteS(), "the PIC's pace; the verification");
  l.add(pic.eraseS, "bulk erase, %.0f ms", pic.eraseS * 1e3);
  PicWords(l, pic, pmProgrammed, "program memory (words not 3FFF)");
  PicWords(l, pic, dmProgrammed, "data memory (cells not FF)");
  PicWords(l, pic, cfProgrammed, "configuration words (not 3FFF)");
  return l;
}

// AVR whole-card read: programming enable, signature, flash and internal EEPROM read, and
// both a second time (the workflow's check before the erase destroys them); chip erase, the loader in and read back; the card EEPROM through it; programming enable, chip
// erase, the flash and internal EEPROM back and read back.
struct AvrCardReadWork {
  uint32_t flashWords, dmBytes;
  std::vector<uint8_t> loader;  // the loader's flash bytes
  uint32_t eeBytes;
  std::vector<uint8_t> flash, dm;  // what the card held
};
inline Ledger AvrCardRead(const AvrCardReadWork& w, const std::string& name = "AVR whole-card read") {
  Ledger l(name);
  l.add(2 * kAvrEnableS, "2 programming enables after power-up, 20 ms each");
  HostBytes(l, 3, "signature");
  HostBytes(l, 2 * w.flashWords, "flash read, 2 answer bytes a word");
  HostBytes(l, w.dmBytes, "internal EEPROM read");
  HostBytes(l, 2 * w.flashWords + w.dmBytes, "second read of the flash and internal EEPROM");
  l.add(2 * kAvrEraseS, "2 chip erases, 9 ms each");
  AvrProgram(l, AvrFlashWrite(w.loader), kAvrFlashWaitS, "loader in");
  HostBytes(l, static_cast<uint32_t>(w.loader.size()), "loader read back");
  l.add(kAvrStartS, "loader start: 21 ms reset delay");
  EeRead(l, w.eeBytes, AvrEeByteS(), "the bus, 9 x 10 us");
  AvrProgram(l, AvrFlashWrite(w.flash), kAvrFlashWaitS, "flash back");
  HostBytes(l, 2 * w.flashWords, "flash read back");
  AvrProgram(l, AvrEepromWrite(w.dm), kAvrEepromWaitS, "internal EEPROM back");
  HostBytes(l, w.dmBytes, "internal EEPROM read back");
  return l;
}

// AVR whole-card write: programming enable, chip erase, the loader in and read back; the
// card EEPROM written and read back through it; programming enable, chip erase, the flash
// and internal EEPROM images written and read back.
struct AvrCardWriteWork {
  std::vector<uint8_t> loader;
  uint32_t eeBytes, eePage;
  std::vector<uint8_t> flash, dm;  // the images written
};
inline Ledger AvrCardWrite(const AvrCardWriteWork& w,
                           const std::string& name = "AVR whole-card write") {
  Ledger l(name);
  l.add(2 * kAvrEnableS, "2 programming enables after power-up, 20 ms each");
  l.add(2 * kAvrEraseS, "2 chip erases, 9 ms each");
  AvrProgram(l, AvrFlashWrite(w.loader), kAvrFlashWaitS, "loader in");
  HostBytes(l, static_cast<uint32_t>(w.loader.size()), "loader read back");
  l.add(2 * kAvrStartS, "2 loader starts: 21 ms reset delay each");
  EeWrite(l, w.eeBytes, w.eePage, 0, "an AVR, its character between the bus's edges");
  EeRead(l, w.eeBytes, AvrEeByteS(), "the bus, 9 x 10 us; the verification");
  AvrProgram(l, AvrFlashWrite(w.flash), kAvrFlashWaitS, "flash");
  HostBytes(l, static_cast<uint32_t>(w.flash.size()), "flash read back");
  AvrProgram(l, AvrEepromWrite(w.dm), kAvrEepromWaitS, "internal EEPROM");
  HostBytes(l, static_cast<uint32_t>(w.dm.size()), "internal EEPROM read back");
  return l;
}

}  // namespace tarvik::bench::limit
