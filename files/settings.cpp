// uFiles, settings side: "Zu.ini", a Windows INI file in code page Windows-1251.
//
// The reader and writer are our own (docs/files.md says why). The rules they keep:
// - a section line is "[name]", a key line "key=value"; spaces and tabs around names and
//   values are dropped; lines starting with ';' are comments; every other line is kept as
//   it stands. Section and key names match without regard to ASCII letter case; the first
//   section and the first key of a name are the ones read and written.
// - values are Windows-1251 on disk and UTF-8 in memory; a value is read up to 2,047
//   characters (and up to a NUL byte, as a C string would end there).
// - a written key replaces its line in place; a new key goes after the last non-blank line
//   of its section; a new section goes at the end of the file; everything the program does
//   not know stays as it was. The file keeps the line end of its first line (CR LF or LF);
//   a new file gets CR LF.
// - the file is saved atomically (WriteFileAtomically), so a failed save leaves it intact.
#include "files/settings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "card/image.h"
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

// Unicode code points of the bytes 0x80..0xFF; 0 marks 0x98, the one byte the code page
// leaves undefined.
constexpr char16_t kCp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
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

// Next code point of UTF-8 text, advancing i; a malformed sequence yields one '?' for its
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
    return '?';
  }
  if (i + len > s.size()) {
    ++i;
    return '?';
  }
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return '?';
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr uint32_t kMinForLength[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return '?';
  }
  i += len;
  return cp;
}

}  // namespace

// Declared in settings.h.
char16_t Cp1251Char(uint8_t b) {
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
      const char16_t cp = kCp1251High[c - 0x80];
      AppendUtf8(out, cp == 0 ? '?' : cp);
    }
  }
  return out;
}

std::string Utf8ToCp1251(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const uint32_t cp = NextCodePoint(utf8, i);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    char byte = '?';
    for (size_t k = 0; k < 128; ++k) {
      if (kCp1251High[k] != 0 && kCp1251High[k] == cp) {
        byte = static_cast<char>(0x80 + k);
        break;
      }
    }
    out.push_back(byte);
  }
  return out;
}

