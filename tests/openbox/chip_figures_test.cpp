// The chips' documented figures (kFigures, sim/box/chips.h) that the AT90S, the card's I/O
// line and its EEPROM give the box, each measured on the box firmware's pins in simavr
// (tests/openbox/pin_log.h): the wait after every AT90S programming time (or its data
// polling), the RESET pulse and Programming Enable after Chip Erase, the SCK phases (the
// AT90S2343 on its RC oscillator too), the Programming Enable attempts, the I/O line's bit
// edges, the loader's start, the card EEPROM's last page, the contacts after 'b'. The PICs'
// figures are measured the same way in tests/openbox/pic_pins_test.cpp. Each row is a short
// probe of a few commands; the chip models judge the same run (faults()).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "sim/openbox/open_box_link.h"
#include "tests/openbox/pin_log.h"

namespace tarvik::sim {
namespace {

using probe::Ns;
using probe::Rst;

struct Bench {
  explicit Bench(std::unique_ptr<Card> c) : link(TARVIK_BOX_HEX), log(link.box()) {
    link.open("sim");
    link.box().socket().insert(std::move(c));
  }
  Card& card() { return *link.box().socket().card(); }
  void loader() {
    const auto words = LoaderWords(LoaderSlotFor(kCardTypes[size_t(card().index)].eeType));
    std::copy(words.begin(), words.end(), card().chip.program().begin());
  }
  // Sends the bytes and reads `n` answer bytes (fewer when the box falls silent).
  std::vector<uint8_t> ask(std::vector<uint8_t> bytes, size_t n) {
    for (uint8_t b : bytes) link.send(b);
    std::vector<uint8_t> out;
    uint8_t b = 0;
    while (out.size() < n && link.receive(b)) out.push_back(b);
    return out;
  }
  void acks(const std::string& commands) {
    for (char c : commands) EXPECT_EQ(ask({uint8_t(c)}, 1), std::vector<uint8_t>{0x0D}) << c;
  }
  CardSocket::Faults faults() { return link.box().socket().faults(); }
  const std::vector<probe::Sample>& samples() const { return log.samples(); }

  OpenBoxLink link;
  probe::PinLog log;
};

using probe::AvrInstruction;

bool IsWrite(const AvrInstruction& i) {
  return (i.b[0] & 0xF7) == 0x40 || i.b[0] == 0xC0 || (i.b[0] == 0xAC && (i.b[1] & 0xE0) != 0x40);
}
// A read of the location `w` programs: data polling.
bool Polls(const AvrInstruction& r, const AvrInstruction& w) {
  const bool flash = (w.b[0] & 0xF7) == 0x40 && r.b[0] == ((w.b[0] & 0x08) ? 0x28 : 0x20);
  const bool eeprom = w.b[0] == 0xC0 && r.b[0] == 0xA0;
  return (flash || eeprom) && r.b[1] == w.b[1] && r.b[2] == w.b[2];
}
uint64_t ProgrammingTimeOf(const AvrInstruction& w) {
  if (w.b[0] == 0xC0) return FigureValue(Fig::AvrEepromWriteNs);
  if (w.b[0] == 0xAC && (w.b[1] & 0xE0) == 0x80) return FigureValue(Fig::AvrEraseNs);
  return FigureValue(Fig::AvrFlashWriteNs);
}

// Moments RESET left low (Vcc on) or Vcc went.
std::vector<uint64_t> ResetEnds(const std::vector<probe::Sample>& s) {
  std::vector<uint64_t> out;
  for (size_t i = 1; i < s.size(); ++i) {
    const bool was = s[i - 1].c.vcc && s[i - 1].c.rst == Rst::Low;
    const bool is = s[i].c.vcc && s[i].c.rst == Rst::Low;
    if (was && !is) out.push_back(s[i].cycle);
  }
  return out;
}

// For each write: how long the chip was left alone after it (up to the next instruction
// that is not a polling read of its location, or RESET leaving low), and how long it needed.
struct Quiet {
  uint64_t ns, neededNs;
};
std::vector<Quiet> QuietAfterWrites(const probe::AvrTrace& t, const std::vector<uint64_t>& ends) {
  std::vector<Quiet> out;
  for (size_t i = 0; i < t.instructions.size(); ++i) {
    const AvrInstruction& w = t.instructions[i];
    if (!IsWrite(w)) continue;
    uint64_t until = probe::kNever;
    for (size_t j = i + 1; j < t.instructions.size() && until == probe::kNever; ++j) {
      if (!Polls(t.instructions[j], w)) until = t.instructions[j].start;
    }
    for (uint64_t c : ends) {
      if (c > w.end) until = std::min(until, c);
    }
    if (until != probe::kNever) out.push_back({Ns(until - w.end), ProgrammingTimeOf(w)});
  }
  return out;
}

// Programming Enable (AC 53) on MOSI at any bit, as a chip out of step would look for it.
int EnableAttempts(const std::vector<probe::Sample>& s) {
  int n = 0;
  uint16_t window = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i].c.c4 && !s[i - 1].c.c4 && s[i].c.vcc && s[i].c.rst == Rst::Low) {
      window = uint16_t(window << 1 | (s[i].c.c8 ? 1 : 0));
      if (window == 0xAC53) ++n;
    }
  }
  return n;
}

