// The AVR loaders' fast exchanges judged by simavr, an AVR core nobody here wrote. The
// committed loader images run on simavr's ATmega16, whose PINB, DDRB, PORTB, SPL and SPH sit
// at the AT90S chips' addresses and whose instructions take the AT90S cycle counts; the test
// is the box: it drives PB1 at exact cycles (its bit time exact or a few percent off), reads
// the loader's PB1 drive from DDRB with simavr's cycle counter, and keeps a 24Cxx on PB0/PB2.
// It checks what a box firmware relies on: each edge of the loader's characters on the
// 32-cycle grid of their start edge, every byte and the check across, the idle line before
// each character, and the EEPROM bus within the 24Cxx minimums, measured here from the pins.
#include <gtest/gtest.h>

#ifdef TARVIK_HAVE_SIMAVR
#include <simavr/avr_ioport.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_irq.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "sim/card/card_side.h"
#include "sim/card/eeprom24.h"
#include "tests/sim_avr/loader_box.h"

namespace tarvik::sim {
namespace {

#ifdef TARVIK_HAVE_SIMAVR

// Data-space addresses of port B and of SPH.
constexpr int kPinB = 0x36, kDdrB = 0x37, kSph = 0x5E;
constexpr uint8_t kSda = 0x01, kIo = 0x02, kScl = 0x04;
constexpr double kFast = 32;  // the fast bit time, card clocks
// The box's bit time off by this much either way, within the loaders' receive margin
// (docs/card-io.md, "The AVR loaders at the fast bit time"): the box's receiver decodes
// the loader's characters and its characters are decoded by the loader. A box that answers
// a '2' the moment it has sampled its stop bit, with a short bit time, starts the chunk's
// first byte before the loader is listening (8 clocks into its stop bits) and narrows the
// margin for that byte: the write is checked within that.
constexpr double kReadSkew = 0.045, kWriteSkew = 0.035;

using avr::test::Pattern;
using avr::test::WithCheck;

// The smallest interval of each I2C figure the master made, in card clocks, measured from
// its own pin changes (the EEPROM never stretches SCL; it changes SDA only while SCL is low).
struct BusFigures {
  uint64_t high = ~0ull, low = ~0ull, setupStart = ~0ull, holdStart = ~0ull, setupStop = ~0ull,
           busFree = ~0ull, setupData = ~0ull;
  uint64_t starts = 0, stops = 0;
};

class SimavrCard {
 public:
  struct Frame {
    uint64_t start;
    uint8_t value;
    bool stopHigh;
  };

  SimavrCard(int slot, EepromKind kind) : eeprom_(kind) {
    avr_ = avr_make_mcu_by_name("atmega16");
    if (avr_ == nullptr) throw std::runtime_error("simavr has no atmega16");
    avr_init(avr_);
    avr_->frequency = uint32_t(kCardClockHz);
    avr_->log = 0;
    const auto image = LoaderImage(slot);
    std::vector<uint8_t> code(image.begin(), image.end());
    avr_loadcode(avr_, code.data(), uint32_t(code.size()), 0);
    avr_->pc = 0;
    // The AT90S2323 has no SPH: its loader sets SPL only, over an 8-bit stack pointer.
    avr_->data[kSph] = 0;
    pinSda_ = avr_io_getirq(avr_, AVR_IOCTL_IOPORT_GETIRQ('B'), IOPORT_IRQ_PIN0);
    pinIo_ = avr_io_getirq(avr_, AVR_IOCTL_IOPORT_GETIRQ('B'), IOPORT_IRQ_PIN1);
    runTo(2000);  // the loader is in its command loop
  }
  ~SimavrCard() { avr_terminate(avr_); }
  SimavrCard(const SimavrCard&) = delete;
  SimavrCard& operator=(const SimavrCard&) = delete;

  Eeprom24& eeprom() { return eeprom_; }
  uint64_t now() const { return avr_->cycle; }
  uint64_t boxIdleFrom() const { return boxIdle_; }
  const BusFigures& bus() const { return bus_; }
  // Loader edges on PB1 off the 32-cycle grid of their frame's start edge.
  const std::vector<std::string>& offGrid() const { return offGrid_; }

