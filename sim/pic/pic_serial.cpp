#include "sim/pic/pic_serial.h"

namespace tarvik::sim {

namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint32_t kAddressMask = 0x1FFF;  // within one space: program or configuration

bool IsF84(CardCpu cpu) {
  return cpu == CardCpu::Pic16F84;
}
bool IsF62x(CardCpu cpu) {
  return cpu == CardCpu::Pic16F627 || cpu == CardCpu::Pic16F628;
}

bool HasData(uint8_t cmd) {
  switch (cmd) {
    case PicSerialPort::kLoadConfig:
    case PicSerialPort::kLoadProgram:
    case PicSerialPort::kLoadData:
    case PicSerialPort::kReadProgram:
    case PicSerialPort::kReadData:
      return true;
    default:
      return false;
  }
}

}  // namespace

uint64_t PicSerialPort::programNs() const {
  return IsF84(chip_.cpu()) ? 8 * kMs : 4 * kMs;
}
uint64_t PicSerialPort::eraseNs() const {
  return IsF84(chip_.cpu()) ? 8 * kMs : 4 * kMs;
}

void PicSerialPort::enter(uint64_t ns) {
  active_ = true;
  phase_ = Phase::Command;
  bits_ = 0;
  shift_ = 0;
  rb6_ = false;
  driving_ = false;
  pc_ = 0;
  lastCommand_ = 0xFF;
  setup1_ = setupDone_ = false;
  bulkProgram_ = bulkData_ = false;
  commandEndNs_ = ns;
}

void PicSerialPort::leave() {
  active_ = false;
  driving_ = false;
  phase_ = Phase::Command;
  bits_ = 0;
}

void PicSerialPort::clockEdge(bool rb6, bool rb7, uint64_t ns) {
  if (!active_ || rb6 == rb6_) return;
  if (ns < busyUntil_) {
    // The chip is in its programming cycle and does not look at the clock.
    ++ignoredEdges_;
    rb6_ = rb6;
    return;
  }
  rb6_ = rb6;
  if (rb6) {
    // Rising edge: a read frame puts its next bit out.
    if (phase_ == Phase::Read) {
      if (bits_ == 0) frameLate_ = ns < commandEndNs_ + kCommandToDataNs;
      driving_ = !frameLate_;
      rb7_ = ((out_ >> bits_) & 1) != 0;
    } else if (phase_ == Phase::Load && bits_ == 0) {
      frameLate_ = ns < commandEndNs_ + kCommandToDataNs;
    }
    return;
  }
  // Falling edge: a command or load bit is taken.
  switch (phase_) {
    case Phase::Command:
      shift_ = static_cast<uint16_t>(shift_ | (rb7 ? 1u : 0u) << bits_);
      if (++bits_ == 6) decode(ns);
      return;
    case Phase::Load:
      shift_ = static_cast<uint16_t>(shift_ | (rb7 ? 1u : 0u) << bits_);
      if (++bits_ == 16) {
        const uint16_t value = static_cast<uint16_t>((shift_ >> 1) & 0x3FFF);
        phase_ = Phase::Command;
        bits_ = 0;
        shift_ = 0;
        commandEndNs_ = ns;
        if (frameLate_) {
          ++timingFaults_;
          return;
        }
        if (cmd_ == kLoadConfig) {
          pc_ = kConfigBase;
          programLatch_ = value;
          lastLoadData_ = false;
        } else if (cmd_ == kLoadProgram) {
          programLatch_ = value;
          lastLoadData_ = false;
        } else {
          dataLatch_ = static_cast<uint8_t>(value);
          lastLoadData_ = true;
        }
      }
      return;
    case Phase::Read:
      if (++bits_ == 16) {
        if (frameLate_) ++timingFaults_;
        driving_ = false;
        phase_ = Phase::Command;
        bits_ = 0;
        shift_ = 0;
        commandEndNs_ = ns;
      }
      return;
  }
}

void PicSerialPort::decode(uint64_t ns) {
  const uint8_t cmd = static_cast<uint8_t>(shift_ & 0x3F);
  bits_ = 0;
  shift_ = 0;
  commandEndNs_ = ns;
  if (!HasData(cmd)) {
    execute(cmd, ns);
    lastCommand_ = cmd;
    return;
  }
  cmd_ = cmd;
  lastCommand_ = cmd;
  setup1_ = setupDone_ = false;
  if (cmd == kReadProgram) {
    phase_ = Phase::Read;
    out_ = static_cast<uint16_t>(readWord() << 1);  // start and stop bits 0
  } else if (cmd == kReadData) {
    phase_ = Phase::Read;
    out_ = static_cast<uint16_t>(chip_.picReadData(pc_) << 1);
  } else {
    phase_ = Phase::Load;
  }
}

