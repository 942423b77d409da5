// tarvik-cli: every button of the programmer's two pages as a command, for batch programming
// and scripting. Exit status: 0 the workflow ran to its end without a message box; 1 it
// stopped, showed a message box on the way, or a named file did not load; 2 usage error;
// 128 + the signal's number when SIGINT, SIGTERM or SIGHUP ended it.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card/catalogue.h"
#include "cli/cli_front.h"
#include "cli/console.h"
#include "files/settings.h"
#include "link/serial_port.h"
#include "link/simple_comm.h"
#include "ops/rescue.h"
#include "ops/session.h"
#include "sim/box/card_files.h"
#include "sim/pty_server.h"
#include "sim/sim_link.h"

namespace {

using tarvik::Label;
using tarvik::Session;

constexpr const char* kUsage =
    "Usage: tarvik-cli [options] ACTION\n"
    "Runs one action of the programmer's window against the box and prints what the window\n"
    "would show: every status line change as \"status: TEXT\", every message box as\n"
    "\"message: TEXT\", every question as \"question: TEXT\" and \"answer: OK|Cancel\", the\n"
    "window title as \"title: TEXT\" and every file dialog as \"dialog: TITLE -> FILE\";\n"
    "at the end, the ID label and the configuration box as \"id: TEXT\" and \"config: TEXT\"\n"
    "when the action set them.\n"
    "Exit status: 0 done; 1 stopped, a message box shown, a named file not loaded, or\n"
    "the port or the settings file not usable;\n"
    "2 usage error.\n"
    "\n"
    "Options:\n"
    "  --port NAME          serial port: COM1..COM99 or a device path such as /dev/ttyUSB0\n"
    "  --card TEXT|INDEX    card type: its entry text (any letter case) or index 0..12\n"
    "  --settings FILE      settings file to read (default: the window's Zu.ini, beside\n"
    "                       the program or in ~/.config/tarvik); it is never written.\n"
    "                       It must be a plain file that can be read (an empty one gives\n"
    "                       the defaults): a missing file is refused\n"
    "  --pic FILE           PIC program file (HEX)\n"
    "  --pic-ee FILE        EEPROM file of a PIC card (HEX or BIN)\n"
    "  --avr-flash FILE     AVR flash file\n"
    "  --avr-int-ee FILE    AVR internal EEPROM file\n"
    "  --avr-ext-ee FILE    EEPROM file of an AVR card\n"
    "                       For a write the files are loaded first (one that does not\n"
    "                       load stops the run, and a write without the file of what\n"
    "                       it writes is refused); for a read they name the files the\n"
    "                       read saves (a read without its file stops).\n"
    "  --config HEX4        configuration word for write-config (1 to 4 hex digits)\n"
    "  --protect-always     set the lock bits after every write-avr-card\n"
    "  --yes                answer OK to the erase and restore questions (else every\n"
    "                       question gets Cancel)\n"
    "  --accept-bad-checksums  answer OK when a HEX line's checksum does not match (else\n"
    "                       the file does not load; --yes does not answer this)\n"
    "  --one-at-a-time      one command at a time on every box (the open box otherwise\n"
    "                       gets the memory transfers' commands in flight)\n"
    "  --sim                use the in-process virtual programmer instead of a port\n"
    "  --sim-card INDEX     card type in the virtual programmer (default: the --card type)\n"
    "  --sim-pin-level      the virtual programmer programs the chip at its pins\n"
    "  --sim-state DIR      the virtual programmer's card is loaded from DIR and saved there\n"
    "  --help               this text\n"
    "\n"
    "Actions:\n"
    "  board              the board check of the title line (exit 1: no board answered)\n"
    "  check-card         the card-presence test\n"
    "  PIC page:  read-pic write-pic read-config write-config erase-pic\n"
    "             read-pic-eeprom read-pic-card write-pic-eeprom write-pic-card\n"
    "  AVR page:  read-flash read-int-eeprom write-flash write-int-eeprom erase-avr\n"
    "             read-signature set-lock read-ext-eeprom read-avr-card\n"
    "             write-ext-eeprom write-avr-card\n"
    "  mode smart-mouse|smart-mouse-forced|jdm-pic|jdm-avr\n"
    "                     switch the box into an emulation mode\n"
    "  restore-card FILE  write a rescue file back to its card (the card type is the\n"
    "                     file's unless --card is given; with --yes only)\n";

struct Action {
  const char* name;
  bool (Session::*run)();
  // A write: the named files are loaded first, and this one must be among them. Without it
  // the PIC writes do nothing, the AVR writes erase the chip and write nothing, and the
  // whole-card writes leave the loader or an erased chip where the firmware was.
  std::optional<Label> writes;
  int page;  // the window page whose button it is: 0 PIC, 1 AVR
};

const Action kActions[] = {
    {"read-pic", &Session::btReadPicClick, std::nullopt, 0},
    {"write-pic", &Session::btWritePicClick, Label::PicFileName, 0},
    {"read-config", &Session::btPIC_Read_CFClick, std::nullopt, 0},
    {"write-config", &Session::btPIC_Write_CFClick, std::nullopt, 0},
    {"erase-pic", &Session::SpeedButton22Click, std::nullopt, 0},
    {"read-pic-eeprom", &Session::btReadPIC_EEClick, std::nullopt, 0},
    {"read-pic-card", &Session::btPicReadCardClick, std::nullopt, 0},
    {"write-pic-eeprom", &Session::btWritePicEEClick, Label::EEFileName, 0},
    {"write-pic-card", &Session::btPicWriteCardClick, Label::PicFileName, 0},
    {"read-flash", &Session::btAVR_RD_PMClick, std::nullopt, 1},
    {"read-int-eeprom", &Session::btAVR_RD_DMClick, std::nullopt, 1},
    {"write-flash", &Session::btAVR_WR_PMClick, Label::AvrPmFile, 1},
    {"write-int-eeprom", &Session::btAVR_WR_DMClick, Label::AvrDmFile, 1},
    {"erase-avr", &Session::btAVR_EraseClick, std::nullopt, 1},
    {"read-signature", &Session::btAVR_RD_LBClick, std::nullopt, 1},
    {"set-lock", &Session::btAVR_WR_LBClick, std::nullopt, 1},
    {"read-ext-eeprom", &Session::btAVR_RD_EEClick, std::nullopt, 1},
    {"read-avr-card", &Session::btAVR_RD_CARDClick, std::nullopt, 1},
    {"write-ext-eeprom", &Session::btAVR_WR_EEClick, Label::AvrEeFile, 1},
    {"write-avr-card", &Session::btAVR_WR_CARDClick, Label::AvrPmFile, 1},
};

const char* const kPageNames[] = {"PIC", "AVR"};

struct Mode {
  const char* name;
  void (Session::*run)();
};
const Mode kModes[] = {{"smart-mouse", &Session::SmartMouseClick},
                       {"smart-mouse-forced", &Session::SmartMouse1Click},
                       {"jdm-pic", &Session::JDMClick},
                       {"jdm-avr", &Session::PonyProgPICClick}};

struct Options {
  std::optional<std::string> port, card, settings, config;
  std::optional<std::string> pic, picEe, avrFlash, avrIntEe, avrExtEe;
  std::optional<int> simCard;
  std::optional<std::string> simState;
  bool protectAlways = false, yes = false, badChecksums = false, sim = false, simPinLevel = false;
  bool oneAtATime = false;
  std::string action, mode, restoreFile;
};

int UsageError(const std::string& why) {
  std::fprintf(stderr, "tarvik-cli: %s\n\n%s", why.c_str(), kUsage);
  return 2;
}

bool ParseIndex(const std::string& text, int& out) {
  if (text.empty() || text.size() > 2) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  out = std::atoi(text.c_str());
  return out < tarvik::kCardTypeCount;
}

// Parses the command line; returns 0 to go on, else the exit status (usage or --help).
int Parse(int argc, char** argv, Options& o) {
  std::vector<std::string> args(argv + 1, argv + argc);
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
    bool ok = true;
    if (a == "--port")
      ok = value(o.port);
    else if (a == "--card")
      ok = value(o.card);
    else if (a == "--settings")
      ok = value(o.settings);
    else if (a == "--config")
      ok = value(o.config);
    else if (a == "--pic")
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
    else if (a == "--one-at-a-time")
      o.oneAtATime = true;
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
    } else if (o.action.empty()) {
      o.action = a;
      if (a == "mode") {
        if (i + 1 >= args.size()) return UsageError("mode needs a mode name");
        o.mode = args[++i];
      } else if (a == "restore-card") {
        if (i + 1 >= args.size()) return UsageError("restore-card needs a rescue file");
        o.restoreFile = args[++i];
      }
    } else {
      return UsageError("one action only (" + o.action + ", " + a + ")");
    }
    if (!ok) return UsageError(a + " needs a value");
  }
  if (o.action.empty()) return UsageError("no action given");
  return 0;
}