namespace {

// --- INI text ----------------------------------------------------------------------------

std::string_view Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What one line of the file is.
struct LineKind {
  enum { kOther, kSection, kKey } kind = kOther;
  std::string_view name;   // section or key name
  std::string_view value;  // key value, raw bytes
};

LineKind Classify(std::string_view line) {
  LineKind k;
  const std::string_view t = Trim(line);
  if (t.empty() || t[0] == ';') return k;
  if (t[0] == '[') {
    const size_t close = t.find(']');
    k.kind = LineKind::kSection;
    k.name =
        Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return k;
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
// C-string reader) and at 2,047 characters, then to UTF-8.
std::string ValueText(std::string_view raw) {
  const size_t stop = raw.find_first_of(std::string_view("\0\r", 2));
  if (stop != std::string_view::npos) raw = raw.substr(0, stop);
  if (raw.size() > kMaxValueChars) raw = raw.substr(0, kMaxValueChars);
  return Cp1251ToUtf8(Trim(raw));  // a cut may leave spaces at the end
}

// A value as it goes to disk: Windows-1251, and no character that would end the line or
// the value early (a file name may hold a line feed), each such becoming '?'.
std::string DiskValue(std::string_view utf8) {
  std::string v = Utf8ToCp1251(utf8);
  for (char& c : v)
    if (c == '\n' || c == '\r' || c == '\0') c = '?';
  return v;
}

// Calls take(line) for every line of the text, without its line end (LF or CR LF); a last
// line without a line end counts too. Returns the line end of the first line that has one
// ("" when none has).
template <typename Take>
std::string_view ForEachLine(std::string_view raw, Take take) {
  std::string_view eol;
  size_t start = 0;
  while (start < raw.size()) {
    const size_t lf = raw.find('\n', start);
    std::string_view line =
        raw.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    if (eol.empty() && lf != std::string_view::npos) eol = cr ? "\r\n" : "\n";
    take(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return eol;
}

// The file as lines, edited in place by the save.
class IniText {
 public:
  explicit IniText(std::string_view raw) {
    const std::string_view eol =
        ForEachLine(raw, [this](std::string_view line) { lines_.emplace_back(line); });
    if (!eol.empty()) eol_ = eol;
  }

  std::string str() const {
    std::string out;
    for (const std::string& l : lines_) {
      out += l;
      out += eol_;
    }
    return out;
  }

  // Index of the first header line of the section, or npos.
  size_t findSection(std::string_view section) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
      const LineKind k = Classify(lines_[i]);
      if (k.kind == LineKind::kSection && SameName(k.name, section)) return i;
    }
    return std::string::npos;
  }

  // One past the last line of the section whose header is at `header`.
  size_t sectionEnd(size_t header) const {
    size_t i = header + 1;
    while (i < lines_.size() && Classify(lines_[i]).kind != LineKind::kSection) ++i;
    return i;
  }

  bool hasKeys(std::string_view section) const {
    const size_t h = findSection(section);
    if (h == std::string::npos) return false;
    const size_t end = sectionEnd(h);
    for (size_t i = h + 1; i < end; ++i)
      if (Classify(lines_[i]).kind == LineKind::kKey) return true;
    return false;
  }

  void set(std::string_view section, std::string_view key, std::string_view diskValue) {
    std::string line(key);
    line += '=';
    line += diskValue;
    size_t h = findSection(section);
    if (h == std::string::npos) {
      lines_.push_back("[" + std::string(section) + "]");
      lines_.push_back(std::move(line));
      return;
    }
    const size_t end = sectionEnd(h);
    size_t lastFilled = h;
    for (size_t i = h + 1; i < end; ++i) {
      const LineKind k = Classify(lines_[i]);
      if (k.kind == LineKind::kKey && SameName(k.name, key)) {
        lines_[i] = std::move(line);
        return;
      }
      if (!Trim(lines_[i]).empty()) lastFilled = i;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(lastFilled + 1), std::move(line));
  }

  void eraseSection(std::string_view section) {
    const size_t h = findSection(section);
    if (h == std::string::npos) return;
    const size_t end = sectionEnd(h);
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(h),
                 lines_.begin() + static_cast<std::ptrdiff_t>(end));
  }

 private:
  std::vector<std::string> lines_;
  std::string eol_ = "\r\n";
};

// The file read once into a lookup table: first section of a name, first key of a name.
class IniIndex {
 public:
  explicit IniIndex(std::string_view raw) {
    std::unordered_map<std::string, std::string>* current = nullptr;
    ForEachLine(raw, [&](std::string_view line) {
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
  const IniIndex ini(raw);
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
  IniText ini(raw);
  const auto removeFavourites = [&ini] {
    for (size_t n = 1; ini.hasKeys(FavouriteSection(n)); ++n) ini.eraseSection(FavouriteSection(n));
  };
  const auto put = [&ini](const char* section, const char* key, const std::string& value) {
    ini.set(section, key, DiskValue(value));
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
    ini.set(section, "Name", DiskValue(f.Name));
    ini.set(section, "File1", DiskValue(f.group.File1));
    ini.set(section, "File2", DiskValue(f.group.File2));
    ini.set(section, "File3", DiskValue(f.group.File3));
    ini.set(section, "Chip", DiskValue(f.group.Chip));
  }
  return ini.str();
}

Settings LoadSettings(const std::string& path) {
  MemImage raw;
  uint64_t size = 0;
  if (!LoadWholeFile(path, raw, kSettingsFileLimit, size)) return Settings{};
  return ReadSettingsText(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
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

std::string ProgramFolder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  const std::string exe(buf, static_cast<size_t>(n));
  const size_t slash = exe.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string UserConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/tarvik";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] != '\0') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return home + "/.config/tarvik";
}

std::string ChooseSettingsPath(const std::string& programFolder, const std::string& configFolder) {
  auto in = [](const std::string& folder) {
    return folder.empty() || folder.back() != '/' ? folder + "/" + kFileName : folder + kFileName;
  };
  const std::string beside = in(programFolder);
  struct stat st {};
  const bool writableFolder = ::stat(programFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                              ::access(programFolder.c_str(), W_OK) == 0;
  if (::access(beside.c_str(), F_OK) == 0 || writableFolder) return beside;
  return in(configFolder);
}

std::string DefaultSettingsPath() {
  return ChooseSettingsPath(ProgramFolder(), UserConfigFolder());
}

}  // namespace tarvik
