// uFiles, reading side: hexadecimal text conversions, the Intel HEX reader and the PIC
// pre-scan.
//
// Every byte of an image that this reader creates without a record writing it takes
// kFillByte (0xFF, card/image.h), the erased state of every memory the system handles:
// the gaps below the highest record end in msWork, and the bytes of msPIC_PM and msPIC_DM
// that SizePicHex sizes before any record fills them.
//
// Addresses are 16 bits and a record holds at most 255 bytes, so msWork never exceeds
// 0xFFFF + 255 = 65,790 bytes, whatever the text.
#include "files/hex.h"

#include <string>

namespace tarvik {

namespace {

constexpr const char* kByteDigitError = "Не правильный формат HEX файла (HexToBin error)";
constexpr const char* kWordDigitError = "Не правильный HEX формат (HexToBin error)";

constexpr const char* kLineBeginError = "Неправильный формат HEX файла (line begin error)";
constexpr const char* kLengthError = "Неправильный формат HEX файла (1)";
constexpr const char* kAddressHighError = "Неправильный формат HEX файла (2)";
constexpr const char* kAddressLowError = "Неправильный формат HEX файла (3)";
constexpr const char* kTypeError = "Неправильный формат HEX файла (4)";
constexpr const char* kRecordTypeError = "Неправильный формат HEX файла (Type of record error)";
constexpr const char* kDataByteError = "Неправильный формат HEX файла (Get byte)";
constexpr const char* kChecksumFieldError = "Неправильный формат HEX файла (6)";
constexpr const char* kEndOfLineError = "Неправильный формат HEX файла (end of line error)";

constexpr const char* kChecksumCaption = "ОШИБКА!";

constexpr uint8_t kDataRecord = 0x00;
constexpr uint8_t kEndRecord = 0x01;

// Value of an upper-case hexadecimal digit, or -1.
constexpr int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shared by HexByte and HexWord: most significant digit first; on a bad digit the output
// keeps the sum of the digits before it.
template <typename T>
bool HexToNumber(std::string_view text, size_t maxDigits, T& out, const char* error,
                 Notifier& notifier) {
  out = 0;
  if (text.size() > maxDigits) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = DigitValue(text[i]);
    if (v < 0) {
      notifier.message(error);
      return false;
    }
    const size_t after = text.size() - 1 - i;
    out = static_cast<T>(out + (static_cast<uint32_t>(v) << (4 * after)));
  }
  return true;
}

// Digit values of every byte, -1 for the bytes that are no upper-case hexadecimal digit.
struct DigitTable {
  int8_t value[256];
  constexpr DigitTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = static_cast<int8_t>(DigitValue(static_cast<char>(i)));
  }
};
constexpr DigitTable kDigits;

// The reader's field conversion: two good digits are taken straight from the text; anything
// else goes through ReadHexByte, which shows the conversion's message. Either way the text's
// position ends up past the field's two characters (or at the text's end).
inline bool ReadField(MemImage& msHex, uint8_t& out, Notifier& notifier) {
  const size_t pos = msHex.position();
  if (pos + 2 <= msHex.size()) {
    const int hi = kDigits.value[msHex[pos]];
    const int lo = kDigits.value[msHex[pos + 1]];
    if ((hi | lo) >= 0) {
      out = static_cast<uint8_t>((hi << 4) | lo);
      msHex.seek(pos + 2);
      return true;
    }
  }
  return ReadHexByte(msHex, out, notifier);
}

// Reads one character of the text; false at its end.
inline bool ReadChar(MemImage& text, char& c) {
  uint8_t b;
  if (!text.readByte(b)) return false;
  c = static_cast<char>(b);
  return true;
}

}  // namespace

bool HexByte(std::string_view text, uint8_t& out, Notifier& notifier) {
  return HexToNumber(text, 2, out, kByteDigitError, notifier);
}

bool HexWord(std::string_view text, uint16_t& out, Notifier& notifier) {
  return HexToNumber(text, 4, out, kWordDigitError, notifier);
}

