#include "sim/openbox/socket.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarvik::sim {

namespace {

uint64_t NsToCycles(uint64_t ns) {
  return (ns * 16 + 999) / 1000;
}

// How far the card runs ahead of the board at a time.
constexpr uint64_t kAheadNs = 20000000;

bool IsSmallAvr(CardCpu cpu) {
  return cpu == CardCpu::At90S2323 || cpu == CardCpu::At90S2343;
}

// The fast exchange's bit times of the loaders (docs/card-io.md, "The fast exchange").
constexpr uint32_t kPicFastClocks = 64;
constexpr uint32_t kAvrFastClocks = 32;
// The largest count of data bytes a loader's '2' asks for in a fast write.
constexpr uint32_t kFastChunk = 16;

}  // namespace

// Exact as fractions: cycles = half bits * clocks * CPU Hz / (2 * card Hz).
uint64_t CardSocket::BitCycles(uint64_t halfBits, uint32_t clocks) {
  return halfBits * clocks * kCpuHz / (2 * kCardClockHz);
}
uint64_t CardSocket::BitNs(uint64_t halfBits, uint32_t clocks) {
  return ClocksToNs(halfBits * clocks) / 2;
}

uint32_t CardSocket::fastClocksPerBit() const {
  if (fastClocks_ != 0) return fastClocks_;
  return card_ && !card_->chip.isPic() ? kAvrFastClocks : kPicFastClocks;
}

CardSocket::CardSocket() = default;
CardSocket::~CardSocket() = default;

void CardSocket::insert(std::unique_ptr<Card> card) {
  remove();
  card_ = std::move(card);
  switchClosed_ = card_ != nullptr;
  if (!card_) return;
  pin_ = std::make_unique<PinCard>(*card_);
  // Into a socket already powered, the card takes the contacts as they are.
  applyContacts(now_, pins_, true);
  scheduleNext(now_);
}

std::unique_ptr<Card> CardSocket::remove() {
  stopRunning();
  if (pin_) pin_->setVcc(false, CyclesToNs(now_));  // out of the socket: no power
  pin_.reset();
  switchClosed_ = false;
  return std::move(card_);
}

CardSocket::Reads CardSocket::reads() const {
  Reads r;
  if (side_ != nullptr) {
    r.io = vcc() && boxIo() && cardIo_;
  } else if (pin_) {
    r.io = vcc() && pin_->level(CardLine::Io);
    // A PIC's read bit is not valid until 80 ns after RB6 rose: until then the board may
    // read anything (here: the other level).
    if (now_ < rb7ValidAt_) r.io = !r.io;
    // C6 is MISO on the AT90S8515/8535 only (the AT90S2323/2343 have theirs on C7).
    const CardCpu cpu = card_->chip.cpu();
    if (!IsPic(cpu) && !IsSmallAvr(cpu)) r.miso = vcc() && pin_->level(CardLine::Miso);
  } else {
    r.io = vcc() && boxIo();
  }
  r.switchLow = !switchClosed_;
  return r;
}

CardSocket::Faults CardSocket::faults() {
  Faults f;
  f.ioEdgesOffGrid = ioEdgesOffGrid_;
  f.ioFramingErrors = boxFramingErrors_;
  f.earlyIo = earlyFrames_;
  f.cardCutOff = cardCutOff_;
  if (!pin_) return f;
  f.refusedEntries = pin_->refusedEntries();
  f.fights = pin_->fights();
  f.unpoweredContacts = pin_->unpowered(CyclesToNs(now_));
  f.earlyIo += pin_->earlyIo();
  if (const PicSerialPort* pic = pin_->pic()) {
    f.picIgnoredEdges = pic->ignoredEdges();
    f.picTimingFaults = pic->timingFaults();
    f.picEntryFaults = pic->entryFaults();
    f.picSetupHold = pic->setupHoldFaults();
    f.picCutCycles = pic->cutCycles();
    f.picUnknownCommands = pic->unknownCommands();
  }
  if (const AvrSerialPort* avr = pin_->avr()) {
    f.avrMissedEdges = avr->missedEdges();
    f.avrRefusedInstructions = avr->refusedInstructions();
    f.avrWritesAfterErase = avr->writesAfterErase();
    f.avrCutCycles = avr->cutCycles();
  }
  f.eepromAbandonedWrites = card_->eeprom.abandonedWrites();
  f.eepromCutCycles = card_->eeprom.cutWriteCycles();
  return f;
}

