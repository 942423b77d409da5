// A card's memories as files in a folder, in the layout tarvik-sim's state folder uses:
// eeprom.bin (the whole 24Cxx), program.bin (program words, low byte first), data.bin, and
// config.bin (PIC: the 8 configuration words, low byte first) or lockbits.bin (AVR: one
// byte, bit 1 LB1, bit 2 LB2, 0 = programmed). A file shorter than its memory fills its
// beginning; a missing file leaves the memory as it is.
#pragma once

#include <string>

#include "sim/box/card.h"

namespace tarvik::sim {

void LoadCardFiles(Card& card, const std::string& dir);
// Creates the folder if needed; false when a file could not be written.
bool SaveCardFiles(const Card& card, const std::string& dir);

}  // namespace tarvik::sim
