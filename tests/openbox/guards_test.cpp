// The box firmware on simavr through the host's workflows that guard and clear a card's
// chip, a card pulled out while its EEPROM streams, and the emulation bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "ops/session.h"
#include "sim/openbox/open_box_link.h"
#include "tests/support/scripted_front.h"

namespace tarvik::sim {
namespace {

// The box's link, which can pull the card out after a number of answer bytes.
struct PullingLink : OpenBoxLink {
  using OpenBoxLink::OpenBoxLink;
  bool receive(uint8_t& b) override {
    const bool ok = OpenBoxLink::receive(b);
    if (ok && pullAfter > 0 && --pullAfter == 0) box().socket().remove();
    return ok;
  }
  int pullAfter = 0;
};

struct Bench {
  explicit Bench(int cardIndex) : link(TARVIK_BOX_HEX) {
    link.box().socket().insert(MakeCard(cardIndex));
    session.setRescueFolder(rescue.string());
    link.open("sim");
    session.choosePort("SIM");
    front.setCardSelection(cardIndex);
    session.cbxChipChange(cardIndex);
    front.clearRecord();
  }
  ~Bench() { std::filesystem::remove_all(rescue); }
  Chip& chip() { return link.box().socket().card()->chip; }

  PullingLink link;
  const std::filesystem::path rescue = std::filesystem::temp_directory_path() /
                                       ("tarvik-openbox-rescue-" + std::to_string(::getpid()));
  test::ScriptedFront front;
  Session session{front, link};
};

TEST(OpenBoxGuards, ProtectedPicIsRefusedThenErased) {
  Bench b(0);
  b.chip().program()[5] = 0x1234;
  b.chip().config()[kPicConfigWordIndex] = 0x000F;  // every CP bit programmed
  b.front.saveAnswers = {std::string("/tmp/unused.hex")};
  EXPECT_FALSE(b.session.btReadPicClick());
  EXPECT_EQ(b.front.messages(), std::vector<std::string>{"Установлен бит защиты"});

  b.front.clearRecord();
  b.front.answers = {true};
  b.session.SpeedButton22Click();
  EXPECT_EQ(b.front.messages(), std::vector<std::string>{});
  EXPECT_EQ(b.chip().config()[kPicConfigWordIndex], 0x3FFF);
  EXPECT_EQ(b.chip().program()[5], kPicErased);
  EXPECT_LT(b.link.longestWaitNs(), OpenBoxLink::kReadTimeoutNs);
  EXPECT_EQ(b.link.box().socket().faults().total(), 0u)
      << b.link.box().socket().faults().describe();
}

TEST(OpenBoxGuards, AvrSignatureLockBitsAndChipErase) {
  Bench b(10);
  b.chip().program()[0] = 0x1111;
  EXPECT_TRUE(b.session.btAVR_RD_LBClick());
  EXPECT_EQ(b.front.labels[int(Label::AvrId)], "1E 93 01");

  b.front.answers = {true};
  EXPECT_TRUE(b.session.btAVR_WR_LBClick());
  EXPECT_EQ(b.chip().avrLockMode(), 3);

  b.front.clearRecord();
  b.front.answers = {true};
  EXPECT_TRUE(b.session.btAVR_EraseClick());
  EXPECT_EQ(b.chip().avrLockMode(), 1);
  EXPECT_EQ(b.chip().program()[0], 0xFFFF);
  EXPECT_LT(b.link.longestWaitNs(), OpenBoxLink::kReadTimeoutNs);
  EXPECT_EQ(b.link.box().socket().faults().total(), 0u)
      << b.link.box().socket().faults().describe();
}

TEST(OpenBoxGuards, CardPulledWhileItsEepromStreams) {
  Bench b(8);
  b.front.onStatus = [&](const std::string& text) {
    if (b.link.pullAfter == 0 && text.find("Читаем Ext EEPROM") != std::string::npos) {
      b.link.pullAfter = 100;  // a hundred bytes into the stream
    }
  };
  b.front.answers = {true, true};
  b.front.saveAnswers = {(b.rescue / "read.bin").string()};
  EXPECT_FALSE(b.session.btAVR_RD_EEClick());
  const auto messages = b.front.messages();
  ASSERT_FALSE(messages.empty());
  // The bytes before the pull arrived; the next one is reported missing.
  const std::string prefix = "Нет связи с программатором (read eeprom) ";
  ASSERT_EQ(messages.front().rfind(prefix, 0), 0u) << messages.front();
  EXPECT_GT(std::stoi(messages.front().substr(prefix.size())), 50);
}

// '3' makes the box a bridge between the host link and the card's I/O line: the loader in
// the card answers the host's own 'R' request with its EEPROM.
TEST(OpenBoxEmulation, SmartMouseBridgesTheCardsIoLine) {
  OpenBoxLink link(TARVIK_BOX_HEX);
  link.open("sim");
  link.box().socket().insert(MakeCard(10));
  Card& card = *link.box().socket().card();
  const auto loader = LoaderWords(LoaderSlotFor(kCardTypes[10].eeType));
  std::copy(loader.begin(), loader.end(), card.chip.program().begin());
  for (size_t i = 0; i < 64; ++i) card.eeprom.cells()[i] = uint8_t(i * 13 + 5);

  link.send('3');
  link.advance(60000000);  // the card is up and its loader listens
  const std::vector<uint8_t> request = {'R', 64, 0};
  for (uint8_t c : request) link.send(c);
  std::vector<uint8_t> got;
  uint8_t v = 0;
  while (got.size() < 64 && link.receive(v)) got.push_back(v);
  EXPECT_EQ(got,
            std::vector<uint8_t>(card.eeprom.cells().begin(), card.eeprom.cells().begin() + 64));
}

TEST(OpenBoxEmulation, JdmModesAreDeafUntilSwitchedOffAndOn) {
  for (uint8_t mode : {'1', '2'}) {
    OpenBoxLink link(TARVIK_BOX_HEX);
    link.open("sim");
    link.send(mode);
    link.send('f');
    uint8_t v = 0;
    EXPECT_FALSE(link.receive(v)) << mode;
    link.box().powerCycle();
    link.send('f');
    EXPECT_TRUE(link.receive(v)) << mode;
    EXPECT_EQ(v, 'T');
  }
}

}  // namespace
}  // namespace tarvik::sim