std::string CardSocket::Faults::describe() const {
  const std::pair<const char*, uint64_t> counts[] = {
      {"refusedEntries", refusedEntries},
      {"fights", fights},
      {"unpoweredContacts", unpoweredContacts},
      {"earlyIo", earlyIo},
      {"picIgnoredEdges", picIgnoredEdges},
      {"picTimingFaults", picTimingFaults},
      {"picEntryFaults", picEntryFaults},
      {"picSetupHold", picSetupHold},
      {"picCutCycles", picCutCycles},
      {"picUnknownCommands", picUnknownCommands},
      {"avrMissedEdges", avrMissedEdges},
      {"avrRefusedInstructions", avrRefusedInstructions},
      {"avrWritesAfterErase", avrWritesAfterErase},
      {"avrCutCycles", avrCutCycles},
      {"eepromAbandonedWrites", eepromAbandonedWrites},
      {"eepromCutCycles", eepromCutCycles},
      {"ioEdgesOffGrid", ioEdgesOffGrid},
      {"ioFramingErrors", ioFramingErrors},
      {"cardCutOff", cardCutOff},
  };
  std::string out;
  for (const auto& [name, n] : counts) {
    if (n == 0) continue;
    if (!out.empty()) out += ' ';
    out += std::string(name) + "=" + std::to_string(n);
  }
  return out;
}

ResetLevel CardSocket::ResetOf(const Pins& p) {
  if (p.portD & 0x20) return ResetLevel::Vpp;  // PD5: the programming voltage
  if (p.portD & 0x80) return ResetLevel::Low;  // PD7: pulled low
  return ResetLevel::High;                     // the pull-up to the card's Vcc
}

std::optional<bool> CardSocket::LineOf(const Pins& p, uint8_t bit) {
  if (p.ddrB & bit) return (p.portB & bit) != 0;
  // An input: C4 and C8 have the board's pull-downs (100 kOhm), the I/O line is the card's
  // or its pull-up's.
  if (bit & 0x06) return false;
  return std::nullopt;
}

void CardSocket::applyContacts(uint64_t cycle, const Pins& old, bool all) {
  if (!pin_) return;
  const uint64_t ns = CyclesToNs(cycle);
  const bool isPic = card_->chip.isPic();
  // The lines first, then RST, the clock and Vcc: the firmware sets up the lines before it
  // switches, and never changes both in one instruction.
  auto line = [&](CardLine l, uint8_t bit) {
    const auto v = LineOf(pins_, bit);
    if (all || v != LineOf(old, bit)) pin_->drive(l, v, ns);
  };
  if (side_ == nullptr) line(CardLine::Io, 0x01);  // a running chip's line is bridged by frames
  line(isPic ? CardLine::Pgc : CardLine::Sck, 0x02);
  if (!isPic) line(CardLine::Mosi, 0x04);
  if (all || ResetOf(pins_) != ResetOf(old)) pin_->setReset(ResetOf(pins_), ns);
  if (all || ((pins_.portD ^ old.portD) & 0x40)) pin_->setClock(pins_.portD & 0x40, ns);
  if (all || ((pins_.portD ^ old.portD) & 0x10)) pin_->setVcc(vcc(), ns);

  CardSide* running = pin_->running();
  if (side_ != nullptr && running != pinSide_) {
    // The card's character still on its way to the board: the board cut the card off
    // before its answer (a loader's confirmation of the last page, say).
    if (!cardEdges_.empty()) ++cardCutOff_;
    stopRunning();
    pin_->drive(CardLine::Io, LineOf(pins_, 0x01), ns);  // the line is the contacts' again
  }
  if (side_ == nullptr && running != nullptr) startRunning(cycle);
}

void CardSocket::startRunning(uint64_t cycle) {
  pinSide_ = pin_->running();
  if (makeRunning_) {
    made_ = makeRunning_();
    side_ = made_.get();
  } else {
    side_ = pinSide_;
  }
  cardIo_ = true;
  cardNs_ = 0;
  // The chip's program begins after its start-up delay.
  offsetNs_ = int64_t(std::max(CyclesToNs(cycle), pin_->runStartNs()));
  pin_->setCardTimeOffset(offsetNs_);
  nextAhead_ = std::max(cycle, NsToCycles(uint64_t(offsetNs_)));
}

