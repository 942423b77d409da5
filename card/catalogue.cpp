#include "card/catalogue.h"

#include <cctype>

namespace tarvik {

namespace {
constexpr std::nullopt_t kKeep = std::nullopt;
}  // namespace

const std::array<CardTypeInfo, kCardTypeCount> kCardTypes = {{
    {"PICCARD1/GOLDWAFER (PIC16F84(A) + 24C16)", Family::Pic, 1024, 64, kKeep, kKeep, 2048, 1},
    {"GOLDWAFER2 (PIC16F84(A) + 24C64)", Family::Pic, 1024, 64, kKeep, kKeep, 8192, 2},
    {"PICCARD2 (PIC16F627 + 24C64)", Family::Pic, 1024, 128, kKeep, kKeep, 8192, 3},
    {"PICCARD2 (PIC16F628 + 24C64)", Family::Pic, 2048, 128, kKeep, kKeep, 8192, 3},
    {"PICCARD2 (PIC16F873 + 24C64)", Family::Pic, 4096, 128, kKeep, kKeep, 8192, 3},
    {"PICCARD2 (PIC16F874 + 24C64)", Family::Pic, 4096, 128, kKeep, kKeep, 8192, 3},
    {"PICCARD2 (PIC16F876 + 24C64)", Family::Pic, 8192, 256, kKeep, kKeep, 8192, 3},
    {"PICCARD2 (PIC16F877 + 24C64)", Family::Pic, 8192, 256, kKeep, kKeep, 8192, 3},
    // The AT90S2323/2343 holds 1024 flash words, but its card type reads 2048.
    {"JUPITER (AT90S2323[43] + 24C16)", Family::Avr, kKeep, kKeep, 2048, 128, 2048, 7},
    {"JUPITER 2 (AT90S8535 + 24C64)", Family::Avr, kKeep, kKeep, 4096, 512, 8192, 8},
    {"FUNCARD (AT90S8515 + 24C64)", Family::Avr, kKeep, kKeep, 4096, 512, 8192, 4},
    {"FUNCARD (AT90S8515 + 24C128)", Family::Avr, kKeep, kKeep, 4096, 512, 16384, 5},
    {"FUNCARD (AT90S8515 + 24C256)", Family::Avr, kKeep, kKeep, 4096, 512, 32768, 6},
}};

void ApplyCardType(CardFields& f, int cardIndex) {
  if (cardIndex < 0 || cardIndex >= kCardTypeCount) return;
  const CardTypeInfo& row = kCardTypes[static_cast<size_t>(cardIndex)];
  if (row.picPmWords) f.PicPmWords = *row.picPmWords;
  if (row.picDmBytes) f.PicDmBytes = *row.picDmBytes;
  if (row.avrPmSize) f.AvrPmSize = *row.avrPmSize;
  if (row.avrDmBytes) f.AvrDmBytes = *row.avrDmBytes;
  f.EeBytes = row.eeBytes;
  f.EeType = row.eeType;
}

const char* CardTypeText(int cardIndex) {
  if (cardIndex < 0 || cardIndex >= kCardTypeCount) return "";
  return kCardTypes[static_cast<size_t>(cardIndex)].text;
}

int FindCardType(std::string_view text) {
  // The entry texts are ASCII, so an ASCII case fold is the whole rule.
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    }
    return true;
  };
  for (int i = 0; i < kCardTypeCount; ++i)
    if (same(text, kCardTypes[static_cast<size_t>(i)].text)) return i;
  return -1;
}

namespace {

std::string Lower(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return out;
}

// The parts of an entry text "NAME[/OTHER] (CHIP + EEPROM)": NAME, CHIP's number (its last
// run of digits before any "(" or "[": "84" of "PIC16F84(A)", "2323" of "AT90S2323[43]"),
// and EEPROM.
struct TextParts {
  std::string name, chip, eeprom;
};

TextParts PartsOf(std::string_view text) {
  TextParts p;
  const size_t open = text.find(" (");
  std::string_view name = text.substr(0, open);
  name = name.substr(0, name.find('/'));
  p.name = Lower(name);
  if (open == std::string_view::npos) return p;
  std::string_view inside = text.substr(open + 2);
  const size_t plus = inside.find(" + ");
  std::string_view chip = inside.substr(0, plus);
  chip = chip.substr(0, chip.find_first_of("(["));
  size_t digits = chip.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(chip[digits - 1]))) --digits;
  p.chip = std::string(chip.substr(digits));
  if (plus != std::string_view::npos) {
    std::string_view ee = inside.substr(plus + 3);
    p.eeprom = Lower(ee.substr(0, ee.find(')')));
  }
  return p;
}

}  // namespace