  // The box sends a frame at its bit time `bit` from `earliest` (or once its last frame is
  // over), and the card runs through it.
  void send(uint8_t v, double bit, uint64_t earliest = 0) {
    const uint64_t start = std::max({earliest, boxIdle_, now()});
    box_.push_back({start, v, bit});
    boxIdle_ = start + uint64_t(std::llround(11 * bit));
    runTo(boxIdle_);
  }
  // The box's receiver at its bit time `bit`: the next frame from the card, once its first
  // stop bit has been sampled; nothing within `budget` card clocks.
  std::optional<Frame> receive(double bit, uint64_t budget) {
    const uint64_t deadline = now() + budget;
    for (;;) {
      while (rxEdge_ < io_.size() && !(io_[rxEdge_].low && io_[rxEdge_].cycle >= rxFrom_)) ++rxEdge_;
      if (rxEdge_ < io_.size()) {
        const uint64_t start = io_[rxEdge_].cycle;
        const uint64_t stopSample = At(start, bit, 9.5);
        if (now() > stopSample) {
          Frame f{start, 0, false};
          for (int k = 0; k < 8; ++k) {
            if (lineLevel(At(start, bit, k + 1.5))) f.value |= uint8_t(1u << k);
          }
          f.stopHigh = lineLevel(stopSample);
          checkGrid(start);
          rxFrom_ = stopSample + 1;
          return f;
        }
      }
      if (now() >= deadline) return std::nullopt;
      step();
    }
  }

  void runTo(uint64_t cycle) {
    while (now() < cycle) step();
  }

 private:
  struct BoxFrame {
    uint64_t start;
    uint8_t value;
    double bit;
  };
  struct IoEdge {
    uint64_t cycle;
    bool low;  // the loader pulls the line from this cycle on
  };

  static uint64_t At(uint64_t start, double bit, double bits) {
    return start + uint64_t(std::llround(bits * bit));
  }

  bool boxLevel(uint64_t c) const {
    for (auto it = box_.rbegin(); it != box_.rend(); ++it) {
      if (it->start > c) continue;
      if (c >= it->start + uint64_t(std::llround(11 * it->bit))) return true;
      int k = int(double(c - it->start) / it->bit);
      while (k > 0 && At(it->start, it->bit, k) > c) --k;
      while (At(it->start, it->bit, k + 1) <= c) ++k;
      if (k == 0) return false;
      return k > 8 || ((it->value >> (k - 1)) & 1);
    }
    return true;
  }
  bool cardReleased(uint64_t c) const {
    auto it = std::upper_bound(io_.begin(), io_.end(), c,
                               [](uint64_t v, const IoEdge& e) { return v < e.cycle; });
    return it == io_.begin() || !std::prev(it)->low;
  }
  bool lineLevel(uint64_t c) const { return boxLevel(c) && cardReleased(c); }

  // Every loader edge from a frame's start edge to its stop bit lies a whole number of fast
  // bits after the start edge.
  void checkGrid(uint64_t start) {
    const uint64_t end = start + uint64_t(9 * kFast);
    for (const IoEdge& e : io_) {
      if (e.cycle < start || e.cycle > end) continue;
      if ((e.cycle - start) % uint64_t(kFast) != 0) {
        offGrid_.push_back("edge " + std::to_string(e.cycle - start) + " cycles after the start edge at " +
                           std::to_string(start));
      }
    }
  }

  void applyInputs() {
    const uint8_t ddr = avr_->data[kDdrB];
    const bool io = boxLevel(now()) && !(ddr & kIo);
    const bool sda = !(ddr & kSda) && eeprom_.sdaOut();
    const uint8_t pins = avr_->data[kPinB];
    if (bool(pins & kIo) != io) avr_raise_irq(pinIo_, io ? 1 : 0);
    if (bool(pins & kSda) != sda) avr_raise_irq(pinSda_, sda ? 1 : 0);
  }

  void step() {
    applyInputs();
    const uint64_t before = now();
    const uint8_t was = avr_->data[kDdrB];
    const int state = avr_run(avr_);
    if (state == cpu_Done || state == cpu_Crashed) throw std::runtime_error("the loader stopped");
    const uint8_t ddr = avr_->data[kDdrB];
    if (((was ^ ddr) & kIo) != 0) io_.push_back({before, (ddr & kIo) != 0});
    if (((was ^ ddr) & (kScl | kSda)) != 0) busChanged(before, !(ddr & kScl), !(ddr & kSda));
  }

