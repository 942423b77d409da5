// The virtual programmer box: obeys the host's single-byte commands (the command set the
// host program relies on), drives the card's chip in programming mode, and, once the card
// is powered, clocked and out of reset, talks to the card's loader over the card's I/O line
// (docs/card-io.md). Time is virtual, in nanoseconds, given by the caller.
//
// The box keeps its answers as (byte, arrival time at the host) in a queue; a new host byte
// drops every answer not yet delivered (the host purges before each byte it sends, and the
// box abandons an answer it had not finished). Streams from the card's loader are produced
// lazily: the card runs only as far as the host waits for it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/box/card.h"
#include "sim/box/faults.h"
#include "sim/box/pin_programmer.h"
#include "sim/card/card_side.h"
#include "sim/card/pin_card.h"

namespace tarvik::sim {

class Box {
 public:
  // One byte on the serial link at 115200 baud, 8N1 (10 bit times).
  static constexpr uint64_t kLinkByteNs = 86806;
  // Unit of the 'h' delay byte.
  static constexpr uint64_t kDelayUnitNs = 64000;
  // The box sends its first character to the loader no sooner than this after reset release.
  static constexpr uint64_t kLoaderStartNs = 30000000;
  // After the last data byte of a card EEPROM write the box waits at most this long for the
  // loader's 0x0D before it obeys the next command.
  static constexpr uint64_t kCommitWaitNs = 100000000;
  // A command whose next argument byte is this late is abandoned, and that byte is a new
  // command: the host waits 500 ms for an answer before it goes on, and within one command
  // it never pauses longer than a programming delay.
  static constexpr uint64_t kArgumentGapNs = 300000000;
  // 's' holds the AVR's RESET low this long before the Programming Enable instruction.
  static constexpr uint64_t kAvrResetHoldNs = 20000000;
  // The board text answered to 'f' (9 characters).
  static constexpr const char* kBoardText = "VBOX-1.00";
  // The board text of the open box, which buffers what the host sends and speaks the fast
  // card EEPROM exchange (open-box mode).
  static constexpr const char* kOpenBoxBoardText = "TBOX-1.10";
  // The open box before the fast exchange (open-box mode without it).
  static constexpr const char* kBufferingBoxBoardText = "TBOX-1.00";

  Box();
  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // ---- The card slot ----
  // Puts a card in (replacing any other); the presence switch follows it.
  void insertCard(std::unique_ptr<Card> card);
  bool insertCard(int cardIndex);  // a fresh card of the type; false for a bad index
  std::unique_ptr<Card> removeCard();
  Card* card() { return card_.get(); }
  const Card* card() const { return card_.get(); }
  // The card-presence switch that 'c' reports (1 closed, 0 open).
  void setPresenceSwitch(bool closed) { presence_ = closed; }
  bool presenceSwitch() const { return presence_; }

  Faults& faults() { return faults_; }
  // Wire time: bytes in both directions take their time on the link at 115200 8N1.
  void setWireTime(bool on) { wireTime_ = on; }
  bool wireTime() const { return wireTime_; }

  // Pin level: the box answers every command by driving the card's contacts (PinCard) with
  // a real box's timing, through the chips' own serial programming interfaces, instead of
  // reading and writing the chip's memories itself. The host sees the same bytes either way.
  // Takes effect for the card in the slot and every card put in afterwards.
  void setPinLevel(bool on);
  bool pinLevel() const { return pinLevel_; }
  // The card's contacts, in pin-level mode while a card is in the slot; else null.
  PinCard* pinCard() { return pins_.get(); }
  // The rules of the chips' documents the box broke at the contacts so far (pin level).
  uint64_t pinFaults() const;

  // Open-box mode: the box answers 'f' with the open box's board text, so that the host
  // keeps commands in flight, and takes the data bytes of a card EEPROM write that come
  // before the loader asked for them, as the open box does (docs/card-io.md, "Data sent
  // ahead"): each request the loader makes is answered from them in order; a host byte
  // that comes more than kArgumentGapNs after the one before while the box waits for the
  // loader is the host's next command; after a write the loader ended early, the bytes the
  // host had sent ahead are dropped up to such a byte. Off, the box is today's one-byte-at-
  // a-time box of unknown buffering.
  void setOpenBox(bool on) { openBox_ = on; }
  bool openBox() const { return openBox_; }
  // The open box's fast card EEPROM exchange (docs/card-io.md, "The fast exchange"): 'f'
  // answers kOpenBoxBoardText, and 'D' and 'E' with their bit time run the loader's fast
  // read and write ('r', 'w'), the card's line at that bit time until the exchange ends.
  // On by default; off, the open box is the one of kBufferingBoxBoardText, which has
  // neither.
  void setFastExchange(bool on) { fastExchange_ = on; }
  bool fastExchange() const { return openBox_ && fastExchange_; }
  // The bit time the box uses on the card's line now, in card clocks.
  uint32_t cardBitClocks() const { return bitClocks_; }

