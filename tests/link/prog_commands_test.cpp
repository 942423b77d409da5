// The command wrappers against a model of the box that answers every command as the box
// does, with one fault injected on demand: the box falls silent from its k-th answer byte,
// loses only its k-th answer byte, or sends a wrong k-th answer byte.
#include "link/prog_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/crc16.h"
#include "sim/sim_link.h"
#include "tests/support/fake_link.h"
#include "tests/support/recording.h"

namespace tarvik {
namespace {

using Bytes = std::vector<uint8_t>;
using test::FakeLink;
using test::RecordingNotifier;

constexpr uint8_t kAck = 0x0D;
const std::string kVersion = "ZU-TEST.9";  // the board's 9 characters
const Bytes kCfAnswer = {0x00, 0x30, 0x01, 0x31, 0x02, 0x32, 0x03, 0x33,
                         0x04, 0x34, 0x05, 0x35, 0x06, 0x36, 0x07, 0x37};
constexpr uint8_t kFirstEeByte = 0x5A;     // first card EEPROM byte after 'd'
constexpr uint8_t kFirstHandshake = 0x32;  // first handshake byte after 'e'

struct Fault {
  enum Kind { None, SilentFrom, Drop, Wrong } kind = None;
  size_t at = 0;  // index of the answer byte, counted over everything the box answers
  uint8_t value = 0;
};
Fault healthy() {
  return {};
}
Fault silentFrom(size_t k) {
  return {Fault::SilentFrom, k, 0};
}
Fault drop(size_t k) {
  return {Fault::Drop, k, 0};
}
Fault wrong(size_t k, uint8_t v) {
  return {Fault::Wrong, k, v};
}

// The box: a command byte, its argument bytes, then its answer.
class ModelBox {
 public:
  ModelBox(FakeLink& link, Fault fault) : fault_(fault) {
    link.onSend = [this](uint8_t b, size_t, std::deque<uint8_t>& out) { take(b, out); };
  }
  uint8_t presence = 1;

 private:
  void take(uint8_t b, std::deque<uint8_t>& out) {
    if (argsLeft_ > 0) {
      args_.push_back(b);
      if (--argsLeft_ == 0) finish(out);
      return;
    }
    command_ = b;
    args_.clear();
    switch (b) {
      case 'g':
      case 'A':
      case 'm':
      case 'u':
      case 'q':
        argsLeft_ = 2;
        break;
      case 'h':
      case 'o':
      case 'w':
      case 'y':
        argsLeft_ = 1;
        break;
      default:
        break;
    }
    if (command_ == 'q') cfWordsLeft_ = 8;
    if (argsLeft_ == 0) finish(out);
  }

  void finish(std::deque<uint8_t>& out) {
    switch (command_) {
      case 'a':
      case 'b':
      case 'i':
      case 'j':
      case 'G':
      case 'I':
      case 'k':
      case 'r':
      case 's':
      case 'z':
      case 'g':
      case 'h':
      case 'A':
      case 'u':
      case 'w':
      case 'y':
        answer({kAck}, out);
        break;
      case 'c':
        answer({presence}, out);
        break;
      case 'd':
        answer({kFirstEeByte, 0x00, 0x01}, out);
        break;
      case 'e':
        answer({kFirstHandshake}, out);
        break;
      case 'f':
        answer(Bytes(kVersion.begin(), kVersion.end()), out);
        break;
      case 'l':
        answer({0x34, 0x12}, out);
        break;
      case 'n':
        answer({0xA7}, out);
        break;
      case 'p':
        answer(kCfAnswer, out);
        break;
      case 'q':  // echoes each word, then waits for the next
        answer(args_, out);
        args_.clear();
        if (--cfWordsLeft_ > 0) argsLeft_ = 2;
        break;
      case 't':
        answer({0x0C, 0x94}, out);
        break;
      case 'v':
        answer({0x5E}, out);
        break;
      case 'x':
        answer({0x1E, 0x93, 0x01}, out);
        break;
      default:  // 'm', 'o' and anything unknown: no answer
        break;
    }
  }

  void answer(const Bytes& bytes, std::deque<uint8_t>& out) {
    for (uint8_t b : bytes) {
      const size_t k = answered_++;
      if (fault_.kind == Fault::SilentFrom && k >= fault_.at) continue;
      if (fault_.kind == Fault::Drop && k == fault_.at) continue;
      out.push_back(fault_.kind == Fault::Wrong && k == fault_.at ? fault_.value : b);
    }
  }

