// uPIC: whole memories of a card's PIC moved between the chip and the session's images.
#include <array>
#include <cstdio>

#include "assets/loaders.h"
#include "files/hex.h"
#include "ops/operations.h"

namespace tarvik {

void ShowProgress(OpContext& c, uint32_t done, uint32_t total) {
  c.front.setProgress(total == 0 ? 0 : static_cast<int>(done * 100 / total));
}

std::string Hex4(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(value));
  return buf;
}

std::string Hex2(uint8_t value) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(value));
  return buf;
}

bool IsConfigWordText(const std::string& text) {
  if (text.empty() || text.size() > 4) return false;
  for (char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) return false;
  }
  return true;
}

bool ApplyConfigText(const std::string& text, Images& im, Front& front) {
  uint16_t word = 0;
  // HexWord shows its message for a bad digit; only one to four digits make a word. Anything
  // else (an empty box, a fifth digit) would give 0x0000, every protection bit set.
  const bool ok = HexWord(text, word, front) && IsConfigWordText(text);
  if (ok) im.msPIC_CF.setWordAt(14, word);
  front.repaint();
  return ok;
}

namespace {

constexpr uint16_t kPicWordMask = 0x3FFF;

const MemImage& PicLoader(const OpContext& c) {
  static const MemImage kNone;
  int slot = PicLoaderSlotFor(c.fields.EeType);
  if (slot < 0) return kNone;
  return c.im.msLoader[slot];
}

// Steps 2.3 to 2.5 of the write-with-read-back scheme: n words from the image's position,
// each written by `run` (program or data memory) and read back; the bits of `mask` must
// match. `mismatch` builds the message of a differing unit.
template <typename Mismatch>
bool WriteWithReadBack(OpContext& c, MemImage& image, uint32_t n,
                       bool (ProgCommands::*run)(uint32_t, ProgCommands::Next, ProgCommands::Check),
                       uint16_t mask, Mismatch mismatch) {
  uint32_t i = 0;
  bool differs = false;
  uint16_t written = 0, read = 0;
  const auto next = [&] {
    uint16_t w = 0xFFFF;
    image.readWord(w);
    return w;
  };
  const bool ok = (c.cmd.*run)(n, next, [&](uint16_t w, uint16_t r) {
    ++i;
    if ((w & mask) != (r & mask)) {
      differs = true;
      written = w;
      read = r;
      return ProgCommands::Verdict::Stop;
    }
    ShowProgress(c, i, n);
    return ProgCommands::Verdict::Next;
  });
  if (differs) {
    c.cmd.PowerOff();
    c.front.message(mismatch(i, written, read));
    return false;
  }
  return ok;
}

// Program words, written with their read-back.
template <typename Mismatch>
bool WriteWordsWithReadBack(OpContext& c, MemImage& image, uint32_t n, Mismatch mismatch) {
  return WriteWithReadBack(c, image, n, &ProgCommands::PicWritePmRun, kPicWordMask, mismatch);
}

// n program words from the chip's current address into `image`, which is emptied first.
bool ReadWords(OpContext& c, MemImage& image, uint32_t n) {
  image.clear();
  uint32_t i = 0;
  return c.cmd.PicReadPmRun(n, [&](uint16_t w) {
    image.appendWord(w);
    ShowProgress(c, ++i, n);
  });
}

}  // namespace

uint16_t PicLoaderWords(const OpContext& c) {
  return static_cast<uint16_t>(PicLoader(c).size() / 2);
}

bool PicReadPmImage(OpContext& c) {
  c.front.setProgress(0);
  return ReadWords(c, c.im.msPIC_PM, c.fields.PicPmWords);
}

bool PicWritePmImage(OpContext& c) {
  c.front.setProgress(0);
  c.im.msPIC_PM.seek(0);
  if (!c.cmd.SetDelay(static_cast<uint8_t>(c.fields.EraseDelay))) return false;
  const uint32_t n = static_cast<uint32_t>(c.im.msPIC_PM.size() / 2);
  return WriteWordsWithReadBack(c, c.im.msPIC_PM, n, [](uint32_t i, uint16_t w, uint16_t r) {
    return "Ошибка записи PIC PM " + Hex4(2 * i) + ":" + Hex4(w) + "<>" + Hex4(r);
  });
}

bool PicReadLoaderArea(OpContext& c, MemImage& area) {
  return ReadWords(c, area, PicLoaderWords(c));
}

bool PicRestoreLoaderArea(OpContext& c, MemImage& area) {
  area.seek(0);
  if (!c.cmd.SetDelay(static_cast<uint8_t>(c.fields.EraseDelay))) return false;
  const uint32_t n = PicLoaderWords(c);
  return WriteWordsWithReadBack(c, area, n, [](uint32_t, uint16_t, uint16_t) {
    return std::string("Ошибка сравнения при выгрузки LOADERa");
  });
}

bool PicWriteLoader(OpContext& c) {
  c.front.setProgress(0);
  c.im.msCheck.assign(PicLoader(c));
  if (!c.cmd.SetDelay(static_cast<uint8_t>(c.fields.EraseDelay))) return false;
  c.im.msCheck.seek(0);
  const uint32_t n = static_cast<uint32_t>(c.im.msCheck.size() / 2);
  return WriteWordsWithReadBack(c, c.im.msCheck, n, [](uint32_t i, uint16_t w, uint16_t r) {
    return "Ошибка сравнения при записи LOADERа " + std::to_string(i) + " " + Hex4(w) + " <> " +
           Hex4(r);
  });
}

