// A card at its contacts: what a programmer box (the box model's pin-level mode, or a box
// firmware running on an AVR simulator) drives and reads, and the one chip behind them that
// is either programmed through its serial programming interface or runs its program (the
// loader) from the same memories.
//
// The contacts:
//   Vcc           setVcc()    on or off (5 V)
//   RST / MCLR    setReset()  low, high (Vcc) or, for a PIC, the programming voltage
//   CLK           setClock()  the box's 3.579545 MHz clock, running or stopped
//   lines         drive()     the box drives a line high or low, or releases it (nullopt);
//                 level()     what the box reads there: the wired level of the line
// and the card switch, presence(), which the box reads.
//
// The lines (CardLine), by the chip pins they reach:
//   PIC:  Pgc = RB6 (programming clock), Io = RB7 (the I/O line; programming data)
//   AVR:  Sck, Mosi, Miso: PB7, PB5, PB6 on the AT90S8515/8535; PB2, PB0, PB1 on the
//         AT90S2323/2343, whose MISO is the I/O line (Miso and Io are one line there) and
//         whose SCK and MOSI are the EEPROM's SCL and SDA. Io = PB1.
// A line nobody drives reads high (the pull-ups). Where the box and the chip drive a line
// to different levels it reads low and the fight is counted. With Vcc off every contact must
// be at 0 V or released: a line driven high, the programming voltage on RST/MCLR or the
// clock running with Vcc off for longer than kUnpoweredGraceNs is counted (unpowered()).
//
// Programming mode:
//   PIC: Vcc on, RB6 and RB7 held low, then MCLR to the programming voltage: the chip is in
//     programming mode with its address counter at 0 (pic() then has the interface). MCLR
//     raised to Vpp while RB6 or RB7 is not low, or after resting at Vcc for 72 oscillator
//     clocks or more, is refused (the chip stays in reset) and counted.
//     Low-voltage entry: on a PIC16F627/628 whose configuration word has LVP (bit 7) set,
//     RB4/PGM is the EEPROM's SCL, held high by its pull-up, so releasing MCLR to Vcc enters
//     programming mode instead of running the program. The PIC16F87x's RB3/PGM is not wired
//     on the cards and is taken as low: its low-voltage entry never happens. The
//     PIC16F84(A) has none.
//   AVR: Vcc on, RESET low while SCK is low; 20 ms later the chip listens for Programming
//     Enable (avr() has the interface; it needs CLK running).
// Running: Vcc on, CLK running, RST released to high (and, for a PIC, no low-voltage entry):
//   the chip runs its program memory as it is at that moment, after its documented start-up
//   delay (runStartNs(): the AT90S's reset time-out; the PIC's power-up timer when its
//   configuration word enables it and its oscillator start-up timer, counted from Vcc on).
//   The I/O line pulled low before the program runs is counted (earlyIo()). The box then talks to
//   it on the I/O line in one of two ways: through running(), a CardSide (sim/card/card_side.h)
//   that takes and gives whole characters (the box model's UART), or bit by bit, as a box
//   firmware does: advanceTo(ns) runs the chip up to that moment, drive(CardLine::Io, ...)
//   pulls the line low (false) or releases it (true or nullopt) there, and level(Io) reads
//   the line as it is at the moment the chip was last run to. RST low or Vcc off ends the
//   run.
//
// Time is virtual, in nanoseconds; calls must come in time order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "sim/avr/avr_serial.h"
#include "sim/box/card.h"
#include "sim/card/card_side.h"
#include "sim/card/wired_card.h"
#include "sim/pic/pic_serial.h"

namespace tarvik::sim {

enum class ResetLevel { Low, High, Vpp };
enum class CardLine { Io, Pgc, Sck, Mosi, Miso };

class PinCard {
 public:
  explicit PinCard(Card& card);
  ~PinCard();
  PinCard(const PinCard&) = delete;
  PinCard& operator=(const PinCard&) = delete;

  Card& card() { return card_; }
  bool presence() const { return true; }

  void setVcc(bool on, uint64_t ns);
  void setReset(ResetLevel level, uint64_t ns);
  void setClock(bool running, uint64_t ns);
  void drive(CardLine line, std::optional<bool> level, uint64_t ns);
  bool level(CardLine line) const;

  bool vcc() const { return vcc_; }
  ResetLevel reset() const { return reset_; }
  bool clockRunning() const { return clock_; }

  // The programming interfaces; null on the other family's card.
  PicSerialPort* pic() { return pic_.get(); }
  AvrSerialPort* avr() { return avr_.get(); }
  // The PIC is in programming mode (high or low voltage), or the AVR listens on SCK.
  bool programming() const;
  // The running chip's I/O line, while it runs; null otherwise.
  CardSide* running() { return running_.get(); }
  // Runs the running chip up to `ns` (nothing when it does not run).
  void advanceTo(uint64_t ns);
  // Times MCLR reached Vpp while RB6 or RB7 was not low; line fights.
  uint64_t refusedEntries() const { return refusedEntries_; }
  uint64_t fights() const { return fights_; }
  // Contacts live with Vcc off (each time, counted once it lasted the grace), up to `ns`.
  static constexpr uint64_t kUnpoweredGraceNs = 1000;
  uint64_t unpowered(uint64_t ns) const;
  // The I/O line pulled low after RST was released but before the program ran.
  uint64_t earlyIo() const { return earlyIo_; }
  // When the program starts (valid while running() is not null).
  uint64_t runStartNs() const { return runStartNs_; }
  // Box time minus the running chip's time, for a box that runs the chip through running()
  // and lets its clock stand (by default the program's start).
  void setCardTimeOffset(int64_t ns) { cardOffsetNs_ = ns; }
  // Every rule the box broke at the contacts and at the chip's programming interface.
  uint64_t faultCount(uint64_t ns) const;

 private:
  int index(CardLine l) const;  // the line a CardLine is on this card
  std::optional<bool> chipDrive(int line) const;
  void stopRunning(uint64_t ns);
  uint64_t cardTime(uint64_t ns) const;  // the running chip's time at box time `ns`
  void maybeRun(uint64_t ns);
  bool lvpEntry() const;
  uint64_t startupNs(uint64_t releaseNs) const;
  void checkUnpowered(uint64_t ns);

  Card& card_;
  std::unique_ptr<PicSerialPort> pic_;
  std::unique_ptr<AvrSerialPort> avr_;
  std::unique_ptr<CardSide> running_;
  WiredCard* wired_ = nullptr;  // running_ as the wired card it is
  uint64_t runStartNs_ = 0;     // the program's first instruction
  uint64_t vccOnNs_ = 0;
  int64_t cardOffsetNs_ = 0;
  uint64_t eepromBusyUntilNs_ = 0;  // a write cycle that outlived the running chip ends then
  bool vcc_ = false;
  bool clock_ = false;
  ResetLevel reset_ = ResetLevel::Low;
  ResetLevel resetBefore_ = ResetLevel::Low;  // the level before reset_, since resetSinceNs_
  uint64_t resetSinceNs_ = 0;
  std::array<std::optional<bool>, 5> box_{};  // the box's drive on each line
  std::array<uint64_t, 5> changeNs_{};        // when each line's level last changed
  uint64_t refusedEntries_ = 0;
  uint64_t fights_ = 0;
  std::optional<uint64_t> unpoweredSince_;
  uint64_t unpowered_ = 0;
  uint64_t earlyIo_ = 0;
};

}  // namespace tarvik::sim
