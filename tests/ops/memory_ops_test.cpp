// The memory operations on their own: command order as the box sees it, progress values,
// the messages with their number formats, and what each leaves in the images.
#include "tests/ops/bench.h"

namespace tarvik::test {
namespace {

struct Ops {
  explicit Ops(int card) : b(card) {}
  OpContext ctx() {
    return OpContext{b.session.commands(), b.session.comm(),      b.im(),
                     b.session.fields(),   b.session.cardIndex(), b.front};
  }
  Bench b;
};

TEST(PicOps, ProgressRunsFromZeroToHundredByUnit) {
  Ops o(0);
  o.b.session.fields().PicPmWords = 3;
  o.b.session.commands().PicProgMode();
  OpContext c = o.ctx();
  ASSERT_TRUE(PicReadPmImage(c));
  EXPECT_EQ(o.b.front.progress, (std::vector<int>{0, 33, 66, 100}));
  EXPECT_EQ(o.b.im().msPIC_PM.size(), 6u);
}

TEST(PicOps, WriteMismatchMessagesShowPositionsAndWordsInHex) {
  struct Case {
    const char* name;
    bool (*run)(OpContext&);
    const char* message;
  };
  // A protected chip takes no writes and reads back zeros.
  const Case cases[] = {
      {"program", PicWritePmImage, "Ошибка записи PIC PM 0002:FFFF<>0000"},
      {"data", PicWriteDmImage, "Ошибка записи PIC DM 0001:00A5<>0000"},
      {"loader", PicWriteLoader, "Ошибка сравнения при записи LOADERа 1 "},
      {"loader area", [](OpContext& c) { return PicRestoreLoaderArea(c, c.im.msPIC_PM); },
       "Ошибка сравнения при выгрузки LOADERa"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Ops o(3);
    o.b.chip().picWriteConfig(7, 0x0000);
    o.b.im().msPIC_PM.assign(std::vector<uint8_t>{0xFF, 0xFF, 0x12, 0x34});
    o.b.im().msPIC_DM.assign(std::vector<uint8_t>{0xA5, 0x00});
    o.b.session.fields().EraseDelay = 75;
    o.b.session.commands().PicProgMode();
    OpContext c = o.ctx();
    EXPECT_FALSE(k.run(c));
    ASSERT_EQ(o.b.front.messages().size(), 1u);
    EXPECT_EQ(o.b.front.messages()[0].rfind(k.message, 0), 0u) << o.b.front.messages()[0];
    EXPECT_FALSE(o.b.box().powered());
    EXPECT_EQ(o.b.box().delayByte(), 75);
  }
}

TEST(PicOps, TopBitsOfAProgramWordAreNeitherSentNorCompared) {
  Ops o(0);
  o.b.im().msPIC_PM.assign(std::vector<uint8_t>{0xFF, 0xFF, 0x34, 0xD2});
  o.b.session.fields().EraseDelay = 155;  // the chip's programming time, as the workflows set it
  o.b.session.commands().PicProgMode();
  OpContext c = o.ctx();
  ASSERT_TRUE(PicWritePmImage(c)) << ::testing::PrintToString(o.b.front.messages());
  EXPECT_EQ(o.b.chip().program()[0], 0x3FFF);
  EXPECT_EQ(o.b.chip().program()[1], 0x1234);
  EXPECT_TRUE(o.b.box().powered()) << "a write leaves the box in programming mode";
}

TEST(PicOps, ProtectionCheckLeavesTheConfigurationImageAsItWas) {
  struct Case {
    const char* name;
    uint16_t word;
    uint64_t silentFrom;  // host byte (from the check's first) that gets no answer; 0: none
    bool passes;
    const char* lastMessage;
  };
  // 'i' and 'k' enter programming mode; the third byte is the configuration read 'p'.
  const Case cases[] = {
      {"loader word", 0x3FF9, 0, true, nullptr},
      {"protected", 0x3FE9, 0, false, "Установлен бит защиты"},
      {"read falls silent", 0x3FF9, 3, false, "Нет связи с программатором (check lb)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Ops o(0);
    o.b.chip().picWriteConfig(7, k.word);
    o.b.im().msPIC_CF.assign(std::vector<uint8_t>{1, 2, 3});
    if (k.silentFrom != 0)
      o.b.box().faults().silentFromHostByte = o.b.box().hostBytes() + k.silentFrom;
    OpContext c = o.ctx();
    EXPECT_EQ(PicCheckProtection(c), k.passes);
    // A failed read must not leave a part of the chip's words where the loaded file's
    // configuration was: the next PIC write would program them.
    EXPECT_EQ(o.b.im().msPIC_CF.bytes(), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(o.b.box().powered());
    if (k.lastMessage) {
      ASSERT_FALSE(o.b.front.messages().empty());
      EXPECT_EQ(o.b.front.messages().back(), k.lastMessage);
    } else {
      EXPECT_TRUE(o.b.front.messages().empty());
    }
  }
}

TEST(PicOps, DataProtectionAloneRefusesA628) {
  Ops o(3);
  o.b.chip().picWriteConfig(7, 0x3EFF);  // CPD programmed, program memory unprotected
  OpContext c = o.ctx();
  EXPECT_FALSE(PicCheckProtection(c));
  EXPECT_EQ(o.b.front.messages(), std::vector<std::string>{"Установлен бит защиты"});
}

TEST(AvrOps, VerificationCountsDifferingUnitsAndOnlyTheFlashWriterPowersOff) {
  struct Case {
    const char* name;
    bool (*run)(OpContext&);
    bool poweredAfter;
  };
  for (const auto& k :
       {Case{"flash", AvrWritePmImage, false}, Case{"eeprom", AvrWriteDmImage, true}}) {
    SCOPED_TRACE(k.name);
    Ops o(10);
    o.b.chip().avrWriteLockBits(0xFD);  // LB1: further programming disabled, reads still work
    // Eight bytes: three flash words or three EEPROM bytes differ from the erased chip.
    o.b.im().msWork.assign(std::vector<uint8_t>{0x00, 0x00, 0xFF, 0xFF, 0x12, 0xFF, 0xFF, 0x00});
    if (k.run == AvrWriteDmImage) {
      o.b.im().msWork.assign(std::vector<uint8_t>{0x00, 0xFF, 0xFF, 0x12, 0xFF, 0xFF, 0x00, 0xFF});
    }
    o.b.session.commands().AvrProgMode();
    OpContext c = o.ctx();
    o.b.front.statusText = "X";
    EXPECT_FALSE(k.run(c));
    EXPECT_EQ(o.b.front.statusText, "XПроверяем..Ошибка!");
    EXPECT_EQ(o.b.front.messages(), std::vector<std::string>{"3 ОШИБОК ОБНАРУЖЕНО"});
    EXPECT_EQ(o.b.box().powered(), k.poweredAfter);
  }
}

TEST(AvrOps, FlashReadStopsAtTheMissingWordAndKeepsTheWordsBefore) {
  Ops o(10);
  o.b.session.commands().AvrProgMode();
  // 'A' and its two address bytes, then one 't' per word: the 100th 't' gets no answer.
  o.b.box().faults().silentFromHostByte = o.b.box().hostBytes() + 3 + 100;
  OpContext c = o.ctx();
  EXPECT_FALSE(AvrReadPmImage(c));
  EXPECT_EQ(o.b.im().msWork.size(), 198u);
  EXPECT_FALSE(o.b.front.messages().empty());
}

// --- card EEPROM through the loader (the scripted stand-in answers for the loader) ----------

struct EeCase {
  int card;
  size_t bytes;
  uint16_t sentCount;
};

TEST(CardEeprom, WritePadsToWholePagesAndVerifyComparesTheImageOnly) {
  const EeCase cases[] = {{0, 1000, 1008}, {1, 8192, 8192}, {12, 32768, 0x8000}, {8, 1, 16}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.card);
    Ops o(k.card);
    o.b.box().faults().scriptedLoader = true;
    const auto data = Pattern(k.bytes, 3);
    o.b.im().msWork.assign(data);
    OpContext c = o.ctx();
    ASSERT_TRUE(CardEeWrite(c)) << ::testing::PrintToString(o.b.front.messages());
    EXPECT_EQ(o.b.box().sizeCount(), k.sentCount);
    EXPECT_EQ(o.b.im().msCheck.size(), k.sentCount);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), o.b.eeprom().cells().begin()));
    ASSERT_TRUE(CardEeVerify(c));
    EXPECT_EQ(o.b.box().sizeCount(), k.bytes & 0xFFFF);
    EXPECT_EQ(o.b.im().msCheck.bytes(), data);
    EXPECT_EQ(o.b.front.progress.back(), 100);
    EXPECT_FALSE(o.b.box().powered());
  }
}

// Passes every byte on to the box and keeps a copy: the order the box sees.
class RecordingLink : public ByteLink {
 public:
  explicit RecordingLink(ByteLink& inner) : inner_(inner) {}
  OpenResult open(const std::string& name) override { return inner_.open(name); }
  void close() override { inner_.close(); }
  bool isOpen() const override { return inner_.isOpen(); }
  void send(uint8_t b) override {
    sent.push_back(b);
    inner_.send(b);
  }
  bool receive(uint8_t& b) override { return inner_.receive(b); }
  std::string sent;

