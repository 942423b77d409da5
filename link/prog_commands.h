// uProgComands: one wrapper per programmer command byte.
//
// A wrapper that meets a missing or wrong answer powers the card off first (unless it is
// PowerOff itself), then shows its message, then returns false.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "card/image.h"
#include "card/notifier.h"
#include "link/simple_comm.h"

namespace tarvik {

// Bytes that leave command mode for one of the box's emulation modes.
inline constexpr uint8_t kModeJdmPic = '1';
inline constexpr uint8_t kModeJdmAvr = '2';
inline constexpr uint8_t kModeSmartMouseForced = '3';

class ProgCommands {
 public:
  ProgCommands(SimpleComm& comm, Notifier& notifier) : comm_(comm), notifier_(notifier) {}

  bool WaitAck();  // one byte, true only if it is 0x0D

  // Runs before each command byte goes out: between two exchanges with the box, never inside
  // a command, its arguments or its answer. It may end the run there (tarvik-cli on a
  // signal). Empty: nothing runs.
  void setCommandGate(std::function<void()> gate) { gate_ = std::move(gate); }

  bool PowerOn();                                // 'a' (Cmd_i first)
  bool PowerOff();                               // 'b' (Cmd_j last)
  bool CheckCard(bool& present);                 // 'c'
  bool EeReadStart();                            // 'd', no answer read
  bool EeWriteStart();                           // 'e', no answer read
  bool ReadVersion(std::string& text);           // 'f', 9 characters
  bool SetSize(uint16_t count);                  // 'g'
  bool SetDelay(uint8_t delay);                  // 'h'
  bool Cmd_i();                                  // 'i'
  bool Cmd_j();                                  // 'j'
  bool LoadAddr(uint16_t address);               // 'A'
  bool OscEnable();                              // 'G'
  bool SetVrst();                                // 'I' (Cmd_i first)
  bool PicProgMode();                            // 'k' (Cmd_i first)
  bool PicReadPm(uint16_t& word);                // 'l'
  bool PicWritePm(uint16_t word);                // 'm', masked to 14 bits
  bool PicReadDm(uint8_t& value);                // 'n'
  bool PicWriteDm(uint8_t value);                // 'o'
  bool PicReadCf(MemImage& msPIC_CF);            // 'p': empties the image, appends the 8 words
  bool PicWriteCf(MemImage& msPIC_CF);           // 'q': 8 words from the image's position
  bool PicErase(uint8_t eraseDelay);             // 'h' delay, then 'r'; true even without an ack
  bool AvrProgMode();                            // 's' (Cmd_i first)
  bool AvrReadPm(uint16_t& word);                // 't'
  bool AvrWritePm(uint16_t word);                // 'u'
  bool AvrReadDm(uint8_t& value);                // 'v'
  bool AvrWriteDm(uint8_t value);                // 'w'
  bool AvrReadSig(std::array<uint8_t, 3>& sig);  // 'x'
  bool AvrWriteLb(uint8_t lockBits);             // 'y'
  bool AvrErase();                               // 'z', then AvrProgMode decides

  SimpleComm& comm() { return comm_; }

 private:
  // The command byte of a wrapper, after the gate; commands the gate sends itself (the
  // power-off) pass straight through.
  void command(uint8_t c) {
    if (gate_ && !inGate_) {
      inGate_ = true;
      gate_();
      inGate_ = false;
    }
    comm_.SendByte(c);
  }
  // Powers off, shows the text, returns false.
  bool Fail(const char* text);
  // A 16-bit value as two bytes, low byte first.
  void sendWord(uint16_t word);
  // Two answer bytes, low byte first, as one word; a missing byte fails with its own text.
  bool receiveWord(uint16_t& word, const char* lowMissing, const char* highMissing);

  SimpleComm& comm_;
  Notifier& notifier_;
  std::function<void()> gate_;
  bool inGate_ = false;
};

}  // namespace tarvik
