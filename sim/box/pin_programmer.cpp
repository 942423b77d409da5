#include "sim/box/pin_programmer.h"

namespace tarvik::sim {

namespace {
constexpr uint64_t kAvrEnableWaitNs = 20000000;  // RESET low before Programming Enable
}  // namespace

// ---- PIC ----

void PinProgrammer::picEnter() {
  card_.setReset(ResetLevel::Low, now_);
  card_.drive(CardLine::Pgc, false, now_);
  card_.drive(CardLine::Io, false, now_);
  card_.setVcc(true, now_);
  now_ += kSettleNs;
  card_.setReset(ResetLevel::Vpp, now_);
  now_ += kSettleNs;
}

void PinProgrammer::picBit(bool bit) {
  card_.drive(CardLine::Pgc, true, now_);
  now_ += kPicHalfClockNs / 2;
  card_.drive(CardLine::Io, bit, now_);
  now_ += kPicHalfClockNs / 2;
  card_.drive(CardLine::Pgc, false, now_);
  now_ += kPicHalfClockNs;
}

void PinProgrammer::picCommand(uint8_t command) {
  for (int i = 0; i < 6; ++i) picBit(((command >> i) & 1) != 0);
  card_.drive(CardLine::Io, false, now_);
  now_ += kPicGapNs;
}

void PinProgrammer::picLoad(uint8_t command, uint16_t word) {
  picCommand(command);
  const uint16_t frame = static_cast<uint16_t>((word & 0x3FFF) << 1);
  for (int i = 0; i < 16; ++i) picBit(((frame >> i) & 1) != 0);
  card_.drive(CardLine::Io, false, now_);
  now_ += kPicGapNs;
}

uint16_t PinProgrammer::picRead(uint8_t command) {
  picCommand(command);
  card_.drive(CardLine::Io, std::nullopt, now_);  // RB7 released: the chip sends
  uint16_t frame = 0;
  for (int i = 0; i < 16; ++i) {
    card_.drive(CardLine::Pgc, true, now_);
    // The bit is valid 80 ns after the rising edge: sampled at the end of the high phase.
    now_ += kPicHalfClockNs;
    if (card_.level(CardLine::Io)) frame = static_cast<uint16_t>(frame | 1u << i);
    card_.drive(CardLine::Pgc, false, now_);
    now_ += kPicHalfClockNs;
  }
  card_.drive(CardLine::Io, false, now_);
  now_ += kPicGapNs;
  return static_cast<uint16_t>((frame >> 1) & 0x3FFF);
}

// ---- AVR ----

bool PinProgrammer::avrEnable() {
  card_.drive(CardLine::Sck, false, now_);
  card_.drive(CardLine::Mosi, false, now_);
  card_.drive(CardLine::Miso, std::nullopt, now_);
  if (card_.vcc()) {
    // Already powered: a positive pulse on RESET puts the chip back in step.
    card_.setReset(ResetLevel::High, now_);
    now_ += kSettleNs;
  }
  card_.setReset(ResetLevel::Low, now_);
  card_.setVcc(true, now_);
  card_.setClock(true, now_);
  now_ += kAvrEnableWaitNs;
  const auto echo = avrTransfer({0xAC, 0x53, 0x00, 0x00});
  return echo[2] == 0x53;
}

uint8_t PinProgrammer::avrByte(uint8_t out) {
  uint8_t in = 0;
  for (int i = 7; i >= 0; --i) {
    card_.drive(CardLine::Mosi, ((out >> i) & 1) != 0, now_);
    now_ += kAvrHalfClockNs / 2;
    card_.drive(CardLine::Sck, true, now_);
    // MISO is stable while SCK is high: it changes on the falling edge.
    in = static_cast<uint8_t>(in << 1 | (card_.level(CardLine::Miso) ? 1 : 0));
    now_ += kAvrHalfClockNs;
    card_.drive(CardLine::Sck, false, now_);
    now_ += kAvrHalfClockNs / 2;
  }
  return in;
}

std::array<uint8_t, 4> PinProgrammer::avrTransfer(std::array<uint8_t, 4> bytes) {
  std::array<uint8_t, 4> in{};
  for (size_t i = 0; i < 4; ++i) in[i] = avrByte(bytes[i]);
  return in;
}

uint8_t PinProgrammer::avrInstruction(std::array<uint8_t, 4> bytes) {
  return avrTransfer(bytes)[3];
}

void PinProgrammer::releaseLines() {
  card_.drive(CardLine::Pgc, std::nullopt, now_);
  card_.drive(CardLine::Io, std::nullopt, now_);
  card_.drive(CardLine::Sck, std::nullopt, now_);
  card_.drive(CardLine::Mosi, std::nullopt, now_);
}

void PinProgrammer::leave() {
  releaseLines();
  card_.setReset(ResetLevel::Low, now_);
}

}  // namespace tarvik::sim
