// A write of a cell that holds the value already costs no programming cycle: the box reads
// the cell first through the chip's serial interface and, when it holds the value, answers
// as it would after the write. Seen at the socket's contacts (pin_log.h): no Load Data and
// Begin Programming on a PIC, no Write instruction on an AVR for such a cell, while a cell
// that changes is written and reads back; the host's address counting is unchanged. The AVR
// SCK keeps its documented pace with a margin (each phase 600 ns or more, MOSI set 300 ns
// before each rising edge).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "card/catalogue.h"
#include "sim/openbox/open_box_link.h"
#include "tests/openbox/ask.h"
#include "tests/openbox/pin_log.h"

namespace tarvik::sim {
namespace {

using probe::Ns;

class UnchangedCells : public ::testing::TestWithParam<int> {
 protected:
  UnchangedCells() : link_(TARVIK_BOX_HEX), log_(link_.box()) {
    link_.open("sim");
    link_.box().socket().insert(MakeCard(GetParam()));
  }
  Chip& chip() { return link_.box().socket().card()->chip; }
  std::vector<uint8_t> ask(std::vector<uint8_t> bytes, size_t n) { return Ask(link_, bytes, n); }
  void acked(std::vector<uint8_t> bytes) { ASSERT_EQ(ask(bytes, 1), std::vector<uint8_t>{0x0D}); }

