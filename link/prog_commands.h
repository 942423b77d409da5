// uProgComands: one wrapper per programmer command byte.
//
// A wrapper that meets a missing or wrong answer powers the card off first (unless it is
// PowerOff itself), then shows its message, then returns false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "card/image.h"
#include "card/notifier.h"
#include "link/simple_comm.h"

namespace tarvik {

// Bytes that leave command mode for one of the box's emulation modes.
inline constexpr uint8_t kModeJdmPic = '1';
inline constexpr uint8_t kModeJdmAvr = '2';
inline constexpr uint8_t kModeSmartMouseForced = '3';

// The board text of the open box (box/, docs/box-hardware.md). Its receive ring keeps at
// least kOpenBoxBufferBytes host bytes, so the transfer loops may keep commands in flight:
// every board text with the name kOpenBoxName does. From version kFastExchangeVersion on the
// open box also speaks the fast card EEPROM exchange ('D', 'E'; docs/card-io.md, "The fast
// exchange").
inline constexpr const char* kOpenBoxName = "TBOX-";
inline constexpr const char* kOpenBoxBoardText = "TBOX-1.10";
inline constexpr const char* kFastExchangeVersion = "1.10";
// The bit times of the fast exchange on the card's I/O line, in card clocks, by the loader's
// family.
inline constexpr uint8_t kFastBitPic = 64;
inline constexpr uint8_t kFastBitAvr = 32;
// Reads of a fast card EEPROM read whose check fails, at most, before the host gives up.
inline constexpr int kFastReadTries = 3;
// The data bytes one '2' of a fast card EEPROM write asks for.
inline constexpr size_t kFastChunkBytes = 16;
inline constexpr size_t kOpenBoxBufferBytes = 256;
// Of that, the host leaves this much free (a command's argument bytes, a late byte).
inline constexpr size_t kOpenBoxBufferMargin = 16;
// Answer bytes in flight towards the host at most (the USB adapter's and the driver's
// buffers hold far more).
inline constexpr size_t kAnswerBytesInFlight = 512;
// Data bytes of a card EEPROM write the host sends ahead of the loader's requests on the
// open box (docs/card-io.md, "Data sent ahead"); a data byte takes the card's line about
// 2.3 ms, so 32 cover more than any adapter's round trip.
inline constexpr size_t kEeDataAhead = 32;
// Write commands in flight at most that make the box program: each keeps the chip busy 4 ms
// or more, so 8 cover any adapter's round trip, and after a failure no more than 7 units
// beyond it were written. An AVR flash word of 0xFFFF the open box leaves out (the erased
// value: programming it changes nothing), so such words do not count; they fill the rest of
// the box's buffer instead.
inline constexpr uint32_t kWriteWindow = 8;

// A callable borrowed for the length of one call: it neither copies nor owns what it calls,
// so handing a run a lambda with any captures allocates nothing (a std::function holding one
// that is larger than its small buffer takes the heap at every call).
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  // Not explicit: a lambda passes as it is.
  template <class F, std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
                                          std::is_invocable_r_v<R, F&, Args...>,
                                      int> = 0>
  FunctionRef(F&& f) noexcept
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          auto& callable = *static_cast<std::remove_reference_t<F>*>(object);
          if constexpr (std::is_void_v<R>) {
            std::invoke(callable, std::forward<Args>(args)...);
          } else {
            return std::invoke(callable, std::forward<Args>(args)...);
          }
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// A board text: the nine characters a box answers to 'f', its name and version, as the
// known boxes send them ("VBOX-1.00" of the virtual programmer, kOpenBoxBoardText): a name
// of ASCII letters and digits that begins with a letter, a hyphen, and a version of digits
// and dots that begins and ends with a digit. Anything else that came is the answer of
// other commands (a host that died left them in the box's buffer) or noise.
bool IsBoardText(const std::string& text);
// The board text is the open box's (any version), and of a version that speaks the fast
// exchange. Versions compare by their dot-separated numbers ("1.9" < "1.10").
bool IsOpenBoxText(const std::string& text);
bool IsFastExchangeText(const std::string& text);

class ProgCommands {
 public:
  ProgCommands(SimpleComm& comm, Notifier& notifier) : comm_(comm), notifier_(notifier) {}