  Fault fault_;
  uint8_t command_ = 0;
  int argsLeft_ = 0;
  int cfWordsLeft_ = 0;
  Bytes args_;
  size_t answered_ = 0;
};

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() { link.open("COM1"); }
  FakeLink link;
  RecordingNotifier notifier;
  SimpleComm comm{link, notifier};
  ProgCommands commands{comm, notifier};
};

std::string noLink(const std::string& command) {
  return "Нет связи с программатором (" + command + ")";
}
const std::string kOff = noLink("power off");

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The configuration words the host writes: word i is 0x2000 + 0x101 * i.
MemImage cfImage() {
  MemImage cf;
  for (uint16_t i = 0; i < 8; ++i) cf.appendWord(static_cast<uint16_t>(0x2000 + 0x101 * i));
  cf.seek(0);
  return cf;
}
const Bytes kCfSent = {0x00, 0x20, 0x01, 0x21, 0x02, 0x22, 0x03, 0x23,
                       0x04, 0x24, 0x05, 0x25, 0x06, 0x26, 0x07, 0x27};
Bytes cfSentUpTo(size_t words) {
  return Bytes(kCfSent.begin(), kCfSent.begin() + 2 * words);
}

struct Case {
  const char* name;
  std::function<bool(ProgCommands&)> call;
  Fault fault;
  bool result;
  Bytes sent;
  std::vector<std::string> messages;
};

bool readPm(ProgCommands& c) {
  uint16_t w = 0;
  return c.PicReadPm(w);
}
bool readAvrPm(ProgCommands& c) {
  uint16_t w = 0;
  return c.AvrReadPm(w);
}
bool readDm(ProgCommands& c) {
  uint8_t v = 0;
  return c.PicReadDm(v);
}
bool readAvrDm(ProgCommands& c) {
  uint8_t v = 0;
  return c.AvrReadDm(v);
}
bool readCf(ProgCommands& c) {
  MemImage cf;
  return c.PicReadCf(cf);
}
bool writeCf(ProgCommands& c) {
  MemImage cf = cfImage();
  return c.PicWriteCf(cf);
}
bool readSig(ProgCommands& c) {
  std::array<uint8_t, 3> sig{};
  return c.AvrReadSig(sig);
}
bool checkCard(ProgCommands& c) {
  bool present = false;
  return c.CheckCard(present);
}
bool readVersion(ProgCommands& c) {
  std::string text;
  return c.ReadVersion(text);
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // PowerOn: Cmd_i's answer is ignored; on failure the power goes off before the message.
      {"PowerOn", &ProgCommands::PowerOn, healthy(), true, {'i', 'a'}, {}},
      {"PowerOn", &ProgCommands::PowerOn, drop(0), true, {'i', 'a'}, {}},
      {"PowerOn",
       &ProgCommands::PowerOn,
       silentFrom(0),
       false,
       {'i', 'a', 'b', 'j'},
       {kOff, noLink("power on")}},
      {"PowerOn",
       &ProgCommands::PowerOn,
       wrong(1, 0x00),
       false,
       {'i', 'a', 'b', 'j'},
       {noLink("power on")}},
      // PowerOff: never powers off again; Cmd_j's answer is ignored.
      {"PowerOff", &ProgCommands::PowerOff, healthy(), true, {'b', 'j'}, {}},
      {"PowerOff", &ProgCommands::PowerOff, silentFrom(0), false, {'b', 'j'}, {kOff}},
      {"PowerOff", &ProgCommands::PowerOff, wrong(0, 'b'), false, {'b', 'j'}, {kOff}},
      {"PowerOff", &ProgCommands::PowerOff, drop(1), true, {'b', 'j'}, {}},
      // CheckCard: silence is reported, an answer other than 0 or 1 is not.
      {"CheckCard", checkCard, healthy(), true, {'c'}, {}},
      {"CheckCard", checkCard, silentFrom(0), false, {'c', 'b', 'j'}, {kOff, noLink("check card")}},
      {"CheckCard", checkCard, wrong(0, kAck), false, {'c'}, {}},
      {"CheckCard", checkCard, wrong(0, 0x02), false, {'c'}, {}},
      // Stream starts and writes without an answer cannot fail.
      {"EeReadStart", &ProgCommands::EeReadStart, healthy(), true, {'d'}, {}},
      {"EeReadStart", &ProgCommands::EeReadStart, silentFrom(0), true, {'d'}, {}},
      {"EeWriteStart", &ProgCommands::EeWriteStart, healthy(), true, {'e'}, {}},
      {"PicWritePm",
       [](ProgCommands& c) { return c.PicWritePm(0xFFFF); },
       healthy(),
       true,
       {'m', 0xFF, 0x3F},
       {}},
      {"PicWritePm",
       [](ProgCommands& c) { return c.PicWritePm(0x1234); },
       healthy(),
       true,
       {'m', 0x34, 0x12},
       {}},
      {"PicWriteDm",
       [](ProgCommands& c) { return c.PicWriteDm(0xA5); },
       healthy(),
       true,
       {'o', 0xA5},
       {}},
      // ReadVersion: no message and no power-off.
      {"ReadVersion", readVersion, healthy(), true, {'f'}, {}},
      {"ReadVersion", readVersion, silentFrom(0), false, {'f'}, {}},
      {"ReadVersion", readVersion, silentFrom(8), false, {'f'}, {}},
      // Simple acknowledged commands, 16-bit arguments low byte first.
      {"SetSize",
       [](ProgCommands& c) { return c.SetSize(32768); },
       healthy(),
       true,
       {'g', 0x00, 0x80},
       {}},
      {"SetSize",
       [](ProgCommands& c) { return c.SetSize(32768); },
       silentFrom(0),
       false,
       {'g', 0x00, 0x80, 'b', 'j'},
       {kOff, noLink("set size")}},
      {"SetSize",
       [](ProgCommands& c) { return c.SetSize(0x0102); },
       wrong(0, 0x0A),
       false,
       {'g', 0x02, 0x01, 'b', 'j'},
       {noLink("set size")}},
      {"SetDelay",
       [](ProgCommands& c) { return c.SetDelay(0x25); },
       healthy(),
       true,
       {'h', 0x25},
       {}},
      {"SetDelay",
       [](ProgCommands& c) { return c.SetDelay(0x25); },
       silentFrom(0),
       false,
       {'h', 0x25, 'b', 'j'},
       {kOff, noLink("set delay")}},
      {"LoadAddr",
       [](ProgCommands& c) { return c.LoadAddr(0x1234); },
       healthy(),
       true,
       {'A', 0x34, 0x12},
       {}},
      {"LoadAddr",
       [](ProgCommands& c) { return c.LoadAddr(0); },
       silentFrom(0),
       false,
       {'A', 0x00, 0x00, 'b', 'j'},
       {kOff, noLink("load addr")}},
      {"OscEnable", &ProgCommands::OscEnable, healthy(), true, {'G'}, {}},
      {"OscEnable",
       &ProgCommands::OscEnable,
       silentFrom(0),
       false,
       {'G', 'b', 'j'},
       {kOff, noLink("osc enable")}},
      {"AvrWriteLb",
       [](ProgCommands& c) { return c.AvrWriteLb(0); },
       healthy(),
       true,
       {'y', 0x00},
       {}},
      {"AvrWriteLb",
       [](ProgCommands& c) { return c.AvrWriteLb(0); },
       silentFrom(0),
       false,
       {'y', 0x00, 'b', 'j'},
       {kOff, noLink("wr_lb")}},
      // Cmd_i and Cmd_j: false, silently.
      {"Cmd_i", &ProgCommands::Cmd_i, healthy(), true, {'i'}, {}},
      {"Cmd_i", &ProgCommands::Cmd_i, silentFrom(0), false, {'i'}, {}},
      {"Cmd_j", &ProgCommands::Cmd_j, wrong(0, 0x00), false, {'j'}, {}},
      // Cmd_i first, its answer ignored.
      {"SetVrst", &ProgCommands::SetVrst, healthy(), true, {'i', 'I'}, {}},
      {"SetVrst", &ProgCommands::SetVrst, drop(0), true, {'i', 'I'}, {}},
      {"SetVrst",
       &ProgCommands::SetVrst,
       silentFrom(1),
       false,
       {'i', 'I', 'b', 'j'},
       {kOff, noLink("set_vrst")}},
      {"PicProgMode", &ProgCommands::PicProgMode, healthy(), true, {'i', 'k'}, {}},
      {"PicProgMode", &ProgCommands::PicProgMode, drop(0), true, {'i', 'k'}, {}},
      {"PicProgMode",
       &ProgCommands::PicProgMode,
       wrong(1, 0x00),
       false,
       {'i', 'k', 'b', 'j'},
       {noLink("pic prog mode")}},
      // Two-byte reads name the byte that is missing.
      {"PicReadPm", readPm, healthy(), true, {'l'}, {}},
      {"PicReadPm", readPm, silentFrom(0), false, {'l', 'b', 'j'}, {kOff, noLink("pic rd pm l")}},
      {"PicReadPm", readPm, silentFrom(1), false, {'l', 'b', 'j'}, {kOff, noLink("pic rd pm h")}},
      {"AvrReadPm", readAvrPm, healthy(), true, {'t'}, {}},
      {"AvrReadPm",
       readAvrPm,
       silentFrom(0),
       false,
       {'t', 'b', 'j'},
       {kOff, noLink("avr_rd_pm l")}},
      {"AvrReadPm",
       readAvrPm,
       silentFrom(1),
       false,
       {'t', 'b', 'j'},
       {kOff, noLink("avr_rd_pm h")}},
      {"PicReadDm", readDm, healthy(), true, {'n'}, {}},
      {"PicReadDm", readDm, silentFrom(0), false, {'n', 'b', 'j'}, {kOff, noLink("pic rd dm")}},
      {"AvrReadDm", readAvrDm, healthy(), true, {'v'}, {}},
      {"AvrReadDm", readAvrDm, silentFrom(0), false, {'v', 'b', 'j'}, {kOff, noLink("avr_rd_pm")}},
      {"AvrReadSig", readSig, healthy(), true, {'x'}, {}},
      {"AvrReadSig", readSig, silentFrom(2), false, {'x', 'b', 'j'}, {kOff, noLink("rd_sig")}},
      // Configuration words.
      {"PicReadCf", readCf, healthy(), true, {'p'}, {}},
      {"PicReadCf", readCf, silentFrom(0), false, {'p', 'b', 'j'}, {kOff, noLink("pic rd cf l")}},
      {"PicReadCf", readCf, silentFrom(9), false, {'p', 'b', 'j'}, {kOff, noLink("pic rd cf h")}},
      {"PicReadCf", readCf, silentFrom(14), false, {'p', 'b', 'j'}, {kOff, noLink("pic rd cf l")}},
      {"PicWriteCf", writeCf, healthy(), true, cat({{'q'}, kCfSent}), {}},
      {"PicWriteCf",
       writeCf,
       silentFrom(0),
       false,
       cat({{'q'}, cfSentUpTo(1), {'b', 'j'}}),
       {kOff, noLink("pic wr cf")}},
      {"PicWriteCf",
       writeCf,
       silentFrom(1),
       false,
       cat({{'q'}, cfSentUpTo(1), {'b', 'j'}}),
       {kOff, noLink("pic wr cf")}},
      {"PicWriteCf",
       writeCf,
       silentFrom(15),
       false,
       cat({{'q'}, kCfSent, {'b', 'j'}}),
       {kOff, noLink("pic wr cf")}},
      // PicErase: the delay first; a missing erase acknowledgement is told but is no failure.
      {"PicErase",
       [](ProgCommands& c) { return c.PicErase(0x30); },
       healthy(),
       true,
       {'h', 0x30, 'r'},
       {}},
      {"PicErase",
       [](ProgCommands& c) { return c.PicErase(0x30); },
       silentFrom(0),
       false,
       {'h', 0x30, 'b', 'j'},
       {kOff, noLink("set delay")}},
      {"PicErase",
       [](ProgCommands& c) { return c.PicErase(0x30); },
       silentFrom(1),
       true,
       {'h', 0x30, 'r', 'b', 'j'},
       {kOff, noLink("pic erase")}},
      {"PicErase",
       [](ProgCommands& c) { return c.PicErase(0x30); },
       wrong(1, 0x00),
       true,
       {'h', 0x30, 'r', 'b', 'j'},
       {noLink("pic erase")}},
      // AVR programming mode and writes tell silence from a wrong answer.
      {"AvrProgMode", &ProgCommands::AvrProgMode, healthy(), true, {'i', 's'}, {}},
      {"AvrProgMode", &ProgCommands::AvrProgMode, drop(0), true, {'i', 's'}, {}},
      {"AvrProgMode",
       &ProgCommands::AvrProgMode,
       silentFrom(1),
       false,
       {'i', 's', 'b', 'j'},
       {kOff, noLink("avr_prog_mode")}},
      {"AvrProgMode",
       &ProgCommands::AvrProgMode,
       wrong(1, 0x00),
       false,
       {'i', 's', 'b', 'j'},
       {"Микросхема не отвечает"}},
      {"AvrWritePm",
       [](ProgCommands& c) { return c.AvrWritePm(0xFFFF); },
       healthy(),
       true,
       {'u', 0xFF, 0xFF},
       {}},
      {"AvrWritePm",
       [](ProgCommands& c) { return c.AvrWritePm(0x1234); },
       silentFrom(0),
       false,
       {'u', 0x34, 0x12, 'b', 'j'},
       {kOff, noLink("avr_wr_pm")}},
      {"AvrWritePm",
       [](ProgCommands& c) { return c.AvrWritePm(0x1234); },
       wrong(0, 0x00),
       false,
       {'u', 0x34, 0x12, 'b', 'j'},
       {"Не удается произвести запись (pm)"}},
      {"AvrWriteDm",
       [](ProgCommands& c) { return c.AvrWriteDm(0x5A); },
       healthy(),
       true,
       {'w', 0x5A},
       {}},
      {"AvrWriteDm",
       [](ProgCommands& c) { return c.AvrWriteDm(0x5A); },
       silentFrom(0),
       false,
       {'w', 0x5A, 'b', 'j'},
       {kOff, noLink("avr_wr_dm")}},
      {"AvrWriteDm",
       [](ProgCommands& c) { return c.AvrWriteDm(0x5A); },
       wrong(0, 0xFF),
       false,
       {'w', 0x5A, 'b', 'j'},
       {"Не удается произвести запись (dm)"}},
      // AvrErase: AvrProgMode runs in every case and decides.
      {"AvrErase", &ProgCommands::AvrErase, healthy(), true, {'z', 'i', 's'}, {}},
      {"AvrErase",
       &ProgCommands::AvrErase,
       drop(0),
       true,
       {'z', 'b', 'j', 'i', 's'},
       {noLink("avr_erase")}},
      {"AvrErase",
       &ProgCommands::AvrErase,
       silentFrom(0),
       false,
       {'z', 'b', 'j', 'i', 's', 'b', 'j'},
       {kOff, noLink("avr_erase"), kOff, noLink("avr_prog_mode")}},
      {"AvrErase",
       &ProgCommands::AvrErase,
       wrong(2, 0x00),
       false,
       {'z', 'i', 's', 'b', 'j'},
       {"Микросхема не отвечает"}},
  };
  return all;
}

