// The open box's card socket: what the board's pins do to the card in it, and what the card
// puts back on the contacts the board reads (docs/box-hardware.md). Time is the board's
// CPU cycles (16 MHz).
//
// The board's pins, as the firmware leaves them: port B carries the card's signal contacts
// (PB0 C7 I/O, open-drain with a pull-up; PB1 C4 programming clock; PB2 C8 MOSI; PB3 C6
// MISO, pulled up), port D the switches (PD4 Vcc, PD5 programming voltage on RST, PD6 the
// clock gate, PD7 RST pulled low) and the card switch input (PD2).
//
// The card is the pin-level card model (PinCard, sim/card/pin_card.h): its contacts follow
// the pins, so the chip's own serial programming interface, with its programming times and
// its timing rules for the clock line, is what the firmware's pin wiggling programs (the
// models count what they refused: faults()). While the chip runs its program (the loader),
// the characters on the I/O line pass between the board's pin and the running chip's line
// as frames of 372 card clocks a bit, or of the fast bit time from the end of a fast
// exchange's count to its end (docs/card-io.md, "The fast exchange").
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/box/card.h"
#include "sim/card/card_side.h"
#include "sim/card/pin_card.h"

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

  // The fast exchange's bit time, in card clocks, that the board is judged by and the
  // characters are bridged at: by default the one docs/card-io.md gives the loaders of the
  // card's family (64 on a PIC, 32 on an AVR); 0 goes back to that.
  void setFastClocksPerBit(uint32_t clocks) { fastClocks_ = clocks; }
  uint32_t fastClocksPerBit() const;
  // The bit time the I/O line is at now (372, or the fast one during a fast exchange).
  uint32_t lineClocksPerBit() const { return lineClocks_; }
  // Stretches the bit time of the running card's characters towards the board by this
  // factor (1: the card's clock exactly), each edge counted from the start edge, so that a
  // test finds how far off the board's receiver still reads them.
  void setCardBitStretch(double factor) { cardStretch_ = factor; }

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
  // The card's contacts; null while the socket is empty.
  PinCard* pinCard() { return pin_.get(); }

  // Every rule of the chips' documents the board's pins broke, counted since insertion (the
  // models' counters: sim/pic/pic_serial.h, sim/avr/avr_serial.h, sim/card/pin_card.h,
  // sim/card/eeprom24.h), and the I/O line's own: an edge of a character from the board
  // more than 1 % of a bit away from a whole number of bits after its start edge (the bit
  // the line is at when the character begins), a character from the board whose first stop
  // bit is low at that bit time (one sent at another), a
  // character the board began before the card's program ran, and a character of the card
  // cut off by RST or Vcc before the board had it.
  struct Faults {
    uint64_t refusedEntries = 0, fights = 0, unpoweredContacts = 0, earlyIo = 0;
    uint64_t picIgnoredEdges = 0, picTimingFaults = 0, picEntryFaults = 0, picSetupHold = 0,
             picCutCycles = 0, picUnknownCommands = 0;
    uint64_t avrMissedEdges = 0, avrRefusedInstructions = 0, avrWritesAfterErase = 0,
             avrCutCycles = 0;
    uint64_t eepromAbandonedWrites = 0, eepromCutCycles = 0;
    uint64_t ioEdgesOffGrid = 0, ioFramingErrors = 0, cardCutOff = 0;
    uint64_t total() const {
      return refusedEntries + fights + unpoweredContacts + earlyIo + picIgnoredEdges +
             picTimingFaults + picEntryFaults + picSetupHold + picCutCycles + picUnknownCommands +
             avrMissedEdges + avrRefusedInstructions + avrWritesAfterErase + avrCutCycles +
             eepromAbandonedWrites + eepromCutCycles + ioEdgesOffGrid + ioFramingErrors +
             cardCutOff;
    }
    // "name=count" for each count above zero, for a test's message.
    std::string describe() const;
  };
  Faults faults();

 private:
  static uint64_t CyclesToNs(uint64_t c) { return c * 1000 / 16; }
  bool vcc() const { return pins_.portD & 0x10; }
  bool boxIo() const { return !(pins_.ddrB & 0x01) || (pins_.portB & 0x01); }
  // The contacts as the pins and the board's pull-ups and pull-downs set them.
  static ResetLevel ResetOf(const Pins& p);
  static std::optional<bool> LineOf(const Pins& p, uint8_t bit);

  // Hands the contacts that changed from `old` to the card at `cycle` (all of them when
  // `all`), then starts or ends the I/O line bridge as the chip starts or stops running.
  void applyContacts(uint64_t cycle, const Pins& old, bool all);
  void startRunning(uint64_t cycle);
  void stopRunning();
  void scheduleNext(uint64_t cycle);

  // Running card.
  void boxFrameEdge(uint64_t cycle);
  void deliverBoxFrame(uint8_t c, uint64_t startCycle);
  void runCardAhead(uint64_t cycle);
  // The I/O line's bit time in board cycles: `halfBits` half bits at `clocks` card clocks.
  static uint64_t BitCycles(uint64_t halfBits, uint32_t clocks);
  static uint64_t BitNs(uint64_t halfBits, uint32_t clocks);

  // Where the loader is in its exchange, followed from the characters both sides send
  // (docs/card-io.md, "The exchange after 'd' and 'e'" and "The fast exchange"), for the
  // bit time of the line.
  enum class Exchange { Mode, Count, SlowWrite, FastRead, FastWrite };
  void boxCharacter(uint8_t c);
  void cardCharacter(uint8_t c);
  // The box begins a character: during a fast exchange it is one only when the loader
  // waits for data ('2' in a write); any other ends the exchange for the line.
  void boxCharacterBegins();
  void setLine(uint32_t clocks);
  void endExchange();

  std::unique_ptr<Card> card_;
  std::unique_ptr<PinCard> pin_;
  bool switchClosed_ = false;
  Pins pins_;
  bool cardIo_ = true;  // the running card's frames on C7 (true: released)
  uint64_t nextEvent_ = UINT64_MAX;
  uint64_t now_ = 0;  // the latest board cycle the socket was told of

  // Running card: box ns = card ns + offsetNs_.
  uint64_t CardToBoxNs(uint64_t cardNs) const { return uint64_t(int64_t(cardNs) + offsetNs_); }
  CardSide* side_ = nullptr;     // the running chip's line (PinCard's, or made by makeRunning_)
  CardSide* pinSide_ = nullptr;  // the PinCard run it belongs to
  std::unique_ptr<CardSide> made_;
  std::function<std::unique_ptr<CardSide>()> makeRunning_;
  uint64_t cardNs_ = 0;
  int64_t offsetNs_ = 0;
  bool rxActive_ = false;  // a frame from the board is being decoded
  uint64_t rxStart_ = 0;
  uint32_t rxClocks_ = kClocksPerEtu;  // the bit time of the frame being decoded
  int rxBit_ = 0;
  uint16_t rxBits_ = 0;
  uint64_t boxFramingErrors_ = 0;
  uint64_t ioEdgesOffGrid_ = 0;
  uint64_t earlyFrames_ = 0;
  uint64_t cardCutOff_ = 0;
  uint64_t rb7ValidAt_ = 0;  // a PIC read's bit on RB7 is valid from this cycle
  struct Edge {
    uint64_t cycle;
    bool level;
  };
  std::deque<Edge> cardEdges_;  // the card's frame towards the board, as pin levels
  uint64_t nextAhead_ = 0;
  double cardStretch_ = 1.0;

  uint32_t fastClocks_ = 0;
  uint32_t lineClocks_ = kClocksPerEtu;
  Exchange exchange_ = Exchange::Mode;
  uint8_t mode_ = 0;
  int countBytes_ = 0;
  uint16_t count_ = 0;
  uint32_t cardChars_ = 0;  // characters of a fast read from the card
  uint32_t dataSent_ = 0;   // data bytes of a fast write from the box
  uint32_t dataOwed_ = 0;   // data bytes the loader waits for after its '2'
};

}  // namespace tarvik::sim
