// uEEPROM: the card's external EEPROM streamed through the loader running in the card.
#include <algorithm>
#include <array>
#include <string>

#include "link/crc16.h"
#include "ops/operations.h"

namespace tarvik {

namespace {

constexpr uint8_t kLoaderRequest = '2';  // the loader asks for the next byte to write
// Bytes read (and ignored) at most while waiting for a quiet line after a write the loader
// ended early.
constexpr int kQuietTries = 64;

// Counts travel in 16 bits (SetSize carries two bytes), so a transfer is at most 65535 bytes.
uint16_t Count16(size_t n) {
  return static_cast<uint16_t>(n);
}

// The fast exchange's bit time for the card type's loader (docs/card-io.md).
uint8_t FastBit(const OpContext& c) {
  return FamilyOf(c.cardIndex) == Family::Pic ? kFastBitPic : kFastBitAvr;
}

// The data bytes of the write. One at a time each answers one of the loader's '2' requests
// and goes after the request it answers, with the purge as every command; in flight (the
// open box, card-io.md "Data sent ahead") up to kEeDataAhead of them go ahead of the
// requests, without a purge ('e' had it), and wait in the box; in the fast exchange each
// '2' asks for kFastChunkBytes, and the host keeps kEeDataAhead ahead of them in the same
// way. A request's number in the messages is the first byte it asks for. The requests are
// read, the progress shown and the failures told the same way in all three.
bool WriteData(OpContext& c, MemImage& check, uint16_t count) {
  const bool fast = c.cmd.fastExchange();
  const uint32_t step = fast ? kFastChunkBytes : 1;
  const uint32_t ahead = fast || c.cmd.inFlight() ? kEeDataAhead : 0;
  std::array<uint8_t, kEeDataAhead> batch{};
  uint32_t sent = 0;
  // Sends the bytes of the padded copy up to the upTo-th.
  const auto sendUpTo = [&](uint32_t upTo) {
    size_t n = 0;
    for (; sent < upTo && sent < count; ++sent) {
      uint8_t data = kFillByte;
      check.readByte(data);
      batch[n++] = data;
    }
    if (n == 0) return;
    if (ahead == 0) {
      c.comm.SendByte(batch[0]);  // the one byte the request just read asks for
    } else {
      c.comm.SendAhead(batch.data(), n);
    }
  };
  sendUpTo(ahead);
  for (uint32_t asked = 0; asked < count;) {
    const uint32_t i = asked + 1;  // the first byte this request asks for
    uint8_t b = 0;
    if (!c.comm.ReceiveByte(b)) {
      // 500 ms without a byte: the box takes the next one as a command.
      c.cmd.PowerOff();
      c.front.message("Нет связи с программатором (not ask) " + std::to_string(i));
      return false;
    }
    if (b != kLoaderRequest) {
      if (sent >= i) {
        // Bytes went ahead of this request, and the box drops them up to a byte after a
        // pause: the power-off waits for a quiet line first.
        uint8_t late = 0;
        for (int k = 0; k < kQuietTries && c.comm.ReceiveByte(late);) ++k;
      }
      c.cmd.PowerOff();
      c.front.message("Карточка не отвечает (bad ask) " + std::to_string(i) + " " +
                      std::to_string(b));
      return false;
    }
    asked = std::min<uint32_t>(asked + step, count);
    sendUpTo(asked + ahead);
    ShowProgress(c, asked, count);
  }
  return c.cmd.PowerOff();
}

// A card EEPROM stream of n cells, each handed to `store` with its index from 0, the card
// brought up and the count set: the fast exchange's read, whose check (CRC-16/X-25 of the
// cells, two bytes low first after them) must hold; a read whose check fails is read again
// from cell 0, kFastReadTries reads in all, and then fails with a message of its own.
// Otherwise 'd' and the cells. A missing byte fails with the stream's `name` and the byte's
// number (the check's bytes are n + 1 and n + 2). `checkFailed`, when given, tells the
// check's failure from the others.
bool ReadStream(OpContext& c, uint16_t n, FunctionRef<void(uint32_t, uint8_t)> store,
                const char* name, bool* checkFailed = nullptr) {
  const bool fast = c.cmd.fastExchange();
  const uint32_t total = fast ? n + 2u : n;
  for (int tries = 1;; ++tries) {
    if (fast) {
      c.cmd.EeFastReadStart(FastBit(c));
    } else {
      c.cmd.EeReadStart();
    }
    uint16_t crc = kCrc16X25Start;
    uint16_t sentCheck = 0;
    for (uint32_t i = 1; i <= total; ++i) {
      uint8_t b = 0;
      if (!c.comm.ReceiveByte(b)) {
        c.cmd.PowerOff();
        c.front.message("Нет связи с программатором (" + std::string(name) + ") " +
                        std::to_string(i));
        return false;
      }
      if (i <= n) {
        store(i - 1, b);
        crc = Crc16X25Step(crc, b);
        ShowProgress(c, i, n);
      } else {
        sentCheck = static_cast<uint16_t>(sentCheck | b << (i == n + 1u ? 0 : 8));
      }
    }
    if (!fast || sentCheck == static_cast<uint16_t>(~crc)) return true;
    if (tries == kFastReadTries) {
      // The line changed a bit somewhere between the EEPROM and the host, every time.
      c.cmd.PowerOff();
      if (checkFailed != nullptr) *checkFailed = true;
      c.front.message("Контрольная сумма EEPROM не совпала ни в одном из " +
                      std::to_string(kFastReadTries) + " чтений (" + name + ")");
      return false;
    }
  }
}

}  // namespace

bool CardEeRead(OpContext& c) {
  bool checkFailed = false;
  return CardEeRead(c, checkFailed);
}

bool CardEeRead(OpContext& c, bool& checkFailed) {
  checkFailed = false;
  if (!c.cmd.PowerOn() || !c.cmd.OscEnable() || !c.cmd.SetVrst()) return false;
  c.im.msWork.clear();
  c.front.setProgress(0);
  const uint16_t n = Count16(EeReadSize(c.fields.EeType));
  if (!c.cmd.SetSize(n)) return false;
  MemImage& work = c.im.msWork;
  const auto store = [&](uint32_t i, uint8_t b) {
    if (i == 0) work.clear();  // a read again starts afresh
    work.appendByte(b);
  };
  if (!ReadStream(c, n, store, "read eeprom", &checkFailed)) return false;
  return c.cmd.PowerOff();
}

bool CardEeWrite(OpContext& c) {
  MemImage& work = c.im.msWork;
  MemImage& check = c.im.msCheck;
  if (work.empty()) return false;
  work.seek(0);
  check.seek(0);
  c.front.setProgress(0);
  const uint32_t page = EeWritePage(c.fields.EeType);
  size_t padded = work.size();
  if (page != 0 && padded % page != 0) padded += page - padded % page;
  const uint16_t count = Count16(padded);
  if (!c.cmd.SetSize(count)) {
    c.cmd.PowerOff();
    c.front.message("Нет связи с программатором (set size)");
    return false;
  }
  // The padded copy; the filler is the erased value, so the cells past the image read as
  // an erased EEPROM does.
  check.assign(work);
  check.resize(count, kFillByte);
  check.seek(0);
  if (!c.cmd.PowerOn() || !c.cmd.OscEnable() || !c.cmd.SetVrst()) return false;
  if (c.cmd.fastExchange()) {
    c.cmd.EeFastWriteStart(FastBit(c));
  } else {
    c.cmd.EeWriteStart();
  }
  return WriteData(c, check, count);
}

bool CardEeVerify(OpContext& c) {
  MemImage& work = c.im.msWork;
  MemImage& check = c.im.msCheck;
  if (work.empty()) return false;
  const uint16_t n = Count16(work.size());
  uint16_t errors = 0;
  work.seek(0);
  check.seek(0);
  c.front.setProgress(0);
  check.clear();
  check.resize(n, kFillByte);
  if (!c.cmd.PowerOn() || !c.cmd.OscEnable() || !c.cmd.SetSize(n) || !c.cmd.SetVrst()) {
    return false;
  }
  if (!ReadStream(c, n, [&](uint32_t i, uint8_t b) { check[i] = b; }, "EEPROM VERIFY")) {
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (work[i] != check[i]) ++errors;
  }
  if (errors > 0) {
    c.cmd.PowerOff();
    c.front.message("Обнаружено " + std::to_string(errors) + " ошибок");
    return false;
  }
  return c.cmd.PowerOff();
}

}  // namespace tarvik
