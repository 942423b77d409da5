// uEEPROM: the card's external EEPROM streamed through the loader running in the card.
#include "ops/operations.h"

namespace tarvik {

namespace {

constexpr uint8_t kLoaderRequest = '2';  // the loader asks for the next byte to write

// Counts travel in 16 bits (SetSize carries two bytes), so a transfer is at most 65535 bytes.
uint16_t Count16(size_t n) {
  return static_cast<uint16_t>(n);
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
  for (uint32_t i = 1; i <= count; ++i) {
    uint8_t b = 0;
    if (!c.comm.ReceiveByte(b)) {
      c.cmd.PowerOff();
      c.front.message("Нет связи с программатором (not ask) " + std::to_string(i));
      return false;
    }
    if (b != kLoaderRequest) {
      c.cmd.PowerOff();
      c.front.message("Карточка не отвечает (bad ask) " + std::to_string(i) + " " +
                      std::to_string(b));
      return false;
    }
    uint8_t data = kFillByte;
    check.readByte(data);
    c.comm.SendByte(data);
    ShowProgress(c, i, count);
  }
  return c.cmd.PowerOff();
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