TEST(CommandsTableTest, EveryWrapperSendsItsBytesAndReportsInOrder) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.name) + " fault kind " + std::to_string(c.fault.kind) + " at " +
                 std::to_string(c.fault.at));
    FakeLink link;
    link.open("COM1");
    RecordingNotifier notifier;
    SimpleComm comm{link, notifier};
    ProgCommands commands{comm, notifier};
    ModelBox box(link, c.fault);

    EXPECT_EQ(c.call(commands), c.result);
    EXPECT_EQ(link.sent, c.sent);
    EXPECT_EQ(notifier.messages(), c.messages);
    EXPECT_EQ(notifier.events.size(), c.messages.size());  // no questions asked
    // A healthy box never keeps a wrapper waiting: nothing is read that is not answered.
    if (c.fault.kind == Fault::None) {
      EXPECT_EQ(link.missed, 0u);
    }
  }
}

TEST_F(CommandsTest, WordsArriveLowByteFirst) {
  ModelBox box(link, healthy());
  uint16_t pic = 0;
  uint16_t avr = 0;
  ASSERT_TRUE(commands.PicReadPm(pic));
  ASSERT_TRUE(commands.AvrReadPm(avr));
  EXPECT_EQ(pic, 0x1234);
  EXPECT_EQ(avr, 0x940C);
  uint8_t dm = 0;
  ASSERT_TRUE(commands.PicReadDm(dm));
  EXPECT_EQ(dm, 0xA7);
  ASSERT_TRUE(commands.AvrReadDm(dm));
  EXPECT_EQ(dm, 0x5E);
}

