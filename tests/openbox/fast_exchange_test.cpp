// The fast card exchange ('D' and 'E', docs/card-io.md "The fast exchange") through the
// firmware on the simulated board, against a stand-in loader written from the document
// (fast_card.h): what the host gets, what the card gets, and the box's characters at the
// socket's contacts (pin_log.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "card/catalogue.h"
#include "sim/openbox/open_box_link.h"
#include "tests/openbox/ask.h"
#include "tests/openbox/fast_card.h"
#include "tests/openbox/pin_log.h"

namespace tarvik::sim {
namespace {

using probe::FastCard;
using probe::FastCardOptions;

constexpr uint64_t kMs = 1000000;
constexpr int kAvrCard = 10;  // AT90S8515 + 24C64
constexpr int kPicCard = 0;   // PIC16F84A + 24C16

// The simulated board with a stand-in loader in the card, started for a stream of `count`
// bytes as the host does it ('g', 'i', 'a', 'G', 'i', 'I').
struct Bench {
  OpenBoxLink link{TARVIK_BOX_HEX};
  std::vector<uint8_t> eeprom = std::vector<uint8_t>(8192, 0xFF);
  probe::FastCardLog card;

  Bench(int cardIndex, uint16_t count, FastCardOptions o) {
    link.open("sim");
    for (size_t i = 0; i < eeprom.size(); ++i) eeprom[i] = uint8_t(i * 37 + 11);
    link.box().socket().setRunningCardMaker([this, o] {
      return std::make_unique<FastCard>(eeprom, o, card);
    });
    link.box().socket().insert(MakeCard(cardIndex));
    for (const auto& step : std::vector<std::vector<uint8_t>>{
             {'g', uint8_t(count), uint8_t(count >> 8)}, {'i'}, {'a'}, {'G'}, {'i'}, {'I'}}) {
      EXPECT_EQ(Ask(link, step, 1), std::vector<uint8_t>{0x0D});
    }
  }
  std::string faults() { return link.box().socket().faults().describe(); }
};

// The board text the box answers to 'f'.
const std::vector<uint8_t> kBoardText = {'T', 'B', 'O', 'X', '-', '1', '.', '1', '0'};

using tarvik::test::WithCheck;

// 'D' and 'E' take a bit time of 16 to 255 card clocks; with any other value, or with an
// argument that comes after the 300 ms gap, there is no command: the card gets nothing, and
// the next byte ('f' here) is obeyed.
TEST(OpenBoxFast, CommandsWithoutAValidBitTimeAreIgnored) {
  struct Case {
    const char* name;
    uint8_t command, argument;
    uint64_t pauseNs;
  };
  const Case cases[] = {
      {"'D' 15", 'D', 15, 0},
      {"'E' 0", 'E', 0, 0},
      {"'D' and its argument after the gap", 'D', 'f', 350 * kMs},
      {"'E' and its argument after the gap", 'E', 'f', 350 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b(kAvrCard, 16, FastCardOptions{});
    b.link.send(c.command);
    b.link.advance(c.pauseNs);
    b.link.send(c.argument);
    EXPECT_EQ(Ask(b.link, c.argument == 'f' ? std::vector<uint8_t>{} : std::vector<uint8_t>{'f'}, 9),
              kBoardText);
    EXPECT_TRUE(b.card.boxChars.empty());
    EXPECT_EQ(b.faults(), "");
  }
}

TEST(OpenBoxFast, ReadRelaysTheCellsAndTheirCheck) {
  struct Case {
    const char* name;
    int card;
    uint32_t clocks;
    uint16_t count;
    uint64_t readGapNs;
  };
  const Case cases[] = {
      {"AVR, 32 clocks, back to back", kAvrCard, 32, 512, 0},
      {"PIC, 64 clocks, back to back", kPicCard, 64, 256, 0},
      {"AVR, 32 clocks, the loader's bus work between", kAvrCard, 32, 64, 100000},
      {"nothing to read: the check alone", kAvrCard, 32, 0, 0},
      // A character of 28 card clocks a bit (86.0 us) is just longer than a byte on the
      // box's UART (85.0 us): the shortest bit time whose back to back cells reach the host.
      {"28 clocks, back to back", kAvrCard, 28, 256, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FastCardOptions o;
    o.fastClocks = c.clocks;
    o.readGapNs = c.readGapNs;
    Bench b(c.card, c.count, o);
    b.link.box().socket().setFastClocksPerBit(c.clocks);
    b.link.send('D');
    b.link.send(uint8_t(c.clocks));
    const std::vector<uint8_t> expected =
        WithCheck(std::vector<uint8_t>(b.eeprom.begin(), b.eeprom.begin() + c.count));
    EXPECT_EQ(Ask(b.link, {}, expected.size() + 1), expected);
    EXPECT_EQ(b.card.boxChars, (std::vector<uint8_t>{'r', uint8_t(c.count), uint8_t(c.count >> 8)}));
    EXPECT_EQ(Ask(b.link, {'b'}, 1), std::vector<uint8_t>{0x0D});
    EXPECT_EQ(b.faults(), "");
  }
}

// Any host byte ends a fast read for the box, as for 'd': it is obeyed (here 'f'), and the
// cells the loader still sends are no longer relayed.
TEST(OpenBoxFast, ReadEndsAtTheHostsNextByte) {
  FastCardOptions o;
  o.readGapNs = 200000;  // the loader's bus work between cells
  Bench b(kAvrCard, 512, o);
  b.link.send('D');
  b.link.send(32);
  EXPECT_EQ(Ask(b.link, {}, 20), std::vector<uint8_t>(b.eeprom.begin(), b.eeprom.begin() + 20));
  b.link.send('f');  // the host discards what it has not read first
  const std::vector<uint8_t>& text = kBoardText;
  std::vector<uint8_t> after = Ask(b.link, {}, 11);
  // A cell on its way when the 'f' came may still arrive before the answer; then nothing.
  ASSERT_GE(after.size(), text.size());
  EXPECT_LE(after.size(), text.size() + 1);
  EXPECT_TRUE(std::equal(text.rbegin(), text.rend(), after.rbegin()));
  b.link.advance(200 * kMs);  // the loader's last cells and check
  EXPECT_EQ(Ask(b.link, {'b'}, 1), std::vector<uint8_t>{0x0D});
  EXPECT_EQ(b.faults(), "");
}

// The host's side of a fast write (docs/card-io.md): 'E' and its argument, the first 32
// data bytes at once, and the next 16 after each '2' it reads; what it read back.
std::vector<uint8_t> HostWrite(OpenBoxLink& link, uint32_t clocks, const std::vector<uint8_t>& data) {
  link.send('E');
  link.send(uint8_t(clocks));
  size_t sent = std::min<size_t>(32, data.size());
  link.sendAhead(data.data(), sent);
  std::vector<uint8_t> got;
  uint8_t v = 0;
  while (link.receive(v)) {
    got.push_back(v);
    if (v != '2') break;
    const size_t next = std::min<size_t>(16, data.size() - sent);
    if (next > 0) link.sendAhead(&data[sent], next);
    sent += next;
    if (got.size() == (data.size() + 15) / 16) break;
  }
  return got;
}

// Every edge of the box's characters (from the `from`-th on) a whole number of bits after its
// start edge; the worst, as a fraction of a bit.
double WorstEdge(const std::vector<probe::IoFrame>& frames, size_t from = 0) {
  double worst = 0;
  for (size_t i = from; i < frames.size(); ++i) {
    const probe::IoFrame& f = frames[i];
    for (size_t e = 0; e < f.edges.size(); ++e) {
      const double off = std::fabs(double(f.edges[e] - f.start) - f.edgeBits[e] * f.bit);
      worst = std::max(worst, off / f.bit);
    }
  }
  return worst;
}

TEST(OpenBoxFast, WriteSendsEachChunkBackToBackAndWaitsForTheEndMark) {
  struct Case {
    const char* name;
    int card;
    uint32_t clocks, pageBytes;
    uint16_t count;
    double extraBits;  // the most a host byte taken in the stop bits may delay the next
  };
  const Case cases[] = {
      {"AVR, 32 clocks, 32-byte pages", kAvrCard, 32, 32, 128, 0.6},
      {"PIC, 64 clocks, 16-byte pages", kPicCard, 64, 16, 64, 0.3},
      {"the least bit time", kAvrCard, 16, 32, 32, 3.0},
      {"the longest bit time", kAvrCard, 255, 32, 32, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FastCardOptions o;
    o.fastClocks = c.clocks;
    o.pageBytes = c.pageBytes;
    Bench b(c.card, c.count, o);
    b.link.box().socket().setFastClocksPerBit(c.clocks);
    probe::PinLog log(b.link.box());
    std::vector<uint8_t> data(c.count);
    // Command letters among them: none may be taken for one.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t("abfkrsz"[i % 7] + (i / 7) % 2);
    EXPECT_EQ(HostWrite(b.link, c.clocks, data), std::vector<uint8_t>(c.count / 16, '2'));
    // The host sends 'b' at once after its last data byte; it is obeyed after the end mark,
    // which comes a page commit (5 ms) after the last chunk has reached the card.
    const uint64_t sent = b.link.nowNs();
    EXPECT_EQ(Ask(b.link, {'b'}, 1), std::vector<uint8_t>{0x0D});
    const uint64_t chunkNs = ClocksToNs(16 * 11 * c.clocks);
    EXPECT_GE(b.link.nowNs() - sent, 5 * kMs);
    EXPECT_LE(b.link.nowNs() - sent, chunkNs + 9 * kMs);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), b.eeprom.begin()));
    std::vector<uint8_t> expected = data;
    expected.insert(expected.begin(), {'w', uint8_t(c.count), uint8_t(c.count >> 8)});
    EXPECT_EQ(b.card.boxChars, expected);
    EXPECT_EQ(b.faults(), "");

    const auto frames =
        probe::DecodeBoxFrames(log.samples(), 3, probe::kEtuCycles, probe::BitCycles(c.clocks));
    ASSERT_EQ(frames.size(), expected.size());
    std::vector<uint8_t> values;
    for (const auto& f : frames) values.push_back(f.value);
    EXPECT_EQ(values, expected);
    const double worst = WorstEdge(frames);
    EXPECT_LE(worst, 0.01) << "worst edge " << worst * 100 << " % of a bit off";
    RecordProperty(std::string("worst fast edge (ppm of a bit): ") + c.name,
                   int(WorstEdge(frames, 3) * 1e6));
    // Within a chunk each character starts where the one before ended (11 bits), or, when
    // the box takes a host byte in its stop bits (184 cycles), a little later; never sooner.
    double shortest = 99, longest = 0;
    for (size_t i = 3; i + 1 < frames.size(); ++i) {
      if ((i - 3) % 16 == 15) continue;  // the chunk's last: the next waits for a '2'
      const double bits = double(frames[i + 1].start - frames[i].start) / frames[i].bit;
      shortest = std::min(shortest, bits);
      longest = std::max(longest, bits);
    }
    EXPECT_GE(shortest, 11 - 0.01);
    EXPECT_LE(longest, 11 + c.extraBits);
    RecordProperty(std::string("longest start to start (milli-bits): ") + c.name, int(longest * 1000));
  }
}

// A fast write that does not end with the loader's 0x0D after the last chunk (docs/card-io.md,
// "Data sent ahead" and "The fast exchange"): the loader's 'E' in place of a '2' is relayed
// and ends the write, 'E' in place of the 0x0D is dropped, a loader that falls silent leaves
// the host to give up. The data bytes sent ahead are command letters ('b' would switch the
// card off, 'f' answer the board text): none is obeyed, the host's next command after its
// pause is; a host that stops in the middle of a chunk has its next command obeyed too.
TEST(OpenBoxFast, WriteEndsEarlyWithoutObeyingTheBytesSentAhead) {
  struct Case {
    const char* name;
    int errorAtChunk, silentAtChunk;
    std::vector<uint8_t> hostGets;  // the write's answers, before the host's next command
    size_t chunksIn;                // the data chunks the card took
    uint64_t bAfterNs;              // 'b' sent at once after the last data byte: its wait
  };
  const Case cases[] = {
      {"'E' in place of the first '2'", 0, -1, {'E'}, 0, 0},
      {"'E' in place of the second '2'", 1, -1, {'2', 'E'}, 1, 0},
      {"the loader silent after a chunk", -1, 1, {'2'}, 1, 0},
      {"'E' in place of the end mark: dropped", 4, -1, {'2', '2', '2', '2'}, 4, 5 * kMs},
      {"no end mark: the box's 100 ms", -1, 4, {'2', '2', '2', '2'}, 4, 100 * kMs},
  };
  constexpr uint16_t kCount = 64;
  std::vector<uint8_t> data(kCount);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t("bfbrz"[i % 5]);
  {
    // A host that stops in the middle of a chunk (20 bytes of a write of 64): its byte after
    // its pause is its next command, not the chunk's next byte.
    SCOPED_TRACE("the host silent in the middle of a chunk");
    Bench b(kAvrCard, kCount, FastCardOptions{});
    b.link.send('E');
    b.link.send(32);
    b.link.sendAhead(data.data(), 20);
    EXPECT_EQ(Ask(b.link, {}, 3), (std::vector<uint8_t>{'2', '2'}));
    EXPECT_EQ(Ask(b.link, {'f'}, 10), kBoardText);
    std::vector<uint8_t> expected(data.begin(), data.begin() + 20);
    expected.insert(expected.begin(), {'w', uint8_t(kCount), 0});
    EXPECT_EQ(b.card.boxChars, expected);
    EXPECT_EQ(b.faults(), "");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FastCardOptions o;
    o.errorAtChunk = c.errorAtChunk;
    o.silentAtChunk = c.silentAtChunk;
    Bench b(kAvrCard, kCount, o);
    EXPECT_EQ(HostWrite(b.link, 32, data), c.hostGets);
    if (c.bAfterNs != 0) {
      // The whole write was sent: the host's 'b' follows its last data byte at once.
      const uint64_t sent = b.link.nowNs();
      EXPECT_EQ(Ask(b.link, {'b'}, 1), std::vector<uint8_t>{0x0D});
      EXPECT_GE(b.link.nowNs() - sent, c.bAfterNs);
      EXPECT_LE(b.link.nowNs() - sent, c.bAfterNs + 4 * kMs);
      uint8_t v = 0;
      EXPECT_FALSE(b.link.receive(v)) << "and then " << int(v);
    } else {
      // The host waits for quiet (here its 500 ms time-out has passed), then its command.
      b.link.advance(OpenBoxLink::kReadTimeoutNs);
      EXPECT_EQ(Ask(b.link, {'f'}, 10), kBoardText);
      EXPECT_TRUE(b.link.box().socket().pinCard()->vcc()) << "a 'b' sent ahead was obeyed";
    }
    std::vector<uint8_t> expected(data.begin(), data.begin() + 16 * c.chunksIn);
    expected.insert(expected.begin(), {'w', uint8_t(kCount), 0});
    EXPECT_EQ(b.card.boxChars, expected);
    EXPECT_EQ(b.faults(), "");
  }
}

// The loaders themselves (assets/loaders, on the card's instruction-level core) through the
// box: a fast write of the card EEPROM's first bytes, then a fast read of them with its check.
// Each edge of the box's characters lies on its bit time's grid, measured at the contacts.
TEST(OpenBoxFast, TheLoadersWriteAndReadThroughTheBox) {
  struct Case {
    const char* name;
    int card;
    uint32_t clocks;
  };
  const Case cases[] = {
      {"PIC16F84A + 24C16", 0, 64},
      {"PIC16F876 + 24C64", 6, 64},
      {"AT90S8515 + 24C64", 10, 32},
      {"AT90S2323 + 24C16", 8, 32},
  };
  constexpr uint16_t kCount = 128;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenBoxLink link(TARVIK_BOX_HEX);
    link.open("sim");
    ASSERT_TRUE(StartLoader(link, c.card, kCount));
    probe::PinLog log(link.box());
    std::vector<uint8_t> data(kCount);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 11);
    EXPECT_EQ(HostWrite(link, c.clocks, data), std::vector<uint8_t>(kCount / 16, '2'));
    EXPECT_EQ(Ask(link, {'b'}, 1), std::vector<uint8_t>{0x0D});
    const auto& cells = link.box().socket().card()->eeprom.cells();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), cells.begin()));
    const auto written =
        probe::DecodeBoxFrames(log.samples(), 3, probe::kEtuCycles, probe::BitCycles(c.clocks));
    EXPECT_EQ(written.size(), 3u + kCount);
    const double worst = WorstEdge(written);
    EXPECT_LE(worst, 0.01) << "worst edge " << worst * 100 << " % of a bit off";
    RecordProperty(std::string("worst fast edge (ppm of a bit): ") + c.name,
                   int(WorstEdge(written, 3) * 1e6));

    for (const auto& step : std::vector<std::vector<uint8_t>>{
             {'g', uint8_t(kCount), 0}, {'i'}, {'a'}, {'G'}, {'i'}, {'I'}}) {
      ASSERT_EQ(Ask(link, step, 1), std::vector<uint8_t>{0x0D});
    }
    link.send('D');
    link.send(uint8_t(c.clocks));
    EXPECT_EQ(Ask(link, {}, kCount + 3), WithCheck(data));
    EXPECT_EQ(Ask(link, {'b'}, 1), std::vector<uint8_t>{0x0D});
    const auto f = link.box().socket().faults();
    EXPECT_EQ(f.total(), 0u) << f.describe();
  }
}

