// tarvik-cli's command line: the actions, the options, the usage text (which the manual page
// is made from) and the parser.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ops/front.h"
#include "ops/session.h"

namespace tarvik::cli {

enum class Kind { Other, Read, Write, Verify };

struct Action {
  const char* name;
  bool (Session::*run)();    // a button of the window, or
  bool (*verify)(Session&);  // a verify pass of cli/verify.h
  Kind kind;
  // A write or a verify: the named files are loaded first, and this one must be among them.
  // Without it the PIC writes do nothing, the AVR writes erase the chip and write nothing,
  // and the whole-card writes leave the loader or an erased chip where the firmware was.
  std::optional<Label> needs;
  int page;  // the window page whose button it is: 0 PIC, 1 AVR
  // The file labels it works with (FileBit): a read saves them, a write or a verify loads
  // them (when their options name files).
  unsigned files = 0;
  bool uses(Label label) const { return (files & FileBit(label)) != 0; }
  static constexpr unsigned FileBit(Label label) { return 1u << static_cast<int>(label); }
};

struct Mode {
  const char* name;
  void (Session::*run)();
};

// One action of the run: an action of the table, a mode, or one of "board", "check-card"
// and "restore-card" (with its file in `arg`).
struct Step {
  std::string name;
  const Action* action = nullptr;
  const Mode* mode = nullptr;
  std::string arg;
};

struct Options {
  std::optional<std::string> port, card, settings, config, format;
  std::optional<std::string> pic, picEe, avrFlash, avrIntEe, avrExtEe;
  std::optional<int> simCard;
  std::optional<std::string> simState;
  bool protectAlways = false, yes = false, badChecksums = false, anotherCard = false;
  bool sim = false, simPinLevel = false;
  bool oneAtATime = false, quiet = false, verbose = false;
  std::vector<Step> steps;
};

extern const char* const kPageNames[2];

// The usage text (--help).
const char* Usage();
// One line on standard error saying what is wrong, the usage text after it; returns 2.
int UsageError(const std::string& why);
// Parses the command line; returns 0 to go on, -1 when it is done (--help, --version,
// --list-cards printed), else the exit status of a usage error.
int Parse(int argc, char** argv, Options& o);
// The card type given to --card: an index 0..12, an entry text (any letter case), a short
// name or a unique prefix of one. -1 and `why` set when it names none or several.
int CardOption(const std::string& text, std::string& why);

}  // namespace tarvik::cli