 private:
  ByteLink& inner_;
};

// Each transfer brings the card up in its own order, as the box sees it: the read sets the
// size after the reset release, the write before the power, the verify between the clock
// and the reset release ('i' comes first in the power-on and the reset release).
TEST(CardEeprom, EachTransferBringsTheCardUpInItsOwnOrder) {
  Ops o(0);  // 24C16: the read takes 2048 bytes
  o.b.box().faults().scriptedLoader = true;
  RecordingLink rec(o.b.link);
  SimpleComm comm(rec, o.b.front);
  ProgCommands cmd(comm, o.b.front);
  OpContext c{cmd, comm, o.b.im(), o.b.session.fields(), o.b.session.cardIndex(), o.b.front};
  struct Case {
    const char* name;
    bool (*run)(OpContext&);
    std::string bringUp;
  };
  const Case cases[] = {
      {"write", CardEeWrite, std::string("g\xF0\x03") + "iaGiIe"},  // 1000 bytes: 63 pages
      {"verify", CardEeVerify, std::string("iaGg\xE8\x03") + "iId"},
      {"read", CardEeRead, std::string("iaGiIg") + '\0' + '\x08' + "d"},
  };
  o.b.im().msWork.assign(Pattern(1000, 4));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rec.sent.clear();
    ASSERT_TRUE(k.run(c)) << ::testing::PrintToString(o.b.front.messages());
    EXPECT_EQ(testing::PrintToString(rec.sent.substr(0, k.bringUp.size())),
              testing::PrintToString(k.bringUp));
  }
}