// AT90S byte writes: the next instruction that is not a polling read of the byte comes no
// sooner than t_WD_FLASH / t_WD_EEPROM (values that polling cannot tell, $7F and P1, too);
// SCK's phases last more than two card clocks.
TEST(ChipFigures, AvrWritesWaitTheirProgrammingTime) {
  Bench b(MakeCard(10));
  b.acks("is");
  EXPECT_EQ(b.ask({'A', 0x05, 0x00}, 1), std::vector<uint8_t>{0x0D});
  EXPECT_EQ(b.ask({'u', 0x34, 0x12}, 1), std::vector<uint8_t>{0x0D});
  EXPECT_EQ(b.ask({'u', 0x7F, 0x7F}, 1), std::vector<uint8_t>{0x0D}) << "the polling value";
  EXPECT_EQ(b.ask({'A', 0x05, 0x00}, 1), std::vector<uint8_t>{0x0D});
  EXPECT_EQ(b.ask({'w', 0xA5}, 1), std::vector<uint8_t>{0x0D});
  EXPECT_EQ(b.ask({'w', uint8_t(FigureValue(Fig::AvrEepromPollP1))}, 1),
            std::vector<uint8_t>{0x0D});
  EXPECT_EQ(b.ask({'A', 0x05, 0x00}, 1), std::vector<uint8_t>{0x0D});
  EXPECT_EQ(b.ask({'t'}, 2), (std::vector<uint8_t>{0x34, 0x12}));
  EXPECT_EQ(b.ask({'t'}, 2), (std::vector<uint8_t>{0x7F, 0x7F}));
  b.acks("b");
  EXPECT_EQ(b.card().chip.data()[5], 0xA5);
  EXPECT_EQ(b.card().chip.data()[6], FigureValue(Fig::AvrEepromPollP1));
  const probe::AvrTrace t = probe::DecodeAvr(b.samples());
  const auto quiet = QuietAfterWrites(t, ResetEnds(b.samples()));
  ASSERT_EQ(quiet.size(), 6u);  // four flash bytes, two EEPROM bytes
  for (size_t i = 0; i < quiet.size(); ++i) {
    EXPECT_GE(quiet[i].ns, quiet[i].neededNs) << "write " << i;
  }
  const uint64_t twoClocks = FigureValue(Fig::AvrPhaseClocks) * 1000000000ull / kCardClockHz;
  EXPECT_GT(Ns(t.minHigh), twoClocks);
  EXPECT_GT(Ns(t.minLow), twoClocks);
  EXPECT_EQ(b.faults().total(), 0u) << b.faults().describe();
}