// Ctrl-C, SIGTERM and a hang-up stop the run between two exchanges with the box: the box is
// powered off, a rescue copy of the card's firmware stays where it is and is named, and the
// exit status is 128 + the signal. A second signal ends the process at once.
volatile std::sig_atomic_t gStopSignal = 0;

[[noreturn]] void StopOnSignal(Session& session, tarvik::ByteLink& port,
                               tarvik::cli::CliFront& front) {
  const int sig = gStopSignal;
  if (port.isOpen()) session.commands().PowerOff();
  port.close();
  front.endProgress();
  std::fflush(stdout);
  std::fprintf(stderr, "tarvik-cli: stopped by %s; the card is powered off\n",
               tarvik::cli::StopRequestName(sig));
  const std::string& rescue = session.rescuePath();
  if (!rescue.empty() && ::access(rescue.c_str(), F_OK) == 0) {
    std::fprintf(stderr,
                 "tarvik-cli: the card holds the loader; its own firmware is in %s (write it "
                 "back with: tarvik-cli --port PORT --yes restore-card %s)\n",
                 rescue.c_str(), rescue.c_str());
  }
  std::fflush(stderr);
  std::_Exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  tarvik::cli::PrepareConsole();
  Options o;
  if (const int r = Parse(argc, argv, o); r != 0) return r < 0 ? 0 : r;

  const Action* action = nullptr;
  const Mode* mode = nullptr;
  if (o.action == "mode") {
    for (const auto& m : kModes) {
      if (o.mode == m.name) mode = &m;
    }
    if (!mode) return UsageError("unknown mode " + o.mode);
  } else if (o.action != "board" && o.action != "check-card" && o.action != "restore-card") {
    for (const auto& a : kActions) {
      if (o.action == a.name) action = &a;
    }
    if (!action) return UsageError("unknown action " + o.action);
  }
  int cardIndex = -1;
  if (o.card) {
    if (!ParseIndex(*o.card, cardIndex)) cardIndex = tarvik::FindCardType(*o.card);
    if (cardIndex < 0) return UsageError("unknown card type " + *o.card);
  } else if (o.action == "restore-card") {
    cardIndex = tarvik::RescueCardType(o.restoreFile);  // the type the file was saved from
  }
  if (o.config && o.action != "write-config") return UsageError("--config is for write-config");

  // A settings file the user named is read or the run is refused: the defaults in its place
  // would program with another port, card type or files than the ones meant.
  if (o.settings) {
    if (const std::string why = tarvik::SettingsFileProblem(*o.settings); !why.empty()) {
      std::fprintf(stderr,
                   "tarvik-cli: cannot use the settings file %s: %s; nothing was sent to the box\n",
                   o.settings->c_str(), why.c_str());
      return 1;
    }
  }

  tarvik::cli::CliFront front(stdout, stderr, o.yes, o.badChecksums);
  std::unique_ptr<tarvik::ByteLink> port;
  tarvik::sim::SimLink* sim = nullptr;
  if (o.sim) {
    auto s =
        std::make_unique<tarvik::sim::SimLink>(o.simCard.value_or(cardIndex < 0 ? 0 : cardIndex));
    sim = s.get();
    sim->box().setPinLevel(o.simPinLevel);
    try {
      if (o.simState) tarvik::sim::LoadCardFiles(*sim->box().card(), *o.simState);
    } catch (const tarvik::sim::FileError& e) {
      std::fprintf(stderr, "tarvik-cli: %s\n", e.message.c_str());
      return 1;
    }
    port = std::move(s);
  } else {
    port = std::make_unique<tarvik::SerialPort>();
  }
  Session session(front, *port);
  // A stop request is acted on before the next command: the exchange in progress ends first.
  session.commands().setCommandGate(
      [&] {
        if (gStopSignal != 0) StopOnSignal(session, *port, front);
      },
      [] { return gStopSignal != 0; });
  session.setOneAtATime(o.oneAtATime);
  tarvik::cli::CatchStopRequests(gStopSignal);
  session.setSaveSettingsOnDestroy(false);

  // As the window's first showing, with the command line's choices over the settings.
  session.loadSettings(o.settings.value_or(tarvik::DefaultSettingsPath()));
  if (o.port) session.setPortName(*o.port);
  if (o.sim && !o.port) session.setPortName("SIM");
  if (cardIndex >= 0) session.cbxChipChange(cardIndex);
  // The window shows only the buttons of the card type's page.
  if (action && action->page != session.pageIndex()) {
    const std::string why = session.cardIndex() < 0
                                ? std::string("no card type is chosen")
                                : std::string("the card type ") +
                                      tarvik::CardTypeText(session.cardIndex()) + " is on the " +
                                      kPageNames[session.pageIndex()] + " page";
    return UsageError(o.action + " is an action of the " + kPageNames[action->page] +
                      " page, but " + why + " (--card)");
  }
  const struct {
    const std::optional<std::string>& file;
    Label label;
    const char* saveTitle;
    const char* option;
  } files[] = {{o.pic, Label::PicFileName, tarvik::kSavePicTitle, "--pic"},
               {o.picEe, Label::EEFileName, tarvik::kSaveEeTitle, "--pic-ee"},
               {o.avrFlash, Label::AvrPmFile, tarvik::kSaveAvrFlashTitle, "--avr-flash"},
               {o.avrIntEe, Label::AvrDmFile, tarvik::kSaveAvrIntEeTitle, "--avr-int-ee"},
               {o.avrExtEe, Label::AvrEeFile, tarvik::kSaveAvrExtEeTitle, "--avr-ext-ee"}};
  for (const auto& f : files) {
    front.nameSaveOption(f.saveTitle, f.option);
    if (!f.file) continue;
    front.answerSave(f.saveTitle, *f.file);
    if (action && action->writes) front.setText(f.label, *f.file);
  }
  session.Notebook1PageChanged();
  if (action && action->writes) {
    // A write goes on only with every file of its page loaded, as a missing or rejected
    // file would leave its image empty or stale (and the card erased and written without it).
    const std::vector<Label> page =
        session.pageIndex() == 0
            ? std::vector<Label>{Label::PicFileName, Label::EEFileName}
            : std::vector<Label>{Label::AvrPmFile, Label::AvrDmFile, Label::AvrEeFile};
    for (Label label : page) {
      const std::string& file = session.unloadedFile(label);
      if (file.empty()) continue;
      std::fprintf(stderr, "tarvik-cli: %s did not load; nothing was sent to the box\n",
                   file.c_str());
      return 1;
    }
    if (front.text(*action->writes).empty()) {
      const char* option = "";
      for (const auto& f : files) {
        if (f.label == *action->writes) option = f.option;
      }
      std::fprintf(stderr,
                   "tarvik-cli: %s needs %s FILE (or a file the settings name); nothing was sent "
                   "to the box\n",
                   action->name, option);
      return 1;
    }
  }
  session.ShowBoardState();
  // The window goes on without a port, and every command then fails with its own message;
  // here the run ends with the port's.
  if (!port->isOpen()) {
    const bool noSerialPort = front.lastMessage() == tarvik::kPortNotConfigured;
    std::fprintf(stderr, "tarvik-cli: %s %s; nothing was sent to the box\n",
                 session.portName().c_str(),
                 noSerialPort ? "is not a serial port" : "cannot be opened");
    return 1;
  }
  if (o.config) {
    front.setConfigText(*o.config);
    session.edPIC_CFChange(*o.config);
  }
  if (o.protectAlways) session.GroupBox5DblClick();

  bool ok = true;
  if (mode) {
    (session.*(mode->run))();
  } else if (o.action == "board") {
    // The board check ran with the start-up, as in the window: its title tells the outcome.
    ok = front.title().find("Плата: ") != std::string::npos &&
         front.title().find("не обнаружена") == std::string::npos;
  } else if (o.action == "check-card") {
    ok = session.CardPresent();
  } else {
    // A message box shown on the way is a failure, also where the workflow goes on after it
    // (an erase or lock bits not acknowledged).
    const size_t messages = front.messageCount();
    front.markShown();
    ok = action ? (session.*(action->run))() : session.restoreCard(o.restoreFile);
    ok = ok && front.messageCount() == messages;
    front.printShown();
  }
  if (gStopSignal != 0) StopOnSignal(session, *port, front);
  front.endProgress();
  session.FormDestroy();
  if (sim && o.simState && !tarvik::sim::SaveCardFiles(*sim->box().card(), *o.simState)) {
    std::fprintf(stderr, "tarvik-cli: cannot save the card to %s\n", o.simState->c_str());
    return 1;
  }
  return ok ? 0 : 1;
}
