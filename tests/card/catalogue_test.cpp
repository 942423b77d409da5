#include "card/catalogue.h"

#include <gtest/gtest.h>

#include "card/image.h"

namespace tarvik {
namespace {

TEST(Catalogue, DashKeepsTheOtherFamilysFields) {
  CardFields f;
  ApplyCardType(f, 12);
  ApplyCardType(f, 3);
  EXPECT_EQ(f.PicPmWords, 2048);
  EXPECT_EQ(f.PicDmBytes, 128);
  EXPECT_EQ(f.EeBytes, 8192u);
  EXPECT_EQ(f.EeType, 3);
  EXPECT_EQ(f.AvrPmSize, 4096);  // from index 12
  EXPECT_EQ(f.AvrDmBytes, 512);
}

TEST(Catalogue, OutsideIndexChangesNothingAndIsPic) {
  CardFields f;
  ApplyCardType(f, 8);
  CardFields before = f;
  ApplyCardType(f, -1);
  ApplyCardType(f, 13);
  EXPECT_EQ(f.AvrPmSize, before.AvrPmSize);
  EXPECT_EQ(f.EeType, 7);
  EXPECT_EQ(FamilyOf(-1), Family::Pic);
  EXPECT_EQ(FamilyOf(7), Family::Pic);
  EXPECT_EQ(FamilyOf(8), Family::Avr);
  EXPECT_STREQ(CardTypeText(-1), "");
  EXPECT_STREQ(CardTypeText(13), "");
  EXPECT_STREQ(CardTypeText(12), "FUNCARD (AT90S8515 + 24C256)");
}

TEST(Catalogue, EveryRowsSizesAgreeWithItsEeType) {
  for (const auto& row : kCardTypes) {
    EXPECT_EQ(row.eeBytes, EeReadSize(row.eeType)) << row.text;
    EXPECT_NE(LoaderSlotFor(row.eeType), -1) << row.text;
    EXPECT_EQ(row.family == Family::Pic, PicLoaderSlotFor(row.eeType) != -1) << row.text;
  }
  EXPECT_EQ(FindCardType("funcard (at90s8515 + 24c256)"), 12);
  EXPECT_EQ(FindCardType("nothing"), -1);
  EXPECT_EQ(EeWritePage(1), 16u);
  EXPECT_EQ(EeWritePage(6), 64u);
  EXPECT_EQ(EeReadSize(9), 0u);
}

TEST(MemImage, GrowsWithFillAndReadsShortAtTheEnd) {
  MemImage m;
  m.seek(4);
  m.writeWord(0x1234);
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0], kFillByte);
  EXPECT_EQ(m[4], 0x34);
  EXPECT_EQ(m[5], 0x12);
  m.seek(5);
  uint16_t w = 0;
  EXPECT_FALSE(m.readWord(w));
  EXPECT_EQ(m.wordAt(4), 0x1234);
  EXPECT_EQ(m.wordAt(5), 0xFF12);
}

}  // namespace
}  // namespace tarvik