TEST_F(CommandsTest, SignatureKeepsTheOrderReceived) {
  ModelBox box(link, healthy());
  std::array<uint8_t, 3> sig{};
  ASSERT_TRUE(commands.AvrReadSig(sig));
  EXPECT_EQ(sig, (std::array<uint8_t, 3>{0x1E, 0x93, 0x01}));
}

TEST_F(CommandsTest, CheckCardSetsPresenceOnlyOnAVerdict) {
  struct Row {
    uint8_t answer;
    bool result;
    bool present;  // starting from true
  };
  for (const Row& row : {Row{0, true, false}, Row{1, true, true}, Row{2, false, true}}) {
    FakeLink link;
    link.open("COM1");
    SimpleComm comm{link, notifier};
    ProgCommands commands{comm, notifier};
    ModelBox box(link, healthy());
    box.presence = row.answer;
    bool present = true;
    EXPECT_EQ(commands.CheckCard(present), row.result) << int(row.answer);
    EXPECT_EQ(present, row.present) << int(row.answer);
  }
}

TEST_F(CommandsTest, ReadVersionKeepsWhatCame) {
  struct Row {
    Fault fault;
    bool result;
    std::string text;
  };
  for (const Row& row : {Row{healthy(), true, kVersion}, Row{silentFrom(5), false, "ZU-TE"},
                         Row{silentFrom(0), false, ""}}) {
    FakeLink link;
    link.open("COM1");
    SimpleComm comm{link, notifier};
    ProgCommands commands{comm, notifier};
    ModelBox box(link, row.fault);
    std::string text = "stale";
    EXPECT_EQ(commands.ReadVersion(text), row.result);
    EXPECT_EQ(text, row.text);
  }
}

