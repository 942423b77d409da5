// The virtual programmer box driven through SimLink with raw byte scripts.
#include <gtest/gtest.h>

#include <vector>

#include "sim/sim_link.h"

namespace tarvik::sim {
namespace {

// Sends the bytes, then reads up to `answers` bytes (stopping at the first time-out).
std::vector<uint8_t> Exchange(SimLink& link, std::vector<uint8_t> bytes, size_t answers) {
  for (uint8_t b : bytes) link.send(b);
  std::vector<uint8_t> got;
  uint8_t b = 0;
  while (got.size() < answers && link.receive(b)) got.push_back(b);
  return got;
}

using Bytes = std::vector<uint8_t>;

class BoxTest : public ::testing::Test {
 protected:
  void Use(int cardIndex) {
    link = std::make_unique<SimLink>(cardIndex);
    ASSERT_EQ(link->open("sim"), OpenResult::Ok);
  }
  std::unique_ptr<SimLink> link;
};

TEST_F(BoxTest, AcknowledgedCommands) {
  Use(0);
  for (Bytes cmd : {Bytes{'a'}, Bytes{'b'}, Bytes{'i'}, Bytes{'j'}, Bytes{'G'}, Bytes{'I'},
                    Bytes{'k'}, Bytes{'g', 0x00, 0x80}, Bytes{'h', 155}, Bytes{'A', 0, 0}}) {
    EXPECT_EQ(Exchange(*link, cmd, 2), Bytes{0x0D}) << cmd[0];
  }
  EXPECT_EQ(link->box().sizeCount(), 0x8000);
}

TEST_F(BoxTest, BoardText) {
  Use(0);
  Bytes want(Box::kBoardText, Box::kBoardText + 9);
  EXPECT_EQ(Exchange(*link, {'f'}, 10), want);
}

}  // namespace
}  // namespace tarvik::sim

namespace tarvik::sim {
namespace {

TEST_F(BoxTest, LoaderStreamsSmoke) {
  Use(1);
  auto& cells = link->box().card()->eeprom.cells();
  for (size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(Exchange(*link, {'a', 'G', 'I'}, 1), Bytes{0x0D});
  EXPECT_EQ(Exchange(*link, {'g', 0x40, 0x00}, 1), Bytes{0x0D});
  Bytes got = Exchange(*link, {'d'}, 100);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got[5], 35);
  EXPECT_EQ(Exchange(*link, {'g', 0x20, 0x00}, 1), Bytes{0x0D});
  link->send('e');
  for (int i = 0; i < 32; ++i) {
    uint8_t b = 0;
    ASSERT_TRUE(link->receive(b));
    ASSERT_EQ(b, '2');
    link->send(static_cast<uint8_t>(0xA0 + i));
  }
  EXPECT_EQ(Exchange(*link, {'b'}, 1), Bytes{0x0D});
  EXPECT_EQ(cells[31], 0xA0 + 31);
  EXPECT_EQ(cells[32], static_cast<uint8_t>(32 * 7));
}

}  // namespace
}  // namespace tarvik::sim