  bool WaitAck();  // one byte, true only if it is 0x0D

  // Runs before each command byte goes out: between two exchanges with the box, never inside
  // a command, its arguments or its answer. It may end the run there (tarvik-cli on a
  // signal). Empty: nothing runs.
  //
  // With commands in flight the gate runs before each batch, when no answer is outstanding.
  // `stopWanted`, when given, is asked before more commands are sent behind those in
  // flight: true sends no more, so that the answers come in and the gate can run.
  void setCommandGate(std::function<void()> gate, std::function<bool()> stopWanted = {}) {
    gate_ = std::move(gate);
    stopWanted_ = std::move(stopWanted);
  }

  // The board text of the last board check ("" when none answered). The open box's lets
  // the transfer runs below keep commands in flight, and from kFastExchangeVersion on the
  // card EEPROM transfers use the fast exchange; with any other board they go one command
  // at a time, byte for byte as the single wrappers do.
  void setBoardText(const std::string& text) {
    openBox_ = IsOpenBoxText(text);
    fastBox_ = IsFastExchangeText(text);
  }
  // One command at a time whatever the board says (and the card EEPROM's exchange of old).
  void setOneAtATime(bool on) { oneAtATime_ = on; }
  bool oneAtATime() const { return oneAtATime_; }
  bool inFlight() const { return openBox_ && !oneAtATime_; }
  bool fastExchange() const { return fastBox_ && !oneAtATime_; }

  // Transfer runs: `count` times one read command from the chip's current address, each
  // answer handed to `each` in order (a byte answer in the word's low half). In flight up
  // to the window of the command's sizes, read back in order; one purge before each batch
  // sent with nothing outstanding. A missing answer fails as the single wrapper does, after
  // the same answers were handed on; the answers still in flight go with the power-off's
  // purge.
  using Each = FunctionRef<void(uint16_t)>;
  bool PicReadPmRun(uint32_t count, Each each);  // 'l'
  bool PicReadDmRun(uint32_t count, Each each);  // 'n'
  bool AvrReadPmRun(uint32_t count, Each each);  // 't'
  bool AvrReadDmRun(uint32_t count, Each each);  // 'v'
  // Write runs: `count` units, each value taken from `next` as its command is sent. On the
  // open box up to kWriteWindow programming units are in flight. PicWritePmRun sends 'm' with the
  // word (14 bits) and 'l', PicWriteDmRun 'o' with the word's low byte and 'n'; `check` gets each
  // value with what was read back, in order, and answers Next, or Stop for a unit that did
  // not take: the run then reads and drops the answers still in flight and returns false
  // with nothing shown (the caller powers off and says so). AvrWritePmRun ('u') and
  // AvrWriteDmRun ('w') call `done` after each acknowledged unit and fail as AvrWritePm and
  // AvrWriteDm do, a refused unit after the answers in flight were read. A missing answer
  // fails as the single wrapper does.
  enum class Verdict { Next, Stop };
  using Next = FunctionRef<uint16_t()>;
  using Check = FunctionRef<Verdict(uint16_t value, uint16_t readBack)>;
  bool PicWritePmRun(uint32_t count, Next next, Check check);
  bool PicWriteDmRun(uint32_t count, Next next, Check check);
  bool AvrWritePmRun(uint32_t count, Next next, FunctionRef<void()> done);
  bool AvrWriteDmRun(uint32_t count, Next next, FunctionRef<void()> done);
  // Commands a run keeps in flight at most: the open box's buffer less its margin, in
  // commands of `commandBytes`, and no more than kAnswerBytesInFlight of answers.
  static uint32_t Window(size_t commandBytes, size_t answerBytes);

