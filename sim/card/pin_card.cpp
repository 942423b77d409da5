#include "sim/card/pin_card.h"

#include <algorithm>

namespace tarvik::sim {

namespace {
constexpr uint16_t kLvpBit = 0x0080;
bool IsF62x(CardCpu cpu) {
  return cpu == CardCpu::Pic16F627 || cpu == CardCpu::Pic16F628;
}
bool MisoIsIo(CardCpu cpu) {
  return cpu == CardCpu::At90S2323 || cpu == CardCpu::At90S2343;
}
}  // namespace

PinCard::PinCard(Card& card) : card_(card) {
  if (card.chip.isPic()) {
    pic_ = std::make_unique<PicSerialPort>(card.chip);
  } else {
    avr_ = std::make_unique<AvrSerialPort>(card.chip, kCardClockHz);
  }
}

PinCard::~PinCard() = default;

int PinCard::index(CardLine l) const {
  if (l == CardLine::Miso && MisoIsIo(card_.chip.cpu())) return static_cast<int>(CardLine::Io);
  return static_cast<int>(l);
}

std::optional<bool> PinCard::chipDrive(int line) const {
  if (pic_ && line == static_cast<int>(CardLine::Io)) return pic_->rb7Out();
  if (avr_ && line == index(CardLine::Miso) && avr_->misoDriven()) return avr_->miso();
  return std::nullopt;
}

uint64_t PinCard::unpowered(uint64_t ns) const {
  const bool open = unpoweredSince_ && ns >= *unpoweredSince_ + kUnpoweredGraceNs;
  return unpowered_ + (open ? 1 : 0);
}

void PinCard::checkUnpowered(uint64_t ns) {
  bool live = !vcc_ && (reset_ == ResetLevel::Vpp || clock_);
  for (const auto& d : box_) live = live || (!vcc_ && d.value_or(false));
  if (live && !unpoweredSince_) unpoweredSince_ = ns;
  if (!live && unpoweredSince_) {
    if (ns >= *unpoweredSince_ + kUnpoweredGraceNs) ++unpowered_;
    unpoweredSince_.reset();
  }
}

uint64_t PinCard::faultCount(uint64_t ns) const {
  uint64_t n = refusedEntries_ + fights_ + unpowered(ns) + earlyIo_;
  if (pic_) n += pic_->faultCount();
  if (avr_) n += avr_->faultCount();
  return n;
}

uint64_t PinCard::startupNs(uint64_t releaseNs) const {
  if (avr_) return releaseNs + FigureValue(Fig::AvrResetTimeoutNs);
  // The PIC's timers run from power-on; MCLR held low past them starts the program at once.
  constexpr uint16_t kPwrteBit = 0x0008;  // 0: the power-up timer is on
  const bool pwrt = (card_.chip.config()[kPicConfigWordIndex] & kPwrteBit) == 0;
  const uint64_t timers =
      (pwrt ? FigureValue(Fig::PicPwrtNs) : 0) + ClocksToNs(FigureValue(Fig::PicOstCycles));
  return std::max(releaseNs, vccOnNs_ + timers);
}

void PinCard::advanceTo(uint64_t ns) {
  if (wired_ != nullptr && ns > runStartNs_) wired_->runTo(NsToClocks(ns - runStartNs_));
}

bool PinCard::level(CardLine l) const {
  const int i = index(l);
  if (wired_ != nullptr && i == static_cast<int>(CardLine::Io)) {
    return wired_->line().level(wired_->now());
  }
  const auto box = box_[static_cast<size_t>(i)];
  const auto chip = chipDrive(i);
  bool v = true;
  if (box) v = v && *box;
  if (chip) v = v && *chip;
  return v;
}

bool PinCard::programming() const {
  if (pic_) return pic_->active();
  return avr_ && avr_->misoDriven();
}

void PinCard::setVcc(bool on, uint64_t ns) {
  if (on == vcc_) return;
  vcc_ = on;
  if (!on) {
    const bool ran = running_ != nullptr;
    const uint64_t cardNs = cardTime(ns);
    stopRunning(ns);
    if (pic_) pic_->leave(ns);
    if (avr_) avr_->powerOff(ns);
    if (ran) {
      card_.eeprom.powerDown(cardNs);
    } else {
      if (ns < eepromBusyUntilNs_) card_.eeprom.powerLostDuringCycle();
      card_.eeprom.powerDown();
    }
    eepromBusyUntilNs_ = 0;
    checkUnpowered(ns);
    return;
  }
  vccOnNs_ = ns;
  checkUnpowered(ns);
  if (reset_ == ResetLevel::Low && avr_) {
    avr_->resetLow(level(CardLine::Sck), ns);
  }
  maybeRun(ns);
}

void PinCard::setReset(ResetLevel r, uint64_t ns) {
  if (r == reset_) return;
  const ResetLevel before = reset_, beforeThat = resetBefore_;
  const uint64_t heldNs = ns - resetSinceNs_;  // how long `before` lasted
  reset_ = r;
  resetBefore_ = before;
  resetSinceNs_ = ns;
  stopRunning(ns);
  checkUnpowered(ns);
  if (pic_) {
    pic_->leave(ns);
    // MCLR that stopped at Vcc on its way up still rose from 0 V if it stayed there fewer
    // than 72 oscillator clocks (or the clock stood); else the chip ran meanwhile.
    const bool quickly = !clock_ || heldNs * kCardClockHz <
                                        FigureValue(Fig::PicMclrRiseClocks) * 1000000000ull;
    const bool fromLow = before == ResetLevel::Low ||
                         (before == ResetLevel::High && beforeThat == ResetLevel::Low && quickly);
    if (vcc_ && r == ResetLevel::Vpp && !fromLow) {
      ++refusedEntries_;
    } else if (vcc_ && r == ResetLevel::Vpp) {
      if (!level(CardLine::Pgc) && !level(CardLine::Io)) {
        const uint64_t lowSince = std::max(changeNs_[size_t(index(CardLine::Pgc))],
                                           changeNs_[size_t(index(CardLine::Io))]);
        pic_->enter(ns, ns - lowSince);
      } else {
        ++refusedEntries_;
      }
    } else if (vcc_ && r == ResetLevel::High && before == ResetLevel::Low && lvpEntry()) {
      pic_->enter(ns, ns - std::max(changeNs_[size_t(index(CardLine::Pgc))],
                                    changeNs_[size_t(index(CardLine::Io))]));
    } else if (r == ResetLevel::High) {
      maybeRun(ns);
    }
    return;
  }
  if (r == ResetLevel::Low) {
    if (vcc_) avr_->resetLow(level(CardLine::Sck), ns);
    return;
  }
  // The AT90S at 12 V on RESET is not in serial downloading and does not run either.
  if (vcc_) avr_->resetHigh(ns);
  if (r == ResetLevel::High) maybeRun(ns);
}

void PinCard::setClock(bool running, uint64_t ns) {
  if (running == clock_) return;
  clock_ = running;
  checkUnpowered(ns);
  if (avr_) avr_->setClock(running);
  if (!running) {
    stopRunning(ns);
    return;
  }
  maybeRun(ns);
}

void PinCard::drive(CardLine l, std::optional<bool> v, uint64_t ns) {
  const int i = index(l);
  if (wired_ != nullptr && i == static_cast<int>(CardLine::Io)) {
    // The running chip's I/O line: the box pulls it low or leaves it to the pull-up.
    if (ns < runStartNs_ && !v.value_or(true)) ++earlyIo_;
    advanceTo(ns);
    box_[static_cast<size_t>(i)] = v;
    wired_->line().boxDrive(wired_->now(), v.value_or(true));
    return;
  }
  const bool before = level(l);
  box_[static_cast<size_t>(i)] = v;
  checkUnpowered(ns);
  if (v) {
    const auto chip = chipDrive(i);
    if (chip && *chip != *v) ++fights_;
  }
  const bool now = level(l);
  if (now != before) changeNs_[size_t(i)] = ns;
  if (now == before || !vcc_) return;
  if (pic_ && i == static_cast<int>(CardLine::Io)) pic_->dataEdge(ns);
  if (pic_ && l == CardLine::Pgc) {
    pic_->clockEdge(now, level(CardLine::Io), ns);
  } else if (avr_ && l == CardLine::Sck) {
    avr_->sckEdge(now, level(CardLine::Mosi), ns);
  }
}

bool PinCard::lvpEntry() const {
  // RB4/PGM of the PIC16F62x is held high by the EEPROM's SCL pull-up.
  return IsF62x(card_.chip.cpu()) && (card_.chip.config()[kPicConfigWordIndex] & kLvpBit) != 0;
}

void PinCard::maybeRun(uint64_t ns) {
  if (running_ || !vcc_ || !clock_ || reset_ != ResetLevel::High) return;
  if (pic_ && pic_->active()) return;
  running_ = MakeRunningCard(card_.chip.view(), card_.eeprom);
  wired_ = dynamic_cast<WiredCard*>(running_.get());
  runStartNs_ = startupNs(ns);
  cardOffsetNs_ = int64_t(runStartNs_);
}

uint64_t PinCard::cardTime(uint64_t ns) const {
  return uint64_t(std::max<int64_t>(int64_t(ns) - cardOffsetNs_, 0));
}

void PinCard::stopRunning(uint64_t ns) {
  if (!running_) return;
  const uint64_t cardNs = cardTime(ns);
  wired_ = nullptr;
  running_.reset();
  eepromBusyUntilNs_ = ns + card_.eeprom.masterStopped(cardNs);
}

}  // namespace tarvik::sim
