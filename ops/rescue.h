// Card rescue: before a workflow writes a loader over a card's own firmware, what it saved of
// the card goes to a rescue file on disk, so that a failure (or the end of the process) never
// leaves the firmware only in memory. These helpers name, find and read those files and
// recognise a card that holds a loader instead of its firmware.
//
// File names: <YYYYMMDD-HHMMSS>[.N]-<card tag>.hex for a PIC card (a PIC HEX file: the words
// the loader occupies and the eight configuration words), and .flash.bin / .eeprom.bin for an
// AVR card (the flash and the internal EEPROM as read, raw bytes). The card tag is the card
// type's entry text with every run of other characters than letters and digits made one "_".
#pragma once

#include <string>

#include "card/catalogue.h"
#include "card/image.h"

namespace tarvik {

inline constexpr const char* kRescuePicSuffix = ".hex";
inline constexpr const char* kRescueFlashSuffix = ".flash.bin";
inline constexpr const char* kRescueEepromSuffix = ".eeprom.bin";

// $XDG_STATE_HOME/tarvik/rescue, else ~/.local/state/tarvik/rescue ("" when neither variable
// names an absolute folder: the rescue files then go to the current folder).
std::string DefaultRescueFolder();

// "PICCARD2 (PIC16F628 + 24C64)" -> "PICCARD2_PIC16F628_24C64"; "" outside 0..12.
std::string RescueTag(int cardIndex);

// The card type a rescue file's name carries (either file of an AVR pair), or -1.
int RescueCardType(const std::string& path);

// The other file of an AVR pair: the .eeprom.bin beside a .flash.bin and back; "" otherwise.
std::string RescuePartner(const std::string& path);

// What the user is told when the card is left holding the loader: where its own firmware was
// saved (both files of an AVR pair).
std::string LoaderInCardMessage(const std::string& rescuePath);

// The newest rescue file of the card type in the folder (an AVR card's .flash.bin), or "".
std::string NewestRescueFile(const std::string& folder, int cardIndex);

// True when `program` (words from address 0, low byte first, as read from the card) holds a
// run of at least kLoaderRunWords consecutive words equal to one of the family's loader
// images at the same addresses: a loader wholly or partly written, or partly overwritten
// again by the firmware. Erased words of a loader never count towards a run.
inline constexpr size_t kLoaderRunWords = 16;
bool HoldsLoader(const MemImage& program, Family family);

}  // namespace tarvik
