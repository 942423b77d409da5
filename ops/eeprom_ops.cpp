// uEEPROM: the card's external EEPROM streamed through the loader running in the card.
#include <array>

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

// The data bytes of the write, each the answer to one of the loader's '2' requests. One at
// a time each goes after the request it answers, with the purge as every command; in flight
// (the open box, card-io.md "Data sent ahead") up to kEeDataAhead of them go ahead of the
// requests, without a purge ('e' had it), and wait in the box. The requests are read, the
// progress shown and the failures told the same way in both.
bool WriteData(OpContext& c, MemImage& check, uint16_t count) {
  const uint32_t ahead = c.cmd.inFlight() ? kEeDataAhead : 0;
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
  for (uint32_t i = 1; i <= count; ++i) {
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
    sendUpTo(i + ahead);
    ShowProgress(c, i, count);
  }
  return c.cmd.PowerOff();
}

}  // namespace

bool CardEeRead(OpContext& c) {
  if (!c.cmd.PowerOn() || !c.cmd.OscEnable() || !c.cmd.SetVrst()) return false;
  c.im.msWork.clear();
  c.front.setProgress(0);
  const uint16_t n = Count16(EeReadSize(c.fields.EeType));
  if (!c.cmd.SetSize(n)) return false;
  c.cmd.EeReadStart();
  for (uint32_t i = 1; i <= n; ++i) {
    uint8_t b = 0;
    if (!c.comm.ReceiveByte(b)) {
      c.cmd.PowerOff();
      c.front.message("Нет связи с программатором (read eeprom) " + std::to_string(i));
      return false;
    }
    c.im.msWork.appendByte(b);
    ShowProgress(c, i, n);
  }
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
  if (!c.cmd.PowerOn() || !c.cmd.OscEnable() || !c.cmd.SetVrst() || !c.cmd.EeWriteStart()) {
    return false;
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
  if (!c.cmd.PowerOn() || !c.cmd.OscEnable() || !c.cmd.SetSize(n) || !c.cmd.SetVrst() ||
      !c.cmd.EeReadStart()) {
    return false;
  }
  for (uint32_t i = 1; i <= n; ++i) {
    uint8_t b = 0;
    if (!c.comm.ReceiveByte(b)) {
      c.cmd.PowerOff();
      c.front.message("Нет связи с программатором (EEPROM VERIFY) " + std::to_string(i));
      return false;
    }
    check[i - 1] = b;
    ShowProgress(c, i, n);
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
