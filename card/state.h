// The memory images of one programmer session. One object owns them all; every operation
// takes it by reference, so two sessions can live side by side and every test starts fresh.
#pragma once

#include <array>

#include "card/catalogue.h"
#include "card/image.h"

namespace tarvik {

struct Images {
  MemImage msPIC_PM;  // PIC program memory: one 14-bit word per 2 bytes, low byte first
  MemImage msPIC_DM;  // PIC data EEPROM: 2 bytes per cell (value, then 0x00)
  MemImage msPIC_CF;  // PIC configuration area: 8 words; word 6 = ID, word 7 = config word
  MemImage msPIC_EE;  // external EEPROM of a PIC card
  // The program words that a loader occupies, saved while the EEPROM alone is read or
  // written, so that msPIC_PM keeps the program that the file or the last full read put there.
  MemImage msPIC_LoaderArea;
  MemImage msAVR_PM;  // AVR flash: one 16-bit word per 2 bytes, low byte first
  MemImage msAVR_DM;  // AVR internal EEPROM
  MemImage msAVR_EE;  // external EEPROM of an AVR card
  MemImage msWork;    // the transfer image
  MemImage msCheck;   // the second transfer image
  MemImage msHex;     // raw text of a HEX file being read
  std::array<MemImage, kLoaderSlotCount> msLoader;  // PIC_L1 … AVR_L4
};

}  // namespace tarvik
