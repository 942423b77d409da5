#include "ui/code_pages.h"

#include <array>

#include "files/settings.h"

namespace tarvik::ui {
namespace {

// 0x00..0x1F: the screen glyphs of the control codes (0x00 shows blank on a DOS screen).
constexpr std::array<char16_t, 32> kLow = {
    u' ',      u'\u263A', u'\u263B', u'\u2665', u'\u2666', u'\u2663', u'\u2660', u'\u2022',
    u'\u25D8', u'\u25CB', u'\u25D9', u'\u2642', u'\u2640', u'\u266A', u'\u266B', u'\u263C',
    u'\u25BA', u'\u25C4', u'\u2195', u'\u203C', u'\u00B6', u'\u00A7', u'\u25AC', u'\u21A8',
    u'\u2191', u'\u2193', u'\u2192', u'\u2190', u'\u221F', u'\u2194', u'\u25B2', u'\u25BC'};

// 0xB0..0xDF: shades, box drawing and blocks.
constexpr std::array<char16_t, 48> kBox = {
    u'\u2591', u'\u2592', u'\u2593', u'\u2502', u'\u2524', u'\u2561', u'\u2562', u'\u2556',
    u'\u2555', u'\u2563', u'\u2551', u'\u2557', u'\u255D', u'\u255C', u'\u255B', u'\u2510',
    u'\u2514', u'\u2534', u'\u252C', u'\u251C', u'\u2500', u'\u253C', u'\u255E', u'\u255F',
    u'\u255A', u'\u2554', u'\u2569', u'\u2566', u'\u2560', u'\u2550', u'\u256C', u'\u2567',
    u'\u2568', u'\u2564', u'\u2565', u'\u2559', u'\u2558', u'\u2552', u'\u2553', u'\u256B',
    u'\u256A', u'\u2518', u'\u250C', u'\u2588', u'\u2584', u'\u258C', u'\u2590', u'\u2580'};

// 0xF0..0xFF: Ukrainian and Belarusian letters, signs, and the blank 0xFF.
constexpr std::array<char16_t, 16> kTop = {
    u'\u0401', u'\u0451', u'\u0404', u'\u0454', u'\u0407', u'\u0457', u'\u040E', u'\u045E',
    u'\u00B0', u'\u2219', u'\u00B7', u'\u221A', u'\u2116', u'\u00A4', u'\u25A0', u'\u00A0'};

}  // namespace

QChar Cp866Glyph(unsigned char b) {
  if (b < 0x20) return QChar(kLow[b]);
  if (b < 0x7F) return QChar(static_cast<char16_t>(b));
  if (b == 0x7F) return QChar(u'\u2302');
  if (b < 0xB0) return QChar(static_cast<char16_t>(0x0410 + (b - 0x80)));  // А..Я, а..п
  if (b < 0xE0) return QChar(kBox[b - 0xB0]);
  if (b < 0xF0) return QChar(static_cast<char16_t>(0x0440 + (b - 0xE0)));  // р..я
  return QChar(kTop[b - 0xF0]);
}

QChar Cp1251Glyph(unsigned char b) {
  if (b < 0x20 || b == 0x7F) return Cp866Glyph(b);
  const char16_t c = Cp1251Char(b);
  return QChar(c != 0 ? c : u'\uFFFD');
}

namespace {
QString TextOf(std::string_view bytes, QChar (*glyph)(unsigned char)) {
  QString text;
  text.reserve(static_cast<qsizetype>(bytes.size()));
  for (char c : bytes) text.append(glyph(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

QString Cp866Text(std::string_view bytes) {
  return TextOf(bytes, Cp866Glyph);
}

QString Cp1251Text(std::string_view bytes) {
  return TextOf(bytes, Cp1251Glyph);
}

}  // namespace tarvik::ui