  OpenBoxLink link_;
  probe::PinLog log_;
};

size_t CountPic(const probe::PicTrace& t, uint8_t command) {
  size_t n = 0;
  for (const probe::PicOp& op : t.ops) n += op.command == command;
  return n;
}

using PicUnchanged = UnchangedCells;

TEST_P(PicUnchanged, OnlyTheCellsThatChangeAreProgrammed) {
  chip().program()[0] = 0x1234;
  chip().data()[0] = 0x5A;
  acked({'h', 75});  // the box waits the family's own cycle time whatever the delay
  acked({'i'});
  acked({'k'});
  // Held (the host's upper two bits are not the chip's); held (erased); changed. Each 'm'
  // leaves the address for the 'l' after it.
  for (uint16_t w : {0xD234, 0x3FFF, 0x2345}) {
    link_.send('m');
    link_.send(uint8_t(w));
    link_.send(uint8_t(w >> 8));
    const uint16_t held = w & 0x3FFF;
    EXPECT_EQ(ask({'l'}, 2), (std::vector<uint8_t>{uint8_t(held), uint8_t(held >> 8)})) << w;
  }
  acked({'b'});
  const probe::PicTrace words = probe::DecodePic(log_.samples());
  EXPECT_EQ(CountPic(words, 0x02), 1u) << "Load Data for Program Memory";
  EXPECT_EQ(CountPic(words, 0x08), 1u) << "Begin Erase/Programming";
  EXPECT_EQ(chip().program()[0], 0x1234);
  EXPECT_EQ(chip().program()[1], kPicErased);
  EXPECT_EQ(chip().program()[2], 0x2345);
  EXPECT_EQ(chip().program()[3], kPicErased);

  log_.clear();
  acked({'i'});
  acked({'k'});
  for (uint8_t v : {0x5A, 0xFF, 0x33}) {
    link_.send('o');
    link_.send(v);
    EXPECT_EQ(ask({'n'}, 1), std::vector<uint8_t>{v}) << int(v);
  }
  acked({'b'});
  const probe::PicTrace data = probe::DecodePic(log_.samples());
  EXPECT_EQ(CountPic(data, 0x03), 1u) << "Load Data for Data Memory";
  EXPECT_EQ(CountPic(data, 0x08), 1u) << "Begin Erase/Programming";
  EXPECT_EQ(chip().data()[2], 0x33);
  EXPECT_EQ(link_.box().socket().faults().total(), 0u) << link_.box().socket().faults().describe();
}

// PIC16F84A, PIC16F627, PIC16F877.
INSTANTIATE_TEST_SUITE_P(Cards, PicUnchanged, ::testing::Values(0, 2, 7),
                         [](const auto& info) { return "card" + std::to_string(info.param); });

using AvrUnchanged = UnchangedCells;

TEST_P(AvrUnchanged, OnlyTheCellsThatChangeAreProgrammed) {
  chip().program()[0] = 0x1234;
  chip().data()[0] = 0x12;
  chip().data()[5] = 0x05;
  const std::vector<uint8_t> ack = {0x0D};
  acked({'i'});
  acked({'s'});
  acked({'A', 0, 0});
  // Held; erased (0xFFFF); changed.
  for (uint16_t w : {0x1234, 0xFFFF, 0x3456}) {
    EXPECT_EQ(ask({'u', uint8_t(w), uint8_t(w >> 8)}, 1), ack) << w;
  }
  acked({'A', 0, 0});
  // Held; held (erased); changed; and at address 5 a held value equal to the address's
  // low byte, which a chip in lock mode 3 would echo: written all the same.
  for (uint8_t v : {0x12, 0xFF, 0x34}) EXPECT_EQ(ask({'w', v}, 1), ack) << int(v);
  acked({'A', 5, 0});
  EXPECT_EQ(ask({'w', 0x05}, 1), ack);
  acked({'A', 0, 0});
  EXPECT_EQ(ask({'t', 't', 't'}, 6), (std::vector<uint8_t>{0x34, 0x12, 0xFF, 0xFF, 0x56, 0x34}));
  acked({'A', 0, 0});
  EXPECT_EQ(ask({'v', 'v', 'v'}, 3), (std::vector<uint8_t>{0x12, 0xFF, 0x34}));
  acked({'b'});

  const probe::AvrTrace t = probe::DecodeAvr(log_.samples());
  std::vector<std::string> writes;
  for (const probe::AvrInstruction& i : t.instructions) {
    if ((i.b[0] & 0xF7) == 0x40 || i.b[0] == 0xC0) {
      char s[16];
      std::snprintf(s, sizeof s, "%02X %02X %02X", i.b[0], i.b[2], i.b[3]);
      writes.push_back(s);
    }
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"40 02 56", "48 02 34", "C0 02 34", "C0 05 05"}));
  EXPECT_EQ(chip().data()[5], 0x05);
  // The documented SCK phase is more than 558.7 ns (2 periods of 3.579545 MHz).
  EXPECT_GE(Ns(t.minHigh), 600u);
  EXPECT_GE(Ns(t.minLow), 600u);
  // MOSI settles before SCK rises and holds after it: related Atmel parts need 1 and 2 clock
  // periods (279 / 559 ns); the box gives 312 ns and the whole high phase.
  uint64_t mosiAt = 0, roseAt = 0, minSetup = probe::kNever, minHold = probe::kNever;
  const auto& s = log_.samples();
  for (size_t i = 1; i < s.size(); ++i) {
    if (!s[i].c.vcc || s[i].c.rst != probe::Rst::Low) continue;
    if (s[i].c.c8 != s[i - 1].c.c8) {
      mosiAt = s[i].cycle;
      if (roseAt != 0) minHold = std::min(minHold, mosiAt - roseAt);
    }
    if (s[i].c.c4 && !s[i - 1].c.c4) {
      roseAt = s[i].cycle;
      if (mosiAt != 0) minSetup = std::min(minSetup, roseAt - mosiAt);
    }
  }
  EXPECT_GE(Ns(minSetup), 300u);
  EXPECT_GE(Ns(minHold), 600u);
  EXPECT_EQ(link_.box().socket().faults().total(), 0u) << link_.box().socket().faults().describe();
}

// AT90S2323 (MISO on the I/O line), AT90S8515 (MISO on C6).
INSTANTIATE_TEST_SUITE_P(Cards, AvrUnchanged, ::testing::Values(8, 10),
                         [](const auto& info) { return "card" + std::to_string(info.param); });

}  // namespace
}  // namespace tarvik::sim