  // The board check: ReadVersion, true with a board text. When characters came that are no
  // board text, what the line still brings is dropped until it has been quiet for a read
  // time-out, and the box is asked once more. No message either way.
  bool BoardCheck(std::string& text);

  bool PowerOn();                                // 'a' (Cmd_i first)
  bool PowerOff();                               // 'b' (Cmd_j last)
  bool CheckCard(bool& present);                 // 'c'
  bool EeReadStart();                            // 'd', no answer read
  bool EeWriteStart();                           // 'e', no answer read
  bool EeFastReadStart(uint8_t bitTime);         // 'D' and its bit time, no answer read
  bool EeFastWriteStart(uint8_t bitTime);        // 'E' and its bit time, no answer read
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
  // 'q': 8 words from the image's position; `answered`, when given, gets the word the box
  // answered after each (what the chip holds there after the write).
  bool PicWriteCf(MemImage& msPIC_CF, std::array<uint16_t, 8>* answered = nullptr);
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
    runGate();
    comm_.SendByte(c);
  }
  // Runs the gate unless the gate itself is sending.
  // A gate that ends the run by throwing leaves the flag cleared too, so that a later run
  // on the same commands is gated again.
  void runGate() {
    if (gate_ && !inGate_) {
      struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
      } clear{inGate_};
      inGate_ = true;
      gate_();
    }
  }
  bool stopWanted() const { return stopWanted_ && stopWanted_(); }
  // A run of a one-byte read command with a one- or two-byte answer.
  bool readRun(uint8_t c, uint32_t count, Each each, bool word, const char* lowMissing,
               const char* highMissing);
  // A write run: command byte, one or two argument bytes of the value, an optional read-back
  // command, an answer of one or two bytes.
  struct WriteKind {
    uint8_t command;
    bool wordArgument;
    uint16_t argumentMask;
    uint8_t readBack;  // 0: none
    bool wordAnswer;
    const char* lowMissing;
    const char* highMissing;
    const char* refused;  // non-null: the answer is an ack, anything else fails with this
    bool erasedSkipped;   // the open box programs nothing for a value of 0xFFFF
  };
  bool writeRun(const WriteKind& k, uint32_t count, Next next, Check check);
  // A write run whose answers are acks: `done` after each one taken.
  bool ackedRun(const WriteKind& k, uint32_t count, Next next, FunctionRef<void()> done);
  // The in-flight skeleton of both runs: units 0 to count-1, at most `window` in flight and,
  // of them, at most `budget` of cost 1. `append(i)` puts unit i's bytes at the end of
  // batch_; `cost(i)` is unit i's cost (0 or 1), asked once it is appended and again when
  // its answer is due; `take(i, behind)` reads and checks unit i's answer with `behind`
  // units still in flight after it, false ending the run. Defined in the .cpp, its one user.
  template <class Append, class Cost, class Take>
  bool batchRun(uint32_t count, uint32_t window, uint32_t budget, const Append& append,
                const Cost& cost, const Take& take);
  // Reads and drops the answers of `units` commands still in flight (a unit that is missing
  // ends it: the power-off's purge takes the rest).
  void drain(uint32_t units, bool wordAnswer);
  // Powers off, shows the text, returns false.
  bool Fail(const char* text);
  // A 16-bit value as two bytes, low byte first.
  void sendWord(uint16_t word);
  // Two answer bytes, low byte first, as one word; a missing byte fails with its own text.
  bool receiveWord(uint16_t& word, const char* lowMissing, const char* highMissing);
  // A word answer, or a byte answer in the low half.
  bool receiveAnswer(uint16_t& v, bool word, const char* lowMissing, const char* highMissing);

  SimpleComm& comm_;
  Notifier& notifier_;
  std::function<void()> gate_;
  std::function<bool()> stopWanted_;
  bool inGate_ = false;
  bool openBox_ = false;
  bool fastBox_ = false;
  bool oneAtATime_ = false;
  std::vector<uint8_t> batch_;    // the bytes of the batch being sent
  std::vector<uint16_t> values_;  // a write run's values in flight, by unit
};

}  // namespace tarvik