TEST(CardEeprom, FailuresAndTheirMessages) {
  struct Case {
    const char* name;
    void (*fault)(Bench&);
    bool (*run)(OpContext&);
    const char* message;
    int times = 1;  // how often the message is shown
    // The box is left inside the write stream, where the host's power-off is taken as data.
    bool insideStream = false;
    // The message on the open box's fast card EEPROM exchange, when it is another.
    const char* fastMessage = nullptr;
  };
  // The bring-up before 'd' takes 9 host bytes (i a G i I g n n d), so silence from the 9th
  // leaves the stream without its first byte ('D' and its bit time on the fast exchange).
  // The write sends g n n i a G i I e, then one data byte per request; in the fast exchange
  // 'E' and its bit time, then 32 data bytes at once: silence from the 10th host byte
  // leaves it without its first request.
  const Case cases[] = {
      {"bad request", [](Bench& b) { b.box().faults().badRequestAt = 33; }, CardEeWrite,
       "Карточка не отвечает (bad ask) 33 49"},
      {"size not acknowledged",
       [](Bench& b) { b.box().faults().silentFromHostByte = b.box().hostBytes() + 1; }, CardEeWrite,
       "Нет связи с программатором (set size)", 2},
      {"request missing",
       [](Bench& b) { b.box().faults().silentFromHostByte = b.box().hostBytes() + 10; },
       CardEeWrite, "Нет связи с программатором (not ask) 2", 1, true,
       "Нет связи с программатором (not ask) 1"},
      {"three bytes differ",
       [](Bench& b) {
         for (size_t i : {1u, 7u, 40u}) b.eeprom().cells()[i] ^= 0x10;
       },
       CardEeVerify, "Обнаружено 3 ошибок"},
      {"only the last byte differs", [](Bench& b) { b.eeprom().cells()[63] ^= 0x01; },
       CardEeVerify, "Обнаружено 1 ошибок"},
      {"read falls silent",
       [](Bench& b) { b.box().faults().silentFromHostByte = b.box().hostBytes() + 9; }, CardEeRead,
       "Нет связи с программатором (read eeprom) 1"},
      {"verify falls silent",
       [](Bench& b) { b.box().faults().silentFromHostByte = b.box().hostBytes() + 9; },
       CardEeVerify, "Нет связи с программатором (EEPROM VERIFY) 1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Ops o(0);
    o.b.box().faults().scriptedLoader = true;
    const auto data = Pattern(64, 1);
    o.b.eeprom().cells().assign(data.begin(), data.end());
    o.b.eeprom().cells().resize(2048, 0xFF);
    o.b.im().msWork.assign(data);
    k.fault(o.b);
    OpContext c = o.ctx();
    EXPECT_FALSE(k.run(c));
    ASSERT_FALSE(o.b.front.messages().empty());
    const std::string message =
        k.fastMessage && o.b.session.commands().fastExchange() ? k.fastMessage : k.message;
    EXPECT_EQ(o.b.front.messages().back(), message);
    const auto messages = o.b.front.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), message), k.times);
    if (!k.insideStream) {
      EXPECT_FALSE(o.b.box().powered());
    }
  }
}

TEST(CardEeprom, EmptyImageIsRefusedSilentlyWithNothingSent) {
  Ops o(0);
  OpContext c = o.ctx();
  const uint64_t before = o.b.box().hostBytes();
  EXPECT_FALSE(CardEeWrite(c));
  EXPECT_FALSE(CardEeVerify(c));
  EXPECT_EQ(o.b.box().hostBytes(), before);
  EXPECT_TRUE(o.b.front.messages().empty());
  EXPECT_TRUE(o.b.front.progress.empty()) << "refused before the bar is reset";
}

}  // namespace
}  // namespace tarvik::test