void CardSocket::stopRunning() {
  // The card's side may be gone already (its chip reset): it is not told.
  exchange_ = Exchange::Mode;
  lineClocks_ = kClocksPerEtu;
  side_ = pinSide_ = nullptr;
  made_.reset();
  rxActive_ = false;
  cardEdges_.clear();
  cardIo_ = true;
}

void CardSocket::pinsChanged(uint64_t cycle, const Pins& pins) {
  tick(cycle);
  const Pins old = pins_;
  const bool oldIo = boxIo();
  pins_ = pins;
  applyContacts(cycle, old, false);
  const bool rb6Rose = (pins.portB & ~old.portB & pins.ddrB & 0x02) != 0;
  if (rb6Rose && pin_ && pin_->pic() && pin_->pic()->rb7Out()) {
    rb7ValidAt_ = cycle + NsToCycles(FigureValue(Fig::PicDataOutValidNs));
  }
  if (side_ != nullptr && oldIo != boxIo()) boxFrameEdge(cycle);
  scheduleNext(cycle);
}

void CardSocket::scheduleNext(uint64_t cycle) {
  uint64_t next = UINT64_MAX;
  if (!cardEdges_.empty()) next = std::min(next, cardEdges_.front().cycle);
  if (rxActive_) next = std::min(next, rxStart_ + BitCycles(2 * rxBit_ + 1, rxClocks_));
  if (side_ != nullptr && !rxActive_ && cardEdges_.empty()) {
    next = std::min(next, std::max(nextAhead_, cycle + 1));
  }
  if (rb7ValidAt_ > cycle) next = std::min(next, rb7ValidAt_);
  nextEvent_ = next;
}

void CardSocket::tick(uint64_t cycle) {
  now_ = std::max(now_, cycle);
  while (!cardEdges_.empty() && cardEdges_.front().cycle <= cycle) {
    cardIo_ = cardEdges_.front().level;
    cardEdges_.pop_front();
  }
  while (rxActive_ && cycle >= rxStart_ + BitCycles(2 * rxBit_ + 1, rxClocks_)) {
    const bool level = boxIo();
    if (rxBit_ == 0 && level) {
      rxActive_ = false;  // not a start bit after all
      break;
    }
    if (level) rxBits_ |= uint16_t(1u << rxBit_);
    if (++rxBit_ == 10) {
      rxActive_ = false;
      if (!(rxBits_ & 0x200)) ++boxFramingErrors_;
      deliverBoxFrame(uint8_t(rxBits_ >> 1), rxStart_);
    }
  }
  if (side_ != nullptr && !rxActive_ && cardEdges_.empty() && cycle >= nextAhead_) {
    runCardAhead(cycle);
  }
  scheduleNext(cycle);
}

// ---- The running card's I/O line ----

void CardSocket::boxFrameEdge(uint64_t cycle) {
  if (rxActive_) {
    // Each edge of the board's character lies a whole number of bits after its start edge.
    const double bitCycles = double(rxClocks_) * double(kCpuHz) / double(kCardClockHz);
    const double bits = double(cycle - rxStart_) / bitCycles;
    if (std::abs(bits - std::round(bits)) > 0.01) ++ioEdgesOffGrid_;
    return;
  }
  if (!boxIo()) {
    boxCharacterBegins();
    rxActive_ = true;
    rxClocks_ = lineClocks_;
    rxStart_ = cycle;
    rxBit_ = 0;
    rxBits_ = 0;
    if (int64_t(CyclesToNs(cycle)) < offsetNs_) ++earlyFrames_;  // the program does not run yet
  }
}

void CardSocket::deliverBoxFrame(uint8_t c, uint64_t startCycle) {
  if (!side_) return;
  const int64_t startNs = int64_t(CyclesToNs(startCycle));
  if (startNs < offsetNs_) return;  // the card's program was not running: it is lost
  const uint64_t target = uint64_t(std::max<int64_t>(startNs - offsetNs_, 0));
  if (cardNs_ < target) {
    uint8_t lost = 0;
    while (cardNs_ < target) {
      uint64_t used = 0;
      side_->receive(lost, target - cardNs_, used);  // the card talking while spoken to: lost
      cardNs_ += used;
      if (used == 0) break;
    }
  } else {
    // The card ran ahead while it waited for this character: its clock stood still.
    offsetNs_ = startNs - int64_t(cardNs_);
    pin_->setCardTimeOffset(offsetNs_);
  }
  side_->send(c);
  cardNs_ += BitNs(2 * kCardFrameBits, lineClocks_);
  boxCharacter(c);
}

