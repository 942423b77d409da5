// uFiles, settings side: "Zu.ini", a Windows INI file in code page Windows-1251.
//
// The reader and writer are our own (docs/files.md says why). The rules they keep:
// - a line ends at a line feed. A section line is "[name]" (up to its last ']'), a key line
//   "key=value"; blanks (spaces, tabs, carriage returns) around names and values are dropped;
//   lines starting with ';' are comments; every other line is kept as it stands. Section and
//   key names match without regard to ASCII letter case; the first section and the first key
//   of a name are the ones read and written. Reader and writer share these rules, so what
//   a save writes is what the next load reads.
// - values are Windows-1251 on disk and UTF-8 in memory; every byte maps to a character and
//   back. A file that is well-formed UTF-8 with non-ASCII text is read as UTF-8, and written
//   back as Windows-1251 if every character fits, else as UTF-8. A value is read up to
//   2,047 characters (and up to a NUL byte, as a C string would end there).
// - a written key replaces its line in place, unless the line already holds that value, in
//   which case it keeps every byte; a new key goes after the last non-blank line of its
//   section; a new section goes at the end of the file; everything the program does not know
//   stays as it was. Lines keep their own line ends; new lines take the line end of the
//   first line (CR LF or LF); a new file gets CR LF.
// - the file is saved atomically (WriteFileAtomically), so a failed save leaves it intact.
#include "files/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "card/image.h"
#include "files/system.h"
#include "files/writers.h"

namespace tarvik {

namespace {

constexpr size_t kMaxValueChars = 2047;
// The settings file is a few kilobytes; a larger one is read only this far (defaults for
// the rest) and is never rewritten, so a wrong file in its place is not destroyed.
constexpr uint64_t kSettingsFileLimit = 16u * 1024 * 1024;

constexpr const char* kFileName = "Zu.ini";
constexpr const char* kFavouritePrefix = "Favorite";

// --- Windows-1251 ------------------------------------------------------------------------

// Unicode code points of the bytes 0x80..0xFF. 0x98, the one byte the code page leaves
// undefined, stands for the control character U+0098 (as the Windows converter maps it), so
// every byte comes back as it was.
constexpr char16_t kCp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0: А..
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  //
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  //
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  //    ..Я
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0: а..
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  //
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  //
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  //    ..я
};

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr uint32_t kMalformed = 0xFFFFFFFF;

// Next code point of UTF-8 text, advancing i; a malformed sequence yields kMalformed for its
// first byte.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  size_t len;
  uint32_t cp;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07;
  } else {
    ++i;
    return kMalformed;
  }
  if (i + len > s.size()) {
    ++i;
    return kMalformed;
  }
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return kMalformed;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr uint32_t kMinForLength[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kMalformed;
  }
  i += len;
  return cp;
}

// The Windows-1251 byte of a code point, or -1 when the code page lacks it.
int Cp1251Byte(uint32_t cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  for (size_t k = 0; k < 128; ++k)
    if (kCp1251High[k] == cp) return static_cast<int>(0x80 + k);
  return -1;
}

bool WellFormedUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (NextCodePoint(s, i) == kMalformed) return false;
  return true;
}

// True when the text is well-formed UTF-8 and holds at least one byte above 0x7F: text that
// is not meant as Windows-1251 (Cyrillic in Windows-1251 is almost never valid UTF-8).
bool IsUtf8Text(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; }) &&
         WellFormedUtf8(s);
}

// The text in Windows-1251, or nothing when a character does not fit.
std::optional<std::string> ExactCp1251(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const uint32_t cp = NextCodePoint(utf8, i);
    const int byte = cp == kMalformed ? -1 : Cp1251Byte(cp);
    if (byte < 0) return std::nullopt;
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

}  // namespace

// Declared in settings.h.
char16_t Cp1251Char(uint8_t b) {
  if (b == 0x98) return 0;  // undefined in the code page (the text conversions use U+0098)
  return b < 0x80 ? char16_t{b} : kCp1251High[b - 0x80];
}

std::string Cp1251ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      AppendUtf8(out, kCp1251High[c - 0x80]);
    }
  }
  return out;
}

std::string Utf8ToCp1251(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const uint32_t cp = NextCodePoint(utf8, i);
    const int byte = cp == kMalformed ? -1 : Cp1251Byte(cp);
    out.push_back(byte < 0 ? '?' : static_cast<char>(byte));
  }
  return out;
}

