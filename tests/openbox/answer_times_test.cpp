// Every command of the box's command table (docs/card-io.md) against the firmware on simavr:
// each answer byte comes within the host's 500 ms read time-out, counted in the board's own
// time from the moment the host starts waiting for it, in the worst case the host can make
// (the longest programming delay, the card EEPROM write with its commit wait before 'b').
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "sim/openbox/open_box_link.h"

namespace tarvik::sim {
namespace {

constexpr int kPic = 0;          // PICCARD1/GOLDWAFER: PIC16F84 + 24C16
constexpr int kAvr = 10;         // FUNCARD: AT90S8515 + 24C64
constexpr uint8_t kStream = 64;  // card EEPROM bytes moved by 'd', 'e', 'D' and 'E'

// Bytes the host sends at once, and how many answer bytes it then waits for.
struct Step {
  std::vector<uint8_t> bytes;
  size_t answers;
};

struct Row {
  std::string command;  // the table's row, and what the exchange shows of it
  int card;
  bool loader;              // the card's chip holds the loader for its EEPROM
  std::vector<Step> setup;  // not timed
  std::vector<Step> timed;
};

std::vector<Step> Acks(const std::string& commands) {
  std::vector<Step> steps;
  for (char c : commands) steps.push_back({{uint8_t(c)}, 1});
  return steps;
}

std::vector<Row> Rows() {
  const std::vector<Step> pic = {{{'h', 255}, 1}, {{'i'}, 1}, {{'k'}, 1}};  // longest delay
  const std::vector<Step> avr = Acks("is");
  const std::vector<Step> card = {
      {{'g', kStream, 0}, 1}, {{'i'}, 1}, {{'a'}, 1}, {{'G'}, 1}, {{'i'}, 1}, {{'I'}, 1}};
  std::vector<Step> write = {{{'e'}, 1}};  // the loader's first '2'
  for (int i = 0; i + 1 < kStream; ++i) write.push_back({{uint8_t(i * 7)}, 1});
  write.push_back({{0x5A}, 0});
  write.push_back({{'b'}, 1});  // after the commit of the last page
  // The fast write: the first two chunks with 'E' and its bit time, the next after each '2'.
  std::vector<Step> fastWrite = {{{'E', 32}, 1}, {{}, 1}, {{}, 1}, {{}, 1}, {{'b'}, 1}};
  for (int i = 0; i < kStream; ++i) fastWrite[i < 32 ? 0 : (i - 16) / 16].bytes.push_back(uint8_t(i * 7));
  std::vector<Step> config;
  for (int i = 0; i < 8; ++i)
    config.push_back(
        {i == 0 ? std::vector<uint8_t>{'q', 0xFF, 0x3F} : std::vector<uint8_t>{0xFF, 0x3F}, 2});
  return {
      {"a", kAvr, false, {}, Acks("ia")},
      {"b", kAvr, false, Acks("ia"), Acks("b")},
      {"b after a card EEPROM write", kAvr, true, card, write},
      {"c", kAvr, false, {}, {{{'c'}, 1}}},
      {"d", kAvr, true, card, {{{'d'}, kStream}}},
      {"D, AVR", kAvr, true, card, {{{'D', 32}, kStream + 2}}},
      {"D, PIC", kPic, true, card, {{{'D', 64}, kStream + 2}}},
      {"b after a fast card EEPROM write", kAvr, true, card, fastWrite},
      {"f", kAvr, false, {}, {{{'f'}, 9}}},
      {"g", kAvr, false, {}, {{{'g', 0x00, 0x20}, 1}}},
      {"h", kPic, false, {}, {{{'h', 255}, 1}}},
      {"i", kAvr, false, {}, Acks("i")},
      {"j", kAvr, false, {}, Acks("j")},
      {"A", kAvr, false, avr, {{{'A', 0x34, 0x12}, 1}}},
      {"G", kAvr, false, Acks("ia"), Acks("G")},
      {"I", kAvr, false, Acks("iaG"), Acks("iI")},
      {"k", kPic, false, Acks("i"), Acks("k")},
      {"l", kPic, false, pic, {{{'l'}, 2}}},
      {"m, then l", kPic, false, pic, {{{'m', 0x34, 0x12}, 0}, {{'l'}, 2}}},
      {"n", kPic, false, pic, {{{'n'}, 1}}},
      {"o, then n", kPic, false, pic, {{{'o', 0xA5}, 0}, {{'n'}, 1}}},
      {"p", kPic, false, pic, {{{'p'}, 16}}},
      {"q", kPic, false, pic, config},
      {"r", kPic, false, pic, Acks("r")},
      {"s", kAvr, false, Acks("i"), Acks("s")},
      {"t", kAvr, false, avr, {{{'t'}, 2}}},
      {"u", kAvr, false, avr, {{{'u', 0x34, 0x12}, 1}}},
      {"v", kAvr, false, avr, {{{'v'}, 1}}},
      {"w", kAvr, false, avr, {{{'w', 0xA5}, 1}}},
      {"x", kAvr, false, avr, {{{'x'}, 3}}},
      {"y", kAvr, false, avr, {{{'y', 0}, 1}}},
      {"z", kAvr, false, avr, Acks("z")},
  };
}

TEST(OpenBoxAnswerTimes, EveryCommandAnswersWithinTheHostsTimeOut) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.command);
    OpenBoxLink link(TARVIK_BOX_HEX);
    link.open("sim");
    link.box().socket().insert(MakeCard(row.card));
    if (row.loader) {
      const auto words = LoaderWords(LoaderSlotFor(kCardTypes[size_t(row.card)].eeType));
      std::copy(words.begin(), words.end(), link.box().socket().card()->chip.program().begin());
    }
    auto run = [&](const std::vector<Step>& steps) {
      size_t missing = 0;
      for (const Step& s : steps) {
        for (uint8_t b : s.bytes) link.send(b);
        uint8_t v = 0;
        for (size_t i = 0; i < s.answers; ++i) missing += link.receive(v) ? 0 : 1;
      }
      return missing;
    };
    ASSERT_EQ(run(row.setup), 0u);
    link.resetStats();
    EXPECT_EQ(run(row.timed), 0u) << "answer bytes that did not come";
    EXPECT_GT(link.received(), 0u);
    EXPECT_LT(link.longestWaitNs(), OpenBoxLink::kReadTimeoutNs);
    RecordProperty("longest wait (us): " + row.command, int(link.longestWaitNs() / 1000));
    const auto f = link.box().socket().faults();
    EXPECT_EQ(f.total(), 0u) << f.describe();
  }
}

}  // namespace
}  // namespace tarvik::sim
