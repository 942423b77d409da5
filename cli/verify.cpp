#include "cli/verify.h"

#include <array>

#include "files/hex.h"
#include "ops/operations.h"

namespace tarvik::cli {

namespace {

OpContext Context(Session& s) {
  return OpContext{s.commands(), s.comm(), s.images(), s.fields(), s.cardIndex(), s.front()};
}

// The differences of one memory: how many units differ, and the first of them.
struct Differences {
  uint32_t count = 0;
  uint32_t address = 0;
  uint16_t expected = 0, read = 0;

  void compare(uint32_t at, uint16_t want, uint16_t got, uint16_t mask) {
    if ((want & mask) == (got & mask)) return;
    if (count++ == 0) {
      address = at;
      expected = want & mask;
      read = got & mask;
    }
  }
};

// The end of a verify pass: "Ok!" when nothing differed, else "Ошибка!" and a message with
// the first difference (its address as the write's messages give it) and the count.
bool Report(Session& s, const char* memory, const Differences& d) {
  if (d.count == 0) return true;
  s.commands().PowerOff();
  s.front().appendStatus("Ошибка!");
  s.front().message(std::string("Ошибка сравнения ") + memory + " " + Hex4(d.address) + ":" +
                    Hex4(d.expected) + "<>" + Hex4(d.read) +
                    ", всего различий: " + std::to_string(d.count));
  return false;
}

// `n` units read by `run` (its count of them) and compared with image words or bytes.
bool Compare(OpContext& c, bool (ProgCommands::*run)(uint32_t, ProgCommands::Each),
             const MemImage& image, uint32_t n, bool words, uint16_t mask, uint32_t addressStep,
             Differences& d) {
  c.front.setProgress(0);
  uint32_t i = 0;
  return (c.cmd.*run)(n, [&](uint16_t got) {
    const uint16_t want = words ? image.wordAt(2 * i) : image[i];
    d.compare(addressStep * i, want, got, mask);
    ShowProgress(c, ++i, n);
  });
}

uint32_t Words(const MemImage& image) {
  return static_cast<uint32_t>(image.size() / 2);
}

// A chip in lock mode 3 answers every read with its address: comparing it would only list
// differences. It is refused as the card workflows refuse it.
bool AvrUnlocked(Session& s) {
  std::array<uint8_t, 3> sig{};
  if (!s.commands().AvrReadSig(sig)) return false;
  if (sig != std::array<uint8_t, 3>{0x00, 0x01, 0x02}) return true;
  s.commands().PowerOff();
  s.front().message("Установлен бит защиты");
  return false;
}

bool VerifyAvr(Session& s, bool flash) {
  if (!s.CardPresent()) return false;
  OpContext c = Context(s);
  const MemImage& image = flash ? s.images().msAVR_PM : s.images().msAVR_DM;
  s.front().setStatus(flash ? "Проверяем AVR Flash.." : "Проверяем AVR Int EEPROM..");
  if (!s.commands().AvrProgMode() || !AvrUnlocked(s) || !s.commands().LoadAddr(0)) return false;
  Differences d;
  const bool read =
      flash ? Compare(c, &ProgCommands::AvrReadPmRun, image, Words(image), true, 0xFFFF, 2, d)
            : Compare(c, &ProgCommands::AvrReadDmRun, image, static_cast<uint32_t>(image.size()),
                      false, 0x00FF, 1, d);
  if (!read) return false;
  if (!Report(s, flash ? "AVR Flash" : "AVR Int EEPROM", d)) return false;
  if (!s.commands().PowerOff()) return false;
  s.front().appendStatus("Ok!");
  return true;
}

}  // namespace

bool VerifyPic(Session& s) {
  s.fields().EraseDelay = PicEraseDelay(s.cardIndex());
  OpContext c = Context(s);
  if (!s.CardPresent() || !PicCheckProtection(c)) return false;
  const Images& im = s.images();
  s.front().setStatus("Проверяем PIC PM..");
  if (!s.commands().PicProgMode()) return false;
  Differences pm, dm;
  // Addresses as the write's messages give them: bytes of the program image, DM cells.
  if (!Compare(c, &ProgCommands::PicReadPmRun, im.msPIC_PM, Words(im.msPIC_PM), true, 0x3FFF, 2,
               pm) ||
      !Report(s, "PIC PM", pm)) {
    return false;
  }
  s.front().appendStatus("DM..");
  if (!Compare(c, &ProgCommands::PicReadDmRun, im.msPIC_DM, Words(im.msPIC_DM), true, 0x00FF, 1,
               dm) ||
      !Report(s, "PIC DM", dm) || !s.commands().PowerOff()) {
    return false;
  }
  s.front().appendStatus("CF..");
  MemImage cf;
  if (!s.commands().PicProgMode() || !s.commands().PicReadCf(cf) || !s.commands().PowerOff()) {
    return false;
  }
  // The user IDs (words 0-3) and the configuration word (word 7) are what a write sets; the
  // reserved words and the device ID read as the chip has them.
  Differences d;
  for (uint32_t word : {0, 1, 2, 3, 7}) {
    d.compare(word, im.msPIC_CF.wordAt(2 * word), cf.size() < 16 ? 0 : cf.wordAt(2 * word), 0x3FFF);
  }
  if (!Report(s, "PIC CF", d)) return false;
  s.front().appendStatus("Ok!");
  return true;
}

bool VerifyConfig(Session& s) {
  const std::string text = s.front().configText();
  uint16_t word = 0;
  if (!IsConfigWordText(text) || !HexWord(text, word, s.front())) {
    s.front().message("Неверное слово конфигурации PIC: \"" + text + "\"");
    s.front().setStatus("Ошибка!");
    return false;
  }
  if (!s.CardPresent()) return false;
  s.front().setStatus("Проверяем конфигурацию PICа ...");
  MemImage read;
  if (!s.commands().PicProgMode() || !s.commands().PicReadCf(read) || !s.commands().PowerOff()) {
    return false;
  }
  Differences d;
  d.compare(7, word, read.size() < 16 ? 0 : read.wordAt(14), 0x3FFF);
  if (!Report(s, "PIC CF", d)) return false;
  s.front().appendStatus("Ok!");
  return true;
}

bool VerifyFlash(Session& s) {
  return VerifyAvr(s, true);
}

bool VerifyIntEeprom(Session& s) {
  return VerifyAvr(s, false);
}

bool VerifyPicEeprom(Session& s) {
  return s.verifyPicCardEeprom();
}

bool VerifyExtEeprom(Session& s) {
  return s.verifyAvrCardEeprom();
}

bool VerifyPicCard(Session& s) {
  if (!VerifyPic(s)) return false;
  return s.front().text(Label::EEFileName).empty() || s.verifyPicCardEeprom();
}

bool VerifyAvrCard(Session& s) {
  if (!VerifyAvr(s, true)) return false;
  if (!s.front().text(Label::AvrDmFile).empty() && !VerifyAvr(s, false)) return false;
  return s.front().text(Label::AvrEeFile).empty() || s.verifyAvrCardEeprom();
}

}  // namespace tarvik::cli
