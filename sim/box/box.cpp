#include "sim/box/box.h"

#include <algorithm>
#include <cstdint>

#include "sim/box/scripted_card.h"

namespace tarvik::sim {

namespace {

constexpr uint8_t kAck = 0x0D;
constexpr uint8_t kRequest = '2';
// Longest stretch of idle card time actually run when nothing waits for the card; beyond
// it the card's clock simply skips (a loader waiting for a character notices nothing).
constexpr uint64_t kMaxIdleRunNs = 50000000;
// The box's receiver decides a character in the middle of its first stop bit; the card is
// still sending stop bits for one and a half bits after that, and the box's transmitter
// starts no frame of its own before they are over (half duplex).
uint64_t CardStopTailNs(uint32_t bitClocks) {
  return ClocksToNs(bitClocks * 3ull / 2);
}

// The bytes a request of the fast write asks for.
constexpr uint32_t kFastChunk = 16;
// The bit times a box takes for 'D' and 'E'.
constexpr uint32_t kLeastFastBit = 16;

// Bytes of arguments after each command byte (`fast`: the open box's fast exchange).
int ArgumentBytes(uint8_t c, bool fast) {
  switch (c) {
    case 'D':
    case 'E':
      return fast ? 1 : 0;
    case 'g':
    case 'A':
    case 'm':
    case 'u':
      return 2;
    case 'h':
    case 'o':
    case 'w':
    case 'y':
      return 1;
    case 'q':
      return 16;
    default:
      return 0;
  }
}

}  // namespace

Box::Box() = default;
Box::~Box() = default;

void Box::insertCard(std::unique_ptr<Card> card) {
  stopCard();
  pins_.reset();
  prog_.reset();
  card_ = std::move(card);
  presence_ = card_ != nullptr;
  makePins();
}

bool Box::insertCard(int cardIndex) {
  auto card = MakeCard(cardIndex);
  if (!card) return false;
  insertCard(std::move(card));
  return true;
}

std::unique_ptr<Card> Box::removeCard() {
  stopCard();
  prog_.reset();
  pins_.reset();
  presence_ = false;
  return std::move(card_);
}

void Box::switchOffOn() {
  stopCard();
  if (pins_) pinPowerOff(prog_->now());
  emulating_ = false;
  out_.clear();
  ahead_.clear();
  skipAhead_ = false;
  pending_ = 0;
  argsNeeded_ = 0;
  args_.clear();
  powered_ = false;
  clock_ = false;
  delay_ = 0;
  size_ = 0;
  picAddr_ = 0;
  avrAddr_ = 0;
}

// ---- Host link ----

void Box::hostByte(uint8_t b, uint64_t sentNs, bool purge) {
  // What the loader sent before this moment reached the host (and is purged with the rest).
  catchUp(sentNs);
  if (faults_.noiseEveryNs != 0 && nextNoiseNs_ == 0) nextNoiseNs_ = sentNs + faults_.noiseEveryNs;
  if (purge) {
    // Every answer still queued is thrown away: what had arrived by the purge, and what the
    // box was still sending (it abandons it). Either is a byte the host did not read.
    discarded_ += out_.size();
    for (; nextNoise() <= sentNs; nextNoiseNs_ += faults_.noiseEveryNs) ++discarded_;
    out_.clear();
    lineFreeNs_ = std::min(lineFreeNs_, sentNs + kLinkByteNs);
  }
  ++hostBytes_;
  // With wire time the host's bytes follow each other on the line, 86.8 µs each.
  uint64_t arrival = sentNs;
  if (wireTime_) {
    arrival = std::max(sentNs, lineInNs_) + kLinkByteNs;
    lineInNs_ = arrival;
  }
  const bool afterPause = arrival > lastHostNs_ + kArgumentGapNs;
  lastHostNs_ = arrival;
  if (awaitingCommit_) waitForCommit();
  // The host sends a fast write's chunk together: a byte after a pause in the middle of one
  // comes from a host that gave up, and is its next command.
  if (fastStream_ && stream_ == Stream::Write && awaitingData_ && afterPause) endStream();
  if (openBox_ && takeAhead(b, afterPause)) return;
  current_ = hostBytes_;
  firstAnswer_ = true;
  obey(b, std::max(arrival, busyUntil_));
}

bool Box::takeAhead(uint8_t b, bool afterPause) {
  if (skipAhead_) {
    if (!afterPause) {
      ++droppedAhead_;
      return true;
    }
    skipAhead_ = false;
    return false;
  }
  if (stream_ != Stream::Write || awaitingData_ || awaitingCommit_ || !cardSide_) return false;
  if (afterPause) {
    // The host gave up on the write: what it had sent ahead goes with it.
    droppedAhead_ += ahead_.size();
    ahead_.clear();
    return false;
  }
  ahead_.push_back({b, hostBytes_});
  ++takenAhead_;
  return true;
}

void Box::feedAhead() {
  // A fast write's request takes its bytes back to back, as far as they are there.
  while (awaitingData_ && !ahead_.empty()) {
    const Ahead a = ahead_.front();
    ahead_.pop_front();
    sentAhead_ = true;
    // The loader's next characters answer this byte.
    current_ = a.index;
    firstAnswer_ = true;
    sendToCard(a.b, cardTime());
    dataPassed();
  }
}

void Box::dataPassed() {
  if (--chunkLeft_ == 0) awaitingData_ = false;
  if (--streamLeft_ == 0) startCommitWait();
}

void Box::endWriteEarly() {
  endStream();
  if (!openBox_) return;
  droppedAhead_ += ahead_.size();
  ahead_.clear();
  if (sentAhead_) skipAhead_ = true;  // the rest the host sent ahead is still coming
}

uint64_t Box::nextNoise() const {
  return faults_.noiseEveryNs == 0 || nextNoiseNs_ == 0 ? UINT64_MAX : nextNoiseNs_;
}

bool Box::answer(uint8_t& b, uint64_t& arrivalNs, uint64_t deadlineNs) {
  for (;;) {
    const uint64_t noise = nextNoise();
    const uint64_t until = std::min(deadlineNs, noise);
    if (!out_.empty() && out_.front().at <= until) {
      b = out_.front().b;
      arrivalNs = out_.front().at;
      out_.pop_front();
      return true;
    }
    if (out_.empty() && cardTalking() && runCard(until)) continue;
    if (noise <= deadlineNs) {  // the noise comes first
      b = faults_.noiseByte;
      arrivalNs = noise;
      nextNoiseNs_ += faults_.noiseEveryNs;
      return true;
    }
    return false;
  }
}

std::optional<uint64_t> Box::nextAnswerBy(uint64_t horizonNs) {
  while (out_.empty() && cardTalking() && runCard(horizonNs)) {
  }
  if (out_.empty() || out_.front().at > horizonNs) return std::nullopt;
  return out_.front().at;
}

void Box::emit(uint8_t b, uint64_t t) {
  const uint64_t k = current_;
  if (faults_.silentFromHostByte != 0 && k >= faults_.silentFromHostByte) return;
  if (faults_.lateAnswerAtHostByte == k) t += faults_.lateByNs;
  auto push = [&](uint8_t v) {
    uint64_t at = t;
    if (wireTime_) {
      at = std::max(t, lineFreeNs_) + kLinkByteNs;
      lineFreeNs_ = at;
    } else if (!out_.empty()) {
      at = std::max(at, out_.back().at);
    }
    out_.push_back({v, at});
  };
  if (firstAnswer_) {
    firstAnswer_ = false;
    if (faults_.strayBytesAtHostByte == k) {
      for (uint8_t s : faults_.strayBytes) push(s);
    }
    if (faults_.wrongAnswerAtHostByte == k) {
      b = faults_.wrongAnswerValue.value_or(static_cast<uint8_t>(~b));
    }
  }
  push(b);
}

void Box::emitWord(uint16_t w, uint64_t t) {
  emit(static_cast<uint8_t>(w & 0xFF), t);
  emit(static_cast<uint8_t>(w >> 8), t);
}

// ---- Commands ----

void Box::obey(uint8_t b, uint64_t t) {
  if (emulating_) return;
  if (argsNeeded_ > 0 && t > lastArgumentNs_ + kArgumentGapNs) {
    pending_ = 0;  // the host gave up on this command
    argsNeeded_ = 0;
    args_.clear();
  }
  lastArgumentNs_ = t;
  if (argsNeeded_ > 0) {
    args_.push_back(b);
    --argsNeeded_;
    if (pending_ == 'q') {
      // Each configuration word is programmed as soon as its two bytes are in, and
      // answered with the word read back.
      if (args_.size() % 2 == 0) {
        const int index = static_cast<int>(args_.size() / 2) - 1;
        const uint16_t w = static_cast<uint16_t>(args_[args_.size() - 2] | args_.back() << 8);
        uint16_t back = kPicErased;
        if (pins_) {
          back = pinConfigWord(index, w, t);
        } else {
          if (picCard()) {
            card_->chip.picWriteConfig(index, w);
            back = card_->chip.picReadConfig(index);
          }
          busyUntil_ = t + delayNs();
        }
        emitWord(back, busyUntil_);
      }
      if (argsNeeded_ == 0) pending_ = 0;
      return;
    }
    if (argsNeeded_ == 0) execute(t);
    return;
  }
  if (stream_ == Stream::Write && awaitingData_) {
    sendToCard(b, t);
    dataPassed();
    return;
  }
  // A command ends any stream the host has given up on.
  endStream();
  command(b, t);
}

void Box::command(uint8_t c, uint64_t t) {
  ++commandBytes_;
  ++commandCounts_[c];
  const int n = ArgumentBytes(c, fastExchange());
  if (n > 0) {
    pending_ = c;
    argsNeeded_ = n;
    args_.clear();
    return;
  }
  if (pins_ && pinCommand(c, t)) return;
  switch (c) {
    case 'a':  // power on, reset held
      stopCard();
      powered_ = true;
      ack(t);
      return;
    case 'b':  // reset held, clock stopped, power off
      stopCard();
      powered_ = false;
      clock_ = false;
      ack(t);
      return;
    case 'c':
      emit(faults_.presenceAnswer.value_or(presence_ ? 1 : 0), t);
      return;
    case 'd':
      startStream(Stream::Read, t);
      return;
    case 'e':
      startStream(Stream::Write, t);
      return;
    case 'f':
      for (const char* p = !openBox_      ? kBoardText
                           : fastExchange() ? kOpenBoxBoardText
                                            : kBufferingBoxBoardText;
           *p != '\0'; ++p) {
        emit(static_cast<uint8_t>(*p), t);
      }
      return;
    case 'i':
    case 'j':
      ack(t);
      return;
    case 'G':
      clock_ = true;
      ack(t);
      return;
    case 'I':  // reset released: the loader starts
      if (powered_ && clock_ && card_ && !cardSide_) startCard(t);
      ack(t);
      return;
    case 'k':  // PIC programming mode: the program counter starts at 0
      stopCard();
      powered_ = true;
      picAddr_ = 0;
      ack(t);
      return;
    case 'l': {
      const uint16_t w = picCard() ? card_->chip.picReadProgram(picAddr_) : kPicErased;
      ++picAddr_;
      emitWord(w, t);
      return;
    }
    case 'n': {
      const uint8_t v = picCard() ? card_->chip.picReadData(picAddr_) : 0xFF;
      ++picAddr_;
      emit(v, t);
      return;
    }
    case 'p':
      for (int i = 0; i < kPicConfigWords; ++i) {
        emitWord(picCard() ? card_->chip.picReadConfig(i) : kPicErased, t);
      }
      return;
    case 'r':  // bulk erase: code protection, data EEPROM and program memory
      if (picCard()) card_->chip.picBulkErase();
      busyUntil_ = t + delayNs();
      ack(busyUntil_);
      return;
    case 's':  // AVR programming enable: RESET low for 20 ms, then only an AVR echoes
      stopCard();
      powered_ = true;
      busyUntil_ = t + kAvrResetHoldNs;
      emit(avrCard() ? kAck : 0x00, busyUntil_);
      return;
    case 't': {
      const uint16_t w = avrCard() ? card_->chip.avrReadFlash(avrAddr_) : 0xFFFF;
      ++avrAddr_;
      emitWord(w, t);
      return;
    }
    case 'v': {
      const uint8_t v = avrCard() ? card_->chip.avrReadEeprom(avrAddr_) : 0xFF;
      ++avrAddr_;
      emit(v, t);
      return;
    }
    case 'x':
      for (int i = 0; i < 3; ++i) {
        emit(avrCard() ? card_->chip.avrSignature()[static_cast<size_t>(i)] : 0xFF, t);
      }
      return;
    case 'z':
      if (avrCard()) {
        card_->chip.avrChipErase();
        busyUntil_ = t + card_->chip.info().chipEraseNs;
      }
      ack(std::max(t, busyUntil_));
      return;
    case '1':
    case '2':
    case '3':  // emulation modes: deaf to commands until switched off and on
      stopCard();
      powered_ = false;
      emulating_ = true;
      return;
    default:
      return;  // unknown bytes are ignored
  }
}

void Box::execute(uint64_t t) {
  const uint8_t c = pending_;
  pending_ = 0;
  const uint16_t arg16 = args_.size() >= 2 ? static_cast<uint16_t>(args_[0] | args_[1] << 8) : 0;
  const uint8_t arg8 = args_.empty() ? 0 : args_[0];
  if (c == 'm' || c == 'o' || (c == 'u' && arg16 != 0xFFFF) || c == 'w') ++writeCommands_;
  if (pins_ && pinExecute(c, arg16, arg8, t)) return;
  switch (c) {
    case 'g':
      size_ = arg16;
      ack(t);
      return;
    case 'h':
      delay_ = arg8;
      ack(t);
      return;
    case 'A':
      avrAddr_ = arg16;
      ack(t);
      return;
    case 'm':  // programs the word, waiting the 'h' delay; the address stays
      if (picCard()) card_->chip.picWriteProgram(picAddr_, arg16);
      busyUntil_ = t + delayNs();
      return;
    case 'o':
      if (picCard()) card_->chip.picWriteData(picAddr_, arg8);
      busyUntil_ = t + delayNs();
      return;
    case 'u':
      if (avrCard()) {
        card_->chip.avrWriteFlash(avrAddr_, arg16);
        busyUntil_ = t + card_->chip.info().flashWriteNs;
      }
      ++avrAddr_;
      emit(avrCard() ? kAck : 0x00, std::max(t, busyUntil_));
      return;
    case 'w':
      if (avrCard()) {
        card_->chip.avrWriteEeprom(avrAddr_, arg8);
        busyUntil_ = t + card_->chip.info().eepromWriteNs;
      }
      ++avrAddr_;
      emit(avrCard() ? kAck : 0x00, std::max(t, busyUntil_));
      return;
    case 'D':  // the fast exchange; a bit time out of range is ignored
    case 'E':
      if (arg8 >= kLeastFastBit) startStream(c == 'D' ? Stream::Read : Stream::Write, t, arg8);
      return;
    case 'y':
      if (avrCard()) {
        card_->chip.avrWriteLockBits(arg8);
        busyUntil_ = t + card_->chip.info().flashWriteNs;
      }
      ack(std::max(t, busyUntil_));
      return;
    default:
      return;
  }
}

// ---- The card's loader ----

void Box::startCard(uint64_t t) {
  ownedSide_.reset();
  cardSide_ = nullptr;
  if (!faults_.scriptedLoader) {
    if (pins_) {
      cardSide_ = pins_->running();
    } else {
      ownedSide_ = MakeRunningCard(card_->chip.view(), card_->eeprom);
      cardSide_ = ownedSide_.get();
    }
  }
  scripted_ = cardSide_ == nullptr && (!pins_ || faults_.scriptedLoader);
  if (scripted_) {
    ownedSide_ = std::make_unique<ScriptedCard>(card_->eeprom);
    cardSide_ = ownedSide_.get();
  }
  if (cardSide_ == nullptr) return;  // the chip does not run (held in programming mode)
  resetReleaseNs_ = t;
  bitClocks_ = kClocksPerEtu;
  fastStream_ = false;
  lineQuietNs_ = 0;
  cardBase_ = t;
  cardNs_ = 0;
  stream_ = Stream::None;
}

void Box::stopCard() {
  if (cardSide_ && card_) card_->eeprom.powerDown();
  cardSide_ = nullptr;
  ownedSide_.reset();
  stream_ = Stream::None;
  fastStream_ = false;
  bitClocks_ = kClocksPerEtu;
  awaitingData_ = false;
  awaitingCommit_ = false;
  ahead_.clear();
}

void Box::startStream(Stream s, uint64_t t, uint32_t fastBit) {
  if (!cardSide_) return;  // no loader running: nothing answers
  const uint64_t t0 = std::max(t, resetReleaseNs_ + kLoaderStartNs);
  catchUp(t0);
  const bool fast = fastBit != 0;
  sendToCard(s == Stream::Read ? (fast ? 'r' : 'R') : (fast ? 'w' : 'W'), t0);
  sendToCard(static_cast<uint8_t>(size_ & 0xFF), t0);
  sendToCard(static_cast<uint8_t>(size_ >> 8), t0);
  // From the end of the count's last stop bit on, both sides use the fast bit time.
  fastStream_ = fast;
  if (fast) setCardBit(fastBit);
  stream_ = s;
  // A fast read's check follows the cells.
  streamLeft_ = size_ + (fast && s == Stream::Read ? 2u : 0u);
  streamPos_ = 0;
  if (s == Stream::Read) ++readStreams_;
  awaitingData_ = false;
  ahead_.clear();
  sentAhead_ = false;
  if (streamLeft_ == 0) {
    if (s == Stream::Write) {
      startCommitWait();
    } else {
      endStream();
    }
  }
}

void Box::endStream() {
  stream_ = Stream::None;
  awaitingData_ = false;
  if (!fastStream_) return;
  fastStream_ = false;
  setCardBit(kClocksPerEtu);
}

void Box::setCardBit(uint32_t clocks) {
  bitClocks_ = clocks;
  if (cardSide_) cardSide_->setClocksPerBit(clocks);
}

void Box::sendToCard(uint8_t c, uint64_t t) {
  catchUp(std::max(t, lineQuietNs_));
  cardSide_->send(c);
  cardNs_ += cardFrameNs();
}

bool Box::runCard(uint64_t until) {
  if (!cardSide_ || cardTime() >= until) return false;
  uint8_t c = 0;
  uint64_t used = 0;
  const bool got = cardSide_->receive(c, until - cardTime(), used);
  cardNs_ += used;
  if (got) {
    lineQuietNs_ = cardTime() + CardStopTailNs(bitClocks_);
    cardChar(c, cardTime());
    if (stream_ == Stream::Write && awaitingData_ && !ahead_.empty()) feedAhead();
  }
  return got;
}

void Box::catchUp(uint64_t until) {
  if (!cardSide_ || cardTime() >= until) return;
  const uint64_t gap = until - cardTime();
  if (stream_ == Stream::None && !awaitingCommit_ && gap > kMaxIdleRunNs) {
    cardBase_ += gap - kMaxIdleRunNs;
  }
  while (runCard(until)) {
  }
}

void Box::cardChar(uint8_t c, uint64_t at) {
  switch (stream_) {
    case Stream::None:
      return;  // nobody listens
    case Stream::Read: {
      uint8_t v = c;
      const bool flips =
          faults_.flippedReadStreams == 0 || readStreams_ <= faults_.flippedReadStreams;
      if (flips && faults_.flippedEepromBytes.count(streamPos_) != 0) v ^= faults_.flipMask;
      ++streamPos_;
      emit(v, at);
      if (--streamLeft_ == 0) endStream();
      return;
    }
    case Stream::Write:
      if (awaitingCommit_) {
        // The loader's end-of-write mark is the box's business only: it is not relayed.
        if (c == kAck) endCommitWait(at);
        return;
      }
      if (awaitingData_) return;  // the loader talks while it should listen: lost
      if (c == kRequest) {
        // The request asks for the data bytes after those passed so far.
        const uint32_t chunk = fastStream_ ? std::min(kFastChunk, streamLeft_) : 1;
        const uint32_t first = size_ - streamLeft_ + 1;
        const bool bad = faults_.badRequestAt >= first && faults_.badRequestAt < first + chunk;
        const uint8_t v = bad ? faults_.badRequestValue : kRequest;
        emit(v, at);
        if (v == kRequest) {
          awaitingData_ = true;
          chunkLeft_ = chunk;
        } else {
          endWriteEarly();
        }
        return;
      }
      emit(c, at);  // 'E' (the EEPROM failed) or anything else ends the stream
      endWriteEarly();
      return;
  }
}

void Box::startCommitWait() {
  awaitingCommit_ = true;
  commitDeadline_ = cardTime() + kCommitWaitNs;
}

void Box::endCommitWait(uint64_t at) {
  awaitingCommit_ = false;
  endStream();
  busyUntil_ = std::max(busyUntil_, at);
}

void Box::waitForCommit() {
  while (awaitingCommit_ && runCard(commitDeadline_)) {
  }
  if (awaitingCommit_) endCommitWait(commitDeadline_);
}

}  // namespace tarvik::sim
