// uFiles, reading side: hexadecimal text conversions and the Intel HEX reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "card/image.h"
#include "card/notifier.h"

namespace tarvik {

// The address map of a PIC file, shared by the reader and the writer: program memory below
// 0x4000, the configuration area's 16 bytes (8 words) from 0x4000, data EEPROM from 0x4200.
inline constexpr uint32_t kPicConfigStart = 0x4000;
inline constexpr size_t kPicConfigBytes = 16;
inline constexpr uint32_t kPicDataStart = 0x4200;

// The question the reader asks at a record whose checksum does not match: OK reads on, Cancel
// stops the reading with nothing kept.
inline constexpr const char* kChecksumQuestion =
    "Не совпадает контрольная сумма строки HEX файла. Продолжить?";

// Upper-case hexadecimal text of up to two (four) characters to a byte (word).
// A bad digit shows the conversion's message and leaves the sum of the digits before it.
bool HexByte(std::string_view text, uint8_t& out, Notifier& notifier);
bool HexWord(std::string_view text, uint16_t& out, Notifier& notifier);

// The next two characters of msHex through HexByte.
bool ReadHexByte(MemImage& msHex, uint8_t& out, Notifier& notifier);

// Parses the Intel HEX text in msHex into msWork (byte k = the byte the file puts at k;
// bytes no record covers hold kFillByte). True when an end record was reached.
bool ReadHexFile(MemImage& msHex, MemImage& msWork, Notifier& notifier);

// Pre-scan of a PIC program file: sizes msPIC_PM and msPIC_DM from the record heads.
bool SizePicHex(MemImage& msHex, MemImage& msPIC_PM, MemImage& msPIC_DM, Notifier& notifier);

}  // namespace tarvik