// What the known boxes send passes; what other answers or noise make of nine characters
// does not (the first two: what a host saw after another host died with commands in flight).
TEST(BoardText, NameHyphenVersion) {
  for (const char* good : {"VBOX-1.00", "TBOX-1.00", "A1B2C-3.4", "X-1234567"}) {
    EXPECT_TRUE(IsBoardText(good)) << good;
  }
  const std::vector<std::string> bad = {"?\xFF?\xFF?\xFF?\xFF?",
                                        "BOX-1.00T",
                                        "TBOX-1.0 ",
                                        " TBOX-1.0",
                                        "TBOX_1.00",
                                        "1BOX-1.00",
                                        "TBOX-.100",
                                        "TBOX-100.",
                                        "TBOX-1.00\r",
                                        "TBOX-1.0",
                                        "-TBOX1.00",
                                        std::string("TBOX-1.0\0", 9),
                                        "ZU-TEST.9",
                                        "\xCF\xEB\xE0\xF2\xE0-1.05"};
  for (const std::string& text : bad) EXPECT_FALSE(IsBoardText(text)) << text;
}

// Any open box's text keeps commands in flight; only one from the fast exchange's version on
// (compared number by number) gets the fast card EEPROM exchange; one at a time switches
// both off.
TEST(BoardText, TheOpenBoxAndItsFastExchangeByVersion) {
  struct Row {
    const char* text;
    bool openBox, fast;
  };
  const Row rows[] = {
      {"VBOX-1.00", false, false}, {"TBOX-1.00", true, false}, {"TBOX-1.09", true, false},
      {"TBOX-0.99", true, false},  {"TBOX-1..1", true, false}, {"TBOX-1.10", true, true},
      {"TBOX-1.11", true, true},   {"TBOX-1.20", true, true},  {"TBOX-2.00", true, true},
      {"TBOX-10.0", true, true},   {"TBOX-9.01", true, true},  {"XBOX-1.10", false, false},
      {"TBOXX1.10", false, false}, {"TBOX-1.1", false, false}, {"", false, false},
  };

  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(IsOpenBoxText(r.text), r.openBox);
    EXPECT_EQ(IsFastExchangeText(r.text), r.fast);
    FakeLink link;
    RecordingNotifier notifier;
    SimpleComm comm{link, notifier};
    ProgCommands commands{comm, notifier};
    commands.setBoardText(r.text);
    EXPECT_EQ(commands.inFlight(), r.openBox);
    EXPECT_EQ(commands.fastExchange(), r.fast);
    commands.setOneAtATime(true);
    EXPECT_FALSE(commands.inFlight());
    EXPECT_FALSE(commands.fastExchange());
  }
  EXPECT_TRUE(IsFastExchangeText(kOpenBoxBoardText));
}

