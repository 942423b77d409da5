// The box's pin-level mode: each command that concerns the card's chip is spoken on the
// card's contacts through PinProgrammer, the way a box firmware does it, and answered with
// what the box reads back there.
#include <algorithm>

#include "sim/box/box.h"
#include "sim/pic/pic_serial.h"

namespace tarvik::sim {

namespace {

using Pic = PicSerialPort;
constexpr uint8_t kAck = 0x0D;

// The box waits at least the chip's documented maximum for each cycle, whatever delay the
// host asked for (the host's delay may be longer).
constexpr uint64_t kAvrFlashNs = FigureValue(Fig::AvrFlashWriteNs);
constexpr uint64_t kAvrEepromNs = FigureValue(Fig::AvrEepromWriteNs);
constexpr uint64_t kAvrEraseNs = FigureValue(Fig::AvrEraseNs);

uint8_t Hi(uint32_t a) {
  return static_cast<uint8_t>(a >> 8);
}
uint8_t Lo(uint32_t a) {
  return static_cast<uint8_t>(a);
}

}  // namespace

void Box::setPinLevel(bool on) {
  stopCard();
  pinLevel_ = on;
  prog_.reset();
  pins_.reset();
  makePins();
}

uint64_t Box::pinFaults() const {
  return pins_ && prog_ ? pins_->faultCount(prog_->now()) : 0;
}

void Box::makePins() {
  picMode_ = avrMode_ = avrEnabled_ = false;
  if (!pinLevel_ || !card_) return;
  pins_ = std::make_unique<PinCard>(*card_);
  prog_ = std::make_unique<PinProgrammer>(*pins_);
}

uint64_t Box::pinPicWait(bool erase) const {
  const CardCpu cpu = card_->chip.cpu();
  return std::max(delayNs(), erase ? PicEraseNs(cpu) : PicProgramNs(cpu));
}

void Box::pinLeaveModes() {
  picMode_ = avrMode_ = avrEnabled_ = false;
}

void Box::pinPowerOff(uint64_t t) {
  prog_->setNow(std::max(t, prog_->now()));
  prog_->leave();
  pins_->setClock(false, prog_->now());
  pins_->setVcc(false, prog_->now());
  pinLeaveModes();
}

void Box::pinPicSeek(uint32_t address) {
  // MCLR back to 0 V and up to Vpp again puts the counter at 0.
  pins_->setReset(ResetLevel::Low, prog_->now());
  prog_->wait(PinProgrammer::kSettleNs);
  prog_->picEnter();
  for (uint32_t a = 0; a < address % Pic::kConfigBase; ++a) prog_->picCommand(Pic::kIncrement);
  picMode_ = true;
  avrMode_ = avrEnabled_ = false;
}

void Box::pinPicMode(uint64_t t) {
  prog_->setNow(std::max(t, prog_->now()));
  if (picMode_) return;
  stopCard();
  powered_ = true;
  pinPicSeek(picAddr_);
}

void Box::pinAvrMode(uint64_t t) {
  prog_->setNow(std::max(t, prog_->now()));
  if (avrMode_) return;
  stopCard();
  powered_ = true;
  picMode_ = false;
  avrEnabled_ = prog_->avrEnable();
  avrMode_ = true;
}

uint16_t Box::pinConfigWord(int index, uint16_t w, uint64_t t) {
  pinPicMode(t);
  if (index == 0) {
    prog_->picLoad(Pic::kLoadConfig, w);
  } else {
    prog_->picCommand(Pic::kIncrement);
    prog_->picLoad(Pic::kLoadProgram, w);
  }
  // The reserved words and the device ID are not programmed.
  if (index < 4 || index == kPicConfigWordIndex) {
    prog_->picCommand(Pic::kBeginEraseProgram);
    prog_->wait(pinPicWait(false));
  }
  const uint16_t back = prog_->picRead(Pic::kReadProgram);
  if (index == kPicConfigWords - 1) pinPicSeek(picAddr_);
  pinDone();
  return back;
}

bool Box::pinCommand(uint8_t c, uint64_t t) {
  switch (c) {
    case 'a':  // Vcc on, RST held low
      stopCard();
      prog_->setNow(std::max(t, prog_->now()));
      pinLeaveModes();
      pins_->setReset(ResetLevel::Low, prog_->now());
      pins_->setVcc(true, prog_->now());
      prog_->wait(PinProgrammer::kSettleNs);
      powered_ = true;
      ack(pinDone());
      return true;
    case 'b':
      stopCard();
      pinPowerOff(t);
      powered_ = false;
      clock_ = false;
      ack(pinDone());
      return true;
    case 'G':
      prog_->setNow(std::max(t, prog_->now()));
      pins_->setClock(true, prog_->now());
      clock_ = true;
      ack(pinDone());
      return true;
    case 'I': {
      prog_->setNow(std::max(t, prog_->now()));
      if (cardSide_) {  // already running: RST is released
        ack(pinDone());
        return true;
      }
      pinLeaveModes();
      prog_->releaseLines();
      pins_->setReset(ResetLevel::High, prog_->now());
      const uint64_t at = pinDone();
      if (powered_ && clock_ && !cardSide_) startCard(at);
      ack(at);
      return true;
    }
    case 'k':
      stopCard();
      prog_->setNow(std::max(t, prog_->now()));
      picMode_ = false;
      picAddr_ = 0;
      pinPicMode(t);
      ack(pinDone());
      return true;
    case 'l':
    case 'n': {
      pinPicMode(t);
      const uint16_t w = prog_->picRead(c == 'l' ? Pic::kReadProgram : Pic::kReadData);
      prog_->picCommand(Pic::kIncrement);
      ++picAddr_;
      if (c == 'l') {
        emitWord(w, pinDone());
      } else {
        emit(static_cast<uint8_t>(w), pinDone());
      }
      return true;
    }
    case 'p':
      pinPicMode(t);
      prog_->picLoad(Pic::kLoadConfig, kPicErased);
      for (int i = 0; i < kPicConfigWords; ++i) {
        const uint16_t w = prog_->picRead(Pic::kReadProgram);
        prog_->picCommand(Pic::kIncrement);
        emitWord(w, prog_->now());
      }
      pinPicSeek(picAddr_);
      pinDone();
      return true;
    case 'r': {
      // The erase that also clears code protection, as each chip takes it: Load
      // Configuration, on the PIC16F84(A) and PIC16F87x up to the configuration word, then
      // the two setup commands and Begin Erase/Programming; the setup commands again after
      // the erase time.
      pinPicMode(t);
      prog_->picLoad(Pic::kLoadConfig, kPicErased);
      const CardCpu cpu = card_->chip.cpu();
      const bool f62x = cpu == CardCpu::Pic16F627 || cpu == CardCpu::Pic16F628;
      if (!f62x) {
        for (int i = 0; i < kPicConfigWordIndex; ++i) prog_->picCommand(Pic::kIncrement);
      }
      prog_->picCommand(Pic::kEraseSetup1);
      prog_->picCommand(Pic::kEraseSetup2);
      prog_->picCommand(Pic::kBeginEraseProgram);
      prog_->wait(pinPicWait(true));
      prog_->picCommand(Pic::kEraseSetup1);
      prog_->picCommand(Pic::kEraseSetup2);
      pinPicSeek(picAddr_);
      ack(pinDone());
      return true;
    }
    case 's':
      stopCard();
      avrMode_ = false;
      pinAvrMode(t);
      emit(avrEnabled_ ? kAck : 0x00, pinDone());
      return true;
    case 't': {
      pinAvrMode(t);
      const uint8_t lo = prog_->avrInstruction({0x20, Hi(avrAddr_), Lo(avrAddr_), 0});
      const uint8_t hi = prog_->avrInstruction({0x28, Hi(avrAddr_), Lo(avrAddr_), 0});
      ++avrAddr_;
      emitWord(static_cast<uint16_t>(lo | hi << 8), pinDone());
      return true;
    }
    case 'v': {
      pinAvrMode(t);
      const uint8_t v = prog_->avrInstruction({0xA0, Hi(avrAddr_), Lo(avrAddr_), 0});
      ++avrAddr_;
      emit(v, pinDone());
      return true;
    }
    case 'x':
      pinAvrMode(t);
      for (uint8_t i = 0; i < 3; ++i) {
        emit(prog_->avrInstruction({0x30, 0, i, 0}), prog_->now());
      }
      pinDone();
      return true;
    case 'z':
      pinAvrMode(t);
      prog_->avrInstruction({0xAC, 0x80, 0, 0});
      prog_->wait(kAvrEraseNs);
      // The erased chip takes writes only after a RESET pulse and a new Programming Enable:
      // the next AVR command enters programming mode again.
      avrMode_ = false;
      ack(pinDone());
      return true;
    default:
      return false;
  }
}

bool Box::pinExecute(uint8_t c, uint16_t arg16, uint8_t arg8, uint64_t t) {
  switch (c) {
    case 'm':
    case 'o':
      pinPicMode(t);
      if (c == 'm') {
        prog_->picLoad(Pic::kLoadProgram, arg16);
      } else {
        prog_->picLoad(Pic::kLoadData, arg8);
      }
      prog_->picCommand(Pic::kBeginEraseProgram);
      prog_->wait(pinPicWait(false));
      pinDone();
      return true;
    case 'u':
      pinAvrMode(t);
      prog_->avrInstruction({0x40, Hi(avrAddr_), Lo(avrAddr_), Lo(arg16)});
      prog_->wait(kAvrFlashNs);
      prog_->avrInstruction({0x48, Hi(avrAddr_), Lo(avrAddr_), Hi(arg16)});
      prog_->wait(kAvrFlashNs);
      ++avrAddr_;
      emit(avrEnabled_ ? kAck : 0x00, pinDone());
      return true;
    case 'w':
      pinAvrMode(t);
      prog_->avrInstruction({0xC0, Hi(avrAddr_), Lo(avrAddr_), arg8});
      prog_->wait(kAvrEepromNs);
      ++avrAddr_;
      emit(avrEnabled_ ? kAck : 0x00, pinDone());
      return true;
    case 'y':
      pinAvrMode(t);
      prog_->avrInstruction({0xAC, static_cast<uint8_t>(0xF9 | (arg8 & 0x06)), 0, 0});
      prog_->wait(kAvrFlashNs);
      ack(pinDone());
      return true;
    default:
      return false;
  }
}

}  // namespace tarvik::sim
