// Bytes as the DOS Cyrillic code page 866 shows them on a text screen: every value 0..255
// has a glyph, control codes included (the smileys, card suits and arrows of the PC
// character set), so that a dump's text column shows each byte as one visible character.
#pragma once

#include <QChar>
#include <QString>
#include <string_view>

namespace tarvik::ui {

// The character that byte `b` shows on a code page 866 screen.
QChar Cp866Glyph(unsigned char b);

// One character per byte, in order.
QString Cp866Text(std::string_view bytes);

}  // namespace tarvik::ui
