#include "link/prog_commands.h"

#include <algorithm>

namespace tarvik {

namespace {

constexpr uint8_t kAck = 0x0D;

uint8_t lowByte(uint16_t w) {
  return static_cast<uint8_t>(w & 0xFF);
}
uint8_t highByte(uint16_t w) {
  return static_cast<uint8_t>(w >> 8);
}

// The messages of the wrappers. The box is "the programmer" to the user.
constexpr const char* kNoLinkPowerOn = "Нет связи с программатором (power on)";
constexpr const char* kNoLinkPowerOff = "Нет связи с программатором (power off)";
constexpr const char* kNoLinkCheckCard = "Нет связи с программатором (check card)";
constexpr const char* kNoLinkSetSize = "Нет связи с программатором (set size)";
constexpr const char* kNoLinkSetDelay = "Нет связи с программатором (set delay)";
constexpr const char* kNoLinkLoadAddr = "Нет связи с программатором (load addr)";
constexpr const char* kNoLinkOscEnable = "Нет связи с программатором (osc enable)";
constexpr const char* kNoLinkSetVrst = "Нет связи с программатором (set_vrst)";
constexpr const char* kNoLinkPicProgMode = "Нет связи с программатором (pic prog mode)";
constexpr const char* kNoLinkPicReadPmLow = "Нет связи с программатором (pic rd pm l)";
constexpr const char* kNoLinkPicReadPmHigh = "Нет связи с программатором (pic rd pm h)";
constexpr const char* kNoLinkPicReadDm = "Нет связи с программатором (pic rd dm)";
constexpr const char* kNoLinkPicReadCfLow = "Нет связи с программатором (pic rd cf l)";
constexpr const char* kNoLinkPicReadCfHigh = "Нет связи с программатором (pic rd cf h)";
constexpr const char* kNoLinkPicWriteCf = "Нет связи с программатором (pic wr cf)";
constexpr const char* kNoLinkPicErase = "Нет связи с программатором (pic erase)";
constexpr const char* kNoLinkAvrProgMode = "Нет связи с программатором (avr_prog_mode)";
constexpr const char* kChipSilent = "Микросхема не отвечает";
constexpr const char* kNoLinkAvrReadPmLow = "Нет связи с программатором (avr_rd_pm l)";
constexpr const char* kNoLinkAvrReadPmHigh = "Нет связи с программатором (avr_rd_pm h)";
constexpr const char* kNoLinkAvrWritePm = "Нет связи с программатором (avr_wr_pm)";
constexpr const char* kCannotWritePm = "Не удается произвести запись (pm)";
// This text names the flash read although the data EEPROM is read; it is kept as it is.
constexpr const char* kNoLinkAvrReadDm = "Нет связи с программатором (avr_rd_pm)";
constexpr const char* kNoLinkAvrWriteDm = "Нет связи с программатором (avr_wr_dm)";
constexpr const char* kCannotWriteDm = "Не удается произвести запись (dm)";
constexpr const char* kNoLinkReadSig = "Нет связи с программатором (rd_sig)";
constexpr const char* kNoLinkWriteLb = "Нет связи с программатором (wr_lb)";
constexpr const char* kNoLinkAvrErase = "Нет связи с программатором (avr_erase)";

constexpr int kConfigWords = 8;
constexpr int kVersionChars = 9;
// The most a board check drops while it waits for the line to fall quiet: more than a card
// EEPROM read stream of the largest EEPROM (32 KiB) that a dead host left running.
constexpr int kBoardCheckDrainLimit = 64 * 1024;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool IsBoardText(const std::string& text) {
  if (text.size() != static_cast<size_t>(kVersionChars) || !IsLetter(text[0])) return false;
  const size_t hyphen = text.find('-');
  if (hyphen == std::string::npos || hyphen + 1 >= text.size()) return false;
  for (size_t i = 1; i < hyphen; ++i) {
    if (!IsLetter(text[i]) && !IsDigit(text[i])) return false;
  }
  for (size_t i = hyphen + 1; i < text.size(); ++i) {
    if (!IsDigit(text[i]) && text[i] != '.') return false;
  }
  return IsDigit(text[hyphen + 1]) && IsDigit(text.back());
}

bool IsOpenBoxText(const std::string& text) {
  return IsBoardText(text) && text.rfind(kOpenBoxName, 0) == 0;
}

bool IsFastExchangeText(const std::string& text) {
  if (!IsOpenBoxText(text)) return false;
  // Compares the versions number by number; a version with fewer numbers has zeros after.
  const auto numbers = [](const std::string& v) {
    std::vector<unsigned long> out;
    size_t at = 0;
    while (at <= v.size()) {
      const size_t dot = std::min(v.find('.', at), v.size());
      out.push_back(dot > at ? std::stoul(v.substr(at, dot - at)) : 0);
      at = dot + 1;
    }
    return out;
  };
  std::vector<unsigned long> have = numbers(text.substr(std::string(kOpenBoxName).size()));
  std::vector<unsigned long> least = numbers(kFastExchangeVersion);
  const size_t n = std::max(have.size(), least.size());
  have.resize(n, 0);
  least.resize(n, 0);
  return have >= least;
}

// Every failing wrapper ends the same way: the card's power goes off first, then the user
// learns which command failed.
bool ProgCommands::Fail(const char* text) {
  PowerOff();
  notifier_.message(text);
  return false;
}

void ProgCommands::sendWord(uint16_t word) {
  comm_.SendByte(lowByte(word));
  comm_.SendByte(highByte(word));
}

bool ProgCommands::receiveWord(uint16_t& word, const char* lowMissing, const char* highMissing) {
  uint8_t lo = 0;
  uint8_t hi = 0;
  if (!comm_.ReceiveByte(lo)) return Fail(lowMissing);
  if (!comm_.ReceiveByte(hi)) return Fail(highMissing);
  word = static_cast<uint16_t>(hi << 8 | lo);
  return true;
}

bool ProgCommands::receiveAnswer(uint16_t& v, bool word, const char* lowMissing,
                                 const char* highMissing) {
  if (word) return receiveWord(v, lowMissing, highMissing);
  uint8_t b = 0;
  if (!comm_.ReceiveByte(b)) return Fail(lowMissing);
  v = b;
  return true;
}

uint32_t ProgCommands::Window(size_t commandBytes, size_t answerBytes) {
  const size_t byBuffer = (kOpenBoxBufferBytes - kOpenBoxBufferMargin) / commandBytes;
  const size_t byAnswers = kAnswerBytesInFlight / answerBytes;
  return static_cast<uint32_t>(std::max<size_t>(1, std::min(byBuffer, byAnswers)));
}

template <class Append, class Cost, class Take>
bool ProgCommands::batchRun(uint32_t count, uint32_t window, uint32_t budget, const Append& append,
                            const Cost& cost, const Take& take) {
  uint32_t sent = 0;
  uint32_t got = 0;
  uint32_t spent = 0;                   // the cost of the units in flight
  batch_.reserve(kOpenBoxBufferBytes);  // more than a batch takes: allocated once
  while (got < count) {
    const uint32_t flying = sent - got;
    // More behind the answers still to come, once half the window (and half the budget) is
    // free; a stop request lets the window run dry first, so that the gate runs between
    // exchanges.
    if (sent < count && flying <= window / 2 && spent <= budget / 2 &&
        (flying == 0 || !stopWanted())) {
      if (flying == 0) runGate();
      batch_.clear();
      while (sent < count && sent - got < window && spent < budget) {
        append(sent);
        spent += cost(sent);
        ++sent;
      }
      if (flying == 0) {
        comm_.SendByte(batch_[0]);  // the batch's one purge
        comm_.SendAhead(batch_.data() + 1, batch_.size() - 1);
      } else {
        comm_.SendAhead(batch_.data(), batch_.size());
      }
    }
    const uint32_t i = got++;
    spent -= cost(i);
    if (!take(i, sent - got)) return false;
  }
  return true;
}

bool ProgCommands::readRun(uint8_t c, uint32_t count, Each each, bool word, const char* lowMissing,
                           const char* highMissing) {
  const auto receive = [&](uint16_t& v) { return receiveAnswer(v, word, lowMissing, highMissing); };
  if (!inFlight()) {
    for (uint32_t i = 0; i < count; ++i) {
      command(c);
      uint16_t v = 0;
      if (!receive(v)) return false;
      each(v);
    }
    return true;
  }
  // A read costs the box nothing but its byte: the window is the only bound.
  const uint32_t window = Window(1, word ? 2 : 1);
  return batchRun(
      count, window, window, [&](uint32_t) { batch_.push_back(c); }, [](uint32_t) { return 0u; },
      [&](uint32_t, uint32_t) {
        uint16_t v = 0;
        if (!receive(v)) return false;
        each(v);
        return true;
      });
}

bool ProgCommands::PicReadPmRun(uint32_t count, Each each) {
  return readRun('l', count, each, true, kNoLinkPicReadPmLow, kNoLinkPicReadPmHigh);
}

bool ProgCommands::PicReadDmRun(uint32_t count, Each each) {
  return readRun('n', count, each, false, kNoLinkPicReadDm, nullptr);
}

bool ProgCommands::AvrReadPmRun(uint32_t count, Each each) {
  return readRun('t', count, each, true, kNoLinkAvrReadPmLow, kNoLinkAvrReadPmHigh);
}

bool ProgCommands::AvrReadDmRun(uint32_t count, Each each) {
  return readRun('v', count, each, false, kNoLinkAvrReadDm, nullptr);
}

bool ProgCommands::writeRun(const WriteKind& k, uint32_t count, Next next, Check check) {
  const auto receive = [&](uint16_t& v) {
    return receiveAnswer(v, k.wordAnswer, k.lowMissing, k.highMissing);
  };
  if (!inFlight()) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint16_t value = next();
      const uint16_t arg = value & k.argumentMask;
      command(k.command);
      if (k.wordArgument) {
        sendWord(arg);
      } else {
        comm_.SendByte(lowByte(arg));
      }
      if (k.readBack != 0) command(k.readBack);
      uint16_t answer = 0;
      if (!receive(answer)) return false;
      if (k.refused && answer != kAck) return Fail(k.refused);
      if (check(value, answer) == Verdict::Stop) return false;
    }
    return true;
  }
  const size_t unitBytes = (k.wordArgument ? 3 : 2) + (k.readBack != 0 ? 1 : 0);
  // Units in flight at most, by the box's buffer; of them at most kWriteWindow that make
  // the box program (an erased AVR flash word it leaves out costs only its bytes on the
  // wire, so a run of them needs the whole buffer to cover the adapter's round trip).
  const uint32_t window = Window(unitBytes, k.wordAnswer ? 2 : 1);
  values_.resize(window);
  const auto append = [&](uint32_t i) {
    const uint16_t value = next();
    values_[i % window] = value;
    const uint16_t arg = value & k.argumentMask;
    batch_.push_back(k.command);
    batch_.push_back(lowByte(arg));
    if (k.wordArgument) batch_.push_back(highByte(arg));
    if (k.readBack != 0) batch_.push_back(k.readBack);
  };
  const auto programs = [&](uint32_t i) {
    return k.erasedSkipped && values_[i % window] == 0xFFFF ? 0u : 1u;
  };
  const auto take = [&](uint32_t i, uint32_t behind) {
    uint16_t answer = 0;
    if (!receive(answer)) return false;
    if (k.refused && answer != kAck) {
      drain(behind, k.wordAnswer);
      return Fail(k.refused);
    }
    if (check(values_[i % window], answer) == Verdict::Stop) {
      drain(behind, k.wordAnswer);
      return false;
    }
    return true;
  };
  return batchRun(count, window, kWriteWindow, append, programs, take);
}

