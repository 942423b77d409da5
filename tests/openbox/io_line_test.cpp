// The box's side of the card's I/O line measured at the socket's contacts (pin_log.h): its
// characters' edges lie a whole number of bits after their start edge (within 1 % of a
// bit), even while host bytes arrive during them; the first character goes to the loader
// no sooner than the 30 ms rule allows after RST is released; what the box sends is what
// the host gave it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "sim/openbox/open_box_link.h"
#include "tests/openbox/ask.h"
#include "tests/openbox/pin_log.h"

namespace tarvik::sim {
namespace {

using probe::kEtuCycles;

constexpr uint64_t kLoaderStartNs = 30000000;  // docs/card-io.md, "The 30 ms rule"

struct Case {
  const char* name;
  int card;
  bool write;
};

TEST(OpenBoxIoLine, TheBoxsCharactersKeepTheBitTimeAndTheLoaderStart) {
  const Case cases[] = {
      {"AT90S8515 + 24C64, write with data ahead", 10, true},
      {"AT90S8515 + 24C64, read", 10, false},
      {"PIC16F84A + 24C16, write with data ahead", 0, true},
      {"AT90S2323 + 24C16, read", 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenBoxLink link(TARVIK_BOX_HEX);
    link.open("sim");
    probe::PinLog log(link.box());
    constexpr uint8_t kCount = 64;
    ASSERT_TRUE(StartLoader(link, c.card, kCount));
    auto acked = [&](std::vector<uint8_t> bytes) {
      return Ask(link, bytes, 1) == std::vector<uint8_t>{0x0D};
    };
    std::vector<uint8_t> data(kCount);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 11);
    std::vector<uint8_t> got;
    uint8_t v = 0;
    if (c.write) {
      link.send('e');
      link.sendAhead(data.data(), 32);
      size_t sent = 32;
      while (got.size() < kCount && link.receive(v)) {
        got.push_back(v);
        if (sent < kCount) link.sendAhead(&data[sent++], 1);
      }
      EXPECT_EQ(got, std::vector<uint8_t>(kCount, '2'));
    } else {
      link.send('d');
      while (got.size() < kCount && link.receive(v)) got.push_back(v);
      EXPECT_EQ(got.size(), size_t(kCount));
    }
    ASSERT_TRUE(acked({'b'}));

    // RST released by 'I' (pulled up once the pull-down lets go).
    uint64_t released = 0;
    for (size_t i = 1; i < log.samples().size(); ++i) {
      if (log.samples()[i].c.rst == probe::Rst::High && log.samples()[i - 1].c.rst == probe::Rst::Low &&
          released == 0) {
        released = log.samples()[i].cycle;
      }
    }
    ASSERT_NE(released, 0u);
    const auto frames = probe::DecodeBoxFrames(log.samples());
    ASSERT_EQ(frames.size(), c.write ? 3u + kCount : 3u);
    EXPECT_GE(probe::Ns(frames[0].start - released), kLoaderStartNs);
    std::vector<uint8_t> values;
    double worst = 0;
    for (const probe::IoFrame& f : frames) {
      values.push_back(f.value);
      for (size_t e = 0; e < f.edges.size(); ++e) {
        const double off = std::fabs(double(f.edges[e] - f.start) - f.edgeBits[e] * kEtuCycles);
        worst = std::max(worst, off / kEtuCycles);
      }
    }
    EXPECT_LE(worst, 0.01) << "worst edge " << worst * 100 << " % of a bit off";
    RecordProperty(std::string("worst edge (ppm of a bit): ") + c.name, int(worst * 1e6));
    std::vector<uint8_t> expected = data;
    if (!c.write) expected.clear();
    expected.insert(expected.begin(), {uint8_t(c.write ? 'W' : 'R'), kCount, 0});
    EXPECT_EQ(values, expected);
    EXPECT_EQ(link.box().socket().boxFramingErrors(), 0u);
  }
}

}  // namespace
}  // namespace tarvik::sim
