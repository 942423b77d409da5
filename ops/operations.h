// The memory operations of the PIC (uPIC), of the AVR (uAvr) and the card EEPROM transfers
// through a running loader (uEEPROM). They work on one session's state, reached through an
// OpContext; none of them keeps state of its own.
//
// Every operation returns true when the whole memory was done. On false a message has
// already been shown, by the operation or by the programmer command that failed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "card/catalogue.h"
#include "card/state.h"
#include "link/prog_commands.h"
#include "link/simple_comm.h"
#include "ops/front.h"

namespace tarvik {

struct OpContext {
  ProgCommands& cmd;
  SimpleComm& comm;
  Images& im;
  CardFields& fields;
  int cardIndex;
  Front& front;
};

// The progress bar after unit `done` of `total` (0 for an empty transfer).
void ShowProgress(OpContext& c, uint32_t done, uint32_t total);

// Upper-case hexadecimal of at least four digits ("0002", "3FFF", "12345").
std::string Hex4(uint32_t value);
// Two upper-case hexadecimal digits.
std::string Hex2(uint8_t value);

// The change handling of edPIC_CF: a text of one to four hex digits through HexWord into
// word 7 of msPIC_CF, then a repaint. Any other text leaves word 7 at its last valid value
// (HexWord still shows its message for a bad digit); the result tells which it was.
bool ApplyConfigText(const std::string& text, Images& im, Front& front);
// True when the text is one to four characters 0-9, A-F.
bool IsConfigWordText(const std::string& text);

// --- a second read before the first destructive step ----------------------------------
// One memory that a workflow read and is about to erase or overwrite: its name in the
// message ("PIC PM"), the first read (its first `bytes` bytes count), and how its units
// compare: words under the mask (0x3FFF PIC, 0xFFFF AVR), bytes when the mask is 0x00FF.
struct ReadCheck {
  const char* name;
  MemImage& first;
  size_t bytes;
  uint16_t mask;
};
// Reads the memories again with `reread`, which fills one image for each check, in order
// (a false from it has shown its message). A memory whose two reads differ decides by a third read
// (`reread` once more): it stands when it equals either, and its bytes replace the first
// read's. When it equals neither, the card is powered off, the message names the memory and
// the first unit in which the last two reads differ, and the result is false.
bool ConfirmReads(OpContext& c, std::span<const ReadCheck> checks,
                  FunctionRef<bool(std::span<MemImage>)> reread);

// --- uPIC ---------------------------------------------------------------------------------
bool PicReadPmImage(OpContext& c);
bool PicWritePmImage(OpContext& c);
// The words the card's loader occupies, read into `area` (the EEPROM-only workflows keep
// them in msPIC_LoaderArea so that msPIC_PM keeps the program of the file or last read).
bool PicReadLoaderArea(OpContext& c, MemImage& area);
// The first loader-size words of `area` written back and read back.
bool PicRestoreLoaderArea(OpContext& c, MemImage& area);
bool PicWriteLoader(OpContext& c);
bool PicReadDmImage(OpContext& c);
bool PicWriteDmImage(OpContext& c);
bool PicReadCfImage(OpContext& c);
// The identification label and the configuration edit box from msPIC_CF, as a read sets them.
void PicShowCfImage(OpContext& c);
// The bits of the configuration word (word 7) the card type's PIC has; the others read as 1
// whatever was written: bit 9 of a PIC16F627/628, bit 10 of a PIC16F87x (their data sheets).
uint16_t PicConfigWordBits(int cardIndex);
// The words a configuration write sets (the user IDs, words 0-3, and the configuration word,
// word 7; the reserved words and the device ID stay the chip's own) compared with the words
// the chip holds (`chip`, eight of them; fewer count as differing): the user IDs in their 14
// bits, the configuration word in `wordBits`. The message of the first that differs,
// "Ошибка записи PIC CF 0007:3F72<>3F52" (the word's number, the word meant, the chip's), or
// "" when they agree.
std::string PicConfigMismatch(const MemImage& expected, std::span<const uint16_t> chip,
                              uint16_t wordBits);
// msPIC_CF written from its start; a word the box answers otherwise than it was sent (the
// line changed it on its way, or the chip did not take it; a bit the chip lacks aside) powers
// off and fails with PicConfigMismatch's message.
bool PicWriteCfImage(OpContext& c);
// Writes the card's configuration words with the loader's configuration word in word 7.
// msPIC_CF is given back its own word 7 whatever the write did.
bool PicWriteLoaderCf(OpContext& c);
bool PicCheckProtection(OpContext& c);
// Program words of the card's PIC loader (loader bytes / 2).
uint16_t PicLoaderWords(const OpContext& c);

// --- uAvr ---------------------------------------------------------------------------------
bool AvrReadPmImage(OpContext& c);
bool AvrReadDmImage(OpContext& c);
bool AvrWritePmImage(OpContext& c);
bool AvrWriteDmImage(OpContext& c);
bool AvrWriteLoader(OpContext& c);

// --- uEEPROM ------------------------------------------------------------------------------
bool CardEeRead(OpContext& c);
// The same; `checkFailed` tells a read that failed only because the fast exchange's check
// failed on every read (the box and the loader answered all through, the card is powered
// off, the message shown): a workflow may still put the card's firmware back.
bool CardEeRead(OpContext& c, bool& checkFailed);
bool CardEeWrite(OpContext& c);
bool CardEeVerify(OpContext& c);

}  // namespace tarvik
