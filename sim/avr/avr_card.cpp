#include "sim/avr/avr_card.h"

#include <algorithm>

#include "sim/card/eeprom24.h"

namespace tarvik::sim::avr {

namespace {
constexpr uint8_t kSda = 0x01;  // PB0
constexpr uint8_t kIo = 0x02;   // PB1
constexpr uint8_t kScl = 0x04;  // PB2
}  // namespace

AvrCard::AvrCard(AvrModel model, std::span<const uint16_t> program, Eeprom24& eeprom)
    : eeprom_(eeprom), core_(model, program, this) {
  core_.setCycle(kResetDelayClocks);
}

uint8_t AvrCard::readPinB(uint64_t cycle) {
  uint8_t pins = uint8_t(~ddr_ | port_);  // unwired pins: their own drive or the pull-up
  pins &= uint8_t(~(kSda | kIo | kScl));
  if (sda_ && eeprom_.sdaOut()) pins |= kSda;
  if (scl_) pins |= kScl;
  if (line_.level(cycle)) pins |= kIo;
  return pins;
}

void AvrCard::portBWritten(uint64_t cycle, uint8_t port, uint8_t ddr) {
  port_ = port;
  ddr_ = ddr;
  auto pullsLow = [&](uint8_t bit) { return (ddr & bit) && !(port & bit); };
  auto drivesHigh = [&](uint8_t bit) { return (ddr & bit) && (port & bit); };

  const bool scl = !pullsLow(kScl), sda = !pullsLow(kSda);
  if (scl != scl_ || sda != sda_) {
    scl_ = scl;
    sda_ = sda;
    eeprom_.drive(scl, sda, ClocksToNs(cycle));
  }
  if (drivesHigh(kSda) && !eeprom_.sdaOut()) ++busFights_;

  const bool ioLow = pullsLow(kIo);
  if (ioLow != ioLow_) {
    ioLow_ = ioLow;
    line_.cardDrive(cycle, !ioLow);
    // The card may have begun a frame: let the box's receiver look at it in time.
    if (ioLow) core_.requestStop();
  }
  const bool ioHigh = drivesHigh(kIo);
  if (ioHigh != ioHigh_) {
    if (ioHigh_) checkIoFight(cycle);
    ioHigh_ = ioHigh;
    ioHighSince_ = cycle;
  }
}

void AvrCard::checkIoFight(uint64_t cycle) {
  if (!ioHigh_ || cycle <= ioHighSince_) return;
  const bool fight = !line_.boxLevel(ioHighSince_) || line_.nextBoxEdge(ioHighSince_) < cycle;
  if (fight) ++busFights_;
  ioHighSince_ = cycle;
}

void AvrCard::advance(uint64_t cycle) {
  if (core_.cycle() < cycle) core_.run(cycle);
  now_ = std::max(now_, std::min(core_.cycle(), cycle));
}

void AvrCard::send(uint8_t c) {
  checkIoFight(now_);
  line_.discardBefore(now_);
  const uint64_t end = line_.boxSend(c, now_) + line_.frameClocks();
  while (now_ < end) advance(end);
}

bool AvrCard::receive(uint8_t& c, uint64_t budgetNs, uint64_t& usedNs) {
  checkIoFight(now_);
  line_.discardBefore(now_);
  const uint64_t start = now_;
  const uint64_t deadline = start + NsToClocks(budgetNs);
  for (;;) {
    const uint64_t target = std::min(deadline, line_.receiveDeadline());
    if (target > now_) advance(target);
    if (auto frame = line_.receive(now_)) {
      if (frame->framingError) ++framingErrors_;
      c = frame->value;
      usedNs = ClocksToNs(now_) - ClocksToNs(start);
      return true;
    }
    if (now_ >= deadline) {
      usedNs = ClocksToNs(now_) - ClocksToNs(start);
      return false;
    }
  }
}

std::unique_ptr<CardSide> MakeRunningAvrCard(const CardChipView& chip, Eeprom24& eeprom) {
  AvrModel model;
  switch (chip.cpu) {
    case CardCpu::At90S2323:
      model = AvrModel::At90S2323;
      break;
    case CardCpu::At90S2343:
      model = AvrModel::At90S2343;
      break;
    case CardCpu::At90S8515:
      model = AvrModel::At90S8515;
      break;
    case CardCpu::At90S8535:
      model = AvrModel::At90S8535;
      break;
    default:
      return nullptr;
  }
  return std::make_unique<AvrCard>(model, chip.program, eeprom);
}

}  // namespace tarvik::sim::avr
