#include "sim/pic/pic_serial.h"

namespace tarvik::sim {

namespace {

constexpr uint32_t kAddressMask = 0x1FFF;  // within one space: program or configuration

bool IsF84(CardCpu cpu) {
  return cpu == CardCpu::Pic16F84;
}
bool IsF62x(CardCpu cpu) {
  return cpu == CardCpu::Pic16F627 || cpu == CardCpu::Pic16F628;
}
bool IsF87x(CardCpu cpu) {
  return IsPic(cpu) && !IsF84(cpu) && !IsF62x(cpu);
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

constexpr uint64_t kEntryHoldNs = FigureValue(Fig::PicEntryHoldNs);
constexpr uint64_t kEntrySetupNs = FigureValue(Fig::PicEntrySetupNs);
constexpr uint64_t kDataSetupNs = FigureValue(Fig::PicDataSetupNs);
constexpr uint64_t kDataHoldNs = FigureValue(Fig::PicDataHoldNs);

}  // namespace

uint64_t PicSerialPort::programNs() const {
  return PicProgramNs(chip_.cpu());
}
uint64_t PicSerialPort::eraseNs() const {
  return PicEraseNs(chip_.cpu());
}

void PicSerialPort::enter(uint64_t ns, uint64_t linesLowNs) {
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
  enterNs_ = ns;
  busyUntil_ = 0;  // a cycle under way ended when the chip left programming mode
  cycleCut_ = false;
  entryHeld_ = false;
  lastFallTook_ = false;
  if (linesLowNs < kEntrySetupNs) ++entryFaults_;
}

void PicSerialPort::leave(uint64_t ns) {
  if (active_ && ns < busyUntil_ && !cycleCut_) cutCycle();
  active_ = false;
  driving_ = false;
  phase_ = Phase::Command;
  bits_ = 0;
}

void PicSerialPort::dataEdge(uint64_t ns) {
  if (!active_) return;
  if (!entryHeld_) {
    entryHeld_ = true;
    if (ns < enterNs_ + kEntryHoldNs) ++entryFaults_;
  }
  if (lastFallTook_ && ns < lastFallNs_ + kDataHoldNs) ++setupHoldFaults_;
  dataChangeNs_ = ns;
}

void PicSerialPort::clockEdge(bool rb6, bool rb7, uint64_t ns) {
  if (!active_ || rb6 == rb6_) return;
  if (!entryHeld_) {
    entryHeld_ = true;
    if (ns < enterNs_ + kEntryHoldNs) ++entryFaults_;
  }
  if (ns < busyUntil_) {
    // The chip is in its programming cycle and obeys nothing; the cycle is cut short.
    ++ignoredEdges_;
    if (!cycleCut_) cutCycle();
    rb6_ = rb6;
    return;
  }
  rb6_ = rb6;
  if (rb6) {
    // Rising edge: the gap after the last command or frame is over, or it is not.
    if (bits_ == 0) {
      const bool early = ns < commandEndNs_ + kCommandToDataNs;
      if (phase_ == Phase::Command) {
        if (early) ++timingFaults_;
      } else {
        frameLate_ = early;
      }
    }
    // A read frame puts its next bit out.
    if (phase_ == Phase::Read) {
      driving_ = !frameLate_;
      rb7_ = ((out_ >> bits_) & 1) != 0;
    }
    return;
  }
  // Falling edge: a command or load bit is taken.
  lastFallNs_ = ns;
  lastFallTook_ = phase_ != Phase::Read;
  if (lastFallTook_ && ns < dataChangeNs_ + kDataSetupNs) ++setupHoldFaults_;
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

void PicSerialPort::startCycle(uint64_t ns, uint64_t length) {
  busyUntil_ = ns + length;
  cycleCut_ = false;
}

void PicSerialPort::cutCycle() {
  // The cells the cycle was writing hold neither the old value nor the new one.
  cycleCut_ = true;
  ++cutCycles_;
  if (cycle_.program) chip_.program().assign(chip_.program().size(), kUndefinedWord);
  if (cycle_.data) chip_.data().assign(chip_.data().size(), kUndefinedData);
  if (cycle_.config) {
    for (int i = 0; i < kPicConfigWords; ++i) {
      if (i != kPicDeviceIdIndex) chip_.config()[size_t(i)] = kUndefinedWord;
    }
  }
  if (cycle_.configIndex >= 0) chip_.config()[size_t(cycle_.configIndex)] = kUndefinedWord;
  if (cycle_.programCell >= 0) chip_.program()[size_t(cycle_.programCell)] = kUndefinedWord;
  if (cycle_.dataCell >= 0) chip_.data()[size_t(cycle_.dataCell)] = kUndefinedData;
}

void PicSerialPort::execute(uint8_t cmd, uint64_t ns) {
  const bool setupReady = setupDone_;
  const bool afterSetup1 = setup1_ && lastCommand_ == kEraseSetup1;
  setupDone_ = false;
  setup1_ = false;
  const CardCpu cpu = chip_.cpu();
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
      // Not a command of the PIC16F87x (its programming specification lists none such):
      // ignored, and counted.
      if (IsF87x(cpu)) {
        ++unknownCommands_;
      } else {
        bulkProgram_ = true;
      }
      return;
    case kBulkEraseData:
      if (IsF87x(cpu)) {
        ++unknownCommands_;
      } else {
        bulkData_ = true;
      }
      return;
    case kBeginEraseProgram:
      if (setupReady) {
        // The sequence that clears a protected part: on the PIC16F84(A) and PIC16F87x with
        // the address at the configuration word, on the PIC16F62x anywhere in the
        // configuration space. Everything is erased, protection included.
        const bool there =
            IsF62x(cpu) ? pc_ >= kConfigBase : pc_ == kConfigBase + kPicConfigWordIndex;
        if (there) {
          chip_.picBulkErase();
          cycle_ = Cycle{true, true, true};
          startCycle(ns, eraseNs());
          return;
        }
        if (IsF87x(cpu) && pc_ < kConfigBase) {
          // The PIC16F87x's bulk erase from program memory: an unprotected part's program
          // and data memory.
          eraseUnprotected87x();
          cycle_ = Cycle{true, true, false};
          startCycle(ns, eraseNs());
          return;
        }
      }
      if (bulkProgram_ || bulkData_) {
        cycle_ = Cycle{};
        if (bulkProgram_) {
          cycle_.program = true;
          cycle_.config = pc_ >= kConfigBase;
          bulkEraseProgram();
        }
        if (bulkData_ && !chip_.picDataProtected()) {
          cycle_.data = true;
          chip_.data().assign(chip_.info().dataBytes, 0xFF);
        }
        bulkProgram_ = bulkData_ = false;
        startCycle(ns, eraseNs());
        return;
      }
      beginCycle(true, ns);
      return;
    case kBeginProgramOnly:
      beginCycle(false, ns);
      return;
    default:
      ++unknownCommands_;  // not a command of these chips
      return;
  }
}

void PicSerialPort::beginCycle(bool eraseFirst, uint64_t ns) {
  startCycle(ns, eraseFirst ? programNs() : PicProgramOnlyNs(chip_.cpu()));
  cycle_ = Cycle{};
  if (lastLoadData_) {
    const size_t cell = pc_ % chip_.data().size();
    const uint8_t old = chip_.data()[cell];
    chip_.picWriteData(pc_, eraseFirst ? dataLatch_ : static_cast<uint8_t>(old & dataLatch_));
    if (!chip_.picDataProtected()) cycle_.dataCell = int64_t(cell);
    return;
  }
  if (pc_ < kConfigBase) {
    const size_t cell = pc_ % chip_.program().size();
    const uint16_t old = chip_.program()[cell];
    chip_.picWriteProgram(pc_,
                          eraseFirst ? programLatch_ : static_cast<uint16_t>(old & programLatch_));
    if (!chip_.picProgramProtected(pc_)) cycle_.programCell = int64_t(cell);
    return;
  }
  const uint32_t index = pc_ - kConfigBase;
  if (index >= kPicConfigWords) return;
  const uint16_t old = chip_.config()[index];
  chip_.picWriteConfig(static_cast<int>(index),
                       eraseFirst ? programLatch_ : static_cast<uint16_t>(old & programLatch_));
  if (index != 4 && index != 5 && int(index) != kPicDeviceIdIndex) cycle_.configIndex = int(index);
}

void PicSerialPort::bulkEraseProgram() {
  const uint32_t words = chip_.info().programWords;
  // Any protected range: the protection schemes all cover the top of program memory.
  const bool anyProtected = chip_.picProgramProtected(words - 1);
  // "If the device is code protected, the BULK ERASE command will not work" (PIC16F62x).
  if (IsF62x(chip_.cpu()) && (anyProtected || chip_.picDataProtected())) {
    cycle_ = Cycle{};
    return;
  }
  if (pc_ < kConfigBase) {
    if (!anyProtected) chip_.program().assign(words, kPicErased);
    return;
  }
  // From the configuration space the erase takes the user IDs and the configuration word
  // with it, protection included; a part that was protected loses its data EEPROM too.
  if (anyProtected || chip_.picDataProtected()) {
    chip_.picBulkErase();
    cycle_.data = true;
    return;
  }
  const auto data = chip_.data();
  chip_.picBulkErase();
  chip_.data() = data;
}

void PicSerialPort::eraseUnprotected87x() {
  const uint32_t words = chip_.info().programWords;
  if (chip_.picProgramProtected(words - 1) || chip_.picDataProtected()) return;
  chip_.program().assign(words, kPicErased);
  chip_.data().assign(chip_.info().dataBytes, 0xFF);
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