// The box's receive margin: characters from the card whose bit time is off, every edge
// counted from the start edge, are read right up to a limit on each side. The last data
// bit's edges move the most (its rising edge at 8 bits when the bits are long, the stop
// bit's at 9 when they are short): how far they may move before a sample falls into the
// wrong bit is the margin, half a bit each way for a receiver that samples each bit exactly
// in its middle.
TEST(OpenBoxFast, TheReceiverKeepsItsMarginAtTheLoadersBitTimes) {
  for (const uint32_t clocks : {32u, 64u}) {
    SCOPED_TRACE(std::to_string(clocks) + " clocks a bit");
    auto readsRight = [&](double stretch) {
      FastCardOptions o;
      o.fastClocks = clocks;
      Bench b(kAvrCard, 256, o);
      for (size_t i = 0; i < 256; ++i) b.eeprom[i] = uint8_t(i);
      b.link.box().socket().setFastClocksPerBit(clocks);
      b.link.box().socket().setCardBitStretch(stretch);
      b.link.send('D');
      b.link.send(uint8_t(clocks));
      return Ask(b.link, {}, 258) == WithCheck(std::vector<uint8_t>(b.eeprom.begin(), b.eeprom.begin() + 256));
    };
    ASSERT_TRUE(readsRight(1.0));
    // The largest and the smallest stretch read right, to 0.05 %.
    auto limit = [&](double inside, double outside) {
      for (int i = 0; i < 8; ++i) {
        const double mid = (inside + outside) / 2;
        (readsRight(mid) ? inside : outside) = mid;
      }
      return inside;
    };
    const double longest = limit(1.0, 1.1), shortest = limit(1.0, 0.9);
    const double late = 8 * (longest - 1), early = 9 * (1 - shortest);
    EXPECT_GE(late, 0.45);
    EXPECT_GE(early, 0.45);
    RecordProperty("margin, edges late (milli-bits) at " + std::to_string(clocks), int(late * 1000));
    RecordProperty("margin, edges early (milli-bits) at " + std::to_string(clocks), int(early * 1000));
  }
}

}  // namespace
}  // namespace tarvik::sim
