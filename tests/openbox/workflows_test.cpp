// The host's card EEPROM workflows, in process, against the box firmware on simavr: the
// loader goes into the card through the box's programming commands, the EEPROM streams
// through the box's I/O line relay, and the card's own firmware comes back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "card/catalogue.h"
#include "ops/session.h"
#include "sim/openbox/open_box_link.h"
#include "tests/support/scripted_front.h"

namespace tarvik::sim {
namespace {

struct Bench {
  explicit Bench(int cardIndex) : link(TARVIK_BOX_HEX), index(cardIndex) {
    link.box().socket().insert(MakeCard(cardIndex));
    dir = std::filesystem::temp_directory_path() /
          ("tarvik-openbox-wf-" + std::to_string(::getpid()) + "-" + std::to_string(cardIndex));
    std::filesystem::create_directories(dir);
    session.setRescueFolder((dir / "rescue").string());
    session.choosePort("SIM");
    front.setCardSelection(cardIndex);
    session.cbxChipChange(cardIndex);
    front.clearRecord();
  }
  ~Bench() { std::filesystem::remove_all(dir); }
  Card& card() { return *link.box().socket().card(); }
  bool pic() const { return kCardTypes[size_t(index)].family == Family::Pic; }

  OpenBoxLink link;
  int index;
  std::filesystem::path dir;
  test::ScriptedFront front;
  Session session{front, link};
};

class OpenBoxWorkflows : public ::testing::TestWithParam<int> {};

TEST_P(OpenBoxWorkflows, CardEepromWrittenThenReadBack) {
#ifdef TARVIK_SANITIZED
  GTEST_SKIP() << "minutes of simulated card time under the sanitizers; the release build runs it";
#endif
  Bench b(GetParam());
  const uint16_t firmware = b.pic() ? 0x2805 : 0xC00F;  // a jump at 0: the card's own program
  b.card().chip.program()[0] = firmware;
  std::vector<uint8_t> image(b.card().eeprom.size());
  std::mt19937 rng(unsigned(b.index) + 11);
  for (auto& v : image) v = uint8_t(rng());
  const std::string in = (b.dir / "in.bin").string(), back = (b.dir / "back.bin").string();
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));

  b.front.labels[int(b.pic() ? Label::EEFileName : Label::AvrEeFile)] = in;
  b.session.Notebook1PageChanged();
  b.front.answers = {true, true, true};
  EXPECT_TRUE(b.pic() ? b.session.btWritePicEEClick() : b.session.btAVR_WR_EEClick());
  EXPECT_EQ(b.front.messages(), std::vector<std::string>{});
  EXPECT_EQ(b.card().eeprom.cells(), image);
  EXPECT_EQ(b.card().chip.program()[0], firmware);

  b.front.clearRecord();
  b.front.saveAnswers = {back};
  EXPECT_TRUE(b.pic() ? b.session.btReadPIC_EEClick() : b.session.btAVR_RD_EEClick());
  EXPECT_EQ(b.front.messages(), std::vector<std::string>{});
  std::ifstream f(back, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}), image);
  EXPECT_LT(b.link.longestWaitNs(), OpenBoxLink::kReadTimeoutNs);
  // The firmware's pins kept every rule of the chips' documents.
  EXPECT_EQ(b.link.box().socket().faults().total(), 0u)
      << b.link.box().socket().faults().describe();
}

// A PIC16F84 and an AT90S2323 card with a 24C16, and a FUNCARD with a 24C64.
INSTANTIATE_TEST_SUITE_P(Cards, OpenBoxWorkflows, ::testing::Values(0, 8, 10));

}  // namespace
}  // namespace tarvik::sim