  void busChanged(uint64_t c, bool scl, bool sda) {
    eeprom_.drive(scl, sda, ClocksToNs(c));
    auto least = [](uint64_t& figure, uint64_t since, uint64_t c) {
      if (since != kNone) figure = std::min(figure, c - since);
    };
    if (scl != scl_) {
      if (scl) {
        least(bus_.low, sclFall_, c);
        if (sdaChange_ != kNone && (sclFall_ == kNone || sdaChange_ > sclFall_)) {
          least(bus_.setupData, sdaChange_, c);
        }
        sclRise_ = c;
      } else {
        least(bus_.high, sclRise_, c);
        if (start_ != kNone && sclRise_ != kNone && start_ > sclRise_) least(bus_.holdStart, start_, c);
        sclFall_ = c;
      }
    } else if (sda != sda_) {
      if (!scl) {
        sdaChange_ = c;
      } else if (!sda) {  // a start
        least(bus_.setupStart, sclRise_, c);
        least(bus_.busFree, stop_, c);
        start_ = c;
        ++bus_.starts;
      } else {  // a stop
        least(bus_.setupStop, sclRise_, c);
        stop_ = c;
        ++bus_.stops;
      }
    }
    scl_ = scl;
    sda_ = sda;
  }

  static constexpr uint64_t kNone = ~0ull;
  avr_t* avr_ = nullptr;
  avr_irq_t* pinSda_ = nullptr;
  avr_irq_t* pinIo_ = nullptr;
  Eeprom24 eeprom_;
  std::vector<BoxFrame> box_;
  uint64_t boxIdle_ = 0;
  std::vector<IoEdge> io_;
  size_t rxEdge_ = 0;
  uint64_t rxFrom_ = 0;
  std::vector<std::string> offGrid_;
  bool scl_ = true, sda_ = true;
  uint64_t sclRise_ = kNone, sclFall_ = kNone, sdaChange_ = kNone, start_ = kNone, stop_ = kNone;
  BusFigures bus_;
};

struct CardCase {
  const char* name;
  int slot;
  EepromKind kind;
  size_t readBytes;   // a fast read of this many cells ...
  size_t writeBytes;  // ... and a fast write of this many
};
void PrintTo(const CardCase& c, std::ostream* os) {
  *os << c.name;
}

// AVR_L4 is AVR_L1's image. The 24C16 read crosses its 256-byte blocks; each write ends a
// few pages, the 24C256's of four chunks each.
const CardCase kCards[] = {
    {"L1_24C64", AVR_L1, EepromKind::C64, 700, 128},
    {"L2_24C256", AVR_L2, EepromKind::C256, 700, 192},
    {"L3_24C16", AVR_L3, EepromKind::C16, 600, 96},
};

constexpr uint64_t kMsClocks = kCardClockHz / 1000;

class SimavrLoader : public ::testing::TestWithParam<CardCase> {};

// The mode character and the count at 372 clocks a bit, exact.
void Command(SimavrCard& card, char mode, size_t n) {
  for (uint8_t c : {uint8_t(mode), uint8_t(n), uint8_t(n >> 8)}) card.send(c, kClocksPerEtu);
}

// A fast read with the box's bit time exact, 4.5 % short and 4.5 % long: the cells and their
// check come across, the first two fast bits after the count's frame, each with two bits of
// idle line before it, every edge on the grid; then an 'R' at the normal bit time.
TEST_P(SimavrLoader, FastReadOnTheGridWithItsCheck) {
  const CardCase& p = GetParam();
  for (const double bit : {kFast, kFast * (1 - kReadSkew), kFast * (1 + kReadSkew)}) {
    SCOPED_TRACE(::testing::Message() << "box bit " << bit << " card clocks");
    SimavrCard card(p.slot, p.kind);
    card.eeprom().cells() = Pattern(card.eeprom().size(), unsigned(bit * 10));
    const std::vector<uint8_t> expected = WithCheck(
        {card.eeprom().cells().begin(), card.eeprom().cells().begin() + long(p.readBytes)});

    Command(card, 'r', p.readBytes);
    uint64_t idleFrom = card.boxIdleFrom();
    std::vector<uint8_t> got;
    uint64_t leastIdle = ~0ull;
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto f = card.receive(bit, 20 * kMsClocks);
      if (!f) break;
      EXPECT_TRUE(f->stopHigh) << "byte " << i;
      leastIdle = std::min(leastIdle, f->start - idleFrom);
      idleFrom = f->start + uint64_t(9 * kFast);  // the loader's stop bits begin
      got.push_back(f->value);
    }
    EXPECT_EQ(got, expected);
    EXPECT_GE(leastIdle, uint64_t(2 * kFast)) << "idle line before a character, card clocks";
    EXPECT_EQ(card.receive(bit, 5 * kMsClocks), std::nullopt) << "nothing after the check";
    EXPECT_TRUE(card.offGrid().empty()) << ::testing::PrintToString(card.offGrid());

    Command(card, 'R', 2);
    for (size_t i = 0; i < 2; ++i) {
      const auto f = card.receive(kClocksPerEtu, 20 * kMsClocks);
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->value, expected[i]);
    }
  }
}