bool ReadHexByte(MemImage& msHex, uint8_t& out, Notifier& notifier) {
  // A text that ends inside the field counts as a bad digit: the missing characters take
  // a NUL, which HexByte rejects with its own message, so a truncated file is reported the
  // same way as a malformed one.
  char two[2] = {'\0', '\0'};
  if (ReadChar(msHex, two[0])) ReadChar(msHex, two[1]);
  return HexByte(std::string_view(two, 2), out, notifier);
}

bool ReadHexFile(MemImage& msHex, MemImage& msWork, Notifier& notifier) {
  msHex.seek(0);
  msWork.clear();
  auto fail = [&notifier](const char* text) {
    notifier.message(text);
    return false;
  };
  for (;;) {
    char c;
    if (!ReadChar(msHex, c) || c != ':') return fail(kLineBeginError);

    uint8_t length, addrHigh, addrLow, type;
    if (!ReadField(msHex, length, notifier)) return fail(kLengthError);
    if (!ReadField(msHex, addrHigh, notifier)) return fail(kAddressHighError);
    if (!ReadField(msHex, addrLow, notifier)) return fail(kAddressLowError);

    // The image grows to cover the record before its type is known, so end records and
    // rejected types grow it too. No wrap: at most 0xFFFF + 255 bytes.
    const size_t address = (static_cast<size_t>(addrHigh) << 8) | addrLow;
    const size_t end = address + length;
    if (msWork.size() < end) msWork.resize(end, kFillByte);

    if (!ReadField(msHex, type, notifier)) return fail(kTypeError);
    if (type == kEndRecord) return true;  // the rest of the text is never read
    if (type != kDataRecord) return fail(kRecordTypeError);

    uint8_t sum = static_cast<uint8_t>(length + addrHigh + addrLow);
    uint8_t* dst = msWork.data() + address;  // the image already covers address + length
    for (size_t i = 0; i < length; ++i) {
      uint8_t b;
      if (!ReadField(msHex, b, notifier)) {
        msWork.seek(address + i);
        return fail(kDataByteError);
      }
      dst[i] = b;
      sum = static_cast<uint8_t>(sum + b);
    }
    msWork.seek(end);

    uint8_t checksum;
    if (!ReadField(msHex, checksum, notifier)) return fail(kChecksumFieldError);
    if (static_cast<uint8_t>(sum + checksum) != 0) {
      if (!notifier.question(kChecksumQuestion, kChecksumCaption)) {
        msWork.clear();
        return false;
      }
    }

    // Line end: a line feed, or any one character and then a line feed (so CR LF passes).
    if (!ReadChar(msHex, c)) return fail(kEndOfLineError);
    if (c != '\n' && (!ReadChar(msHex, c) || c != '\n')) return fail(kEndOfLineError);
  }
}

bool SizePicHex(MemImage& msHex, MemImage& msPIC_PM, MemImage& msPIC_DM, Notifier& notifier) {
  msHex.seek(0);
  msPIC_PM.clear();
  msPIC_DM.clear();
  uint16_t programEnd = 0;
  uint16_t dataEnd = 0;
  const size_t n = msHex.size();
  const uint8_t* text = msHex.data();
  size_t i = 0;
  while (i < n) {
    if (text[i++] != ':') continue;
    // Every ":" starts a record head, whatever the record's type.
    msHex.seek(i);
    uint8_t length, addrHigh, addrLow;
    if (!ReadHexByte(msHex, length, notifier) || !ReadHexByte(msHex, addrHigh, notifier) ||
        !ReadHexByte(msHex, addrLow, notifier))
      return false;
    i = msHex.position();
    const uint16_t end = static_cast<uint16_t>(((addrHigh << 8) | addrLow) + length);
    // A record ending exactly at 0x4000 ends in program memory (the last record of a full
    // 8K-word program); counting only ends below 0x4000 would cut its last 8 words.
    if (end > programEnd && end <= kPicConfigStart) programEnd = end;
    if (end > dataEnd && end >= kPicDataStart) dataEnd = end;
  }
  msHex.seek(n);
  // Sized only; bytes no record fills keep kFillByte.
  msPIC_PM.resize(programEnd, kFillByte);
  if (dataEnd != 0) msPIC_DM.resize(dataEnd - kPicDataStart, kFillByte);
  return true;
}

}  // namespace tarvik
