// The open box in simulation: the firmware's own box.hex running on simavr's ATmega328P at
// 16 MHz, its UART carrying the host link at 115200 baud 8N1 and its pins wired to a card
// socket (socket.h). Time is the ATmega's cycle count (62.5 ns each); nothing here depends
// on real time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/openbox/socket.h"

struct avr_t;
struct avr_irq_t;

namespace tarvik::sim {

class OpenBox {
 public:
  static constexpr uint64_t kCpuHz = CardSocket::kCpuHz;
  // One host byte on the wire at 115200 baud, 10 bits, in cycles (86.8 us).
  static constexpr uint64_t kHostByteCycles = 1389;

  // Loads the firmware; throws std::runtime_error when the file cannot be read.
  explicit OpenBox(const std::string& hexPath);
  ~OpenBox();
  OpenBox(const OpenBox&) = delete;
  OpenBox& operator=(const OpenBox&) = delete;

  CardSocket& socket() { return socket_; }
  // Called with the pins facing the card each time the firmware changes them, at the cycle
  // after the instruction that did (a test's probe on the socket's contacts).
  void setPinWatch(std::function<void(uint64_t cycle, const CardSocket::Pins&)> watch) {
    pinWatch_ = std::move(watch);
  }

  uint64_t cycle() const;
  uint64_t nowNs() const { return cycle() * 1000 / 16; }
  static uint64_t NsToCycles(uint64_t ns) { return ns * 16 / 1000; }

  // ---- The host link ----
  // A byte from the host: it starts on the wire now, or when the previous one is through,
  // and reaches the firmware's UART 10 bit times later (its receive flag rises then).
  void hostSend(uint8_t b);
  // The same, the byte handed to the line at `cycle` (not before now).
  void hostSendAt(uint8_t b, uint64_t cycle);
  // Drops every byte the firmware has sent that the host has not read (the host's purge).
  void purge() { toHost_.clear(); }
  // The next byte that has reached the host by `cycle` (its stop bit is over), with the
  // cycle it arrived at.
  bool hostReceive(uint8_t& b, uint64_t& arrival, uint64_t cycle);
  // The arrival cycle of the next byte towards the host, if one has been sent.
  bool nextToHost(uint64_t& arrival) const;
  // True when the firmware sleeps waiting for the host with nothing on the wire towards it
  // (only time passes).
  bool idle() const;
  // True once every host byte handed over is in the firmware's UART (its receive flag may
  // still be a byte time away).
  bool wireEmpty() const { return toBox_.empty(); }

  // Runs the board until `cycle`, or until a byte reaches the host when `stopAtByte`.
  void runUntil(uint64_t cycle, bool stopAtByte = false);
  // Switched off and on: the ATmega restarts, the card loses power.
  void powerCycle();

  // Instructions (and sleep steps) the core has run.
  uint64_t instructions() const { return instructions_; }
  // Cycles the core has spent awake (not sleeping).
  uint64_t awakeCycles() const { return awakeCycles_; }
  // For each host byte the firmware answered, the cycles from that byte's stop bit (the
  // last byte that came before the answer) to the firmware handing the answer's first byte
  // to its UART. clearAnswerCycles() starts a new list.
  const std::vector<uint32_t>& answerCycles() const { return answerCycles_; }
  void clearAnswerCycles() { answerCycles_.clear(); }

 private:
  static uint64_t OnWire(avr_t* avr, uint64_t when, void* param);
  static void OnUartOut(avr_irq_t* irq, uint32_t value, void* param);
  static uint64_t OnSocketDue(avr_t* avr, uint64_t when, void* param);
  void syncPins();
  void applyReads();

  avr_t* avr_ = nullptr;
  avr_irq_t* uartIn_ = nullptr;
  avr_irq_t* pinIo_ = nullptr;
  avr_irq_t* pinMiso_ = nullptr;
  avr_irq_t* pinSwitch_ = nullptr;
  CardSocket socket_;
  std::function<void(uint64_t, const CardSocket::Pins&)> pinWatch_;
  CardSocket::Pins pins_;
  CardSocket::Reads reads_;
  bool readsKnown_ = false;
  uint64_t armed_ = 0;  // the socket event a cycle timer is set for

  struct Timed {
    uint64_t cycle;
    uint8_t b;
  };
  std::deque<Timed> toBox_;   // host bytes on the wire, by arrival cycle
  std::deque<Timed> toHost_;  // firmware bytes, by arrival cycle at the host
  uint64_t wireFreeAt_ = 0;   // the host's transmitter is free
  uint64_t txFreeAt_ = 0;     // the firmware's transmitter is free
  uint64_t instructions_ = 0;
  uint64_t awakeCycles_ = 0;
  uint64_t lastArrival_ = 0;  // the stop bit of the last host byte
  bool answerDue_ = false;    // no byte has gone out since
  std::vector<uint32_t> answerCycles_;
};

}  // namespace tarvik::sim