bool PicReadDmImage(OpContext& c) {
  c.im.msPIC_DM.clear();
  c.front.setProgress(0);
  const uint32_t n = c.fields.PicDmBytes;
  uint32_t i = 0;
  return c.cmd.PicReadDmRun(n, [&](uint16_t v) {
    c.im.msPIC_DM.appendByte(static_cast<uint8_t>(v));
    c.im.msPIC_DM.appendByte(0x00);
    ShowProgress(c, ++i, n);
  });
}

bool PicWriteDmImage(OpContext& c) {
  MemImage& dm = c.im.msPIC_DM;
  dm.seek(0);
  c.front.setProgress(0);
  if (!c.cmd.SetDelay(static_cast<uint8_t>(c.fields.EraseDelay))) return false;
  const uint32_t n = static_cast<uint32_t>(dm.size() / 2);
  return WriteWithReadBack(
      c, dm, n, &ProgCommands::PicWriteDmRun, 0x00FF, [](uint32_t i, uint16_t w, uint16_t r) {
        return "Ошибка записи PIC DM " + Hex4(i) + ":" + Hex4(w) + "<>" + Hex4(r);
      });
}

bool PicReadCfImage(OpContext& c) {
  c.im.msPIC_CF.clear();
  if (!c.cmd.PicReadCf(c.im.msPIC_CF)) return false;
  if (!c.cmd.PowerOff()) return false;
  PicShowCfImage(c);
  return true;
}

void PicShowCfImage(OpContext& c) {
  c.front.setText(Label::PicId, Hex4(c.im.msPIC_CF.wordAt(12)));
  const std::string config = Hex4(c.im.msPIC_CF.wordAt(14));
  c.front.setConfigText(config);
  ApplyConfigText(config, c.im, c.front);  // the edit box's change handling
  c.front.repaint();
}

uint16_t PicConfigWordBits(int cardIndex) {
  if (cardIndex <= 1) return 0x3FFF;
  if (cardIndex <= 3) return 0x3DFF;
  return 0x3BFF;
}

std::string PicConfigMismatch(const MemImage& expected, std::span<const uint16_t> chip,
                              uint16_t wordBits) {
  for (size_t word : {0, 1, 2, 3, 7}) {
    const uint16_t meant = expected.wordAt(2 * word);
    const uint16_t held = word < chip.size() ? chip[word] : 0;
    const uint16_t mask = word == 7 ? wordBits : kPicWordMask;
    if (word >= chip.size() || (held & mask) != (meant & mask)) {
      return "Ошибка записи PIC CF " + Hex4(static_cast<uint32_t>(word)) + ":" + Hex4(meant) +
             "<>" + Hex4(held);
    }
  }
  return "";
}

bool PicWriteCfImage(OpContext& c) {
  c.im.msPIC_CF.seek(0);
  std::array<uint16_t, 8> answered{};
  if (!c.cmd.SetDelay(static_cast<uint8_t>(c.fields.EraseDelay)) ||
      !c.cmd.PicWriteCf(c.im.msPIC_CF, &answered)) {
    return false;
  }
  const std::string differs =
      PicConfigMismatch(c.im.msPIC_CF, answered, PicConfigWordBits(c.cardIndex));
  if (!differs.empty()) {
    c.cmd.PowerOff();
    c.front.message(differs);
    return false;
  }
  return c.cmd.PowerOff();
}

bool PicWriteLoaderCf(OpContext& c) {
  const uint16_t loaderWord = PicLoaderConfigWord(c.cardIndex);
  if (!c.cmd.SetDelay(static_cast<uint8_t>(c.fields.EraseDelay))) return false;
  const uint16_t kept = c.im.msPIC_CF.wordAt(14);
  c.im.msPIC_CF.setWordAt(14, loaderWord);
  const bool ok = PicWriteCfImage(c);
  // The card's own word goes back in both outcomes: left in the image, the loader's word
  // would be programmed into the card by the next configuration or PIC write.
  c.im.msPIC_CF.setWordAt(14, kept);
  return ok;
}

bool PicCheckProtection(OpContext& c) {
  c.im.msCheck.assign(c.im.msPIC_CF);
  if (!c.cmd.PicProgMode()) return false;
  if (!c.cmd.PicReadCf(c.im.msPIC_CF)) {
    // The words that arrived before the failure do not stay: a later PIC or configuration
    // write would program them in place of the configuration of the loaded file.
    c.im.msPIC_CF.assign(c.im.msCheck);
    c.cmd.PowerOff();
    c.front.message("Нет связи с программатором (check lb)");
    return false;
  }
  const uint16_t w = c.im.msPIC_CF.wordAt(14);
  bool unprotected = true;
  if (c.cardIndex <= 7) {
    const uint16_t mask = PicProtectionMask(c.cardIndex);
    unprotected = (w & mask) == mask;
  }
  c.im.msPIC_CF.assign(c.im.msCheck);
  if (!c.cmd.PowerOff()) {
    c.cmd.PowerOff();
    c.front.message("Нет связи с программатором (check lb)");
    return false;
  }
  if (!unprotected) {
    c.front.message("Установлен бит защиты");
    return false;
  }
  return true;
}

}  // namespace tarvik
