#include "card/catalogue.h"

#include <gtest/gtest.h>

#include "card/image.h"

namespace tarvik {
namespace {

// The whole catalogue, row by row: the entry text (what the settings file stores), the
// family, and every field the row sets; 0 stands for a dash (the field is left as it was).
TEST(Catalogue, EveryRowAsTheCardTypeListShowsIt) {
  struct Row {
    const char* text;
    Family family;
    uint16_t picPmWords, picDmBytes, avrPmSize, avrDmBytes;
    uint32_t eeBytes;
    int32_t eeType;
    uint16_t eraseDelay;  // what the PIC workflows send with SetDelay
  };
  const Family P = Family::Pic, A = Family::Avr;
  const Row rows[kCardTypeCount] = {
      {"PICCARD1/GOLDWAFER (PIC16F84(A) + 24C16)", P, 1024, 64, 0, 0, 2048, 1, 155},
      {"GOLDWAFER2 (PIC16F84(A) + 24C64)", P, 1024, 64, 0, 0, 8192, 2, 155},
      {"PICCARD2 (PIC16F627 + 24C64)", P, 1024, 128, 0, 0, 8192, 3, 75},
      {"PICCARD2 (PIC16F628 + 24C64)", P, 2048, 128, 0, 0, 8192, 3, 75},
      {"PICCARD2 (PIC16F873 + 24C64)", P, 4096, 128, 0, 0, 8192, 3, 75},
      {"PICCARD2 (PIC16F874 + 24C64)", P, 4096, 128, 0, 0, 8192, 3, 75},
      {"PICCARD2 (PIC16F876 + 24C64)", P, 8192, 256, 0, 0, 8192, 3, 75},
      {"PICCARD2 (PIC16F877 + 24C64)", P, 8192, 256, 0, 0, 8192, 3, 75},
      {"JUPITER (AT90S2323[43] + 24C16)", A, 0, 0, 2048, 128, 2048, 7, 0},
      {"JUPITER 2 (AT90S8535 + 24C64)", A, 0, 0, 4096, 512, 8192, 8, 0},
      {"FUNCARD (AT90S8515 + 24C64)", A, 0, 0, 4096, 512, 8192, 4, 0},
      {"FUNCARD (AT90S8515 + 24C128)", A, 0, 0, 4096, 512, 16384, 5, 0},
      {"FUNCARD (AT90S8515 + 24C256)", A, 0, 0, 4096, 512, 32768, 6, 0},
  };
  for (int i = 0; i < kCardTypeCount; ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.text);
    EXPECT_STREQ(CardTypeText(i), r.text);
    EXPECT_EQ(FindCardType(r.text), i);
    EXPECT_EQ(FamilyOf(i), r.family);
    EXPECT_EQ(kCardTypes[static_cast<size_t>(i)].family, r.family);
    // Applied over fields that all hold a marker, a dash keeps the marker.
    constexpr uint16_t kKept = 0xBEEF;
    CardFields f{kKept, kKept, kKept, kKept, kKept, kKept, kKept};
    ApplyCardType(f, i);
    EXPECT_EQ(f.PicPmWords, r.picPmWords ? r.picPmWords : kKept);
    EXPECT_EQ(f.PicDmBytes, r.picDmBytes ? r.picDmBytes : kKept);
    EXPECT_EQ(f.AvrPmSize, r.avrPmSize ? r.avrPmSize : kKept);
    EXPECT_EQ(f.AvrDmBytes, r.avrDmBytes ? r.avrDmBytes : kKept);
    EXPECT_EQ(f.EeBytes, r.eeBytes);
    EXPECT_EQ(f.EeType, r.eeType);
    if (r.family == Family::Pic) {
      EXPECT_EQ(PicEraseDelay(i), r.eraseDelay);
    }
  }
}

// The command line's short names, one per entry, and the prefixes that pick an entry: an
// exact name wins over the longer names it begins, an ambiguous prefix gives every match.
TEST(Catalogue, ShortNamesAndTheirPrefixes) {
  const char* const names[kCardTypeCount] = {
      "piccard1",     "goldwafer2",    "piccard2-627",   "piccard2-628",  "piccard2-873",
      "piccard2-874", "piccard2-876",  "piccard2-877",   "jupiter",       "jupiter2",
      "funcard-24c64", "funcard-24c128", "funcard-24c256"};
  for (int i = 0; i < kCardTypeCount; ++i) {
    EXPECT_EQ(CardShortName(i), names[i]) << CardTypeText(i);
    EXPECT_EQ(MatchCardShortName(names[i]), std::vector<int>{i}) << names[i];
  }
  EXPECT_EQ(CardShortName(-1), "");
  EXPECT_EQ(CardShortName(kCardTypeCount), "");
  const struct {
    const char* typed;
    std::vector<int> matches;
  } cases[] = {{"PICCARD2-877", {7}},       {"gold", {1}},          {"jupiter", {8}},
               {"jupiter2", {9}},           {"funcard-24c6", {10}}, {"funcard-24c2", {12}},
               {"funcard", {10, 11, 12}},   {"piccard2-87", {4, 5, 6, 7}},
               {"piccard", {0, 2, 3, 4, 5, 6, 7}}, {"", {}}, {"funcard 24c64", {}},
               {"atmel", {}}};
  for (const auto& c : cases) EXPECT_EQ(MatchCardShortName(c.typed), c.matches) << c.typed;
}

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
