// How a dump's text column shows bytes: one visible character per byte, whatever its value.
// The first three pages use the OEM character set, the DOS Cyrillic code page 866 as a text
// screen shows it: every value 0..255 has a glyph, control codes included (the smileys, card
// suits and arrows of the PC character set). The fourth page, the card's EEPROM, uses the
// system's default (ANSI) character set, Windows-1251: its letters and signs for 0x80..0xFF,
// while the control codes keep their screen glyphs and 0x98, which Windows-1251 leaves
// undefined, shows as U+FFFD.
#pragma once

#include <QChar>
#include <QString>
#include <string_view>

namespace tarvik::ui {

// The character that byte `b` shows on a code page 866 screen.
QChar Cp866Glyph(unsigned char b);
// The character that byte `b` shows in Windows-1251.
QChar Cp1251Glyph(unsigned char b);

// One character per byte, in order.
QString Cp866Text(std::string_view bytes);
QString Cp1251Text(std::string_view bytes);

}  // namespace tarvik::ui
