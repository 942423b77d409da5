// The firmware's PIC programming measured at the socket's contacts (pin_log.h), against the
// figures of the chips' programming specifications (docs/box-hardware.md, "Bring-up
// checklist"): every programming and erase cycle gets its family's documented maximum
// whatever delay the host sent, each family gets its own erase sequence (and no command it
// does not know), a protected part of each family erases blank, and the entry, gaps, set-up
// and hold times hold throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "card/catalogue.h"
#include "sim/openbox/open_box_link.h"
#include "tests/openbox/ask.h"
#include "tests/openbox/pin_log.h"

namespace tarvik::sim {
namespace {

using probe::Cycles;

struct Family {
  const char* name;
  int card;
  uint8_t hostDelay;  // what the host sends for the card type
  // The erase's commands (6 bits), in order, without the loads and increments.
  std::vector<uint8_t> eraseCommands;
};

const Family kFamilies[] = {
    // PIC16F84A: the protected-part erase at 0x2007, then the two bulk erases.
    {"PIC16F84A", 0, 155, {0x01, 0x07, 0x08, 0x01, 0x07, 0x09, 0x08, 0x0B, 0x08}},
    // PIC16F627/628: disabling code protection from 0x2000, then the two bulk erases.
    {"PIC16F627", 2, 75, {0x01, 0x07, 0x08, 0x01, 0x07, 0x09, 0x08, 0x0B, 0x08}},
    {"PIC16F628", 3, 75, {0x01, 0x07, 0x08, 0x01, 0x07, 0x09, 0x08, 0x0B, 0x08}},
    // PIC16F87x: the protected and the unprotected bulk erase; no 001001 / 001011.
    {"PIC16F873", 4, 75, {0x01, 0x07, 0x08, 0x01, 0x07, 0x01, 0x07, 0x08, 0x01, 0x07}},
    {"PIC16F877", 7, 75, {0x01, 0x07, 0x08, 0x01, 0x07, 0x01, 0x07, 0x08, 0x01, 0x07}},
};

class PicPins : public ::testing::Test {
 protected:
  PicPins() : link_(TARVIK_BOX_HEX), log_(link_.box()) { link_.open("sim"); }

  std::vector<uint8_t> ask(std::vector<uint8_t> bytes, size_t n) { return Ask(link_, bytes, n); }
  void acked(std::vector<uint8_t> bytes) { ASSERT_EQ(ask(bytes, 1), std::vector<uint8_t>{0x0D}); }