  // Switched off and on: leaves any emulation mode, the card is unpowered, every register
  // of the box is cleared, pending answers are dropped.
  void switchOffOn();
  bool emulating() const { return emulating_; }

  // ---- The host link ----
  // A byte from the host, written at `sentNs`. With `purge` (the host's purge before a
  // send) the undelivered answers are dropped first; without, they stay on their way.
  void hostByte(uint8_t b, uint64_t sentNs, bool purge = true);
  // The next answer byte that reaches the host no later than `deadlineNs`, and when it does.
  bool answer(uint8_t& b, uint64_t& arrivalNs, uint64_t deadlineNs);
  // When the first undelivered answer byte reaches the host; empty when none is queued.
  std::optional<uint64_t> nextAnswerAt() const {
    if (out_.empty()) return std::nullopt;
    return out_.front().at;
  }
  // The same, running the card's loader as far as `horizonNs` to learn when its next byte
  // comes; empty when none reaches the host by then.
  std::optional<uint64_t> nextAnswerBy(uint64_t horizonNs);
  // True while the card's loader is streaming towards the host (answers may still come).
  bool cardTalking() const {
    return cardSide_ && (stream_ == Stream::Read || (stream_ == Stream::Write && !awaitingData_));
  }
  // Drops every undelivered answer (the host's purge).
  void purge() { out_.clear(); }
  uint64_t hostBytes() const { return hostBytes_; }
  // Open-box mode: host bytes of card EEPROM writes the box took before the loader asked
  // for them, and host bytes it dropped after a write the loader ended early.
  uint64_t dataTakenAhead() const { return takenAhead_; }
  uint64_t droppedAhead() const { return droppedAhead_; }
  // Host bytes the box took as command bytes (not arguments, not stream data).
  uint64_t commandBytes() const { return commandBytes_; }
  // How many times the box took `c` as a command byte.
  uint64_t commandCount(uint8_t c) const { return commandCounts_[c]; }
  // Program and data writes ('m', 'o', 'u', 'w') the box carried out that program something:
  // an AVR flash word of 0xFFFF, the erased value, does not count (the open box skips it).
  uint64_t writeCommands() const { return writeCommands_; }
  // Bytes the host did not read when a host byte purged them: answers (arrived or still on
  // their way) and noise that had arrived.
  uint64_t discarded() const { return discarded_; }

  // ---- What the box holds (for tests and the tool) ----
  bool powered() const { return powered_; }
  bool cardRunning() const { return cardSide_ != nullptr; }
  bool runningScriptedLoader() const { return cardSide_ && scripted_; }
  uint32_t picAddress() const { return picAddr_; }
  uint32_t avrAddress() const { return avrAddr_; }
  uint8_t delayByte() const { return delay_; }
  uint16_t sizeCount() const { return size_; }

 private:
  enum class Stream { None, Read, Write };
  struct Out {
    uint8_t b;
    uint64_t at;
  };

  void obey(uint8_t b, uint64_t t);
  void command(uint8_t c, uint64_t t);
  void execute(uint64_t t);
  void emit(uint8_t b, uint64_t t);
  void ack(uint64_t t) { emit(0x0D, t); }
  void emitWord(uint16_t w, uint64_t t);
  // Open-box mode: takes a host byte as data sent ahead (or drops it after a write that
  // ended early); false when it is to be obeyed.
  bool takeAhead(uint8_t b, bool afterPause);
  // Answers the loader's request just relayed with the next byte sent ahead.
  void feedAhead();
  void endWriteEarly();
  uint64_t delayNs() const { return uint64_t{delay_} * kDelayUnitNs; }

  // Pin level: the commands that touch the chip, spoken on the card's contacts. Returns
  // false for a command that is not the chip's business (the abstract path obeys it).
  bool pinCommand(uint8_t c, uint64_t t);
  bool pinExecute(uint8_t c, uint16_t arg16, uint8_t arg8, uint64_t t);
  uint16_t pinConfigWord(int index, uint16_t w, uint64_t t);
  void pinPicMode(uint64_t t);            // enters PIC programming mode unless the box is in it
  void pinPicSeek(uint32_t address);      // re-enters and steps the chip's counter to `address`
  uint64_t pinPicWait(bool erase) const;  // the wait after a PIC cycle: its maximum or more
  void pinAvrMode(uint64_t t);            // Programming Enable unless the box did it already
  void pinLeaveModes();
  void pinPowerOff(uint64_t t);
  // The box has worked on the contacts up to the programmer's time: answers come then.
  uint64_t pinDone() {
    busyUntil_ = std::max(busyUntil_, prog_->now());
    return prog_->now();
  }
  void makePins();

  bool picCard() const { return card_ && card_->chip.isPic(); }
  bool avrCard() const { return card_ && !card_->chip.isPic(); }

