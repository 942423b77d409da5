// tarvik-cli's verify actions: a memory read back from the card and compared with the image
// its write would write, without erasing or writing anything. Each shows its steps on the
// status line, ends "Ok!" when the memory equals the image, and otherwise "Ошибка!" with a
// message naming the first differing unit and the count of them.
#pragma once

#include "ops/session.h"

namespace tarvik::cli {

// PIC program memory, data memory and the configuration words a write sets (the user IDs
// and the configuration word), against the images of the PIC file; a code-protected PIC is
// refused as by the reads.
bool VerifyPic(Session& session);
// The configuration word against the one the configuration box holds (--config).
bool VerifyConfig(Session& session);
// AVR flash and internal EEPROM against the images of their files; a locked chip (whose
// signature reads 00 01 02) is refused as by the card workflows.
bool VerifyFlash(Session& session);
bool VerifyIntEeprom(Session& session);
// The card EEPROM through the loader (Session::verifyPicCardEeprom, verifyAvrCardEeprom).
bool VerifyPicEeprom(Session& session);
bool VerifyExtEeprom(Session& session);
// What the whole-card write writes: the PIC (verify-pic) and, with its file named, the card
// EEPROM; the AVR flash, and with their files named the internal and the card EEPROM.
bool VerifyPicCard(Session& session);
bool VerifyAvrCard(Session& session);

}  // namespace tarvik::cli
