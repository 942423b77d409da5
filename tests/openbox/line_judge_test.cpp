// The socket's judge of the box's characters on the I/O line (CardSocket::Faults::
// ioEdgesOffGrid), fed pin changes directly: the grid is 372 card clocks a bit, and the
// fast exchange's bit time from the end of an 'r' or 'w' and its count to the exchange's end
// (docs/card-io.md, "The fast exchange"). The card is the stand-in loader of fast_card.h.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "card/catalogue.h"
#include "sim/openbox/socket.h"
#include "tests/openbox/fast_card.h"
#include "tests/openbox/pin_log.h"

namespace tarvik::sim {
namespace {

constexpr double kSlow = probe::kEtuCycles;
const double kFast = probe::BitCycles(32);

// The board's pins as the firmware would move them, at chosen cycles.
struct Board {
  CardSocket socket;
  std::vector<uint8_t> eeprom = std::vector<uint8_t>(2048, 0x5A);
  probe::FastCardLog log;
  CardSocket::Pins pins;
  uint64_t cycle = 1000;

  explicit Board(probe::FastCardOptions o) {
    socket.setRunningCardMaker([this, o] { return std::make_unique<probe::FastCard>(eeprom, o, log); });
    socket.insert(MakeCard(10));  // an AVR card: the fast bit time is 32 card clocks
    set(0x10 | 0x80);             // Vcc, RST held low
    set(0x10 | 0x40 | 0x80);      // the clock
    set(0x10 | 0x40);             // RST released
    idle(40e6);                   // the loader runs (the 30 ms rule)
  }
  void set(uint8_t portD) {
    pins.portD = portD;
    socket.pinsChanged(cycle += 16, pins);
  }
  void idle(double ns) {
    const uint64_t until = cycle + uint64_t(ns * 16 / 1000);
    while (cycle < until) socket.tick(cycle = std::min(until, cycle + 500));
  }
  // One character at `bit` cycles a bit; edge `late` (its bit number) `by` cycles late.
  void send(uint8_t c, double bit, int late = -1, double by = 0) {
    const uint16_t frame = uint16_t(c << 1 | 0x600);
    const uint64_t start = cycle + 1;
    bool level = true;
    for (int k = 0; k < 11; ++k) {
      const bool b = (frame >> k) & 1;
      if (b == level) continue;
      level = b;
      const uint64_t at = start + uint64_t(std::llround(k * bit + (k == late ? by : 0)));
      while (cycle + 500 < at) socket.tick(cycle += 500);
      pins.ddrB = b ? 0 : 0x01;
      socket.pinsChanged(cycle = at, pins);
    }
    idle((start + uint64_t(11 * bit) - cycle) * 1000.0 / 16 + 1);
  }
  // The judge's counts: edges off the grid, characters whose stop bit is low at its bit time.
  uint64_t offGrid() {
    const auto f = socket.faults();
    return f.ioEdgesOffGrid + f.ioFramingErrors;
  }
};

TEST(OpenBoxLineJudge, TheGridFollowsTheExchange) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;  // at 372 clocks a bit
    double dataBit;               // the bit time of the data the box then sends
    int late;                     // an edge of the first data character made late, or -1
    double byBits;
    bool counted;
  };
  const Case cases[] = {
      {"a fast write's data at the fast bit time", {'w', 32, 0}, kFast, -1, 0, false},
      {"one of its edges 2 % of a bit late", {'w', 32, 0}, kFast, 3, 0.02, true},
      {"one of its edges 2 % of a bit early", {'w', 32, 0}, kFast, 3, -0.02, true},
      {"one of its edges 0.5 % late", {'w', 32, 0}, kFast, 3, 0.005, false},
      {"its data at 372 clocks a bit", {'w', 32, 0}, kSlow, -1, 0, true},
      {"a write at 372 keeps 372", {'W', 2, 0}, kSlow, -1, 0, false},
      {"a write at 372 with fast data", {'W', 2, 0}, kFast, -1, 0, true},
      {"a count that looks like a mode is a count", {'R', 'w', 0}, kSlow, -1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b{probe::FastCardOptions{}};
    for (uint8_t h : c.header) b.send(h, kSlow);
    b.idle(1e6);  // the loader's '2'
    for (int i = 0; i < 2; ++i) b.send(uint8_t(0xA5 + i), c.dataBit, i == 0 ? c.late : -1, c.byBits * c.dataBit);
    EXPECT_EQ(b.offGrid() > 0, c.counted) << b.socket.faults().describe();
  }
}

// Once the exchange is over the line is at 372 clocks a bit again: after a fast read's cells
// and check, after a fast write's end mark, and for a fast read the loader broke off, at the
// box's next character; that mode character is judged at 372.
TEST(OpenBoxLineJudge, AfterTheExchangeTheGridIs372Again) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    int readStopsAfter;
    bool chunk;           // the box sends a write's chunk
    uint32_t lineBefore;  // the line's bit time before the box's next character
  };
  const Case cases[] = {
      {"a fast read", {'r', 16, 0}, -1, false, kClocksPerEtu},
      {"a fast write", {'w', 16, 0}, -1, true, kClocksPerEtu},
      {"a fast read the loader broke off", {'r', 16, 0}, 5, false, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe::FastCardOptions o;
    o.readStopsAfter = c.readStopsAfter;
    Board b{o};
    for (uint8_t h : c.header) b.send(h, kSlow);
    b.idle(3e6);  // the read's characters, or the write's '2'
    if (c.chunk) {
      for (int i = 0; i < 16; ++i) b.send(uint8_t(i * 17), kFast);
      b.idle(20e6);  // the page commit and the end mark
    }
    EXPECT_EQ(b.socket.lineClocksPerBit(), c.lineBefore);
    for (uint8_t h : std::vector<uint8_t>{'R', 1, 0}) b.send(h, kSlow);
    EXPECT_EQ(b.offGrid(), 0u);
    EXPECT_EQ(b.log.boxChars.back(), 0);
  }
}

}  // namespace
}  // namespace tarvik::sim