void ProgCommands::drain(uint32_t units, bool wordAnswer) {
  for (uint32_t i = 0; i < units * (wordAnswer ? 2 : 1); ++i) {
    uint8_t b = 0;
    if (!comm_.ReceiveByte(b)) return;
  }
}

bool ProgCommands::PicWritePmRun(uint32_t count, Next next, Check check) {
  static constexpr WriteKind kind{
      'm', true, 0x3FFF, 'l', true, kNoLinkPicReadPmLow, kNoLinkPicReadPmHigh, nullptr, false};
  return writeRun(kind, count, next, check);
}

bool ProgCommands::PicWriteDmRun(uint32_t count, Next next, Check check) {
  static constexpr WriteKind kind{'o',     false,   0x00FF, 'n', false, kNoLinkPicReadDm,
                                  nullptr, nullptr, false};
  return writeRun(kind, count, next, check);
}

bool ProgCommands::ackedRun(const WriteKind& k, uint32_t count, Next next,
                            FunctionRef<void()> done) {
  return writeRun(k, count, next, [&](uint16_t, uint16_t) {
    done();
    return Verdict::Next;
  });
}

bool ProgCommands::AvrWritePmRun(uint32_t count, Next next, FunctionRef<void()> done) {
  static constexpr WriteKind kind{'u',     true,           0xFFFF, 0, false, kNoLinkAvrWritePm,
                                  nullptr, kCannotWritePm, true};
  return ackedRun(kind, count, next, done);
}