// Chip Erase: t_WD_ERASE, then a positive RESET pulse of two card clocks or more and a new
// Programming Enable 20 ms after it, before the next write, which then takes.
TEST(ChipFigures, AvrEraseIsFollowedByAResetPulseAndProgrammingEnable) {
  Bench b(MakeCard(10));
  b.card().chip.program()[0] = 0x0000;
  b.acks("is");
  b.acks("z");
  EXPECT_EQ(b.ask({'A', 0x00, 0x00}, 1), std::vector<uint8_t>{0x0D});
  EXPECT_EQ(b.ask({'u', 0x34, 0x12}, 1), std::vector<uint8_t>{0x0D});
  b.acks("b");
  EXPECT_EQ(b.card().chip.program()[0], 0x1234);
  const probe::AvrTrace t = probe::DecodeAvr(b.samples());
  const auto& in = t.instructions;
  const auto erase = std::find_if(in.begin(), in.end(), [](const AvrInstruction& i) {
    return i.b[0] == 0xAC && (i.b[1] & 0xE0) == 0x80;
  });
  ASSERT_NE(erase, in.end());
  const auto write = std::find_if(erase, in.end(),
                                  [](const AvrInstruction& i) { return (i.b[0] & 0xF7) == 0x40; });
  ASSERT_NE(write, in.end());
  const auto pulse = std::find_if(t.pulses.begin(), t.pulses.end(),
                                  [&](const auto& p) { return p.first > erase->end; });
  ASSERT_NE(pulse, t.pulses.end()) << "no RESET pulse after the erase";
  EXPECT_GE(Ns(pulse->first - erase->end), FigureValue(Fig::AvrEraseNs));
  EXPECT_LT(pulse->second, write->start);
  EXPECT_GE(Ns(pulse->second - pulse->first) * kCardClockHz,
            FigureValue(Fig::AvrResetPulseClocks) * 1000000000ull);
  const auto enable = std::find_if(erase, write, [&](const AvrInstruction& i) {
    return i.b[0] == 0xAC && i.b[1] == 0x53 && i.start > pulse->second;
  });
  ASSERT_NE(enable, write) << "no Programming Enable between the pulse and the write";
  EXPECT_GE(Ns(enable->start - pulse->second), FigureValue(Fig::AvrEnableWaitNs));
  EXPECT_EQ(b.faults().total(), 0u) << b.faults().describe();
}

// A chip that never echoes 0x53 (the socket holds a PIC card): the box tries Programming
// Enable at least as often as the data sheet allows before it gives up.
TEST(ChipFigures, ProgrammingEnableIsTriedAsOftenAsTheDataSheetAllows) {
  Bench b(MakeCard(0));
  b.acks("i");
  EXPECT_EQ(b.ask({'s'}, 1), std::vector<uint8_t>{0x00});
  const int attempts = EnableAttempts(b.samples());
  RecordProperty("attempts", attempts);
  EXPECT_GE(uint64_t(attempts), FigureValue(Fig::AvrResyncAttempts));
}

// The AT90S2343 on its internal RC oscillator: the box falls back to an SCK slow enough for
// it (phases over two periods of the slowest RC frequency) and reads its signature.
TEST(ChipFigures, TheAt90S2343OnItsRcOscillatorIsEntered) {
  auto card = MakeCard(8, CardCpu::At90S2343);
  card->chip.setAvrRcOscillator(true);
  Bench b(std::move(card));
  b.acks("i");
  EXPECT_EQ(b.ask({'s'}, 1), std::vector<uint8_t>{0x0D});
  b.log.clear();
  EXPECT_EQ(b.ask({'x'}, 3), (std::vector<uint8_t>{0x1E, 0x91, 0x03}));
  const probe::AvrTrace t = probe::DecodeAvr(b.samples());
  const uint64_t twoPeriods =
      FigureValue(Fig::AvrPhaseClocks) * 1000000000ull / FigureValue(Fig::AvrRcHz);
  EXPECT_GT(Ns(t.minHigh), twoPeriods);
  EXPECT_GT(Ns(t.minLow), twoPeriods);
}