// The check after a fast read's cells: CRC-16/X-25's check value, and the two bytes a read
// of two cells ends with.
TEST(FastReadCheck, Crc16X25) {
  const std::string nine = "123456789";
  EXPECT_EQ(Crc16X25(reinterpret_cast<const uint8_t*>(nine.data()), nine.size()), 0x906E);
  EXPECT_EQ(Crc16X25(nullptr, 0), 0x0000);
  const uint8_t cells[] = {0x00, 0xFF};
  EXPECT_NE(Crc16X25(cells, 1), Crc16X25(cells + 1, 1));
  const uint8_t flipped[] = {0x01, 0xFF};
  EXPECT_NE(Crc16X25(cells, 2), Crc16X25(flipped, 2));
}

// The board check asks once more after characters that are no board text, having let the
// line fall quiet; a silent box is asked once.
TEST(BoardCheck, AsksOnceMoreAfterAnythingButABoardText) {
  const std::string stale(40, '\x0D');
  struct Row {
    const char* name;
    std::vector<std::string> answers;  // to each 'f' in turn
    bool result;
    std::string text;
    size_t asked;
  };
  const Row rows[] = {
      {"a board text", {"VBOX-1.00"}, true, "VBOX-1.00", 1},
      {"other answers first", {"?\xFF?\xFF?\xFF?\xFF?" + stale, "TBOX-1.00"}, true, "TBOX-1.00", 2},
      {"one character lost", {"BOX-1.00TBOX-1.00", "TBOX-1.00"}, true, "TBOX-1.00", 2},
      {"a short answer", {"TBOX", "TBOX-1.00"}, true, "TBOX-1.00", 2},
      {"silent", {}, false, "", 1},
      {"never a board text",
       {"BOX-1.00T", "?\xFF?\xFF?\xFF?\xFF?"},
       false,
       "?\xFF?\xFF?\xFF?\xFF?",
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeLink link;
    link.open("COM1");
    size_t asked = 0;
    link.onSend = [&](uint8_t b, size_t, std::deque<uint8_t>& out) {
      if (b != 'f') return;
      if (asked < row.answers.size())
        out.insert(out.end(), row.answers[asked].begin(), row.answers[asked].end());
      ++asked;
    };
    RecordingNotifier notifier;
    SimpleComm comm{link, notifier};
    ProgCommands commands{comm, notifier};
    std::string text;
    EXPECT_EQ(commands.BoardCheck(text), row.result);
    EXPECT_EQ(text, row.text);
    EXPECT_EQ(asked, row.asked);
    EXPECT_EQ(link.sent, Bytes(row.asked, 'f'));
    EXPECT_TRUE(link.pending.empty()) << "the stale answers were let go";
    EXPECT_EQ(notifier.events.size(), 0u);
  }
}

TEST_F(CommandsTest, ReadCfKeepsTheWholeWordsRead) {
  struct Row {
    Fault fault;
    size_t bytes;
  };
  // Word 5 failing at its low or its high byte leaves the first four words.
  for (const Row& row :
       {Row{healthy(), 16}, Row{silentFrom(8), 8}, Row{silentFrom(9), 8}, Row{silentFrom(0), 0}}) {
    FakeLink link;
    link.open("COM1");
    SimpleComm comm{link, notifier};
    ProgCommands commands{comm, notifier};
    ModelBox box(link, row.fault);
    MemImage cf;
    cf.assign(Bytes(40, 0xEE));  // whatever was there before goes
    cf.seek(7);
    commands.PicReadCf(cf);
    EXPECT_EQ(cf.bytes(), Bytes(kCfAnswer.begin(), kCfAnswer.begin() + row.bytes));
  }
}

TEST_F(CommandsTest, WriteCfStartsAtThePositionAndFillsAShortImage) {
  ModelBox box(link, healthy());
  MemImage cf;
  cf.assign(cat({{0xAA, 0xBB}, cfSentUpTo(7), {0x07}}));  // one byte of word 7 only
  cf.seek(2);
  ASSERT_TRUE(commands.PicWriteCf(cf));
  EXPECT_EQ(link.sent, cat({{'q'}, cfSentUpTo(7), {0x07, 0xFF}}));
}

TEST_F(CommandsTest, StreamStartsLeaveTheFirstByteToTheCaller) {
  ModelBox box(link, healthy());
  uint8_t b = 0;
  ASSERT_TRUE(commands.EeReadStart());
  ASSERT_TRUE(comm.ReceiveByte(b));
  EXPECT_EQ(b, kFirstEeByte);
  ASSERT_TRUE(commands.EeWriteStart());
  ASSERT_TRUE(comm.ReceiveByte(b));
  EXPECT_EQ(b, kFirstHandshake);
}

// The open box's write window, against a box that takes each write unit at once and keeps
// its acknowledge until the host reads it: how many units are in flight at the worst moment,
// and how many of them make the box program. An AVR flash word of 0xFFFF programs nothing
// on the open box, so a run of them may fill its buffer (the round trip behind a USB adapter
// would otherwise stall on units that take no time); every other unit counts.
class WindowBox : public ByteLink {
 public:
  WindowBox(uint8_t command, size_t argBytes, bool erasedFree, size_t refuse)
      : command_(command), argBytes_(argBytes), erasedFree_(erasedFree), refuse_(refuse) {}
  OpenResult open(const std::string&) override {
    open_ = true;
    return OpenResult::Ok;
  }
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  void send(uint8_t b) override {
    purges += answers_.size();
    answers_.clear();
    programming_.clear();
    take(b);
  }
  void sendAhead(const uint8_t* bytes, size_t n) override {
    for (size_t i = 0; i < n; ++i) take(bytes[i]);
  }
  bool receive(uint8_t& b) override {
    if (answers_.empty()) return false;
    b = answers_.front();
    answers_.pop_front();
    if (programming_.front()) --programmingInFlight_;
    programming_.pop_front();
    return true;
  }

  size_t units = 0, maxInFlight = 0, maxProgramming = 0, programmedAfterRefusal = 0;
  size_t purges = 0;

 private:
  void take(uint8_t b) {
    if (args_.empty() && b != command_) return;  // the power-off after a refusal: no answer
    args_.push_back(b);
    if (args_.size() < 1 + argBytes_) return;
    const bool programs = !(erasedFree_ && std::all_of(args_.begin() + 1, args_.end(),
                                                       [](uint8_t a) { return a == 0xFF; }));
    args_.clear();
    if (units > refuse_ && programs) ++programmedAfterRefusal;
    answers_.push_back(units == refuse_ ? 0x00 : kAck);
    programming_.push_back(programs);
    ++units;
    if (programs) ++programmingInFlight_;
    maxInFlight = std::max(maxInFlight, answers_.size());
    maxProgramming = std::max(maxProgramming, programmingInFlight_);
  }

  uint8_t command_;
  size_t argBytes_;
  bool erasedFree_;
  size_t refuse_;
  bool open_ = false;
  Bytes args_;
  std::deque<uint8_t> answers_;
  std::deque<bool> programming_;
  size_t programmingInFlight_ = 0;
};

// A line that brings one stray byte when the test says: it reaches the host ahead of any
// answer until a send's purge throws it away, and counts it then.
class StrayByteLink : public ByteLink {
 public:
  explicit StrayByteLink(ByteLink& inner) : inner_(inner) {}
  void stray(uint8_t b) { stray_ = b; }
  OpenResult open(const std::string& name) override { return inner_.open(name); }
  void close() override { inner_.close(); }
  bool isOpen() const override { return inner_.isOpen(); }
  void send(uint8_t b) override {
    if (stray_) ++dropped_;
    stray_.reset();
    inner_.send(b);
  }
  void sendAhead(const uint8_t* bytes, size_t n) override { inner_.sendAhead(bytes, n); }
  bool receive(uint8_t& b) override {
    if (!stray_) return inner_.receive(b);
    b = *stray_;
    stray_.reset();
    return true;
  }
  uint64_t discarded() const override { return inner_.discarded() + dropped_; }

 private:
  ByteLink& inner_;
  std::optional<uint8_t> stray_;
  uint64_t dropped_ = 0;
};

// With commands in flight, the first byte of a batch sent with nothing outstanding goes with
// the purge: a byte the line brought before it is thrown away and counted as noise, never
// taken as the batch's first answer.
TEST(BatchPurge, AStrayByteBeforeABatchIsNoiseNotTheFirstAnswer) {
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write ? "flash write run" : "flash read run");
    sim::SimLink box(10);  // AT90S8515
    box.box().setOpenBox(true);
    auto& flash = box.box().card()->chip.program();
    for (size_t i = 0; i < flash.size(); ++i) {
      flash[i] = write ? 0xFFFF : static_cast<uint16_t>(i * 0x0101 + 3);  // erased to be written
    }
    StrayByteLink line(box);
    line.open("SIM");
    RecordingNotifier notifier;
    SimpleComm comm{line, notifier};
    ProgCommands commands{comm, notifier};
    commands.setBoardText(kOpenBoxBoardText);
    ASSERT_TRUE(commands.inFlight());
    ASSERT_TRUE(commands.AvrProgMode());
    ASSERT_TRUE(commands.LoadAddr(0));
    const uint64_t before = line.discarded();
    line.stray(0x0D);  // an acknowledgement's value: a write run would take it as one
    constexpr uint32_t kWords = 300;  // more than one batch
    uint32_t done = 0;
    if (write) {
      uint16_t next = 0;
      ASSERT_TRUE(commands.AvrWritePmRun(
          kWords, [&] { return static_cast<uint16_t>(0x4000 + next++); }, [&] { ++done; }));
      for (uint32_t i = 0; i < kWords; ++i) ASSERT_EQ(flash[i], 0x4000 + i) << i;
    } else {
      std::vector<uint16_t> got;
      ASSERT_TRUE(commands.AvrReadPmRun(kWords, [&](uint16_t w) { got.push_back(w); }));
      done = static_cast<uint32_t>(got.size());
      EXPECT_EQ(got, std::vector<uint16_t>(flash.begin(), flash.begin() + kWords));
    }
    EXPECT_EQ(done, kWords);
    EXPECT_EQ(line.discarded() - before, 1u);
    EXPECT_EQ(notifier.events.size(), 0u);
  }
}