bool ProgCommands::AvrWriteDmRun(uint32_t count, Next next, FunctionRef<void()> done) {
  static constexpr WriteKind kind{'w',     false,          0x00FF, 0, false, kNoLinkAvrWriteDm,
                                  nullptr, kCannotWriteDm, false};
  return ackedRun(kind, count, next, done);
}

bool ProgCommands::WaitAck() {
  uint8_t b = 0;
  return comm_.ReceiveByte(b) && b == kAck;
}

bool ProgCommands::PowerOn() {
  Cmd_i();
  command('a');
  if (!WaitAck()) return Fail(kNoLinkPowerOn);
  return true;
}

bool ProgCommands::PowerOff() {
  command('b');
  const bool ok = WaitAck();
  if (!ok) notifier_.message(kNoLinkPowerOff);
  Cmd_j();
  return ok;
}

bool ProgCommands::CheckCard(bool& present) {
  command('c');
  uint8_t b = 0;
  if (!comm_.ReceiveByte(b)) return Fail(kNoLinkCheckCard);
  if (b > 1) return false;  // neither answer: no verdict, and nothing to tell the user
  present = b == 1;
  return true;
}

bool ProgCommands::EeReadStart() {
  command('d');
  return true;  // the EEPROM's bytes follow at once; the caller reads them
}