void CardSocket::runCardAhead(uint64_t cycle) {
  // The card runs ahead of the board, so that a frame it begins is known before its start
  // bit is due on the board's pin: the board's receiver sees it as the card sent it. While
  // it runs ahead it only waits for a character or works on its own (the loaders never send
  // while the box may be sending), so when the board's next frame comes the card's clock
  // simply stands still until then (deliverBoxFrame).
  const uint32_t clocks = lineClocks_;
  nextAhead_ = cycle + BitCycles(2, clocks);
  const uint64_t now = CyclesToNs(cycle);
  if (CardToBoxNs(cardNs_) >= now + BitNs(24, clocks)) return;
  const uint64_t horizon = now + kAheadNs;
  uint8_t c = 0;
  uint64_t used = 0;
  const bool got = side_->receive(c, horizon - (CardToBoxNs(cardNs_)), used);
  cardNs_ += used;
  if (!got) return;
  // receive() ends where the box's receiver samples the first stop bit (9.5 bits in).
  const uint64_t stopNs = CardToBoxNs(cardNs_);
  uint64_t start = NsToCycles(stopNs > BitNs(19, clocks) ? stopNs - BitNs(19, clocks) : 0);
  start = std::max(start, cycle + 1);
  const uint16_t frame = uint16_t(c) << 1 | 0x600;
  bool level = true;
  for (int k = 0; k < 10; ++k) {
    const bool bit = (frame >> k) & 1;
    const auto at = uint64_t(std::llround(double(BitCycles(2 * k, clocks)) * cardStretch_));
    if (bit != level) cardEdges_.push_back({start + at, bit});
    level = bit;
  }
  cardCharacter(c);
}

// ---- The exchange, for the line's bit time ----

void CardSocket::setLine(uint32_t clocks) {
  lineClocks_ = clocks;
  if (side_ != nullptr) side_->setClocksPerBit(clocks);
}

void CardSocket::endExchange() {
  exchange_ = Exchange::Mode;
  if (lineClocks_ != kClocksPerEtu) setLine(kClocksPerEtu);
}

void CardSocket::boxCharacterBegins() {
  const bool fast = exchange_ == Exchange::FastRead || exchange_ == Exchange::FastWrite;
  if (fast && dataOwed_ == 0) endExchange();  // a mode character at 372 clocks a bit
}

void CardSocket::boxCharacter(uint8_t c) {
  switch (exchange_) {
    case Exchange::Mode:
      if (c == 'R' || c == 'W' || c == 'r' || c == 'w') {
        mode_ = c;
        countBytes_ = 0;
        exchange_ = Exchange::Count;
      }
      return;
    case Exchange::Count:
      count_ = countBytes_ == 0 ? c : uint16_t(count_ | c << 8);
      if (++countBytes_ < 2) return;
      // The loader has the count once its frame is over: the fast bit time from then on.
      cardChars_ = dataSent_ = dataOwed_ = 0;
      if (mode_ == 'R') {
        exchange_ = Exchange::Mode;
      } else if (mode_ == 'W') {
        exchange_ = Exchange::SlowWrite;
      } else {
        exchange_ = mode_ == 'r' ? Exchange::FastRead : Exchange::FastWrite;
        setLine(fastClocksPerBit());
      }
      return;
    case Exchange::FastWrite:
      if (dataOwed_ > 0) {
        --dataOwed_;
        ++dataSent_;
      }
      return;
    case Exchange::SlowWrite:
    case Exchange::FastRead:
      return;
  }
}

void CardSocket::cardCharacter(uint8_t c) {
  switch (exchange_) {
    case Exchange::SlowWrite:
      if (c != '2') exchange_ = Exchange::Mode;  // the final 0x0D, or 'E'
      return;
    case Exchange::FastRead:
      // The n cells and the two check bytes.
      if (++cardChars_ == uint32_t{count_} + 2) endExchange();
      return;
    case Exchange::FastWrite:
      if (c == '2') {
        dataOwed_ = std::min(kFastChunk, uint32_t{count_} - std::min<uint32_t>(dataSent_, count_));
      } else {
        endExchange();  // the final 0x0D, or 'E'
      }
      return;
    case Exchange::Mode:
    case Exchange::Count:
      return;
  }
}

}  // namespace tarvik::sim
