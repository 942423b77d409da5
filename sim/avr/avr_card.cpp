#include "sim/avr/avr_card.h"

#include "sim/card/eeprom24.h"

namespace tarvik::sim::avr {

namespace {
constexpr PortWiring kWiring = {.scl = 0x04, .sda = 0x01, .io = 0x02};  // PB2, PB0, PB1
}  // namespace

AvrCard::AvrCard(AvrModel model, std::span<const uint16_t> program, Eeprom24& eeprom)
    : WiredCard(eeprom, kWiring), core_(model, program, this) {
  core_.setCycle(kResetDelayClocks);
}

uint8_t AvrCard::readPinB(uint64_t cycle) {
  return readPort(cycle);
}

void AvrCard::portBWritten(uint64_t cycle, uint8_t port, uint8_t ddr) {
  portChanged(cycle, ddr, port);  // a DDR bit of 1 drives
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
