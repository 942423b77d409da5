// The Intel HEX reader: conversions, record syntax, the failure messages and their order,
// the checksum question, and the PIC pre-scan.
#include <gtest/gtest.h>

#include <cstdio>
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
      {"", false, true, 0, false},         {"7", false, true, 7, false},
      {"FF", false, true, 255, false},     {"A0", false, true, 0xA0, false},
      {"1G", false, false, 16, true},      {"ff", false, false, 0, true},
      {"123", false, false, 0, false},     {"", true, true, 0, false},
      {"3FFF", true, true, 0x3FFF, false}, {"12G4", true, false, 0x1200, true},
      {"12345", true, false, 0, false},    {"F", true, true, 15, false},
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
  const std::string text =
      ":0400100001020304E2\r\n"
      ":02000000AABB99\n"
      ":02000100556642\n"  // overlaps the record before: later bytes win
      ":00000001FF";
  MemImage hex = Text(text);
  MemImage work;
  work.assign(std::vector<uint8_t>(100, 0x11));  // old content must go
  ASSERT_TRUE(ReadHexFile(hex, work, n));
  std::vector<uint8_t> want(0x14, kFillByte);
  want[0] = 0xAA, want[1] = 0x55, want[2] = 0x66;
  want[0x10] = 1, want[0x11] = 2, want[0x12] = 3, want[0x13] = 4;
  EXPECT_EQ(work.bytes(), want);
  EXPECT_TRUE(n.events.empty());
  EXPECT_EQ(hex.bytes(), Text(text).bytes());  // the text is never changed
}

// Whole files and what they give: result, image size, and every message in order.
TEST(HexReader, SyntaxAndFailureTable) {
  const std::string kLen = "Неправильный формат HEX файла (1)";
  const std::string kHigh = "Неправильный формат HEX файла (2)";
  const std::string kLow = "Неправильный формат HEX файла (3)";
  const std::string kType = "Неправильный формат HEX файла (4)";
  const std::string kTypeOf = "Неправильный формат HEX файла (Type of record error)";
  const std::string kGet = "Неправильный формат HEX файла (Get byte)";
  const std::string kSix = "Неправильный формат HEX файла (6)";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    size_t size;
    std::vector<std::string> messages;
  };
  const std::string rec = ":02000000AABB99";  // a good record, no line end
  const Case cases[] = {
      {"end record alone", ":00000001FF", true, 0, {}},
      {"anything after the end record", ":00000001FF\r\n@@garbage", true, 0, {}},
      {"end record checksum never checked", ":00000001FE", true, 0, {}},
      {"gap before a record",
       ":10010000000102030405060708090A0B0C0D0E0F77\n:00000001FF",
       true,
       0x110,
       {}},
      {"LF", rec + "\n:00000001FF", true, 2, {}},
      {"CR LF", rec + "\r\n:00000001FF", true, 2, {}},
      {"any one character then LF", rec + "x\n:00000001FF", true, 2, {}},
      {"CR alone", rec + "\r:00000001FF", false, 2, {kEndOfLine}},
      {"two spaces then LF", rec + "  \n:00000001FF", false, 2, {kEndOfLine}},
      {"no line end", rec + ":00000001FF", false, 2, {kEndOfLine}},
      {"text ends after checksum", rec, false, 2, {kEndOfLine}},
      {"no end record", rec + "\r\n", false, 2, {kLineBegin}},
      {"blank line", rec + "\r\n\r\n:00000001FF", false, 2, {kLineBegin}},
      {"leading space", " :00000001FF", false, 0, {kLineBegin}},
      {"empty text", "", false, 0, {kLineBegin}},
      {"random bytes", std::string("\x8F\x00\xC3\x12:\xFF\x7E", 7), false, 0, {kLineBegin}},
      {"random bytes after a colon", std::string(":\x00\xC3\x12", 4), false, 0, {kByteDigit, kLen}},
      {"lower-case length", ":ff000000", false, 0, {kByteDigit, kLen}},
      {"bad address high", ":02G00000", false, 0, {kByteDigit, kHigh}},
      {"bad address low", ":02000Z00", false, 0, {kByteDigit, kLow}},
      {"bad type", ":020010X0AABB", false, 0x12, {kByteDigit, kType}},
      {"extended address type 04", ":02FFF004FFFF0E\n:00000001FF", false, 0xFFF2, {kTypeOf}},
      {"type 02", ":020000020000FC\n:00000001FF", false, 2, {kTypeOf}},
      {"bad data byte", ":02000000AAxB99\n", false, 2, {kByteDigit, kGet}},
      {"bad checksum field", ":02000000AABB9\n", false, 2, {kByteDigit, kSix}},
      {"truncated in data", ":02000000AA", false, 2, {kByteDigit, kGet}},
      {"truncated in address", ":0200", false, 0, {kByteDigit, kLow}},
      {"truncated in one digit", ":0", false, 0, {kByteDigit, kLen}},
      {"highest address grows without wrap", ":FFFFFF00", false, 0xFFFF + 0xFF, {kByteDigit, kGet}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingNotifier n;
    MemImage hex = Text(c.text);
    MemImage work;
    EXPECT_EQ(ReadHexFile(hex, work, n), c.ok);
    EXPECT_EQ(work.size(), c.size);
    EXPECT_EQ(n.messages(), c.messages);
    EXPECT_EQ(n.events.size(), c.messages.size());  // no question asked
  }
}