namespace {

// --- INI text ----------------------------------------------------------------------------
//
// Both the reader and the writer work on the file's text as UTF-8 (Decode), and both see the
// same lines: a line ends at a line feed; carriage returns, like spaces and tabs, are blanks
// around names and values, so "[Files\r\r\n" is a line "[Files" that is no section header
// (it has no closing bracket).

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\x1A';
}

std::string_view Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && Blank(s[a])) ++a;
  while (b > a && Blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// What one line of the file is.
struct LineKind {
  enum { kOther, kSection, kKey } kind = kOther;
  std::string_view name;   // section or key name
  std::string_view value;  // key value, raw text
};

LineKind Classify(std::string_view line) {
  LineKind k;
  const std::string_view t = Trim(line);
  if (t.empty() || t[0] == ';') return k;
  if (t[0] == '[') {
    const size_t close = t.rfind(']');
    if (close != std::string_view::npos) {
      k.kind = LineKind::kSection;
      k.name = Trim(t.substr(1, close - 1));
      return k;
    }
    // No closing bracket: not a header; read on as any other line.
  }
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return k;
  k.name = Trim(t.substr(0, eq));
  if (k.name.empty()) return k;
  k.kind = LineKind::kKey;
  k.value = Trim(t.substr(eq + 1));
  return k;
}

// A value as the program sees it: cut at a NUL or a stray CR (either would end it in a
// C-string reader) and at 2,047 characters.
std::string ValueText(std::string_view raw) {
  const size_t stop = raw.find_first_of(std::string_view("\0\r", 2));
  if (stop != std::string_view::npos) raw = raw.substr(0, stop);
  size_t chars = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if ((static_cast<uint8_t>(raw[i]) & 0xC0) != 0x80 && ++chars > kMaxValueChars) {
      raw = raw.substr(0, i);
      break;
    }
  }
  return std::string(Trim(raw));  // a cut may leave spaces at the end
}

// A value as it goes into the text: well-formed UTF-8 and no character that would end the
// line or the value early (a file name may hold a line feed), each such becoming '?'.
std::string DiskValue(std::string_view utf8) {
  std::string v;
  v.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const size_t from = i;
    const uint32_t cp = NextCodePoint(utf8, i);
    if (cp == kMalformed || cp == '\n' || cp == '\r' || cp == '\0') {
      v.push_back('?');
    } else {
      v.append(utf8.substr(from, i - from));
    }
  }
  return v;
}

// The file's bytes as UTF-8 text. A file that is well-formed UTF-8 with non-ASCII text (or
// starts with the UTF-8 mark) is read as UTF-8, any other as Windows-1251.
struct FileText {
  std::string text;
  bool utf8Mark = false;
};

FileText Decode(std::string_view raw) {
  const bool mark = raw.substr(0, kUtf8Mark.size()) == kUtf8Mark;
  const std::string_view body = mark ? raw.substr(kUtf8Mark.size()) : raw;
  if (mark ? WellFormedUtf8(body) : IsUtf8Text(body)) return {std::string(body), mark};
  return {Cp1251ToUtf8(raw), false};
}

// The text as bytes: Windows-1251 when every character fits and the bytes cannot be taken
// for UTF-8 at the next load, else UTF-8 (with its mark when the file had one). Text read
// from a Windows-1251 file always fits, and comes back byte for byte.
std::string Encode(const std::string& text, bool utf8Mark) {
  if (!utf8Mark) {
    std::optional<std::string> cp = ExactCp1251(text);
    if (cp && !IsUtf8Text(*cp)) return std::move(*cp);
    return text;
  }
  return std::string(kUtf8Mark) + text;
}

// Calls take(line) for every line of the text, without its line feed; a last line without
// one counts too.
template <typename Take>
void ForEachLine(std::string_view text, Take take) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    take(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start),
         lf != std::string_view::npos);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
}

