// The card's running chip at its contacts: a box that makes its I/O-line frames itself, bit
// by bit, as a box firmware does, talks to the real loader through the same card model that
// takes programming at the pins.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "sim/box/card.h"
#include "sim/card/pin_card.h"

namespace tarvik::sim {
namespace {

constexpr uint64_t kBitNs = ClocksToNs(kClocksPerEtu);

class BitBox {
 public:
  explicit BitBox(PinCard& pins, uint64_t t) : pins_(pins), t_(t) {}

  // Start bit, 8 data bits least significant first, two stop bits (the line released).
  void send(uint8_t c) {
    for (int bit = 0; bit < 11; ++bit) {
      const bool level = bit == 0 ? false : bit <= 8 ? ((c >> (bit - 1)) & 1) != 0 : true;
      pins_.drive(CardLine::Io, level, t_);
      t_ += kBitNs;
    }
  }
  // Waits up to `budgetNs` for a start bit, then samples each bit in its middle.
  uint64_t now() const { return t_; }
  std::optional<uint8_t> receive(uint64_t budgetNs) {
    const uint64_t end = t_ + budgetNs;
    for (; t_ < end; t_ += kBitNs / 16) {
      pins_.advanceTo(t_);
      if (pins_.level(CardLine::Io)) continue;
      const uint64_t start = t_;
      uint8_t v = 0;
      for (int bit = 0; bit < 8; ++bit) {
        pins_.advanceTo(start + kBitNs * 3 / 2 + uint64_t(bit) * kBitNs);
        if (pins_.level(CardLine::Io)) v = static_cast<uint8_t>(v | 1u << bit);
      }
      pins_.advanceTo(start + kBitNs * 19 / 2);
      EXPECT_TRUE(pins_.level(CardLine::Io)) << "stop bit";
      t_ = start + kBitNs * 10;
      return v;
    }
    return std::nullopt;
  }

 private:
  PinCard& pins_;
  uint64_t t_;
};

TEST(RunningPins, ABoxMakingItsOwnFramesReadsTheEepromThroughTheLoader) {
  auto card = MakeCard(0);
  ASSERT_EQ(card->eeprom.size(), 2048u);
  const std::vector<uint16_t> loader = LoaderWords(PIC_L1);
  for (size_t i = 0; i < loader.size(); ++i) card->chip.program()[i] = loader[i] & 0x3FFF;
  card->chip.picWriteConfig(kPicConfigWordIndex, 0x3FF9);
  card->eeprom.cells()[0] = 0x41;
  card->eeprom.cells()[1] = 0x00;
  card->eeprom.cells()[2] = 0xC3;

  PinCard pins(*card);
  pins.setVcc(true, 0);
  pins.setClock(true, 0);
  pins.setReset(ResetLevel::High, 1000);
  ASSERT_NE(pins.running(), nullptr);
  BitBox box(pins, 1000 + 30000000);
  box.send('R');
  box.send(3);
  box.send(0);
  for (uint8_t want : {0x41, 0x00, 0xC3}) {
    const auto got = box.receive(50000000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
  EXPECT_FALSE(box.receive(20000000).has_value()) << "three bytes asked, three sent";
  EXPECT_EQ(pins.faultCount(box.now()), 0u);

  // Programming mode again on the same card: the chip stops running.
  pins.setReset(ResetLevel::Low, 200000000);
  EXPECT_EQ(pins.running(), nullptr);
}

// The chip runs its program only after its documented start-up delay, counted from Vcc on:
// the PIC's oscillator start-up timer, and its power-up timer when the configuration word's
// PWRTE bit (3) is programmed; the AT90S's reset time-out from RESET's release. A box that
// pulls the I/O line low sooner is counted.
TEST(RunningPins, TheProgramStartsAfterTheChipsStartUpDelay) {
  const uint64_t ost = ClocksToNs(FigureValue(Fig::PicOstCycles));
  struct Row {
    int card;
    uint16_t config;
    uint64_t startNs;  // RST is released at 1 µs, Vcc came at 0
  };
  const Row rows[] = {
      {0, 0x3FF9, ost},
      {0, 0x3FF1, FigureValue(Fig::PicPwrtNs) + ost},
      {10, 0, 1000 + FigureValue(Fig::AvrResetTimeoutNs)},
  };
  for (const Row& k : rows) {
    SCOPED_TRACE(k.card);
    auto card = MakeCard(k.card);
    if (card->chip.isPic()) card->chip.picWriteConfig(kPicConfigWordIndex, k.config);
    PinCard pins(*card);
    pins.setVcc(true, 0);
    pins.setClock(true, 0);
    pins.setReset(ResetLevel::High, 1000);
    ASSERT_NE(pins.running(), nullptr);
    EXPECT_EQ(pins.runStartNs(), k.startNs);
    pins.drive(CardLine::Io, false, k.startNs - 1000);
    pins.drive(CardLine::Io, std::nullopt, k.startNs - 500);
    EXPECT_EQ(pins.earlyIo(), 1u);
    pins.drive(CardLine::Io, false, k.startNs);
    EXPECT_EQ(pins.earlyIo(), 1u) << "in time";
  }
}

}  // namespace
}  // namespace tarvik::sim
