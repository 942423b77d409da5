// The catalogue of the thirteen card types, the card-type fields they set, and the tables
// keyed by EeType (loader slot, EEPROM read size and write page).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

enum class Family { Pic, Avr };

// One row of the catalogue. A field whose optional is empty is left unchanged when the
// card type is applied (it keeps the value of the other family's last choice).
struct CardTypeInfo {
  const char* text;  // exact entry text of the card-type list (UTF-8)
  Family family;
  std::optional<uint16_t> picPmWords;
  std::optional<uint16_t> picDmBytes;
  std::optional<uint16_t> avrPmSize;
  std::optional<uint16_t> avrDmBytes;
  uint32_t eeBytes;
  int32_t eeType;
};

inline constexpr int kCardTypeCount = 13;
extern const std::array<CardTypeInfo, kCardTypeCount> kCardTypes;

// The card-type fields. Applying a card type overwrites some of them and leaves the others.
struct CardFields {
  uint16_t PicPmWords = 0;
  uint16_t PicDmBytes = 0;
  uint16_t AvrPmSize = 0;
  uint16_t AvrDmBytes = 0;
  uint32_t EeBytes = 0;
  int32_t EeType = 0;
  // Programming delay sent with SetDelay; the PIC workflows set it (155 or 75).
  uint16_t EraseDelay = 0;
};

// Index 8 and above is AVR; everything else, -1 (no entry chosen) included, is PIC.
inline Family FamilyOf(int cardIndex) { return cardIndex >= 8 ? Family::Avr : Family::Pic; }

// Sets the fields of the catalogue row `cardIndex`; an index outside 0..12 sets nothing.
void ApplyCardType(CardFields& fields, int cardIndex);

// The entry text of `cardIndex`; "" for an index outside 0..12 (no entry chosen).
const char* CardTypeText(int cardIndex);

// Index of the entry whose text equals `text`, ignoring letter case; -1 when none does.
int FindCardType(std::string_view text);

// A short name of `cardIndex` for a command line, derived from the entry text: the card's
// name before " (" and any "/", in lower case without spaces ("piccard2", "jupiter2"), then,
// among the entries of that name, the chip's number where their chips differ ("-877", from
// "PIC16F877") and the EEPROM where their EEPROMs differ ("-24c64"). "" outside 0..12.
std::string CardShortName(int cardIndex);
// The entries whose short name is `name` or begins with it, ignoring letter case: one entry
// when the short name is exactly `name` (though it begins another: "jupiter"), else every
// entry it is a prefix of, in index order (none, one, or an ambiguous several).
std::vector<int> MatchCardShortName(std::string_view name);

// The dump viewer's tab names for a family.
std::vector<std::string> DumpTabs(Family family);

// Loader slots, in the order of the loader images.
enum LoaderSlot : int { PIC_L1 = 0, PIC_L2, PIC_L3, AVR_L1, AVR_L2, AVR_L3, AVR_L4 };
inline constexpr int kLoaderSlotCount = 7;
inline constexpr std::array<const char*, kLoaderSlotCount> kLoaderSlotNames = {
    "PIC_L1", "PIC_L2", "PIC_L3", "AVR_L1", "AVR_L2", "AVR_L3", "AVR_L4"};

// By EeType (1..8): the loader slot (-1 for none), the bytes a card EEPROM read takes and
// the write page. Any other EeType gives -1 / 0 / 0.
int LoaderSlotFor(int32_t eeType);
uint32_t EeReadSize(int32_t eeType);
uint32_t EeWritePage(int32_t eeType);
// The PIC loader slot of a PIC EeType (1 → PIC_L1, 2 → PIC_L2, 3 → PIC_L3), else -1.
int PicLoaderSlotFor(int32_t eeType);
// The AVR loader slot of an AVR EeType (4 → AVR_L1, 5/6 → AVR_L2, 7 → AVR_L3, 8 → AVR_L4), else -1.
int AvrLoaderSlotFor(int32_t eeType);

// PIC groups by card-type index: 0-1 PIC16F84(A), 2-3 PIC16F62x, 4-7 PIC16F87x.
// Code-protection mask of the configuration word (every protection bit), and the
// configuration word the loader runs with (XT, watchdog and power-up timer off, no protection).
uint16_t PicProtectionMask(int cardIndex);
uint16_t PicLoaderConfigWord(int cardIndex);
// The programming delay of the PIC workflows: 155 for PIC16F84(A), 75 for the others.
uint16_t PicEraseDelay(int cardIndex);

}  // namespace tarvik
