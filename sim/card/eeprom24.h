// A 24Cxx serial EEPROM (24C16, 24C64, 24C128, 24C256) at pin level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::sim {

enum class EepromKind { C16, C64, C128, C256 };

class Eeprom24 {
 public:
  explicit Eeprom24(EepromKind kind);  // every cell 0xFF

  EepromKind kind() const { return kind_; }
  size_t size() const { return cells_.size(); }
  size_t pageSize() const;  // 16, 32, 64, 64
  std::vector<uint8_t>& cells() { return cells_; }
  const std::vector<uint8_t>& cells() const { return cells_; }

  // The bus as the microcontroller drives it: `scl` and `sda` are the levels its pins
  // leave on the lines (true = released/high; the lines are pulled up). Call on every
  // change, with the card time in nanoseconds.
  void drive(bool scl, bool sda, uint64_t timeNs);
  // The SDA line level as the EEPROM leaves it (false while it pulls the line low).
  bool sdaOut() const { return out_; }
  // Power removed long after the last transfer: any transfer in progress is abandoned; the
  // write cycles are over.
  void powerDown();
  // Power removed at card time `timeNs`: a write cycle still running then (or begun later,
  // by a master that ran ahead) leaves its page undefined, and a write transfer under way
  // is abandoned; both are counted.
  void powerDown(uint64_t timeNs);
  // The master (the card's microcontroller) stopped at card time `timeNs` (its reset); the
  // EEPROM keeps its power, so a write cycle runs on, but a write transfer under way (or a
  // stop the master gave only later) is abandoned, and counted. Card time begins again.
  // Returns how long the write cycle still runs (0: none).
  uint64_t masterStopped(uint64_t timeNs);
  // Power removed while the write cycle that outlived its master still ran: its page is
  // left undefined, and counted.
  void powerLostDuringCycle();

  // The write cycle's maximum, 5 ms for the 24LC16B / 24LC64 / 24LC256; the older parts
  // some cards carry take 10 ms (Figures(), sim/box/chips.h).
  void setWriteCycleNs(uint64_t ns) { writeCycleNs_ = ns; }
  uint64_t writeCycleNs() const { return writeCycleNs_; }
  // Write transfers abandoned after data bytes came (a start, a stop inside a byte, the
  // master stopping or power removed before the stop), and write cycles cut by power.
  uint64_t abandonedWrites() const { return abandonedWrites_; }
  uint64_t cutWriteCycles() const { return cutWriteCycles_; }
  // What a cell of a page left undefined reads.
  static constexpr uint8_t kUndefined = 0xA5;

  // The bus timing every one of these parts needs at 5 V (the standard-mode figures, which
  // the 24LC16B of the extended temperature range, the slowest of them, needs at any supply),
  // in ns: SCL high and low, start hold and (repeated) start set-up, data set-up before
  // SCL rises, stop set-up, and the bus free time between a stop and the next start. A
  // master that is quicker than any of them is counted here: a real chip may then miss a
  // bit, a start or a stop.
  struct BusTiming {
    uint64_t high = 4000, low = 4700, holdStart = 4000, setupStart = 4700, setupData = 250,
             setupStop = 4000, busFree = 4700;
  };
  uint64_t timingViolations() const { return timingViolations_; }
  // The first violation seen, as "<name> <measured> ns < <minimum> ns"; empty when none.
  const std::string& firstTimingViolation() const { return firstTimingViolation_; }

 private:
  // Pin-level state (start/stop, acknowledge, address pointer, page buffer, write cycle)
  // is private to the implementation in sim/card/eeprom24.cpp and may be shaped freely.
  enum class Phase { Idle, Device, AddrHigh, AddrLow, Write, Read };

  void onStart();
  void onStop(uint64_t timeNs);
  void onSclRise();
  void onSclFall(uint64_t timeNs);
  bool takeByte(uint8_t b, uint64_t timeNs);  // a received byte; true to acknowledge it
  void loadReadByte();
  size_t addressMask() const { return cells_.size() - 1; }

  EepromKind kind_;
  std::vector<uint8_t> cells_;

  bool scl_ = true;  // line levels last seen
  bool sda_ = true;
  bool out_ = true;        // what the EEPROM leaves on SDA
  bool masterSda_ = true;  // what the master leaves on SDA
  Phase phase_ = Phase::Idle;
  int bit_ = 0;         // clocks of the current byte seen so far (8 = acknowledge clock)
  uint8_t shift_ = 0;   // byte being received or sent
  bool acked_ = false;  // receiving: this byte is being acknowledged; sending: master acked
  bool readAfterAck_ = false;
  uint8_t addrHigh_ = 0;  // high byte of the word address (24C16: the block bits)
  size_t pointer_ = 0;    // the internal address counter
  size_t pageBase_ = 0;   // page buffer of a write in progress
  size_t pageOffset_ = 0;
  size_t pageBytes_ = 0;  // data bytes taken into the page buffer
  std::vector<uint8_t> page_;
  uint64_t busyUntilNs_ = 0;   // end of the write cycle
  uint64_t cycleStartNs_ = 0;  // its start
  size_t cyclePage_ = 0;       // its page
  bool cycleKnown_ = false;    // a write cycle began in this card session
  uint64_t writeCycleNs_;
  uint64_t abandonedWrites_ = 0;
  uint64_t cutWriteCycles_ = 0;
  void undefinePage(size_t base);

  // Bus timing: when the lines last changed, as the master drives them (kNone: not seen
  // since power-up, or card time began again).
  static constexpr uint64_t kNone = ~uint64_t{0};
  void checkTiming(const char* name, uint64_t since, uint64_t timeNs, uint64_t minimum);
  BusTiming timing_;
  uint64_t lastNs_ = 0;
  uint64_t sclRiseNs_ = kNone, sclFallNs_ = kNone, sdaChangeNs_ = kNone;
  uint64_t startNs_ = kNone, stopNs_ = kNone;
  uint64_t timingViolations_ = 0;
  std::string firstTimingViolation_;
};

}  // namespace tarvik::sim