void PicSerialPort::execute(uint8_t cmd, uint64_t ns) {
  const bool setupReady = setupDone_;
  const bool afterSetup1 = setup1_ && lastCommand_ == kEraseSetup1;
  setupDone_ = false;
  setup1_ = false;
  switch (cmd) {
    case kIncrement:
      incrementAddress();
      return;
    case kEraseSetup1:
      setup1_ = true;
      return;
    case kEraseSetup2:
      setupDone_ = afterSetup1;
      return;
    case kBulkEraseProgram:
      bulkProgram_ = true;
      return;
    case kBulkEraseData:
      bulkData_ = true;
      return;
    case kBeginEraseProgram:
      if (setupReady) {
        // The sequence that clears a protected part: on the PIC16F84(A) and PIC16F87x with
        // the address at the configuration word, on the PIC16F62x anywhere in the
        // configuration space. Everything is erased, protection included.
        const bool there =
            IsF62x(chip_.cpu()) ? pc_ >= kConfigBase : pc_ == kConfigBase + kPicConfigWordIndex;
        if (there) {
          chip_.picBulkErase();
          busyUntil_ = ns + eraseNs();
          return;
        }
      }
      if (bulkProgram_ || bulkData_) {
        if (bulkProgram_) bulkEraseProgram();
        if (bulkData_ && !chip_.picDataProtected()) {
          chip_.data().assign(chip_.info().dataBytes, 0xFF);
        }
        bulkProgram_ = bulkData_ = false;
        busyUntil_ = ns + eraseNs();
        return;
      }
      beginCycle(true, ns);
      return;
    case kBeginProgramOnly:
      beginCycle(false, ns);
      return;
    default:
      return;  // not a command of these chips
  }
}

void PicSerialPort::beginCycle(bool eraseFirst, uint64_t ns) {
  busyUntil_ = ns + programNs();
  if (lastLoadData_) {
    const uint8_t old = chip_.data()[pc_ % chip_.data().size()];
    chip_.picWriteData(pc_, eraseFirst ? dataLatch_ : static_cast<uint8_t>(old & dataLatch_));
    return;
  }
  if (pc_ < kConfigBase) {
    const uint16_t old = chip_.program()[pc_ % chip_.program().size()];
    chip_.picWriteProgram(pc_,
                          eraseFirst ? programLatch_ : static_cast<uint16_t>(old & programLatch_));
    return;
  }
  const uint32_t index = pc_ - kConfigBase;
  if (index >= kPicConfigWords) return;
  const uint16_t old = chip_.config()[index];
  chip_.picWriteConfig(static_cast<int>(index),
                       eraseFirst ? programLatch_ : static_cast<uint16_t>(old & programLatch_));
}

void PicSerialPort::bulkEraseProgram() {
  const uint32_t words = chip_.info().programWords;
  // Any protected range: the protection schemes all cover the top of program memory.
  const bool anyProtected = chip_.picProgramProtected(words - 1);
  if (pc_ < kConfigBase) {
    if (!anyProtected) chip_.program().assign(words, kPicErased);
    return;
  }
  // From the configuration space the erase takes the user IDs and the configuration word
  // with it, protection included; a part that was protected loses its data EEPROM too.
  if (anyProtected || chip_.picDataProtected()) {
    chip_.picBulkErase();
    return;
  }
  const auto data = chip_.data();
  chip_.picBulkErase();
  chip_.data() = data;
}

uint16_t PicSerialPort::readWord() const {
  if (pc_ < kConfigBase) return chip_.picReadProgram(pc_);
  const uint32_t index = pc_ - kConfigBase;
  return index < kPicConfigWords ? chip_.picReadConfig(static_cast<int>(index)) : kPicErased;
}

void PicSerialPort::incrementAddress() {
  const uint32_t space = pc_ & kConfigBase;
  pc_ = space | ((pc_ + 1) & kAddressMask);
}

}  // namespace tarvik::sim