// The file as lines, edited by the save. Every line keeps its own bytes and line end unless
// the save writes its key; new lines take the line end of the file's first line (CR LF for a
// new file). Sections and keys are indexed once, so a save costs time in proportion to the
// file and the settings, however many favourites there are.
class IniText {
 public:
  explicit IniText(std::string_view text) {
    bool first = true;
    ForEachLine(text, [&](std::string_view line, bool lf) {
      const bool cr = lf && !line.empty() && line.back() == '\r';
      if (cr) line.remove_suffix(1);
      if (first && lf) eol_ = cr ? "\r\n" : "\n";
      if (lf) first = false;
      lines_.push_back(Line{std::string(line), lf ? (cr ? "\r\n" : "\n") : nullptr, false, {}});
    });
    for (Line& l : lines_)
      if (l.end == nullptr) l.end = eol_;
    size_t current = kNone;
    for (size_t i = 0; i < lines_.size(); ++i) {
      const LineKind k = Classify(lines_[i].text);
      if (k.kind == LineKind::kSection) {
        if (current != kNone) sections_[current].end = i;
        current = addSection(k.name, i);
      } else if (current != kNone) {
        Section& s = sections_[current];
        if (k.kind == LineKind::kKey) {
          ++s.keyLines;
          s.keys.try_emplace(Lower(k.name), Slot{i, kNone});
        }
        if (!Trim(lines_[i].text).empty()) s.lastFilled = i;
      }
    }
    if (current != kNone) sections_[current].end = lines_.size();
  }

  std::string str() const {
    std::string out;
    for (const Line& l : lines_) {
      if (l.dead) continue;
      out += l.text;
      out += l.end;
      for (const std::string& a : l.after) {
        out += a;
        out += eol_;
      }
    }
    return out;
  }

  // True when the first section of the name holds a key.
  bool hasKeys(std::string_view section) {
    const size_t id = first(section);
    return id != kNone && sections_[id].keyLines > 0;
  }

  // Writes the key in the first section of the name. A key whose value in the file already
  // reads as `value` keeps its line byte for byte.
  void set(std::string_view section, std::string_view key, std::string_view value) {
    size_t id = first(section);
    if (id == kNone) {
      lines_.push_back(Line{"[" + std::string(section) + "]", eol_, false, {}});
      id = addSection(section, lines_.size() - 1);
      sections_[id].end = lines_.size();
    }
    Section& s = sections_[id];
    std::string line(key);
    line += '=';
    line += DiskValue(value);
    const auto found = s.keys.find(Lower(key));
    if (found != s.keys.end()) {
      std::string& old = text(found->second);
      if (ValueText(Classify(old).value) != value) old = std::move(line);
      return;
    }
    std::vector<std::string>& after = lines_[s.lastFilled].after;
    after.push_back(std::move(line));
    s.keys.emplace(Lower(key), Slot{s.lastFilled, after.size() - 1});
    ++s.keyLines;
  }

  // Removes the first section of the name, its header and every line up to the next header.
  void eraseSection(std::string_view section) {
    const size_t id = first(section);
    if (id == kNone) return;
    Section& s = sections_[id];
    for (size_t i = s.header; i < s.end; ++i) lines_[i].dead = true;
    ++byName_[Lower(section)].head;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  struct Line {
    std::string text;                // without its line end
    const char* end;                 // "\r\n" or "\n"
    bool dead;                       // erased with its section
    std::vector<std::string> after;  // new key lines placed after this one
  };
  struct Slot {
    size_t line;
    size_t after;  // kNone: the line itself, else its index in the line's `after`
  };
  struct Section {
    size_t header;
    size_t end;         // one past its last line
    size_t lastFilled;  // new keys go after this line
    size_t keyLines = 0;
    std::unordered_map<std::string, Slot> keys;  // first key line of each name
  };

  size_t addSection(std::string_view name, size_t header) {
    sections_.push_back(Section{header, header + 1, header, 0, {}});
    byName_[Lower(name)].ids.push_back(sections_.size() - 1);
    return sections_.size() - 1;
  }
  size_t first(std::string_view section) const {
    const auto it = byName_.find(Lower(section));
    if (it == byName_.end() || it->second.head == it->second.ids.size()) return kNone;
    return it->second.ids[it->second.head];
  }
  std::string& text(const Slot& slot) {
    Line& l = lines_[slot.line];
    return slot.after == kNone ? l.text : l.after[slot.after];
  }

  std::vector<Line> lines_;
  std::vector<Section> sections_;
  struct Named {
    std::vector<size_t> ids;  // sections of one name, in file order
    size_t head = 0;          // the first one not erased
  };
  std::unordered_map<std::string, Named> byName_;
  const char* eol_ = "\r\n";
};

// The file read once into a lookup table: first section of a name, first key of a name.
class IniIndex {
 public:
  explicit IniIndex(std::string_view text) {
    std::unordered_map<std::string, std::string>* current = nullptr;
    ForEachLine(text, [&](std::string_view line, bool) {
      const LineKind k = Classify(line);
      if (k.kind == LineKind::kSection) {
        auto [it, fresh] = sections_.try_emplace(Lower(k.name));
        current = fresh ? &it->second : nullptr;  // a repeated section is not read
      } else if (k.kind == LineKind::kKey && current != nullptr) {
        current->try_emplace(Lower(k.name), ValueText(k.value));
      }
    });
  }