std::string CardShortName(int cardIndex) {
  if (cardIndex < 0 || cardIndex >= kCardTypeCount) return "";
  const TextParts own = PartsOf(CardTypeText(cardIndex));
  bool chipsDiffer = false, eepromsDiffer = false;
  for (int i = 0; i < kCardTypeCount; ++i) {
    const TextParts other = PartsOf(CardTypeText(i));
    if (other.name != own.name) continue;
    chipsDiffer = chipsDiffer || other.chip != own.chip;
    eepromsDiffer = eepromsDiffer || other.eeprom != own.eeprom;
  }
  std::string name = own.name;
  if (chipsDiffer) name += "-" + own.chip;
  if (eepromsDiffer) name += "-" + own.eeprom;
  return name;
}

std::vector<int> MatchCardShortName(std::string_view name) {
  const std::string wanted = Lower(name);
  std::vector<int> matches;
  if (wanted.empty() || wanted.size() != name.size()) return matches;  // no spaces in a name
  for (int i = 0; i < kCardTypeCount; ++i) {
    const std::string shortName = CardShortName(i);
    if (shortName == wanted) return {i};
    if (shortName.compare(0, wanted.size(), wanted) == 0) matches.push_back(i);
  }
  return matches;
}

std::vector<std::string> DumpTabs(Family family) {
  if (family == Family::Avr) return {"AVR Flash", "AVR Int EEPROM", "AVR Ext EEPROM"};
  return {"PIC PM", "PIC Config", "PIC DM", "EEPROM"};
}

namespace {
struct EeRow {
  int slot;
  uint32_t readSize;
  uint32_t page;
};
constexpr std::array<EeRow, 9> kEeRows = {{
    {-1, 0, 0},            // 0: none
    {PIC_L1, 2048, 16},    // 1: PIC16F84(A) + 24C16
    {PIC_L2, 8192, 32},    // 2: PIC16F84(A) + 24C64
    {PIC_L3, 8192, 32},    // 3: PIC16F62x/87x + 24C64
    {AVR_L1, 8192, 32},    // 4: AT90S8515 + 24C64
    {AVR_L2, 16384, 64},   // 5: AT90S8515 + 24C128
    {AVR_L2, 32768, 64},   // 6: AT90S8515 + 24C256
    {AVR_L3, 2048, 16},    // 7: AT90S2323/2343 + 24C16
    {AVR_L4, 8192, 32},    // 8: AT90S8535 + 24C64
}};
const EeRow& eeRow(int32_t eeType) {
  return (eeType >= 1 && eeType <= 8) ? kEeRows[static_cast<size_t>(eeType)] : kEeRows[0];
}
}  // namespace

int LoaderSlotFor(int32_t eeType) { return eeRow(eeType).slot; }
uint32_t EeReadSize(int32_t eeType) { return eeRow(eeType).readSize; }
uint32_t EeWritePage(int32_t eeType) { return eeRow(eeType).page; }
int PicLoaderSlotFor(int32_t eeType) { return (eeType >= 1 && eeType <= 3) ? eeRow(eeType).slot : -1; }
int AvrLoaderSlotFor(int32_t eeType) { return (eeType >= 4 && eeType <= 8) ? eeRow(eeType).slot : -1; }

uint16_t PicProtectionMask(int cardIndex) {
  if (cardIndex <= 1) return 0x3FF0;
  if (cardIndex <= 3) return 0x3D00;
  return 0x3130;
}

uint16_t PicLoaderConfigWord(int cardIndex) {
  if (cardIndex <= 1) return 0x3FF9;
  if (cardIndex <= 3) return 0x3F29;
  return 0x3F39;
}

uint16_t PicEraseDelay(int cardIndex) { return cardIndex <= 1 ? 155 : 75; }

}  // namespace tarvik