// The I/O line: every edge of the box's characters lies a whole number of bits after its
// start edge (±1 % of a bit); the first character comes after the chip's start-up delay
// (the AT90S's reset time-out, the PIC's oscillator start-up timer).
TEST(ChipFigures, IoLineEdgesSitOnWholeBitsAndTheLoaderIsAwaited) {
  for (int index : {0, 10}) {
    SCOPED_TRACE(index);
    Bench b(MakeCard(index));
    b.loader();
    EXPECT_EQ(b.ask({'g', 16, 0}, 1), std::vector<uint8_t>{0x0D});
    b.acks("iaGiI");
    EXPECT_EQ(b.ask({'d'}, 16).size(), 16u);
    b.acks("b");
    const auto frames = probe::DecodeBoxFrames(b.samples());
    ASSERT_FALSE(frames.empty());
    double worst = 0;
    for (const probe::IoFrame& f : frames) {
      for (uint64_t edge : f.edges) {
        const double bits = double(edge - f.start) / probe::kEtuCycles;
        worst = std::max(worst, std::abs(bits - std::round(bits)));
      }
    }
    RecordProperty("worst edge (0.1 % of a bit), card " + std::to_string(index), int(worst * 1000));
    EXPECT_LE(worst, 0.01);
    const auto& s = b.samples();
    const auto release = std::find_if(
        s.begin(), s.end(), [](const probe::Sample& x) { return x.c.vcc && x.c.rst == Rst::High; });
    ASSERT_NE(release, s.end());
    const uint64_t startup = b.card().chip.isPic() ? ClocksToNs(FigureValue(Fig::PicOstCycles))
                                                   : FigureValue(Fig::AvrResetTimeoutNs);
    EXPECT_GE(Ns(frames.front().start - release->cycle), startup);
    EXPECT_EQ(b.faults().total(), 0u) << b.faults().describe();
  }
}

// The card EEPROM's last page: with the older 10 ms parts the box still waits for it to be
// written, and for the loader to say so, before it switches the card off.
TEST(ChipFigures, TheLastPageIsCommittedOnASlowEeprom) {
  Bench b(MakeCard(10));
  b.loader();
  b.card().eeprom.setWriteCycleNs(FigureValue(Fig::Ee24SlowWriteCycleNs));
  constexpr uint8_t kBytes = 40;  // a page and a part of the next
  EXPECT_EQ(b.ask({'g', kBytes, 0}, 1), std::vector<uint8_t>{0x0D});
  b.acks("iaGiI");
  EXPECT_EQ(b.ask({'e'}, 1), std::vector<uint8_t>{'2'});
  for (int i = 0; i + 1 < kBytes; ++i) {
    EXPECT_EQ(b.ask({uint8_t(i * 7)}, 1), std::vector<uint8_t>{'2'});
  }
  b.ask({0x5A}, 0);
  b.acks("b");
  for (int i = 0; i + 1 < kBytes; ++i) {
    EXPECT_EQ(b.card().eeprom.cells()[size_t(i)], uint8_t(i * 7));
  }
  EXPECT_EQ(b.card().eeprom.cells()[kBytes - 1], 0x5A);
  EXPECT_EQ(b.card().eeprom.cutWriteCycles(), 0u);
  EXPECT_EQ(b.faults().total(), 0u) << b.faults().describe();
}

// After 'b' every contact is at 0 V or released: no programming voltage, no clock, no line
// driven high, whatever mode the box was in.
TEST(ChipFigures, EveryContactIsDeadAfterPowerOff) {
  for (const std::string& before : {std::string("ik"), std::string("is"), std::string("iaGI")}) {
    SCOPED_TRACE(before);
    Bench b(MakeCard(before == "ik" ? 0 : 10));
    b.acks(before);
    b.acks("b");
    const probe::Contacts& c = b.samples().back().c;
    EXPECT_FALSE(c.vcc);
    EXPECT_NE(c.rst, Rst::Vpp);
    EXPECT_FALSE(c.clk);
    EXPECT_FALSE(c.c4);
    EXPECT_FALSE(c.c8);
    EXPECT_TRUE(!c.c7Driven || !c.c7) << "C7 driven high";
    EXPECT_EQ(b.faults().unpoweredContacts, 0u);
  }
}

}  // namespace
}  // namespace tarvik::sim
