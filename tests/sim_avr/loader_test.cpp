// The AVR loaders running on simulated cards, driven from the box's side of the I/O line
// as docs/card-io.md describes the exchange.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "sim/avr/avr_card.h"
#include "sim/card/eeprom24.h"

namespace tarvik::sim::avr {
namespace {

constexpr uint64_t kMs = 1000000;

std::vector<uint16_t> Words(std::span<const uint8_t> bytes) {
  std::vector<uint16_t> w(bytes.size() / 2);
  for (size_t i = 0; i < w.size(); ++i) w[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return w;
}

std::vector<uint8_t> Pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return v;
}

// The box's side: waits out the reset delay, then talks to the loader.
class Box {
 public:
  Box(AvrModel model, std::vector<uint16_t> program, EepromKind kind)
      : program_(std::move(program)), eeprom_(kind), card_(model, program_, eeprom_) {
    uint8_t c;
    uint64_t used;
    silentAtStart_ = !card_.receive(c, 20 * kMs, used);
  }

  void command(char mode, size_t n) {
    card_.send(uint8_t(mode));
    card_.send(uint8_t(n));
    card_.send(uint8_t(n >> 8));
  }
  // The next character within `budgetMs`, or -1.
  int next(uint64_t budgetMs = 50) {
    uint8_t c;
    uint64_t used;
    return card_.receive(c, budgetMs * kMs, used) ? c : -1;
  }
  // A whole read of n bytes; stops at the first missing one.
  std::vector<uint8_t> read(size_t n) {
    command('R', n);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) {
      int c = next();
      if (c < 0) break;
      out.push_back(uint8_t(c));
    }
    return out;
  }
  // A whole write. Returns the number of bytes the loader asked for and took, and in `last`
  // what came instead of the next request (or the final 0x0D; -1 for nothing).
  size_t write(const std::vector<uint8_t>& data, int& last) {
    command('W', data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      int c = next();
      if (c != '2') {
        last = c;
        return i;
      }
      card_.send(data[i]);
    }
    last = next(100);
    return data.size();
  }

  Eeprom24& eeprom() { return eeprom_; }
  AvrCard& card() { return card_; }
  bool silentAtStart() const { return silentAtStart_; }

 private:
  std::vector<uint16_t> program_;
  Eeprom24 eeprom_;
  AvrCard card_;
  bool silentAtStart_ = false;
};

struct CardCase {
  const char* name;
  AvrModel model;
  int slot;
  EepromKind kind;
};

const CardCase kCards[] = {
    {"L1_8515_24C64", AvrModel::At90S8515, AVR_L1, EepromKind::C64},
    {"L4_8535_24C64", AvrModel::At90S8535, AVR_L4, EepromKind::C64},
    {"L2_8515_24C128", AvrModel::At90S8515, AVR_L2, EepromKind::C128},
    {"L2_8515_24C256", AvrModel::At90S8515, AVR_L2, EepromKind::C256},
    {"L3_2323_24C16", AvrModel::At90S2323, AVR_L3, EepromKind::C16},
    {"L3_2343_24C16", AvrModel::At90S2343, AVR_L3, EepromKind::C16},
};

void PrintTo(const CardCase& c, std::ostream* os) { *os << c.name; }

class LoaderOnCard : public ::testing::TestWithParam<CardCase> {};

// Reads every cell, then writes every cell and checks the EEPROM; the write commits the
// last page before the loader's 0x0D, and the line never sees a fight.
TEST_P(LoaderOnCard, ReadsAndWritesTheWholeEeprom) {
  const CardCase& p = GetParam();
  Box box(p.model, Words(LoaderImage(p.slot)), p.kind);
  EXPECT_TRUE(box.silentAtStart());
  const size_t n = box.eeprom().size();
  box.eeprom().cells() = Pattern(n, 1);
  EXPECT_EQ(box.read(n), Pattern(n, 1));

  const std::vector<uint8_t> data = Pattern(n, 2);
  int last = 0;
  EXPECT_EQ(box.write(data, last), n);
  EXPECT_EQ(last, 0x0D);
  EXPECT_EQ(box.eeprom().cells(), data);
  // The loader is back at its command loop: a second read sees the new contents.
  EXPECT_EQ(box.read(64), std::vector<uint8_t>(data.begin(), data.begin() + 64));
  EXPECT_EQ(box.card().busFights(), 0u);
  EXPECT_EQ(box.card().framingErrors(), 0u);
  EXPECT_EQ(box.card().core().undefinedOps(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Avr, LoaderOnCard, ::testing::ValuesIn(kCards),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvik::sim::avr
