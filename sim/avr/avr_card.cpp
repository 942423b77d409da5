#include "sim/avr/avr_card.h"

#include "sim/card/eeprom24.h"

namespace tarvik::sim::avr {

namespace {
constexpr uint8_t kSda = 0x01;  // PB0
constexpr uint8_t kIo = 0x02;   // PB1
constexpr uint8_t kScl = 0x04;  // PB2
}  // namespace

AvrCard::AvrCard(AvrModel model, std::span<const uint16_t> program, Eeprom24& eeprom)
    : WiredCard(eeprom), core_(model, program, this) {
  core_.setCycle(kResetDelayClocks);
}

uint8_t AvrCard::readPinB(uint64_t cycle) {
  uint8_t pins = uint8_t(~ddr_ | port_);  // unwired pins: their own drive or the pull-up
  pins &= uint8_t(~(kSda | kIo | kScl));
  if (sdaLevel()) pins |= kSda;
  if (sclLevel()) pins |= kScl;
  if (ioLevel(cycle)) pins |= kIo;
  return pins;
}

void AvrCard::portBWritten(uint64_t cycle, uint8_t port, uint8_t ddr) {
  port_ = port;
  ddr_ = ddr;
  auto pullsLow = [&](uint8_t bit) { return (ddr & bit) && !(port & bit); };
  auto drivesHigh = [&](uint8_t bit) { return (ddr & bit) && (port & bit); };
  pinsChanged(cycle,
              {pullsLow(kScl), pullsLow(kSda), drivesHigh(kSda), pullsLow(kIo), drivesHigh(kIo)});
}

uint64_t AvrCard::runCore(uint64_t clock) {
  if (core_.cycle() < clock) core_.run(clock);
  return core_.cycle();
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