  OpenBoxLink link_;
  probe::PinLog log_;
};

// Every cycle started by Begin Erase/Programming (001000) lasts at least `ns` before the
// chip sees RB6 rise again or MCLR fall.
void ExpectCyclesAtLeast(const probe::PicTrace& t, uint64_t ns, size_t expected,
                         const std::string& what) {
  size_t n = 0;
  for (const probe::PicOp& op : t.ops) {
    if (op.command != 0x08) continue;
    ++n;
    ASSERT_NE(op.next, probe::kNever) << what;
    EXPECT_GE(op.next - op.commandEnd, Cycles(ns))
        << what << ": cycle " << n << " lasted " << probe::Ns(op.next - op.commandEnd) << " ns";
  }
  EXPECT_EQ(n, expected) << what;
}

// The programming-mode entries, the 1 us gaps, and RB7's set-up and hold around each
// falling edge of RB6.
void ExpectInterfaceTimes(const probe::PicTrace& t) {
  ASSERT_FALSE(t.entries.empty());
  for (const probe::PicEntry& e : t.entries) {
    EXPECT_TRUE(e.vccOn) << "MCLR at the programming voltage without Vcc";
    EXPECT_GE(e.at - e.linesLowFrom, Cycles(FigureValue(Fig::PicEntrySetupNs)))
        << "RB6/RB7 low before MCLR rises";
    if (e.linesLowUntil != 0) {
      EXPECT_GE(e.linesLowUntil - e.at, Cycles(FigureValue(Fig::PicEntryHoldNs)))
          << "RB6/RB7 held low after MCLR rises";
    }
  }
  for (const probe::PicOp& op : t.ops) {
    if (op.nextIsClock) {
      EXPECT_GE(op.next - op.end, Cycles(FigureValue(Fig::PicGapNs))) << int(op.command);
    }
    if (probe::HasData(op.command)) {
      EXPECT_GE(op.frameStart - op.commandEnd, Cycles(FigureValue(Fig::PicGapNs)))
          << int(op.command);
    }
  }
  EXPECT_GE(t.minSetup, Cycles(FigureValue(Fig::PicDataSetupNs)));
  EXPECT_GE(t.minHold, Cycles(FigureValue(Fig::PicDataHoldNs)));
}

TEST_F(PicPins, EveryCycleWaitsTheFamilysMaximumWhateverTheHostsDelay) {
  for (const Family& f : kFamilies) {
    for (uint8_t delay : {f.hostDelay, uint8_t(0), uint8_t(1)}) {
      SCOPED_TRACE(std::string(f.name) + ", delay " + std::to_string(delay));
      link_.box().socket().insert(MakeCard(f.card));
      log_.clear();
      acked({'h', delay});
      acked({'i'});
      acked({'k'});
      link_.send('m');
      link_.send(0x34);
      link_.send(0x12);
      ASSERT_EQ(ask({'l'}, 2), (std::vector<uint8_t>{0x34, 0x12}));
      link_.send('o');
      link_.send(0x5A);
      ASSERT_EQ(ask({'n'}, 1), std::vector<uint8_t>{0x5A});
      size_t answers = 0;
      for (int i = 0; i < 8; ++i) {
        const uint16_t w = i == 7 ? 0x0000 : uint16_t(0x3F00 | i);  // protects everything
        for (uint8_t b : ask(i == 0 ? std::vector<uint8_t>{'q', uint8_t(w), uint8_t(w >> 8)}
                                    : std::vector<uint8_t>{uint8_t(w), uint8_t(w >> 8)},
                             2)) {
          (void)b;
          ++answers;
        }
      }
      ASSERT_EQ(answers, 16u);
      acked({'b'});
      const probe::PicTrace writes = probe::DecodePic(log_.samples());
      // 'm', 'o', and 'q' for the user IDs and the configuration word.
      ExpectCyclesAtLeast(writes, PicProgramNs(CpuOfCardType(f.card)), 2 + 5, "programming");
      ExpectInterfaceTimes(writes);

      Chip& chip = link_.box().socket().card()->chip;
      ASSERT_TRUE(chip.picProgramProtected(0));
      log_.clear();
      acked({'h', delay});
      acked({'i'});
      acked({'k'});
      acked({'r'});
      acked({'b'});
      const probe::PicTrace erase = probe::DecodePic(log_.samples());
      std::vector<uint8_t> commands;
      for (const probe::PicOp& op : erase.ops) {
        if (op.command != 0x06 && !probe::HasData(op.command)) commands.push_back(op.command);
      }
      EXPECT_EQ(commands, f.eraseCommands);
      const auto& erases = f.eraseCommands;
      const size_t cycles = size_t(std::count(erases.begin(), erases.end(), 0x08));
      ExpectCyclesAtLeast(erase, PicEraseNs(CpuOfCardType(f.card)), cycles, "erase");
      ExpectInterfaceTimes(erase);
      EXPECT_EQ(chip.program(), std::vector<uint16_t>(chip.program().size(), kPicErased));
      EXPECT_EQ(chip.data(), std::vector<uint8_t>(chip.data().size(), 0xFF));
      EXPECT_EQ(chip.picReadConfig(kPicConfigWordIndex), kPicErased);
      EXPECT_EQ(link_.box().socket().faults().total(), 0u);
    }
  }
}

}  // namespace
}  // namespace tarvik::sim