TEST(WriteWindowTest, ErasedFlashWordsFillTheBufferAndProgrammingUnitsStayBounded) {
  // 300 erased words, 40 programmed, 300 erased, then 60 alternating; refused in the
  // programmed stretch, in the alternating one, or not at all.
  std::vector<uint16_t> flash;
  flash.insert(flash.end(), 300, 0xFFFF);
  for (uint16_t i = 0; i < 40; ++i) flash.push_back(static_cast<uint16_t>(0x1200 + i));
  flash.insert(flash.end(), 300, 0xFFFF);
  for (uint16_t i = 0; i < 60; ++i) flash.push_back(i % 2 ? 0xFFFF : 0x00FF);
  const std::vector<uint16_t> eeprom(700, 0xFF);  // an EEPROM write programs whatever the byte
  struct Row {
    const char* name;
    bool avrFlash;
    const std::vector<uint16_t>& values;
    size_t maxInFlight;
  };
  const Row rows[] = {
      {"flash", true, flash, ProgCommands::Window(3, 1)},
      {"eeprom", false, eeprom, kWriteWindow},
  };
  for (const Row& r : rows) {
    for (const size_t refuse : {size_t{1000}, size_t{320}, size_t{660}}) {
      SCOPED_TRACE(std::string(r.name) + " refused at " + std::to_string(refuse));
      WindowBox box(r.avrFlash ? 'u' : 'w', r.avrFlash ? 2 : 1, r.avrFlash, refuse);
      box.open("TBOX");
      RecordingNotifier notifier;
      SimpleComm comm{box, notifier};
      ProgCommands commands{comm, notifier};
      commands.setBoardText(kOpenBoxBoardText);
      size_t next = 0, done = 0;
      const auto value = [&] { return r.values[next++]; };
      const auto acked = [&] { ++done; };
      const bool ok = r.avrFlash ? commands.AvrWritePmRun(r.values.size(), value, acked)
                                 : commands.AvrWriteDmRun(r.values.size(), value, acked);
      const bool refused = refuse < r.values.size();
      EXPECT_EQ(ok, !refused);
      EXPECT_EQ(done, refused ? refuse : r.values.size());
      EXPECT_EQ(box.maxInFlight, r.maxInFlight);
      EXPECT_EQ(box.maxProgramming, kWriteWindow);
      EXPECT_LT(box.programmedAfterRefusal, kWriteWindow);
      // One purge per batch sent with nothing outstanding, and none took an answer away.
      EXPECT_EQ(box.purges, 0u);
    }
  }
}

}  // namespace
}  // namespace tarvik
