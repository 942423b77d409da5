// tarvik-openbox-sim: the open box's own firmware (box.hex) on simavr's ATmega328P, with a
// card in its socket, on a pseudo-terminal. Prints the terminal's path on the first line of
// its output. The board's time runs as fast as the simulation can while the firmware has
// work; while it sleeps with nothing arriving, time stands still (or, with --real-time, it
// keeps pace with the clock on the wall).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "sim/openbox/open_box.h"
#include "sim/pty_server.h"
#include "sim/tool_options.h"

namespace {

using tarvik::sim::MonotonicNs;
using tarvik::sim::OpenBox;
using tarvik::sim::ToolSignals;

const char kTool[] = "tarvik-openbox-sim";

const char kUsage[] =
    "Usage: tarvik-openbox-sim [options]\n"
    "The open box's firmware on a simulated ATmega328P, on a pseudo-terminal. The first line\n"
    "of output is the terminal's path; point the program's port at it (or at --link PATH).\n"
    "\n"
    "  --hex FILE         the firmware (default: the box.hex of this build)\n"
    "  --card INDEX|TEXT  card type: index 0..12 or the card-type entry text (default 0)\n"
    "  --eeprom FILE      initial card EEPROM contents (raw bytes from address 0)\n"
    "  --no-card          the socket is empty (its switch open)\n"
    "  --real-time        the board's time keeps pace with real time\n"
    "  --link PATH        also make a symbolic link PATH to the terminal\n"
    "  --trace            every byte on the host link to standard error, with the board's time\n"
    "  --help             this text\n"
    "\n"
    "SIGUSR1 pulls the card out of the socket; SIGUSR2 switches the box off and on.\n"
    "At the end (SIGTERM, SIGINT), exit status 3 when the firmware broke a rule of the card\n"
    "chip's documents (the counts on standard error), else 0.\n";

struct Options {
  std::string hex = TARVIK_BOX_HEX, eeprom, link;
  int card = 0;
  bool noCard = false, realTime = false, trace = false;
};

// Nothing when the tool is to run, else its exit code.
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
  using tarvik::sim::FlagOption;
  using tarvik::sim::TextOption;
  return tarvik::sim::ParseToolOptions(
      argc, argv, kTool, kUsage, o.card,
      {TextOption("--hex", o.hex), TextOption("--eeprom", o.eeprom), TextOption("--link", o.link),
       FlagOption("--no-card", o.noCard), FlagOption("--trace", o.trace),
       FlagOption("--real-time", o.realTime)});
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (auto rc = ParseOptions(argc, argv, opt)) return *rc;

  std::unique_ptr<OpenBox> box;
  try {
    box = std::make_unique<OpenBox>(opt.hex);
    if (!opt.noCard) {
      auto card = tarvik::sim::MakeCard(opt.card);
      if (!opt.eeprom.empty()) {
        auto& cells = card->eeprom.cells();
        const auto bytes = *tarvik::sim::ReadMemoryFile(opt.eeprom, cells.size(), false, true);
        std::copy(bytes.begin(), bytes.end(), cells.begin());
      }
      box->socket().insert(std::move(card));
    }
  } catch (const tarvik::sim::FileError& e) {
    std::cerr << kTool << ": " << e.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << kTool << ": " << e.what() << "\n";
    return 1;
  }

  ToolSignals::Install();
  tarvik::sim::PtyServer pty(kTool);
  if (!pty.open()) return 1;
  if (!opt.link.empty() && !pty.link(opt.link)) return 1;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) pty.announce(runtime);
  std::cout << pty.path() << std::endl;

  // One slice of board time between looks at the terminal.
  const uint64_t slice = OpenBox::NsToCycles(200000);
  const uint64_t wallStart = MonotonicNs();
  const uint64_t boardStart = box->nowNs();
  auto wall = [&] { return (MonotonicNs() - wallStart) / 1e9; };
  while (!ToolSignals::stop) {
    if (ToolSignals::Take(ToolSignals::usr1)) box->socket().remove();
    if (ToolSignals::Take(ToolSignals::usr2)) box->powerCycle();
    uint64_t next = 0;
    const bool sending = box->nextToHost(next);
    int64_t waitNs = 0;
    if (opt.realTime) {
      const uint64_t onWall = MonotonicNs() - wallStart, onBoard = box->nowNs() - boardStart;
      if (onBoard > onWall) waitNs = int64_t(onBoard - onWall);
    } else if (box->idle() && !sending) {
      waitNs = 100000000;
    }
    uint8_t buf[256];
    const size_t got = pty.receive(waitNs, buf, sizeof buf);
    for (size_t i = 0; i < got; ++i) {
      if (opt.trace)
        std::fprintf(stderr, "%12.6f > %02X (wall %.6f)\n", box->nowNs() / 1e9, buf[i], wall());
      box->hostSend(buf[i]);
    }
    if (!opt.realTime && box->idle() && !box->nextToHost(next)) continue;
    box->runUntil(box->cycle() + slice);
    uint8_t b = 0;
    uint64_t at = 0;
    while (box->hostReceive(b, at, box->cycle())) {
      if (opt.trace)
        std::fprintf(stderr, "%12.6f < %02X (wall %.6f)\n", double(at) / OpenBox::kCpuHz, b,
                     wall());
      if (!pty.write(b)) break;  // no host, or it is not reading: the byte is lost
    }
  }
  // The rules of the card chip's documents the firmware's pins broke (the card in the
  // socket at the end; a card pulled out takes its counts with it).
  const auto faults = box->socket().faults();
  if (faults.total() != 0) {
    std::cerr << kTool << ": the firmware broke the card's rules: " << faults.describe() << "\n";
    return 3;
  }
  return 0;
}