  std::optional<std::string> get(const std::string& section, const std::string& key) const {
    const auto s = sections_.find(Lower(section));
    if (s == sections_.end()) return std::nullopt;
    const auto k = s->second.find(Lower(key));
    if (k == s->second.end()) return std::nullopt;
    return k->second;
  }
  std::string text(const std::string& section, const std::string& key,
                   const std::string& fallback) const {
    return get(section, key).value_or(fallback);
  }
  bool hasKeys(const std::string& section) const {
    const auto s = sections_.find(Lower(section));
    return s != sections_.end() && !s->second.empty();
  }

 private:
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> sections_;
};

// An INI boolean: the whole value is one 32-bit integer, decimal with an optional sign or,
// after a "0x"/"0X" prefix, hexadecimal; true when not zero. Anything else (no digits, more
// text after the number, a number too large for 32 bits) is not numeric and gives the
// default.
bool ReadBool(const std::optional<std::string>& value, bool fallback) {
  if (!value) return fallback;
  std::string_view s = *value;
  uint64_t number = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    for (const char c : s.substr(2)) {
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return fallback;
      }
      number = number * 16 + static_cast<uint64_t>(digit);
      if (number > 0xFFFFFFFFu) return fallback;
    }
    return number != 0;
  }
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return fallback;
  const uint64_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
  for (const char c : s) {
    if (c < '0' || c > '9') return fallback;
    number = number * 10 + static_cast<uint64_t>(c - '0');
    if (number > limit) return fallback;
  }
  return number != 0;
}

std::string FavouriteSection(size_t n) {
  return kFavouritePrefix + std::to_string(n);
}

}  // namespace

Settings ReadSettingsText(std::string_view raw) {
  const IniIndex ini(Decode(raw).text);
  Settings s;
  s.PortName = ini.text("Options", "PortName", s.PortName);
  s.CheckCardEnable = ReadBool(ini.get("Options", "Check Card Enable"), s.CheckCardEnable);
  s.CheckCardInvert = ReadBool(ini.get("Options", "Check Card Invert"), s.CheckCardInvert);
  s.ChipId = ini.text("Chip", "ID", s.ChipId);
  s.AVR_PM = ini.text("Files", "AVR_PM", "");
  s.AVR_DM = ini.text("Files", "AVR_DM", "");
  s.AVR_EE = ini.text("Files", "AVR_EE", "");
  s.PIC = ini.text("Files", "PIC", "");
  s.PIC_EE = ini.text("Files", "PIC_EE", "");
  s.EE = ini.text("Files", "EE", "");
  s.PICFavor = ini.text("Files", "PICFavor", "");
  s.AVRFavor = ini.text("Files", "AVRFavor", "");
  // Favourites are numbered from 1; the first missing number ends the list.
  for (size_t n = 1;; ++n) {
    const std::string section = FavouriteSection(n);
    if (!ini.hasKeys(section)) break;
    Favourite f;
    f.Name = ini.text(section, "Name", "");
    f.group.File1 = ini.text(section, "File1", "");
    f.group.File2 = ini.text(section, "File2", "");
    f.group.File3 = ini.text(section, "File3", "");
    f.group.Chip = ini.text(section, "Chip", "");
    s.favourites.push_back(std::move(f));
  }
  return s;
}

