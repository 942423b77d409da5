// A card's memories as files in a folder: the state folder of tarvik-sim (--state-dir) and of
// tarvik-cli's in-process box (--sim-state), one layout and one reader and writer for both:
// eeprom.bin (the whole 24Cxx), program.bin (program words, low byte first), data.bin, and
// config.bin (PIC: the 8 configuration words, low byte first) or lockbits.bin (AVR: one
// byte, bit 1 LB1, bit 2 LB2, 0 = programmed).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/box/card.h"

namespace tarvik::sim {

// A file shorter than its memory fills its beginning; a missing file leaves the memory as it
// is; a PIC keeps the 14 bits of each word. A file that is no regular file (a folder, a FIFO,
// a device) or is larger than its memory is refused with a FileError (sim/pty_server.h)
// naming it, before the card is changed by any later file.
void LoadCardFiles(Card& card, const std::string& dir);

// Creates the folder if needed. Each file is written whole to a temporary file beside it,
// synced and renamed over it (files/writers.h), so a kill at any moment leaves every file
// with its old or its new content, never a short one. False when a file could not be written.
bool SaveCardFiles(const Card& card, const std::string& dir);

// Words as the files hold them: two bytes each, low byte first.
std::vector<uint8_t> WordBytes(std::span<const uint16_t> words);

}  // namespace tarvik::sim
