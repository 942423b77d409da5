// The box firmware on simavr, driven byte by byte: each command's answer, and how long the
// firmware took for it in the board's own time.
#include <gtest/gtest.h>

#include <vector>

#include "sim/openbox/open_box_link.h"

namespace tarvik::sim {
namespace {

class OpenBoxCommands : public ::testing::Test {
 protected:
  OpenBoxCommands() : link_(TARVIK_BOX_HEX) { link_.open("sim"); }
  // Whatever a test asked, the firmware's pins kept every rule of the chips' documents.
  void TearDown() override {
    const auto f = link_.box().socket().faults();
    EXPECT_EQ(f.total(), 0u) << f.describe();
  }

  void insert(int cardIndex) { link_.box().socket().insert(MakeCard(cardIndex)); }
  Card& card() { return *link_.box().socket().card(); }

  // Sends the bytes and reads `n` answer bytes (fewer when the box falls silent).
  std::vector<uint8_t> ask(std::vector<uint8_t> bytes, size_t n) {
    for (uint8_t b : bytes) link_.send(b);
    std::vector<uint8_t> out;
    uint8_t b = 0;
    while (out.size() < n && link_.receive(b)) out.push_back(b);
    return out;
  }
  static std::vector<uint8_t> ack() { return {0x0D}; }

  OpenBoxLink link_;
};

TEST_F(OpenBoxCommands, BoardText) {
  const auto text = ask({'f'}, 9);
  EXPECT_EQ(std::string(text.begin(), text.end()), "TBOX-1.10");
}

TEST_F(OpenBoxCommands, PowerAndHousekeepingAcknowledge) {
  insert(10);
  for (uint8_t c : {'i', 'a', 'G', 'I', 'b', 'j'}) {
    EXPECT_EQ(ask({c}, 1), ack()) << c;
  }
  EXPECT_EQ(ask({'g', 0x34, 0x12}, 1), ack());
  EXPECT_EQ(ask({'h', 155}, 1), ack());
  EXPECT_EQ(ask({'A', 0, 0}, 1), ack());
}

TEST_F(OpenBoxCommands, CardSwitch) {
  EXPECT_EQ(ask({'c'}, 1), std::vector<uint8_t>{0x00});
  insert(8);
  EXPECT_EQ(ask({'c'}, 1), std::vector<uint8_t>{0x01});
  // The switch's pin shares its port with the card's switches, which the box writes.
  for (uint8_t c : {'i', 's', 'b'}) EXPECT_EQ(ask({c}, 1), ack()) << c;
  EXPECT_EQ(ask({'c'}, 1), std::vector<uint8_t>{0x01});
  link_.box().socket().remove();
  EXPECT_EQ(ask({'c'}, 1), std::vector<uint8_t>{0x00});
}

TEST_F(OpenBoxCommands, PicProgramWordWrittenAndRead) {
  insert(0);
  EXPECT_EQ(ask({'h', 155}, 1), ack());
  EXPECT_EQ(ask({'k'}, 1), ack());
  link_.send('m');
  link_.send(0x34);
  link_.send(0x12);
  EXPECT_EQ(ask({'l'}, 2), (std::vector<uint8_t>{0x34, 0x12}));
  EXPECT_EQ(card().chip.program()[0], 0x1234);
  EXPECT_EQ(ask({'p'}, 16).size(), 16u);
}

TEST_F(OpenBoxCommands, AvrSignature) {
  insert(10);
  EXPECT_EQ(ask({'i'}, 1), ack());
  EXPECT_EQ(ask({'s'}, 1), ack());
  EXPECT_EQ(ask({'x'}, 3), (std::vector<uint8_t>{0x1E, 0x93, 0x01}));
  EXPECT_EQ(ask({'A', 0, 0}, 1), ack());
  EXPECT_EQ(ask({'u', 0x11, 0x22}, 1), ack());
  EXPECT_EQ(ask({'A', 0, 0}, 1), ack());
  EXPECT_EQ(ask({'t'}, 2), (std::vector<uint8_t>{0x11, 0x22}));
}

// Every answer of these exchanges came within the host's read time-out, counted in the
// board's own time.
TEST_F(OpenBoxCommands, AnswersComeWithinTheHostsTimeOut) {
  insert(10);
  for (uint8_t c : {'i', 'a', 'G', 'I', 'b', 'j', 'c', 'f', 'i', 's', 'x', 'z', 'i', 's', 't'}) {
    link_.send(c);
    uint8_t b = 0;
    while (link_.receive(b)) {
    }
  }
  EXPECT_EQ(ask({'w', 0x5A}, 1), ack());
  EXPECT_GT(link_.received(), 20u);
  EXPECT_LT(link_.longestWaitNs(), OpenBoxLink::kReadTimeoutNs);
}

// A command whose argument comes more than 300 ms late is abandoned: the late byte is a
// command of its own.
TEST_F(OpenBoxCommands, LateArgumentStartsANewCommand) {
  link_.send('g');
  link_.advance(350000000);
  EXPECT_EQ(std::string(ask({'f'}, 9).size(), 'x'), std::string(9, 'x'));
}

}  // namespace
}  // namespace tarvik::sim
