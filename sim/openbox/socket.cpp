#include "sim/openbox/socket.h"

#include <algorithm>

#include "sim/box/scripted_card.h"

namespace tarvik::sim {

namespace {

// One ETU (372 card clocks) in nanoseconds and in board cycles, exact as fractions.
constexpr uint64_t kEtuNum = uint64_t{kClocksPerEtu} * CardSocket::kCpuHz;  // cycles * clock
constexpr uint64_t EtuCycles(uint64_t halfBits) {
  return halfBits * kEtuNum / (2 * kCardClockHz);
}
constexpr uint64_t EtuNs(uint64_t halfBits) {
  return ClocksToNs(halfBits * kClocksPerEtu) / 2;
}
uint64_t NsToCycles(uint64_t ns) {
  return (ns * 16 + 999) / 1000;
}

// How far the card runs ahead of the board at a time.
constexpr uint64_t kAheadNs = 20000000;

bool IsSmallAvr(CardCpu cpu) {
  return cpu == CardCpu::At90S2323 || cpu == CardCpu::At90S2343;
}

}  // namespace

CardSocket::CardSocket() = default;
CardSocket::~CardSocket() = default;

void CardSocket::insert(std::unique_ptr<Card> card) {
  stopRunning();
  card_ = std::move(card);
  switchClosed_ = card_ != nullptr;
  mode_ = Mode::Off;
  // Into a socket already powered and clocked, the card starts where the board's time is.
  updateMode(now_);
  scheduleNext(now_);
}

std::unique_ptr<Card> CardSocket::remove() {
  stopRunning();
  mode_ = Mode::Off;
  cardIo_ = cardMiso_ = true;
  cardEdges_.clear();
  switchClosed_ = false;
  return std::move(card_);
}

CardSocket::Reads CardSocket::reads() const {
  Reads r;
  r.io = vcc() && lineIo();
  r.miso = vcc() && cardMiso_;
  r.switchLow = switchClosed_ ? false : true;
  return r;
}

void CardSocket::stopRunning() {
  if (side_ && card_) card_->eeprom.powerDown();
  side_.reset();
  rxActive_ = false;
  cardEdges_.clear();
  cardIo_ = true;
}

void CardSocket::updateMode(uint64_t cycle) {
  Mode m = Mode::Idle;
  if (!vcc() || !card_) {
    m = Mode::Off;
  } else if (vpp() && card_->chip.isPic()) {
    m = Mode::PicProgramming;
  } else if (rstLow() && clock() && !card_->chip.isPic()) {
    m = Mode::AvrProgramming;
  } else if (!rstLow() && !vpp() && clock()) {
    m = Mode::Running;
  }
  if (m == mode_) return;
  if (mode_ == Mode::Running) stopRunning();
  cardIo_ = cardMiso_ = true;
  mode_ = m;
  switch (m) {
    case Mode::Running:
      side_ = makeRunning_ ? makeRunning_() : MakeRunningCard(card_->chip.view(), card_->eeprom);
      if (!side_) side_ = std::make_unique<ScriptedCard>(card_->eeprom);
      cardNs_ = 0;
      offsetNs_ = int64_t(CyclesToNs(cycle));
      nextAhead_ = cycle;
      break;
    case Mode::PicProgramming:
      // MCLR raised to the programming voltage: the address counter starts at 0.
      picPhase_ = PicPhase::Command;
      picBits_ = 0;
      picShift_ = 0;
      picAddress_ = 0;
      picLoaded_ = PicLoaded::None;
      picEraseArmed_ = picEraseStep1_ = false;
      break;
    case Mode::AvrProgramming:
      avrEnabled_ = false;
      avrBit_ = 0;
      std::fill(std::begin(avrOut_), std::end(avrOut_), uint8_t{0xFF});
      break;
    default:
      break;
  }
}

void CardSocket::pinsChanged(uint64_t cycle, const Pins& pins) {
  tick(cycle);
  const Pins old = pins_;
  const bool oldIo = boxIo(), oldPgc = pgc();
  pins_ = pins;
  if ((old.portD ^ pins.portD) & 0xF0) updateMode(cycle);
  if (mode_ == Mode::Running && oldIo != boxIo()) boxFrameEdge(cycle);
  if (oldPgc != pgc()) {
    if (mode_ == Mode::PicProgramming) picClock(pgc());
    if (mode_ == Mode::AvrProgramming) avrClock(pgc());
  }
  scheduleNext(cycle);
}

void CardSocket::scheduleNext(uint64_t cycle) {
  uint64_t next = UINT64_MAX;
  if (!cardEdges_.empty()) next = std::min(next, cardEdges_.front().cycle);
  if (rxActive_) next = std::min(next, rxStart_ + EtuCycles(2 * rxBit_ + 1));
  if (mode_ == Mode::Running && !rxActive_ && cardEdges_.empty()) {
    next = std::min(next, std::max(nextAhead_, cycle + 1));
  }
  nextEvent_ = next;
}

void CardSocket::tick(uint64_t cycle) {
  now_ = std::max(now_, cycle);
  while (!cardEdges_.empty() && cardEdges_.front().cycle <= cycle) {
    cardIo_ = cardEdges_.front().level;
    cardEdges_.pop_front();
  }
  while (rxActive_ && cycle >= rxStart_ + EtuCycles(2 * rxBit_ + 1)) {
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
  if (mode_ == Mode::Running && !rxActive_ && cardEdges_.empty() && cycle >= nextAhead_) {
    runCardAhead(cycle);
  }
  scheduleNext(cycle);
}

// ---- The running card's I/O line ----

void CardSocket::boxFrameEdge(uint64_t cycle) {
  if (!rxActive_ && !boxIo()) {
    rxActive_ = true;
    rxStart_ = cycle;
    rxBit_ = 0;
    rxBits_ = 0;
  }
}

void CardSocket::deliverBoxFrame(uint8_t c, uint64_t startCycle) {
  if (!side_) return;
  const int64_t startNs = int64_t(CyclesToNs(startCycle));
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
  }
  side_->send(c);
  cardNs_ += kCardFrameNs;
}

void CardSocket::runCardAhead(uint64_t cycle) {
  // The card runs ahead of the board, so that a frame it begins is known before its start
  // bit is due on the board's pin: the board's receiver sees it as the card sent it. While
  // it runs ahead it only waits for a character or works on its own (the loaders never send
  // while the box may be sending), so when the board's next frame comes the card's clock
  // simply stands still until then (deliverBoxFrame).
  nextAhead_ = cycle + EtuCycles(2);
  const uint64_t now = CyclesToNs(cycle);
  if (CardToBoxNs(cardNs_) >= now + EtuNs(24)) return;
  const uint64_t horizon = now + kAheadNs;
  uint8_t c = 0;
  uint64_t used = 0;
  const bool got = side_->receive(c, horizon - (CardToBoxNs(cardNs_)), used);
  cardNs_ += used;
  if (!got) return;
  // receive() ends where the box's receiver samples the first stop bit (9.5 bits in).
  const uint64_t stopNs = CardToBoxNs(cardNs_);
  uint64_t start = NsToCycles(stopNs > EtuNs(19) ? stopNs - EtuNs(19) : 0);
  start = std::max(start, cycle + 1);
  const uint16_t frame = uint16_t(c) << 1 | 0x600;
  bool level = true;
  for (int k = 0; k < 10; ++k) {
    const bool bit = (frame >> k) & 1;
    if (bit != level) cardEdges_.push_back({start + EtuCycles(2 * k), bit});
    level = bit;
  }
}

// ---- PIC serial programming ----

void CardSocket::picClock(bool rising) {
  if (rising) {
    if (picPhase_ == PicPhase::Read) {
      const uint32_t frame = uint32_t(picOut_ & 0x3FFF) << 1;  // start and stop bits 0
      cardIo_ = (frame >> picBits_) & 1;
    }
    return;
  }
  const bool bit = lineIo();
  switch (picPhase_) {
    case PicPhase::Command:
      picShift_ |= uint32_t(bit) << picBits_;
      if (++picBits_ == 6) {
        picCommand_ = uint8_t(picShift_ & 0x3F);
        picBits_ = 0;
        picShift_ = 0;
        picExecute();
      }
      return;
    case PicPhase::Load:
      picShift_ |= uint32_t(bit) << picBits_;
      if (++picBits_ == 16) {
        const uint16_t word = uint16_t((picShift_ >> 1) & 0x3FFF);
        picBits_ = 0;
        picShift_ = 0;
        picPhase_ = PicPhase::Command;
        if (picCommand_ == 0x00) {
          picAddress_ = 0x2000;
          picLatch_ = word;
          picLoaded_ = PicLoaded::Program;
        } else if (picCommand_ == 0x02) {
          picLatch_ = word;
          picLoaded_ = PicLoaded::Program;
        } else {
          picDataLatch_ = uint8_t(word);
          picLoaded_ = PicLoaded::Data;
        }
      }
      return;
    case PicPhase::Read:
      if (++picBits_ == 16) {
        picBits_ = 0;
        cardIo_ = true;
        picPhase_ = PicPhase::Command;
      }
      return;
  }
}

void CardSocket::picExecute() {
  Chip& chip = card_->chip;
  const uint8_t c = picCommand_;
  if (c != 0x07) picEraseStep1_ = c == 0x01;
  switch (c) {
    case 0x00:
    case 0x02:
    case 0x03:
      picPhase_ = PicPhase::Load;
      return;
    case 0x04:
      if (picAddress_ >= 0x2000) {
        const uint32_t i = picAddress_ - 0x2000;
        picOut_ = i < kPicConfigWords ? chip.picReadConfig(int(i)) : kPicErased;
      } else {
        picOut_ = chip.picReadProgram(picAddress_);
      }
      picPhase_ = PicPhase::Read;
      return;
    case 0x05:
      picOut_ = picAddress_ >= 0x2000 ? 0 : chip.picReadData(picAddress_);
      picPhase_ = PicPhase::Read;
      return;
    case 0x06:
      picAddress_ = (picAddress_ + 1) & 0x3FFF;
      return;
    case 0x07:
      if (picEraseStep1_) picEraseArmed_ = true;
      picEraseStep1_ = false;
      return;
    case 0x09:
    case 0x0B:
      picEraseArmed_ = true;
      return;
    case 0x08:
    case 0x18:
      if (picEraseArmed_) {
        chip.picBulkErase();
      } else if (picLoaded_ == PicLoaded::Program) {
        if (picAddress_ < 0x2000) {
          chip.picWriteProgram(picAddress_, picLatch_);
        } else {
          const uint32_t i = picAddress_ - 0x2000;
          if (i < 4 || i == kPicConfigWordIndex) chip.picWriteConfig(int(i), picLatch_);
        }
      } else if (picLoaded_ == PicLoaded::Data && picAddress_ < 0x2000) {
        chip.picWriteData(picAddress_, picDataLatch_);
      }
      picEraseArmed_ = false;
      return;
    default:
      return;
  }
}

// ---- AVR serial downloading ----

void CardSocket::avrClock(bool rising) {
  Chip& chip = card_->chip;
  if (rising) {
    const int byte = avrBit_ / 8;
    avrIn_[byte] = uint8_t(avrIn_[byte] << 1 | (mosi() ? 1 : 0));
    if (++avrBit_ == 32) {
      avrInstruction();
      avrBit_ = 0;
    }
    return;
  }
  if (avrBit_ % 8 == 0) {
    const int byte = avrBit_ / 8;
    const uint16_t address = uint16_t(avrIn_[1] << 8 | avrIn_[2]);
    uint8_t out = 0xFF;
    if (byte == 1 && avrEnabled_) out = avrIn_[0];
    if (byte == 2 && (avrEnabled_ || (avrIn_[0] == 0xAC && avrIn_[1] == 0x53))) out = avrIn_[1];
    if (byte == 3 && avrEnabled_) {
      out = avrIn_[2];
      switch (avrIn_[0]) {
        case 0x20:
          out = uint8_t(chip.avrReadFlash(address));
          break;
        case 0x28:
          out = uint8_t(chip.avrReadFlash(address) >> 8);
          break;
        case 0xA0:
          out = chip.avrReadEeprom(address);
          break;
        case 0x30:
          out = (avrIn_[2] & 3) < 3 ? chip.avrSignature()[avrIn_[2] & 3] : 0xFF;
          break;
        default:
          break;
      }
    }
    if (byte < 4) avrOut_[byte] = out;
  }
  const uint8_t bit = (avrOut_[avrBit_ / 8] >> (7 - avrBit_ % 8)) & 1;
  if (IsSmallAvr(chip.cpu())) {
    cardIo_ = bit;
  } else {
    cardMiso_ = bit;
  }
}

void CardSocket::avrInstruction() {
  Chip& chip = card_->chip;
  const uint8_t* in = avrIn_;
  const uint16_t address = uint16_t(in[1] << 8 | in[2]);
  if (in[0] == 0xAC && in[1] == 0x53) {
    avrEnabled_ = true;
    return;
  }
  if (!avrEnabled_) return;
  switch (in[0]) {
    case 0xAC:
      if ((in[1] & 0xE0) == 0x80) chip.avrChipErase();
      if ((in[1] & 0xE0) == 0xE0) chip.avrWriteLockBits(in[1]);
      return;
    case 0x40:
      chip.avrWriteFlash(address, uint16_t(0xFF00 | in[3]));
      return;
    case 0x48:
      chip.avrWriteFlash(address, uint16_t(in[3] << 8 | 0x00FF));
      return;
    case 0xC0:
      chip.avrWriteEeprom(address, in[3]);
      return;
    default:
      return;
  }
}

}  // namespace tarvik::sim