  // The card's loader.
  void startCard(uint64_t t);
  void stopCard();
  // 'd' and 'e' (fastBit 0), or 'D' and 'E' with their bit time.
  void startStream(Stream s, uint64_t t, uint32_t fastBit = 0);
  // The stream is over (or the host left it): the card's line at one ETU a bit again.
  void endStream();
  void setCardBit(uint32_t clocks);
  uint64_t cardFrameNs() const { return ClocksToNs(uint64_t{kCardFrameBits} * bitClocks_); }
  // A data byte of a write has gone to the loader.
  void dataPassed();
  void sendToCard(uint8_t c, uint64_t t);
  uint64_t cardTime() const { return cardBase_ + cardNs_; }
  // Runs the card up to `until` (virtual time), handling what it sends. Returns true when
  // the card sent a character (and stops there).
  bool runCard(uint64_t until);
  void catchUp(uint64_t until);
  void cardChar(uint8_t c, uint64_t at);
  // The wait for the loader's 0x0D after the last data byte of a write: it begins now, and
  // ends when the mark comes at `at` or when the box gives up on it at the deadline.
  void startCommitWait();
  void endCommitWait(uint64_t at);
  void waitForCommit();

  std::unique_ptr<Card> card_;
  bool presence_ = false;
  Faults faults_;
  bool wireTime_ = false;
  bool emulating_ = false;

  std::deque<Out> out_;
  uint64_t hostBytes_ = 0;
  uint64_t discarded_ = 0;
  uint64_t nextNoiseNs_ = 0;  // when the next noise byte arrives; 0 until a host byte starts it
  // When the next noise byte arrives; never on a quiet line.
  uint64_t nextNoise() const;
  uint64_t lineFreeNs_ = 0;  // wire time: when the box's transmitter is free
  uint64_t lineInNs_ = 0;    // wire time: when the host's last byte is through
  uint64_t busyUntil_ = 0;   // a programming cycle or a commit wait in progress
  bool firstAnswer_ = true;  // the next emitted byte is the first answer to this host byte
  uint64_t current_ = 0;     // the host byte (by count) the box obeyed last
  uint64_t lastHostNs_ = 0;  // when the host's last byte arrived

  // Open-box mode.
  bool openBox_ = false;
  bool fastExchange_ = true;
  struct Ahead {
    uint8_t b;
    uint64_t index;  // its count among the host bytes
  };
  std::deque<Ahead> ahead_;  // data bytes of the write stream the loader has not asked for
  bool sentAhead_ = false;   // this write's data came ahead of its requests
  bool skipAhead_ = false;   // dropping bytes sent ahead, up to a byte after a pause
  uint64_t takenAhead_ = 0;
  uint64_t droppedAhead_ = 0;
  uint64_t commandBytes_ = 0;
  std::array<uint64_t, 256> commandCounts_{};
  uint64_t writeCommands_ = 0;

  // Command decoding.
  uint8_t pending_ = 0;  // command waiting for its arguments
  int argsNeeded_ = 0;
  std::vector<uint8_t> args_;
  uint64_t lastArgumentNs_ = 0;  // when the command byte or its last argument arrived

  // Box registers.
  bool powered_ = false;
  bool clock_ = false;
  uint8_t delay_ = 0;
  uint16_t size_ = 0;
  uint32_t picAddr_ = 0;
  uint32_t avrAddr_ = 0;

  // Pin level.
  bool pinLevel_ = false;
  std::unique_ptr<PinCard> pins_;
  std::unique_ptr<PinProgrammer> prog_;
  bool picMode_ = false;     // the box holds the PIC in programming mode
  bool avrMode_ = false;     // the box has sent Programming Enable
  bool avrEnabled_ = false;  // and the chip echoed it

  // The running card: the box's own stand-in, or the pin-level card's running chip.
  std::unique_ptr<CardSide> ownedSide_;
  CardSide* cardSide_ = nullptr;
  bool scripted_ = false;
  uint64_t resetReleaseNs_ = 0;
  uint64_t cardBase_ = 0;     // virtual time of card time 0 (moves on when the card idles)
  uint64_t cardNs_ = 0;       // card time the card has run
  uint64_t lineQuietNs_ = 0;  // the card's last character (stop bits included) is over
  Stream stream_ = Stream::None;
  uint32_t streamLeft_ = 0;    // bytes still to relay (read) or to pass to the card (write)
  uint32_t streamPos_ = 0;     // bytes relayed (read)
  uint32_t readStreams_ = 0;   // read streams started since the box was made
  bool awaitingData_ = false;  // write: a '2' reached the host, its data has not all come
  uint32_t chunkLeft_ = 0;     // write: data bytes the last '2' asked for still to pass
  bool fastStream_ = false;    // the stream is the fast exchange's
  uint32_t bitClocks_ = kClocksPerEtu;  // the box's bit time on the card's line
  bool awaitingCommit_ = false;
  uint64_t commitDeadline_ = 0;
};

}  // namespace tarvik::sim