TEST(HexReader, FailureKeepsBytesWrittenBefore) {
  RecordingNotifier n;
  MemImage hex = Text(":02000000AABB99\n:0300040011223\n");  // second record truncated
  MemImage work;
  EXPECT_FALSE(ReadHexFile(hex, work, n));
  ASSERT_EQ(work.size(), 7u);
  EXPECT_EQ(work[0], 0xAA);
  EXPECT_EQ(work[4], 0x11);
  EXPECT_EQ(work[5], 0x22);
  EXPECT_EQ(work[6], kFillByte);
}

// A wrong checksum in the second of three records: OK keeps everything, Cancel empties.
TEST(HexReader, ChecksumQuestion) {
  const std::string text =
      ":0100000011EE\r\n"
      ":0100010022FF\r\n"  // checksum should be DC
      ":0100020033CA\r\n"
      ":00000001FF\r\n";
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "OK" : "Cancel");
    RecordingNotifier n;
    n.answers.push_back(answer);
    MemImage hex = Text(text);
    MemImage work;
    EXPECT_EQ(ReadHexFile(hex, work, n), answer);
    EXPECT_EQ(n.events,
              std::vector<std::string>{kQuestion + std::string(answer ? " -> OK" : " -> Cancel")});
    if (answer)
      EXPECT_EQ(work.bytes(), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
    else
      EXPECT_TRUE(work.empty());
  }
}

TEST(HexReader, ResultIsNeverLargerThanAddressSpacePlusOneRecord) {
  // 255 bytes at 0xFFFF: the largest image any text can give.
  std::string text = ":FFFFFF00";
  uint8_t sum = static_cast<uint8_t>(0xFF + 0xFF + 0xFF);
  for (int i = 0; i < 255; ++i) {
    text += "01";
    sum = static_cast<uint8_t>(sum + 1);
  }
  const char* digits = "0123456789ABCDEF";
  const uint8_t check = static_cast<uint8_t>(0x100 - sum);
  text += digits[check >> 4];
  text += digits[check & 15];
  text += "\n:00000001FF";
  RecordingNotifier n;
  MemImage hex = Text(text);
  MemImage work;
  ASSERT_TRUE(ReadHexFile(hex, work, n)) << ::testing::PrintToString(n.events);
  EXPECT_EQ(work.size(), 65790u);
  EXPECT_EQ(work[65789], 0x01);
  EXPECT_EQ(work[0xFFFE], kFillByte);
}

TEST(SizePicHex, SizesFromRecordHeads) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    size_t pm, dm;
    std::vector<std::string> messages;
  };
  std::string pic;
  for (int a = 0; a < 0x800; a += 0x10) {
    char head[16];
    std::snprintf(head, sizeof head, ":10%04X00", a);
    pic += head + std::string(34, '0') + "\r\n";
  }
  pic += ":02400E00FF3F00\r\n";
  for (int a = 0x4200; a < 0x4280; a += 0x10) {
    char head[16];
    std::snprintf(head, sizeof head, ":10%04X00", a);
    pic += head + std::string(34, '0') + "\r\n";
  }
  pic += ":00000001FF\r\n";
  const Case cases[] = {
      {"program, configuration word and 64 cells", pic, true, 0x800, 0x80, {}},
      {"no data EEPROM", ":10001000" + std::string(34, '0') + "\n:00000001FF", true, 0x20, 0, {}},
      {"configuration area counts for neither", ":104000000000\n:0241FE00", true, 0, 0, {}},
      {"ends wrap modulo 65536", ":10FFF800\n", true, 0x0008, 0, {}},
      {"heads of every type, also after the end record",
       ":00000001FF\n:10300004\n",
       true,
       0x3010,
       0,
       {}},
      {"a full 8K-word program ends at 0x4000", ":103FF000\n:01400000", true, 0x4000, 0, {}},
      {"bad digit: only the conversion message", ":10002G00\n", false, 0, 0, {kByteDigit}},
      {"truncated head", ":1000", false, 0, 0, {kByteDigit}},
      {"no records at all", "hello", true, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingNotifier n;
    MemImage hex = Text(c.text);
    MemImage pm, dm;
    pm.resize(5, 0x00);
    dm.resize(7, 0x00);
    EXPECT_EQ(SizePicHex(hex, pm, dm, n), c.ok);
    EXPECT_EQ(pm.size(), c.pm);
    EXPECT_EQ(dm.size(), c.dm);
    EXPECT_EQ(n.messages(), c.messages);
    for (size_t i = 0; i < pm.size(); ++i) ASSERT_EQ(pm[i], kFillByte);
    EXPECT_EQ(hex.bytes(), Text(c.text).bytes());
  }
}

}  // namespace
}  // namespace tarvik
