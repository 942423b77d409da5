// The open box's card socket: what the board's pins do to the card in it, and what the card
// puts back on the contacts the board reads (docs/box-hardware.md). Time is the board's
// CPU cycles (16 MHz).
//
// The board's pins, as the firmware leaves them: port B carries the card's signal contacts
// (PB0 C7 I/O, open-drain with a pull-up; PB1 C4 programming clock; PB2 C8 MOSI; PB3 C6
// MISO, pulled up), port D the switches (PD4 Vcc, PD5 programming voltage on RST, PD6 the
// clock gate, PD7 RST pulled low) and the card switch input (PD2).
//
// The card is served in three ways, by the state of its contacts:
// - powered, clocked, RST released: its program runs on an instruction-level core
//   (MakeRunningCard), and the characters on the I/O line pass between the board's pin and
//   the core's line as frames of 372 card clocks a bit;
// - a PIC with the programming voltage on MCLR: the serial programming commands clocked on
//   RB6 (C4) with data on RB7 (C7) act on the chip's memories;
// - an AVR powered and clocked with RESET low: the 4-byte serial downloading instructions on
//   SCK (C4) and MOSI (C8) act on its memories, the answer bits go out on MISO (C6 on the
//   AT90S8515/8535, C7 on the AT90S2323/2343).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "sim/box/card.h"
#include "sim/card/card_side.h"

namespace tarvik::sim {

class CardSocket {
 public:
  static constexpr uint64_t kCpuHz = 16000000;

  // The board's pins that face the card.
  struct Pins {
    uint8_t portB = 0, ddrB = 0, portD = 0;
  };
  // The levels the board reads back.
  struct Reads {
    bool io = true;         // C7
    bool miso = true;       // C6
    bool switchLow = true;  // the card switch closes to GND
  };

  CardSocket();
  ~CardSocket();

  void insert(std::unique_ptr<Card> card);
  std::unique_ptr<Card> remove();
  Card* card() { return card_.get(); }
  // The switch follows the card; a test may set it otherwise.
  void setSwitchClosed(bool closed) { switchClosed_ = closed; }
  // The running card's side of the I/O line is made by `make` instead of the chip's own
  // program (a test's card that sends at moments of its choosing).
  void setRunningCardMaker(std::function<std::unique_ptr<CardSide>()> make) {
    makeRunning_ = std::move(make);
  }

  // The board's pins changed at `cycle`.
  void pinsChanged(uint64_t cycle, const Pins& pins);
  // Lets the card run up to what the board's time `cycle` needs.
  void tick(uint64_t cycle);
  // The cycle of the next event tick() has to see (a bit sample, an edge towards the
  // board, the card running ahead).
  uint64_t nextEvent() const { return nextEvent_; }
  Reads reads() const;

  bool cardRunning() const { return side_ != nullptr; }
  // Frames the board sent on the I/O line whose stop bit was low.
  uint64_t boxFramingErrors() const { return boxFramingErrors_; }

 private:
  static uint64_t CyclesToNs(uint64_t c) { return c * 1000 / 16; }
  bool vcc() const { return pins_.portD & 0x10; }
  bool vpp() const { return pins_.portD & 0x20; }
  bool clock() const { return pins_.portD & 0x40; }
  bool rstLow() const { return (pins_.portD & 0x80) && !vpp(); }
  bool boxIo() const { return !(pins_.ddrB & 0x01) || (pins_.portB & 0x01); }
  bool pgc() const { return (pins_.ddrB & 0x02) && (pins_.portB & 0x02); }
  bool mosi() const { return (pins_.ddrB & 0x04) && (pins_.portB & 0x04); }
  bool lineIo() const { return boxIo() && cardIo_; }

  void updateMode(uint64_t cycle);
  void stopRunning();
  void scheduleNext(uint64_t cycle);

  // Running card.
  void boxFrameEdge(uint64_t cycle);
  void deliverBoxFrame(uint8_t c, uint64_t startCycle);
  void runCardAhead(uint64_t cycle);

  // Programming interfaces.
  void picClock(bool rising);
  void picExecute();
  void avrClock(bool rising);
  void avrInstruction();

  std::unique_ptr<Card> card_;
  bool switchClosed_ = false;
  Pins pins_;
  bool cardIo_ = true;    // the card's pin on C7 (true: released or driving high)
  bool cardMiso_ = true;  // the card's pin on C6
  enum class Mode { Off, Idle, Running, PicProgramming, AvrProgramming } mode_ = Mode::Off;
  uint64_t nextEvent_ = UINT64_MAX;
  uint64_t now_ = 0;  // the latest board cycle the socket was told of

  // Running card: box ns = card ns + offsetNs_.
  uint64_t CardToBoxNs(uint64_t cardNs) const { return uint64_t(int64_t(cardNs) + offsetNs_); }
  std::unique_ptr<CardSide> side_;
  std::function<std::unique_ptr<CardSide>()> makeRunning_;
  uint64_t cardNs_ = 0;
  int64_t offsetNs_ = 0;
  bool rxActive_ = false;  // a frame from the board is being decoded
  uint64_t rxStart_ = 0;
  int rxBit_ = 0;
  uint16_t rxBits_ = 0;
  uint64_t boxFramingErrors_ = 0;
  struct Edge {
    uint64_t cycle;
    bool level;
  };
  std::deque<Edge> cardEdges_;  // the card's frame towards the board, as pin levels
  uint64_t nextAhead_ = 0;

  // PIC serial programming.
  enum class PicPhase { Command, Load, Read } picPhase_ = PicPhase::Command;
  int picBits_ = 0;
  uint32_t picShift_ = 0;
  uint8_t picCommand_ = 0;
  uint32_t picAddress_ = 0;
  uint16_t picLatch_ = 0x3FFF;
  uint8_t picDataLatch_ = 0xFF;
  enum class PicLoaded { None, Program, Data } picLoaded_ = PicLoaded::None;
  bool picEraseArmed_ = false, picEraseStep1_ = false;
  uint16_t picOut_ = 0;

  // AVR serial downloading.
  bool avrEnabled_ = false;
  int avrBit_ = 0;
  uint8_t avrIn_[4] = {};
  uint8_t avrOut_[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t avrShiftIn_ = 0;
};

}  // namespace tarvik::sim
