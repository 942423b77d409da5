// uAvr: whole memories of a card's AVR moved between the chip and msWork.
#include "ops/operations.h"

namespace tarvik {

namespace {

// The verification's end: "Ошибка!" on the status line and the count in a box.
bool ReportMismatches(OpContext& c, uint32_t errors, bool powerOff) {
  if (errors == 0) return true;
  if (powerOff) c.cmd.PowerOff();
  c.front.appendStatus("Ошибка!");
  c.front.message(std::to_string(errors) + " ОШИБОК ОБНАРУЖЕНО");
  return false;
}

}  // namespace

bool AvrReadPmImage(OpContext& c) {
  c.front.setProgress(0);
  c.im.msWork.clear();
  if (!c.cmd.LoadAddr(0)) return false;
  const uint32_t n = c.fields.AvrPmSize;
  uint32_t i = 0;
  return c.cmd.AvrReadPmRun(n, [&](uint16_t w) {
    c.im.msWork.appendWord(w);
    ShowProgress(c, ++i, n);
  });
}

bool AvrReadDmImage(OpContext& c) {
  c.front.setProgress(0);
  c.im.msWork.clear();
  if (!c.cmd.LoadAddr(0)) return false;
  const uint32_t n = c.fields.AvrDmBytes;
  uint32_t i = 0;
  return c.cmd.AvrReadDmRun(n, [&](uint16_t v) {
    c.im.msWork.appendByte(static_cast<uint8_t>(v));
    ShowProgress(c, ++i, n);
  });
}

bool AvrWritePmImage(OpContext& c) {
  MemImage& work = c.im.msWork;
  c.front.setProgress(0);
  if (!c.cmd.LoadAddr(0)) return false;
  const size_t start = work.position();
  const uint32_t n = static_cast<uint32_t>(work.size() > start ? (work.size() - start) / 2 : 0);
  uint32_t written = 0;
  const auto nextWord = [&] {
    uint16_t w = 0;
    work.readWord(w);
    return w;
  };
  if (!c.cmd.AvrWritePmRun(n, nextWord, [&] { ShowProgress(c, ++written, n); })) return false;
  uint32_t errors = 0;
  work.seek(0);
  c.front.setProgress(0);
  if (!c.cmd.LoadAddr(0)) return false;
  c.front.appendStatus("Проверяем..");
  c.front.repaint();
  uint32_t i = 0;
  const bool read = c.cmd.AvrReadPmRun(n, [&](uint16_t r) {
    uint16_t w = 0;
    work.readWord(w);
    if (w != r) ++errors;
    ShowProgress(c, ++i, n);
  });
  if (!read) return false;
  return ReportMismatches(c, errors, /*powerOff=*/true);
}

bool AvrWriteDmImage(OpContext& c) {
  MemImage& work = c.im.msWork;
  c.front.setProgress(0);
  if (!c.cmd.LoadAddr(0)) return false;
  c.front.repaint();
  const size_t start = work.position();
  const uint32_t n = static_cast<uint32_t>(work.size() > start ? work.size() - start : 0);
  uint32_t written = 0;
  const auto nextByte = [&] {
    uint8_t v = 0;
    work.readByte(v);
    return uint16_t{v};
  };
  if (!c.cmd.AvrWriteDmRun(n, nextByte, [&] { ShowProgress(c, ++written, n); })) return false;
  uint32_t errors = 0;
  work.seek(0);
  c.front.setProgress(0);
  if (!c.cmd.LoadAddr(0)) return false;
  c.front.appendStatus("Проверяем..");
  c.front.repaint();
  uint32_t i = 0;
  const bool read = c.cmd.AvrReadDmRun(n, [&](uint16_t r) {
    uint8_t v = 0;
    work.readByte(v);
    if (v != r) ++errors;
    ShowProgress(c, ++i, n);
  });
  if (!read) return false;
  // An internal-EEPROM mismatch leaves the card powered, in programming mode.
  return ReportMismatches(c, errors, /*powerOff=*/false);
}

bool AvrWriteLoader(OpContext& c) {
  c.im.msWork.clear();
  const int slot = AvrLoaderSlotFor(c.fields.EeType);
  if (slot >= 0) c.im.msWork.assign(c.im.msLoader[slot]);
  c.front.appendStatus("Записываем LOADER..");
  c.front.repaint();
  if (!AvrWritePmImage(c)) return false;
  return c.cmd.PowerOff();
}

}  // namespace tarvik
