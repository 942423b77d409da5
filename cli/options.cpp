#include "cli/options.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "card/catalogue.h"
#include "cli/verify.h"

namespace tarvik::cli {

namespace {

constexpr const char* kUsage =
    "Usage: tarvik-cli [options] ACTION [ACTION...]\n"
    "Runs actions of the programmer's window against the box, one after the other in the\n"
    "order given, stopping at the first that fails, and prints what the window would show:\n"
    "every status line change as \"status: TEXT\", every message box as \"message: TEXT\",\n"
    "every question as \"question: TEXT\" and \"answer: OK|Cancel\", the window title as\n"
    "\"title: TEXT\" and every file dialog as \"dialog: TITLE -> FILE\"; after each action,\n"
    "the ID label and the configuration box as \"id: TEXT\" and \"config: TEXT\" when the\n"
    "action set them. A failure is told in one line on standard error.\n"
    "Exit status: 0 done; 1 stopped, a message box shown, a named file not loaded, or\n"
    "the port or the settings file not usable;\n"
    "2 usage error.\n"
    "\n"
    "Options:\n"
    "  --port NAME          serial port: COM1..COM99 or a device path such as /dev/ttyUSB0\n"
    "  --card TYPE          card type: its index 0..12, its entry text (any letter case),\n"
    "                       its short name or a unique beginning of one (--list-cards)\n"
    "  --list-cards         list the card types: index, short name, entry text\n"
    "  --settings FILE      settings file to read (default: the window's Zu.ini, beside\n"
    "                       the program or in ~/.config/tarvik); it is never written.\n"
    "                       It must be a plain file that can be read (an empty one gives\n"
    "                       the defaults): a missing file is refused\n"
    "  --pic FILE           PIC program file (HEX)\n"
    "  --pic-ee FILE        EEPROM file of a PIC card (HEX or BIN)\n"
    "  --avr-flash FILE     AVR flash file\n"
    "  --avr-int-ee FILE    AVR internal EEPROM file\n"
    "  --avr-ext-ee FILE    EEPROM file of an AVR card\n"
    "                       For a write or a verify the files are loaded first (one that\n"
    "                       does not load stops the run, and an action without the file\n"
    "                       of what it writes or compares is refused); for a read they\n"
    "                       name the files the read saves (a read without its file\n"
    "                       stops). FILE - is standard output, for one file a read saves\n"
    "                       (the lines then go to standard error)\n"
    "  --format FMT         hex or bin: the format of the files the reads save, whatever\n"
    "                       their names end in (a PIC program file is always HEX);\n"
    "                       default: by the name (.bin is BIN, else HEX; - is HEX)\n"
    "  --config HEX4        configuration word for write-config and verify-config\n"
    "                       (1 to 4 hex digits, either letter case)\n"
    "  --protect-always     set the lock bits after every write-avr-card\n"
    "  --yes                answer OK to the erase and restore questions (else every\n"
    "                       question gets Cancel)\n"
    "  --another-card       answer OK when a card differs from an unfinished rescue file\n"
    "                       of its type: it is another card, the file is set aside (else\n"
    "                       the run stops there; --yes does not answer this)\n"
    "  --accept-bad-checksums  answer OK when a HEX line's checksum does not match (else\n"
    "                       the file does not load; --yes does not answer this)\n"
    "  --one-at-a-time      one command at a time on every box (the open box otherwise\n"
    "                       gets the memory transfers' commands in flight and, from\n"
    "                       TBOX-1.10 on, the fast card EEPROM exchange)\n"
    "  -q, --quiet          print only the message boxes and the failure's reason\n"
    "  -v, --verbose        every exchange with the box on standard error, in hex:\n"
    "                       \"> \" the bytes sent, \"< \" the bytes received\n"
    "  --sim                use the in-process virtual programmer instead of a port\n"
    "  --sim-card INDEX     card type in the virtual programmer (default: the --card type)\n"
    "  --sim-pin-level      the virtual programmer programs the chip at its pins\n"
    "  --sim-state DIR      the virtual programmer's card is loaded from DIR and saved there\n"
    "  --version            the program's version\n"
    "  -h, --help           this text\n"
    "\n"
    "Actions:\n"
    "  board              the board check of the title line (exit 1: no board answered)\n"
    "  check-card         the card-presence test\n"
    "  PIC page:  read-pic write-pic verify-pic read-config write-config verify-config\n"
    "             erase-pic read-pic-eeprom read-pic-card write-pic-eeprom\n"
    "             verify-pic-eeprom write-pic-card verify-pic-card\n"
    "  AVR page:  read-flash read-int-eeprom write-flash verify-flash write-int-eeprom\n"
    "             verify-int-eeprom erase-avr read-signature set-lock read-ext-eeprom\n"
    "             read-avr-card write-ext-eeprom verify-ext-eeprom write-avr-card\n"
    "             verify-avr-card\n"
    "  verify-pic, verify-config, verify-flash, verify-int-eeprom\n"
    "                     read the memory back and compare it with the file (the word\n"
    "                     of --config); nothing is erased or written\n"
    "  verify-pic-eeprom, verify-ext-eeprom\n"
    "                     compare the card EEPROM with the file through the loader,\n"
    "                     which goes in for the time of the read as in read-pic-eeprom\n"
    "                     and read-ext-eeprom; the card's firmware is written back\n"
    "  verify-pic-card, verify-avr-card\n"
    "                     what the whole-card write writes: the microcontroller, then\n"
    "                     the memories whose files are named\n"
    "  mode smart-mouse|smart-mouse-forced|jdm-pic|jdm-avr\n"
    "                     switch the box into an emulation mode\n"
    "  restore-card FILE  write a rescue file back to its card (the card type is the\n"
    "                     file's unless --card is given; with --yes only)\n";

constexpr unsigned P = Action::FileBit(Label::PicFileName), E = Action::FileBit(Label::EEFileName),
                   F = Action::FileBit(Label::AvrPmFile), D = Action::FileBit(Label::AvrDmFile),
                   X = Action::FileBit(Label::AvrEeFile);

const Action kActions[] = {
    {"read-pic", &Session::btReadPicClick, nullptr, Kind::Read, std::nullopt, 0, P},
    {"write-pic", &Session::btWritePicClick, nullptr, Kind::Write, Label::PicFileName, 0, P},
    {"verify-pic", nullptr, &VerifyPic, Kind::Verify, Label::PicFileName, 0, P},
    {"read-config", &Session::btPIC_Read_CFClick, nullptr, Kind::Read, std::nullopt, 0, 0},
    {"write-config", &Session::btPIC_Write_CFClick, nullptr, Kind::Other, std::nullopt, 0, 0},
    {"verify-config", nullptr, &VerifyConfig, Kind::Other, std::nullopt, 0, 0},
    {"erase-pic", &Session::SpeedButton22Click, nullptr, Kind::Other, std::nullopt, 0, 0},
    {"read-pic-eeprom", &Session::btReadPIC_EEClick, nullptr, Kind::Read, std::nullopt, 0, E},
    {"read-pic-card", &Session::btPicReadCardClick, nullptr, Kind::Read, std::nullopt, 0, P | E},
    {"write-pic-eeprom", &Session::btWritePicEEClick, nullptr, Kind::Write, Label::EEFileName, 0,
     E},
    {"verify-pic-eeprom", nullptr, &VerifyPicEeprom, Kind::Verify, Label::EEFileName, 0, E},
    {"write-pic-card", &Session::btPicWriteCardClick, nullptr, Kind::Write, Label::PicFileName, 0,
     P | E},
    {"verify-pic-card", nullptr, &VerifyPicCard, Kind::Verify, Label::PicFileName, 0, P | E},
    {"read-flash", &Session::btAVR_RD_PMClick, nullptr, Kind::Read, std::nullopt, 1, F},
    {"read-int-eeprom", &Session::btAVR_RD_DMClick, nullptr, Kind::Read, std::nullopt, 1, D},
    {"write-flash", &Session::btAVR_WR_PMClick, nullptr, Kind::Write, Label::AvrPmFile, 1, F},
    {"verify-flash", nullptr, &VerifyFlash, Kind::Verify, Label::AvrPmFile, 1, F},
    {"write-int-eeprom", &Session::btAVR_WR_DMClick, nullptr, Kind::Write, Label::AvrDmFile, 1, D},
    {"verify-int-eeprom", nullptr, &VerifyIntEeprom, Kind::Verify, Label::AvrDmFile, 1, D},
    {"erase-avr", &Session::btAVR_EraseClick, nullptr, Kind::Other, std::nullopt, 1, 0},
    {"read-signature", &Session::btAVR_RD_LBClick, nullptr, Kind::Other, std::nullopt, 1, 0},
    {"set-lock", &Session::btAVR_WR_LBClick, nullptr, Kind::Other, std::nullopt, 1, 0},
    {"read-ext-eeprom", &Session::btAVR_RD_EEClick, nullptr, Kind::Read, std::nullopt, 1, X},
    {"read-avr-card", &Session::btAVR_RD_CARDClick, nullptr, Kind::Read, std::nullopt, 1,
     F | D | X},
    {"write-ext-eeprom", &Session::btAVR_WR_EEClick, nullptr, Kind::Write, Label::AvrEeFile, 1, X},
    {"verify-ext-eeprom", nullptr, &VerifyExtEeprom, Kind::Verify, Label::AvrEeFile, 1, X},
    {"write-avr-card", &Session::btAVR_WR_CARDClick, nullptr, Kind::Write, Label::AvrPmFile, 1,
     F | D | X},
    {"verify-avr-card", nullptr, &VerifyAvrCard, Kind::Verify, Label::AvrPmFile, 1, F | D | X},
};

const Mode kModes[] = {{"smart-mouse", &Session::SmartMouseClick},
                       {"smart-mouse-forced", &Session::SmartMouse1Click},
                       {"jdm-pic", &Session::JDMClick},
                       {"jdm-avr", &Session::PonyProgPICClick}};

bool ParseIndex(const std::string& text, int& out) {
  if (text.empty() || text.size() > 2) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  out = std::atoi(text.c_str());
  return out < kCardTypeCount;
}

void ListCards() {
  for (int i = 0; i < kCardTypeCount; ++i) {
    std::printf("%2d  %-15s %s\n", i, CardShortName(i).c_str(), CardTypeText(i));
  }
}

// The configuration word as the window's box takes it: what is typed, in upper case.
std::string UpperCase(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

}  // namespace

const char* const kPageNames[2] = {"PIC", "AVR"};

const char* Usage() {
  return kUsage;
}

int UsageError(const std::string& why) {
  std::fprintf(stderr, "tarvik-cli: %s\n\n%s", why.c_str(), kUsage);
  return 2;
}

int CardOption(const std::string& text, std::string& why) {
  int index = -1;
  if (ParseIndex(text, index)) return index;
  if (const int byText = FindCardType(text); byText >= 0) return byText;
  const std::vector<int> matches = MatchCardShortName(text);
  if (matches.size() == 1) return matches[0];
  if (matches.empty()) {
    why = "unknown card type " + text + " (--list-cards lists them)";
  } else {
    why = "the card type " + text + " is ambiguous: it begins";
    for (size_t i = 0; i < matches.size(); ++i) {
      why += (i == 0 ? " " : ", ") + CardShortName(matches[i]);
    }
  }
  return -1;
}

int Parse(int argc, char** argv, Options& o) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool listCards = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::optional<std::string>& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    if (a == "--version") {
      std::printf("tarvik-cli %s\n", TARVIK_VERSION);
      return -1;
    }
    bool ok = true;
    if (a == "--port")
      ok = value(o.port);
    else if (a == "--card")
      ok = value(o.card);
    else if (a == "--settings")
      ok = value(o.settings);
    else if (a == "--config") {
      ok = value(o.config);
      if (ok) o.config = UpperCase(*o.config);
    } else if (a == "--format") {
      ok = value(o.format);
      if (ok && *o.format != "hex" && *o.format != "bin") {
        return UsageError("--format is hex or bin, not " + *o.format);
      }
    } else if (a == "--pic")
      ok = value(o.pic);
    else if (a == "--pic-ee")
      ok = value(o.picEe);
    else if (a == "--avr-flash")
      ok = value(o.avrFlash);
    else if (a == "--avr-int-ee")
      ok = value(o.avrIntEe);
    else if (a == "--avr-ext-ee")
      ok = value(o.avrExtEe);
    else if (a == "--protect-always")
      o.protectAlways = true;
    else if (a == "--yes")
      o.yes = true;
    else if (a == "--accept-bad-checksums")
      o.badChecksums = true;
    else if (a == "--another-card")
      o.anotherCard = true;
    else if (a == "--one-at-a-time")
      o.oneAtATime = true;
    else if (a == "-q" || a == "--quiet")
      o.quiet = true;
    else if (a == "-v" || a == "--verbose")
      o.verbose = true;
    else if (a == "--list-cards")
      listCards = true;
    else if (a == "--sim")
      o.sim = true;
    else if (a == "--sim-pin-level")
      o.simPinLevel = true;
    else if (a == "--sim-state")
      ok = value(o.simState);
    else if (a == "--sim-card") {
      std::optional<std::string> text;
      int index = 0;
      if (!value(text) || !ParseIndex(*text, index)) return UsageError("--sim-card needs 0..12");
      o.simCard = index;
    } else if (!a.empty() && a[0] == '-') {
      return UsageError("unknown option " + a);
    } else {
      Step step;
      step.name = a;
      if (a == "mode") {
        if (i + 1 >= args.size()) return UsageError("mode needs a mode name");
        step.arg = args[++i];
        for (const auto& m : kModes) {
          if (step.arg == m.name) step.mode = &m;
        }
        if (!step.mode) return UsageError("unknown mode " + step.arg);
      } else if (a == "restore-card") {
        if (i + 1 >= args.size()) return UsageError("restore-card needs a rescue file");
        step.arg = args[++i];
      } else if (a != "board" && a != "check-card") {
        for (const auto& action : kActions) {
          if (a == action.name) step.action = &action;
        }
        if (!step.action) return UsageError("unknown action " + a);
      }
      o.steps.push_back(step);
    }
    if (!ok) return UsageError(a + " needs a value");
  }
  if (listCards) {
    ListCards();
    return -1;
  }
  if (o.steps.empty()) return UsageError("no action given");
  return 0;
}

}  // namespace tarvik::cli
