// uFiles, settings side: the settings and favourites file "Zu.ini".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "card/notifier.h"

namespace tarvik {

// The four texts a favourite carries.
struct tFileGroup {
  std::string File1;
  std::string File2;
  std::string File3;
  std::string Chip;
};

struct Favourite {
  std::string Name;
  tFileGroup group;
};

// Everything the settings file keeps, with the defaults of a missing key. Texts are UTF-8
// (Windows-1251 on disk).
struct Settings {
  std::string PortName = "COM2";
  bool CheckCardEnable = true;
  bool CheckCardInvert = false;
  std::string ChipId = "PICCARD1/GOLDWAFER (PIC16F84(A) + 24C16)";
  std::string AVR_PM, AVR_DM, AVR_EE, PIC, PIC_EE, EE, PICFavor, AVRFavor;
  std::vector<Favourite> favourites;  // in menu order
};

// Reads the file; a missing file, section or key gives the defaults.
Settings LoadSettings(const std::string& path);
// Why a settings file the user named cannot be read as one: "" for a plain file that can be
// read (an empty one gives every default), else the reason (no such file, a folder, not a
// plain file such as a pipe or a device, or the system's reason it cannot be opened).
std::string SettingsFileProblem(const std::string& path);
// Writes the settings, keeping unknown sections and keys. On failure shows an error naming
// the file and returns false.
bool SaveSettings(const std::string& path, const Settings& settings, Notifier& notifier);

// Where "Zu.ini" lives, for the window and tarvik-cli alike: beside the program when that
// folder already holds a "Zu.ini", or when it is writable and not under a system prefix
// (portable use: an unpacked folder, a build tree); otherwise, as for an installed program,
// in the user's configuration folder for tarvik (which the window creates when it saves
// there). An installed program run by root therefore never writes /usr/bin/Zu.ini.
std::string DefaultSettingsPath();
// The folders a packaged or system-wide installation puts the program under.
inline constexpr const char* kSystemPrefixes[] = {"/usr", "/usr/local", "/opt"};
// The same rule for a given program folder and configuration folder; `systemPrefixes`
// replaces kSystemPrefixes (tests).
std::string ChooseSettingsPath(const std::string& programFolder, const std::string& configFolder,
                               const std::vector<std::string>& systemPrefixes = {});
// The running executable's folder.
std::string ProgramFolder();
// $XDG_CONFIG_HOME/tarvik when that is an absolute path, else ~/.config/tarvik.
std::string UserConfigFolder();

// The same steps on text in memory: the settings a file's text gives, and the text a save
// makes of an existing file's text (raw bytes: Windows-1251, or UTF-8 when the file is).
Settings ReadSettingsText(std::string_view fileText);
std::string WriteSettingsText(std::string_view fileText, const Settings& settings);

// Text conversions between Windows-1251 and UTF-8. A character Windows-1251 lacks (and
// malformed UTF-8) becomes '?'. The byte 0x98, which the code page leaves undefined, and the
// control character U+0098 stand for each other, so every byte converts back as it was.
std::string Cp1251ToUtf8(std::string_view bytes);
std::string Utf8ToCp1251(std::string_view utf8);
// The Unicode character of one Windows-1251 byte; 0 for 0x98.
char16_t Cp1251Char(uint8_t b);

}  // namespace tarvik