std::string WriteSettingsText(std::string_view raw, const Settings& s) {
  const FileText file = Decode(raw);
  IniText ini(file.text);
  const auto removeFavourites = [&ini] {
    for (size_t n = 1; ini.hasKeys(FavouriteSection(n)); ++n) ini.eraseSection(FavouriteSection(n));
  };
  const auto put = [&ini](const char* section, const char* key, const std::string& value) {
    ini.set(section, key, value);
  };
  removeFavourites();
  put("Options", "PortName", s.PortName);
  put("Options", "Check Card Enable", s.CheckCardEnable ? "1" : "0");
  put("Options", "Check Card Invert", s.CheckCardInvert ? "1" : "0");
  put("Chip", "ID", s.ChipId);
  put("Files", "PICFavor", s.PICFavor);
  put("Files", "AVRFavor", s.AVRFavor);
  put("Files", "AVR_PM", s.AVR_PM);
  put("Files", "AVR_DM", s.AVR_DM);
  put("Files", "AVR_EE", s.AVR_EE);
  put("Files", "PIC", s.PIC);
  put("Files", "PIC_EE", s.PIC_EE);
  put("Files", "EE", s.EE);
  removeFavourites();
  for (size_t k = 0; k < s.favourites.size(); ++k) {
    const std::string section = FavouriteSection(k + 1);
    const Favourite& f = s.favourites[k];
    ini.set(section, "Name", f.Name);
    ini.set(section, "File1", f.group.File1);
    ini.set(section, "File2", f.group.File2);
    ini.set(section, "File3", f.group.File3);
    ini.set(section, "Chip", f.group.Chip);
  }
  return Encode(ini.str(), file.utf8Mark);
}

Settings LoadSettings(const std::string& path) {
  MemImage raw;
  uint64_t size = 0;
  if (!LoadWholeFile(path, raw, kSettingsFileLimit, size)) return Settings{};
  return ReadSettingsText(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string SettingsFileProblem(const std::string& path) {
  // Without blocking, so that a pipe nobody writes to is refused instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? "no such file" : std::strerror(errno);
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  const int error = errno;
  ::close(fd);
  if (!known) return std::strerror(error);
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (!S_ISREG(st.st_mode)) return "it is not a plain file";
  return {};
}

bool SaveSettings(const std::string& path, const Settings& settings, Notifier& notifier) {
  MemImage raw;
  uint64_t size = 0;
  if (!LoadWholeFile(path, raw, kSettingsFileLimit, size)) {
    // A missing file is started afresh; one that exists but cannot be read is not replaced.
    if (::access(path.c_str(), F_OK) == 0) {
      notifier.message(kCannotWriteFile + path);
      return false;
    }
    raw.clear();
  } else if (size > kSettingsFileLimit) {
    notifier.message(kCannotWriteFile + path);
    return false;
  }
  const std::string text = WriteSettingsText(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), settings);
  return WriteFileAtomically(path, text.data(), text.size(), notifier);
}

namespace {

// Whether `folder` (symbolic links resolved, so /bin counts as /usr/bin where that is a
// link) lies in or under one of `prefixes`.
bool UnderPrefix(const std::string& folder, const std::vector<std::string>& prefixes) {
  std::error_code ec;
  const std::string real = std::filesystem::weakly_canonical(folder, ec).string();
  const std::string& f = ec ? folder : real;
  for (const std::string& p : prefixes) {
    if (f == p || (f.size() > p.size() && f.compare(0, p.size(), p) == 0 && f[p.size()] == '/'))
      return true;
  }
  return false;
}

}  // namespace

std::string ChooseSettingsPath(const std::string& programFolder, const std::string& configFolder,
                               const std::vector<std::string>& systemPrefixes) {
  auto in = [](const std::string& folder) {
    return folder.empty() || folder.back() != '/' ? folder + "/" + kFileName : folder + kFileName;
  };
  const std::string beside = in(programFolder);
  if (::access(beside.c_str(), F_OK) == 0) return beside;
  const bool writableFolder = WritableFolder(programFolder);
  const std::vector<std::string> prefixes =
      systemPrefixes.empty() ? std::vector<std::string>(std::begin(kSystemPrefixes),
                                                        std::end(kSystemPrefixes))
                             : systemPrefixes;
  if (writableFolder && !UnderPrefix(programFolder, prefixes)) return beside;
  return in(configFolder);
}

std::string DefaultSettingsPath() {
  return ChooseSettingsPath(ProgramFolder(), UserConfigFolder());
}

}  // namespace tarvik
