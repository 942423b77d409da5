// The AVR memory operations on their edges: empty, odd and oversized images, the read sizes
// of the card types, and the loader write of a card type without an AVR loader.
#include "tests/ops/bench.h"

namespace tarvik::test {
namespace {

OpContext Ctx(Bench& b) {
  return OpContext{b.session.commands(), b.session.comm(),      b.im(),
                   b.session.fields(),   b.session.cardIndex(), b.front};
}

// The writers send and compare all of msWork, whatever the card type's sizes, and never an
// odd last byte; an empty image is verified with nothing to compare.
TEST(AvrOpsEdges, WritersSendWholeWordsOfTheWholeImage) {
  struct Case {
    const char* name;
    bool (*run)(OpContext&);
    std::vector<uint8_t> image;
    std::vector<uint8_t> expected;  // the start of the chip's memory afterwards
    std::vector<int> progress;
  };
  const Case cases[] = {
      {"flash, empty", AvrWritePmImage, {}, {0xFF, 0xFF}, {0, 0}},
      {"eeprom, empty", AvrWriteDmImage, {}, {0xFF}, {0, 0}},
      {"flash, odd length",
       AvrWritePmImage,
       {0x11, 0x22, 0x33, 0x44, 0x55},
       {0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF},
       {0, 50, 100, 0, 50, 100}},
      {"flash, longer than the read size",
       AvrWritePmImage,
       {1, 2, 3, 4, 5, 6, 7, 8},
       {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF},
       {0, 25, 50, 75, 100, 0, 25, 50, 75, 100}},
      {"eeprom, longer than the read size",
       AvrWriteDmImage,
       {9, 8, 7},
       {9, 8, 7, 0xFF},
       {0, 33, 66, 100, 0, 33, 66, 100}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b(10);
    b.session.fields().AvrPmSize = 1;
    b.session.fields().AvrDmBytes = 1;
    b.session.commands().AvrErase();
    b.im().msWork.assign(k.image);
    b.front.clearRecord();
    b.front.statusText = "X";
    OpContext c = Ctx(b);
    EXPECT_TRUE(k.run(c)) << ::testing::PrintToString(b.front.messages());
    EXPECT_EQ(b.front.statusText, "XПроверяем..");
    EXPECT_EQ(b.front.progress, k.progress);
    const auto memory = k.run == AvrWritePmImage
                            ? Wrapped(b.chip().program(), k.expected.size() / 2)
                            : Wrapped(b.chip().data(), k.expected.size());
    EXPECT_EQ(memory, k.expected);
    EXPECT_TRUE(b.box().powered());
  }
}

TEST(AvrOpsEdges, ReadsYieldTheCardTypesSizes) {
  struct Case {
    int card;
    size_t flashBytes;
    size_t eepromBytes;
  };
  for (const auto& k : {Case{8, 4096, 128}, Case{10, 8192, 512}}) {
    SCOPED_TRACE(k.card);
    Bench b(k.card);
    FillAvrCard(b, 2);
    b.session.commands().AvrProgMode();
    OpContext c = Ctx(b);
    ASSERT_TRUE(AvrReadPmImage(c));
    EXPECT_EQ(b.im().msWork.bytes(), FlashBytes(b, k.flashBytes));
    ASSERT_TRUE(AvrReadDmImage(c));
    EXPECT_EQ(b.im().msWork.bytes(), Wrapped(b.chip().data(), k.eepromBytes));
    EXPECT_EQ(b.front.progress.back(), 100);
  }
}

// A card type without an AVR loader: nothing is written, msWork is left empty, and the result
// is the power-off's.
TEST(AvrOpsEdges, LoaderOfACardTypeWithoutOne) {
  Bench b(10);
  b.session.fields().EeType = 2;
  b.session.commands().AvrErase();
  b.im().msWork.assign(std::vector<uint8_t>{1, 2});
  OpContext c = Ctx(b);
  EXPECT_TRUE(AvrWriteLoader(c));
  EXPECT_TRUE(b.im().msWork.empty());
  EXPECT_EQ(b.chip().program()[0], 0xFFFF);
  EXPECT_EQ(b.front.statusText, "Записываем LOADER..Проверяем..");
  EXPECT_FALSE(b.box().powered());
}

}  // namespace
}  // namespace tarvik::test
