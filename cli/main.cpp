// tarvik-cli: every button of the programmer's two pages as a command, for batch programming
// and scripting; several in one run, in order, up to the first that fails. Exit status: 0
// every workflow ran to its end without a message box; 1 one stopped, showed a message box
// on the way, or a named file did not load; 2 usage error; 128 + the signal's number when
// SIGINT, SIGTERM or SIGHUP ended it.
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
#include "cli/options.h"
#include "cli/trace_link.h"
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
  // What the reads saved so far stays, as without --format: under its name.
  front.deliverSaves();
  front.removeTemporaryFolder();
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

namespace {

using tarvik::cli::Kind;
using tarvik::cli::Step;
using tarvik::cli::UsageError;

// The reason of a failed action, in one line on standard error, unless one was given.
void SayWhy(const Step& step, const tarvik::cli::CliFront& front) {
  if (front.reasonGiven()) return;
  std::string why = front.stopReason();
  if (why.empty() && step.name == "board") why = "no board answered (" + front.title() + ")";
  if (why.empty() && !front.status().empty())
    why = "the status line reads \"" + front.status() + "\"";
  std::fprintf(stderr, "tarvik-cli: %s failed%s%s\n", step.name.c_str(), why.empty() ? "" : ": ",
               why.c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  tarvik::cli::PrepareConsole();
  tarvik::cli::Options o;
  if (const int r = tarvik::cli::Parse(argc, argv, o); r != 0) return r < 0 ? 0 : r;

  int cardIndex = -1;
  if (o.card) {
    std::string why;
    cardIndex = tarvik::cli::CardOption(*o.card, why);
    if (cardIndex < 0) return UsageError(why);
  } else {
    for (const Step& step : o.steps) {
      // The type the rescue file was saved from.
      if (step.name == "restore-card") cardIndex = tarvik::RescueCardType(step.arg);
    }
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
  // The files the writes and verifies of the run load, and those its reads save.
  bool loads = false, configUsed = false, savesPicProgram = false;
  unsigned loaded = 0, saved = 0;
  for (const Step& step : o.steps) {
    if (step.action && (step.action->kind == Kind::Write || step.action->kind == Kind::Verify)) {
      loads = true;
      loaded |= step.action->files;
    }
    if (step.action && step.action->kind == Kind::Read) saved |= step.action->files;
    if (step.name == "write-config" || step.name == "verify-config") configUsed = true;
    if (step.name == "read-pic" || step.name == "read-pic-card") savesPicProgram = true;
  }
  if (o.config && !configUsed) return UsageError("--config is for write-config and verify-config");
  if (o.format == "bin" && savesPicProgram) {
    return UsageError("--format bin: a PIC program file is always HEX (--pic)");
  }
  // A run with a write or a verify loads every file named first, as the window loads its
  // page's files, but for one that only a read of the run saves (its file may not exist yet).
  const auto isLoaded = [&](Label label) {
    const unsigned bit = tarvik::cli::Action::FileBit(label);
    return loads && ((loaded & bit) != 0 || (saved & bit) == 0);
  };
  // "-" is standard output: for one file that a read saves, never a file that is loaded.
  int toStdout = 0;
  for (const auto& f : files) {
    if (f.file != "-") continue;
    if (++toStdout > 1) return UsageError("only one file can be - (standard output)");
    if (isLoaded(f.label)) {
      return UsageError(std::string(f.option) + " - : standard output is for a file a read saves");
    }
  }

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

  // With a file on standard output, the lines go to standard error.
  tarvik::cli::CliFront front(toStdout ? stderr : stdout, stderr, o.yes, o.badChecksums);
  front.setAnotherCard(o.anotherCard);
  front.setQuiet(o.quiet);
  if (o.verbose) front.setNoProgress();
  front.setSaveFormat(o.format.value_or(""), stdout);
  std::unique_ptr<tarvik::ByteLink> device;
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
    device = std::move(s);
  } else {
    device = std::make_unique<tarvik::SerialPort>();
  }
  // -v: every byte to and from the box on standard error.
  std::unique_ptr<tarvik::cli::TraceLink> trace;
  if (o.verbose) trace = std::make_unique<tarvik::cli::TraceLink>(*device, stderr);
  tarvik::ByteLink& port = trace ? static_cast<tarvik::ByteLink&>(*trace) : *device;
  Session session(front, port);
  // A stop request is acted on before the next command: the exchange in progress ends first.
  session.commands().setCommandGate(
      [&] {
        if (gStopSignal != 0) StopOnSignal(session, port, front);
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
  for (const Step& step : o.steps) {
    if (!step.action || step.action->page == session.pageIndex()) continue;
    const std::string why = session.cardIndex() < 0
                                ? std::string("no card type is chosen")
                                : std::string("the card type ") +
                                      tarvik::CardTypeText(session.cardIndex()) + " is on the " +
                                      tarvik::cli::kPageNames[session.pageIndex()] + " page";
    return UsageError(step.name + " is an action of the " +
                      tarvik::cli::kPageNames[step.action->page] + " page, but " + why +
                      " (--card)");
  }
  for (const auto& f : files) {
    front.nameSaveOption(f.saveTitle, f.option);
    if (!f.file) continue;
    front.answerSave(f.saveTitle, *f.file);
    if (isLoaded(f.label)) front.setText(f.label, *f.file);
  }
  session.Notebook1PageChanged();
  if (loads) {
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
    for (const Step& step : o.steps) {
      if (!step.action || !step.action->needs || !front.text(*step.action->needs).empty()) {
        continue;
      }
      const char* option = "";
      for (const auto& f : files) {
        if (f.label == *step.action->needs) option = f.option;
      }
      std::fprintf(stderr,
                   "tarvik-cli: %s needs %s FILE (or a file the settings name); nothing was sent "
                   "to the box\n",
                   step.name.c_str(), option);
      return 1;
    }
  }
  if (configUsed && !o.config) {
    for (const Step& step : o.steps) {
      if (step.name != "verify-config") continue;
      std::fprintf(stderr,
                   "tarvik-cli: verify-config needs --config HEX4; nothing was sent to "
                   "the box\n");
      return 1;
    }
  }
  session.ShowBoardState();
  // The window goes on without a port, and every command then fails with its own message;
  // here the run ends with the port's.
  if (!port.isOpen()) {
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
  for (const Step& step : o.steps) {
    front.markShown();
    if (step.mode) {
      (session.*(step.mode->run))();
    } else if (step.name == "board") {
      // The board check ran with the start-up, as in the window: its title tells the outcome.
      ok = front.title().find("Плата: ") != std::string::npos &&
           front.title().find("не обнаружена") == std::string::npos;
    } else if (step.name == "check-card") {
      ok = session.CardPresent();
    } else {
      // A message box shown on the way is a failure, also where the workflow goes on after
      // it (an erase or lock bits not acknowledged).
      const size_t messages = front.messageCount();
      if (step.action && step.action->verify) {
        ok = step.action->verify(session);
      } else if (step.action) {
        ok = (session.*(step.action->run))();
      } else {
        ok = session.restoreCard(step.arg);
      }
      ok = front.deliverSaves() && ok;
      ok = ok && front.messageCount() == messages;
      front.printShown();
    }
    if (gStopSignal != 0) StopOnSignal(session, port, front);
    front.endProgress();
    if (!ok) {
      SayWhy(step, front);
      break;
    }
  }
  session.FormDestroy();
  if (trace) trace->flush();
  if (sim && o.simState && !tarvik::sim::SaveCardFiles(*sim->box().card(), *o.simState)) {
    std::fprintf(stderr, "tarvik-cli: cannot save the card to %s\n", o.simState->c_str());
    return 1;
  }
  return ok ? 0 : 1;
}