bool ProgCommands::EeWriteStart() {
  command('e');
  return true;  // the first handshake byte of the write follows; the caller reads it
}

bool ProgCommands::EeFastReadStart(uint8_t bitTime) {
  command('D');
  comm_.SendByte(bitTime);
  return true;  // the cells and their check follow at once; the caller reads them
}

bool ProgCommands::EeFastWriteStart(uint8_t bitTime) {
  command('E');
  comm_.SendByte(bitTime);
  return true;  // the caller sends the data ahead and reads the loader's requests
}

bool ProgCommands::ReadVersion(std::string& text) {
  text.clear();
  command('f');
  for (int i = 0; i < kVersionChars; ++i) {
    uint8_t b = 0;
    if (!comm_.ReceiveByte(b)) return false;
    text.push_back(static_cast<char>(b));
  }
  return true;
}

bool ProgCommands::BoardCheck(std::string& text) {
  const bool complete = ReadVersion(text);
  if (complete && IsBoardText(text)) return true;
  if (text.empty()) return false;  // a silent box: nothing to wait out
  // Answers to commands nobody waits for any more are still coming: let them come and go.
  uint8_t b = 0;
  for (int i = 0; i < kBoardCheckDrainLimit && comm_.ReceiveByte(b); ++i) {
  }
  return ReadVersion(text) && IsBoardText(text);
}

bool ProgCommands::SetSize(uint16_t count) {
  command('g');
  sendWord(count);
  if (!WaitAck()) return Fail(kNoLinkSetSize);
  return true;
}

bool ProgCommands::SetDelay(uint8_t delay) {
  command('h');
  comm_.SendByte(delay);
  if (!WaitAck()) return Fail(kNoLinkSetDelay);
  return true;
}

bool ProgCommands::Cmd_i() {
  command('i');
  return WaitAck();
}

bool ProgCommands::Cmd_j() {
  command('j');
  return WaitAck();
}

bool ProgCommands::LoadAddr(uint16_t address) {
  command('A');
  sendWord(address);
  if (!WaitAck()) return Fail(kNoLinkLoadAddr);
  return true;
}

bool ProgCommands::OscEnable() {
  command('G');
  if (!WaitAck()) return Fail(kNoLinkOscEnable);
  return true;
}

bool ProgCommands::SetVrst() {
  Cmd_i();
  command('I');
  if (!WaitAck()) return Fail(kNoLinkSetVrst);
  return true;
}

bool ProgCommands::PicProgMode() {
  Cmd_i();
  command('k');
  if (!WaitAck()) return Fail(kNoLinkPicProgMode);
  return true;
}

bool ProgCommands::PicReadPm(uint16_t& word) {
  command('l');
  return receiveWord(word, kNoLinkPicReadPmLow, kNoLinkPicReadPmHigh);
}