// A fast write, each chunk sent back to back as soon as the box has sampled the first stop
// bit of the loader's '2', at the box's bit time exact, 3.5 % short and long: every cell
// written, the final 0x0D on the grid, then an 'R' at the normal bit time reads the new
// cells.
TEST_P(SimavrLoader, FastWriteByChunks) {
  const CardCase& p = GetParam();
  for (const double bit : {kFast, kFast * (1 - kWriteSkew), kFast * (1 + kWriteSkew)}) {
    SCOPED_TRACE(::testing::Message() << "box bit " << bit << " card clocks");
    SimavrCard card(p.slot, p.kind);
    const std::vector<uint8_t> data = Pattern(p.writeBytes, unsigned(bit * 10) + 1);
    Command(card, 'w', data.size());
    size_t chunks = 0;
    for (size_t at = 0; at < data.size(); at += 16, ++chunks) {
      const auto f = card.receive(bit, 100 * kMsClocks);
      ASSERT_TRUE(f.has_value()) << "no request for chunk " << chunks;
      ASSERT_EQ(f->value, '2');
      uint64_t from = f->start + uint64_t(std::llround(9.5 * bit));
      for (size_t i = at; i < at + 16; ++i) {
        card.send(data[i], bit, from);
        from = 0;
      }
    }
    const auto last = card.receive(bit, 100 * kMsClocks);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->value, 0x0D);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), card.eeprom().cells().begin()));
    EXPECT_TRUE(card.offGrid().empty()) << ::testing::PrintToString(card.offGrid());
    EXPECT_EQ(card.eeprom().abandonedWrites(), 0u);

    Command(card, 'R', 3);
    for (size_t i = 0; i < 3; ++i) {
      const auto f = card.receive(kClocksPerEtu, 20 * kMsClocks);
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->value, data[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Avr, SimavrLoader, ::testing::ValuesIn(kCards),
                         [](const auto& info) { return std::string(info.param.name); });

// The EEPROM bus of a fast read and a fast write, measured from the pins: every figure at
// least the 24Cxx standard-mode minimum (SCL high 4.0 µs, low 4.7 µs, start set-up 4.7 µs,
// start hold 4.0 µs, stop set-up 4.0 µs, bus free 4.7 µs, data set-up 250 ns).
TEST(SimavrLoaderBus, FastModesKeepThe24CxxMinimums) {
  for (const CardCase& p : kCards) {
    SCOPED_TRACE(p.name);
    SimavrCard card(p.slot, p.kind);
    Command(card, 'r', 64);
    for (int i = 0; i < 66; ++i) ASSERT_TRUE(card.receive(kFast, 20 * kMsClocks).has_value());
    Command(card, 'w', 32);
    for (int chunk = 0; chunk < 2; ++chunk) {
      const auto f = card.receive(kFast, 100 * kMsClocks);
      ASSERT_TRUE(f.has_value());
      for (int i = 0; i < 16; ++i) card.send(uint8_t(i), kFast, f->start + 304);
    }
    ASSERT_TRUE(card.receive(kFast, 100 * kMsClocks).has_value());
    const BusFigures& b = card.bus();
    auto ns = [](uint64_t clocks) { return double(ClocksToNs(clocks)); };
    std::printf("%s: SCL high %.0f ns, low %.0f ns, start set-up %.0f ns, start hold %.0f ns, "
                "stop set-up %.0f ns, bus free %.0f ns, data set-up %.0f ns (%llu starts)\n",
                p.name, ns(b.high), ns(b.low), ns(b.setupStart), ns(b.holdStart), ns(b.setupStop),
                ns(b.busFree), ns(b.setupData), static_cast<unsigned long long>(b.starts));
    EXPECT_GT(b.starts, 4u);
    EXPECT_GE(ns(b.high), 4000);
    EXPECT_GE(ns(b.low), 4700);
    EXPECT_GE(ns(b.setupStart), 4700);
    EXPECT_GE(ns(b.holdStart), 4000);
    EXPECT_GE(ns(b.setupStop), 4000);
    EXPECT_GE(ns(b.busFree), 4700);
    EXPECT_GE(ns(b.setupData), 250);
    EXPECT_EQ(card.eeprom().timingViolations(), 0u) << card.eeprom().firstTimingViolation();
  }
}

#else

TEST(SimavrLoader, NeedsLibsimavr) {
  GTEST_SKIP() << "libsimavr is not installed: the AVR loaders' fast exchanges are not "
                  "checked on simavr";
}

#endif

}  // namespace
}  // namespace tarvik::sim
