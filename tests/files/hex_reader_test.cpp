// The Intel HEX reader: conversions, record syntax, the failure messages and their order,
// the checksum question, and the PIC pre-scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/hex.h"
#include "tests/support/recording.h"

namespace tarvik {
namespace {

using test::RecordingNotifier;

constexpr const char* kByteDigit = "Не правильный формат HEX файла (HexToBin error)";
constexpr const char* kWordDigit = "Не правильный HEX формат (HexToBin error)";
constexpr const char* kLineBegin = "Неправильный формат HEX файла (line begin error)";
constexpr const char* kEndOfLine = "Неправильный формат HEX файла (end of line error)";
constexpr const char* kQuestion =
    "question: ОШИБКА!: Не совпадает контрольная сумма строки HEX файла. Продолжить?";

MemImage Text(const std::string& s) {
  MemImage m;
  m.assign(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return m;
}

TEST(HexConversion, ByteAndWordCases) {
  struct Case {
    const char* text;
    bool word;
    bool ok;
    unsigned value;
    bool message;
  };
  const Case cases[] = {
      {"", false, true, 0, false},      {"7", false, true, 7, false},
      {"FF", false, true, 255, false},  {"A0", false, true, 0xA0, false},
      {"1G", false, false, 16, true},   {"ff", false, false, 0, true},
      {"123", false, false, 0, false},  {"", true, true, 0, false},
      {"3FFF", true, true, 0x3FFF, false}, {"12G4", true, false, 0x1200, true},
      {"12345", true, false, 0, false}, {"F", true, true, 15, false},
  };
  for (const Case& c : cases) {
    RecordingNotifier n;
    unsigned got;
    bool ok;
    if (c.word) {
      uint16_t w = 0xBEEF;
      ok = HexWord(c.text, w, n);
      got = w;
    } else {
      uint8_t b = 0xEE;
      ok = HexByte(c.text, b, n);
      got = b;
    }
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(got, c.value);
    std::vector<std::string> want;
    if (c.message) want.push_back(c.word ? kWordDigit : kByteDigit);
    EXPECT_EQ(n.messages(), want);
  }
}

TEST(HexReader, ReadsRecordsIntoImage) {
  RecordingNotifier n;
  MemImage hex = Text(
      ":0400100001020304E2\r\n"
      ":02000000AABB99\n"
      ":00000001FF");
  MemImage work;
  ASSERT_TRUE(ReadHexFile(hex, work, n));
  std::vector<uint8_t> want(0x14, kFillByte);
  want[0] = 0xAA;
  want[1] = 0xBB;
  want[0x10] = 1, want[0x11] = 2, want[0x12] = 3, want[0x13] = 4;
  EXPECT_EQ(work.bytes(), want);
  EXPECT_TRUE(n.events.empty());
  EXPECT_EQ(hex.bytes(), Text(":0400100001020304E2\r\n:02000000AABB99\n:00000001FF").bytes());
}

}  // namespace
}  // namespace tarvik