bool ProgCommands::PicWritePm(uint16_t word) {
  const uint16_t programWord = word & 0x3FFF;  // a PIC16 program word has 14 bits
  command('m');
  sendWord(programWord);
  return true;  // the caller reads the word back with 'l'
}

bool ProgCommands::PicReadDm(uint8_t& value) {
  command('n');
  if (!comm_.ReceiveByte(value)) return Fail(kNoLinkPicReadDm);
  return true;
}

bool ProgCommands::PicWriteDm(uint8_t value) {
  command('o');
  comm_.SendByte(value);
  return true;  // the caller reads the byte back with 'n'
}

bool ProgCommands::PicReadCf(MemImage& msPIC_CF) {
  msPIC_CF.clear();
  command('p');
  for (int i = 0; i < kConfigWords; ++i) {
    uint16_t word = 0;
    if (!receiveWord(word, kNoLinkPicReadCfLow, kNoLinkPicReadCfHigh)) return false;
    msPIC_CF.appendWord(word);
  }
  return true;
}

bool ProgCommands::PicWriteCf(MemImage& msPIC_CF, std::array<uint16_t, 8>* answered) {
  command('q');
  for (int i = 0; i < kConfigWords; ++i) {
    // A short image yields erased (0xFF) bytes for the words it lacks.
    const size_t at = msPIC_CF.position();
    const uint16_t word = msPIC_CF.wordAt(at);
    msPIC_CF.seek(at + 2);
    sendWord(word);
    // The box answers each word with the word read back from the chip. All eight words go
    // out whatever came back: a command left short would take the next command's bytes
    // (the power-off's) for a configuration word.
    uint8_t lo = 0, hi = 0;
    if (!comm_.ReceiveByte(lo) || !comm_.ReceiveByte(hi)) return Fail(kNoLinkPicWriteCf);
    if (answered != nullptr) (*answered)[static_cast<size_t>(i)] = static_cast<uint16_t>(lo | hi << 8);
  }
  return true;
}

bool ProgCommands::PicErase(uint8_t eraseDelay) {
  if (!SetDelay(eraseDelay)) return false;
  command('r');
  if (!WaitAck()) {
    // Reported, but a missing erase acknowledgement does not fail the erase.
    PowerOff();
    notifier_.message(kNoLinkPicErase);
  }
  return true;
}

bool ProgCommands::AvrProgMode() {
  Cmd_i();
  command('s');
  uint8_t b = 0;
  if (!comm_.ReceiveByte(b)) return Fail(kNoLinkAvrProgMode);
  if (b != kAck) return Fail(kChipSilent);
  return true;
}

bool ProgCommands::AvrReadPm(uint16_t& word) {
  command('t');
  return receiveWord(word, kNoLinkAvrReadPmLow, kNoLinkAvrReadPmHigh);
}

bool ProgCommands::AvrWritePm(uint16_t word) {
  command('u');
  sendWord(word);
  uint8_t b = 0;
  if (!comm_.ReceiveByte(b)) return Fail(kNoLinkAvrWritePm);
  if (b != kAck) return Fail(kCannotWritePm);
  return true;
}

bool ProgCommands::AvrReadDm(uint8_t& value) {
  command('v');
  if (!comm_.ReceiveByte(value)) return Fail(kNoLinkAvrReadDm);
  return true;
}

bool ProgCommands::AvrWriteDm(uint8_t value) {
  command('w');
  comm_.SendByte(value);
  uint8_t b = 0;
  if (!comm_.ReceiveByte(b)) return Fail(kNoLinkAvrWriteDm);
  if (b != kAck) return Fail(kCannotWriteDm);
  return true;
}

bool ProgCommands::AvrReadSig(std::array<uint8_t, 3>& sig) {
  command('x');
  for (uint8_t& b : sig)
    if (!comm_.ReceiveByte(b)) return Fail(kNoLinkReadSig);
  return true;
}

bool ProgCommands::AvrWriteLb(uint8_t lockBits) {
  command('y');
  comm_.SendByte(lockBits);
  if (!WaitAck()) return Fail(kNoLinkWriteLb);
  return true;
}

bool ProgCommands::AvrErase() {
  command('z');
  if (!WaitAck()) {
    PowerOff();
    notifier_.message(kNoLinkAvrErase);
  }
  // Whether the chip still answers in programming mode decides the outcome.
  return AvrProgMode();
}

}  // namespace tarvik
