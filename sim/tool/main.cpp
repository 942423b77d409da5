// tarvik-sim: the virtual programmer box on a pseudo-terminal. Prints the terminal's path
// on the first line of its output and serves one host at a time, in real time.
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "card/catalogue.h"
#include "sim/box/box.h"
#include "sim/box/card_files.h"
#include "sim/pty_server.h"
#include "sim/tool_options.h"
#include "sim/usb_adapter.h"

namespace {

using tarvik::sim::Box;
using tarvik::sim::Card;
using tarvik::sim::FileError;
using tarvik::sim::MonotonicNs;
using tarvik::sim::ReadMemoryFile;
using tarvik::sim::Retry;
using tarvik::sim::ToolSignals;
using tarvik::sim::UsbAdapter;

const char kUsage[] =
    "Usage: tarvik-sim [options]\n"
    "The virtual programmer box on a pseudo-terminal. The first line of output is the\n"
    "terminal's path; point the program's port at it (or at --link PATH).\n"
    "\n"
    "  --card INDEX|TEXT  card type: index 0..12 or the card-type entry text (default 0)\n"
    "  --eeprom FILE      initial card EEPROM contents (raw bytes from address 0)\n"
    "  --program FILE     initial program memory (raw little-endian 16-bit words)\n"
    "  --data FILE        initial data EEPROM (PIC) or internal EEPROM (AVR), raw bytes\n"
    "  --state-dir DIR    load the card from DIR at start (if saved there before) and save\n"
    "                     it there on exit (SIGINT, SIGTERM) and on SIGUSR1\n"
    "  --no-card          card-presence switch open ('c' answers 0)\n"
    "  --scripted-loader  serve the card EEPROM with the scripted loader stand-in\n"
    "  --wire-time        pace bytes at 115200 baud 8N1\n"
    "  --adapter-latency MS  answer through a USB serial adapter whose latency timer is\n"
    "                     MS milliseconds (1..255; 0, the default: no adapter)\n"
    "  --pin-level        program the chip at its pins, as a real box does\n"
    "  --link PATH        also make a symbolic link PATH to the terminal\n"
    "  --help             this text\n"
    "\n"
    "SIGUSR2 switches the box off and on (it leaves an emulation mode).\n";

// Copies what fits; the rest of the memory keeps its contents.
void LoadBytes(std::vector<uint8_t>& dst, const std::vector<uint8_t>& src) {
  std::copy_n(src.begin(), std::min(src.size(), dst.size()), dst.begin());
}

void LoadWords(std::span<uint16_t> dst, const std::vector<uint8_t>& src) {
  for (size_t i = 0; i + 1 < src.size() && i / 2 < dst.size(); i += 2) {
    dst[i / 2] = static_cast<uint16_t>(src[i] | src[i + 1] << 8);
  }
}

// Only one tool may use a state folder: the one that exits last would overwrite what the
// other saved. The lock lives as long as the process (the descriptor is never closed).
bool LockStateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const int fd = Retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    std::cerr << "tarvik-sim: cannot use the state folder " << dir.string() << ": "
              << std::strerror(errno) << "\n";
    return false;
  }
  if (Retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    std::cerr << "tarvik-sim: the state folder " << dir.string()
              << " is in use by another tarvik-sim\n";
    ::close(fd);
    return false;
  }
  return true;
}

// A PIC holds 14-bit words: what a file puts in the top two bits of a program or
// configuration word is not in the chip.
void FitToChip(Card& card) {
  if (!card.chip.isPic()) return;
  for (uint16_t& w : card.chip.program()) w &= 0x3FFF;
  for (uint16_t& w : card.chip.config()) w &= 0x3FFF;
}

bool SaveState(const Card& card, const std::filesystem::path& dir) {
  const bool ok = tarvik::sim::SaveCardFiles(card, dir.string());
  if (!ok) std::cerr << "tarvik-sim: cannot save the card to " << dir << "\n";
  return ok;
}

struct Options {
  int card = 0;
  std::string eeprom, program, data, stateDir, link;
  bool noCard = false;
  bool scripted = false;
  bool wireTime = false;
  int adapterLatencyMs = 0;
  bool pinLevel = false;
};

// Nothing when the tool is to run, else its exit code.
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
  using tarvik::sim::FlagOption;
  using tarvik::sim::TextOption;
  const auto latency = [&o](const std::string& v) -> std::optional<std::string> {
    char* end = nullptr;
    const long ms = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || ms < 0 || ms > UsbAdapter::kMaxLatencyMs)
      return "the adapter latency is 0..255 ms: " + v;
    o.adapterLatencyMs = static_cast<int>(ms);
    return std::nullopt;
  };
  return tarvik::sim::ParseToolOptions(argc, argv, "tarvik-sim", kUsage, o.card,
                                       {TextOption("--eeprom", o.eeprom),
                                        TextOption("--program", o.program),
                                        TextOption("--data", o.data),
                                        TextOption("--state-dir", o.stateDir),
                                        TextOption("--link", o.link),
                                        FlagOption("--no-card", o.noCard),
                                        FlagOption("--scripted-loader", o.scripted),
                                        FlagOption("--wire-time", o.wireTime),
                                        {"--adapter-latency", true, latency},
                                        FlagOption("--pin-level", o.pinLevel)});
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __linux__
  // The answers are paced by sleeps of tens of microseconds; the kernel's default 50 µs timer
  // slack would make every one of them late.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  Options opt;
  if (auto rc = ParseOptions(argc, argv, opt)) return *rc;

  Box box;
  box.insertCard(opt.card);
  Card& card = *box.card();
  if (!opt.stateDir.empty() && !LockStateDir(opt.stateDir)) return 1;
  try {
    // Initial contents from files copy what fits the memory.
    auto loadInto = [&](const std::string& file, size_t limit, auto apply) {
      if (!file.empty()) apply(*ReadMemoryFile(file, limit, false, true));
    };
    if (!opt.stateDir.empty()) tarvik::sim::LoadCardFiles(card, opt.stateDir);
    loadInto(opt.eeprom, card.eeprom.cells().size(),
             [&](const auto& b) { LoadBytes(card.eeprom.cells(), b); });
    loadInto(opt.program, card.chip.program().size() * 2,
             [&](const auto& b) { LoadWords(card.chip.program(), b); });
    loadInto(opt.data, card.chip.data().size(),
             [&](const auto& b) { LoadBytes(card.chip.data(), b); });
  } catch (const FileError& e) {
    std::cerr << "tarvik-sim: " << e.message << "\n";
    return 1;
  }
  FitToChip(card);
  box.setPresenceSwitch(!opt.noCard);
  box.setWireTime(opt.wireTime);
  box.setPinLevel(opt.pinLevel);
  box.faults().scriptedLoader = opt.scripted;
  UsbAdapter adapter(box);
  adapter.setLatencyNs(static_cast<uint64_t>(opt.adapterLatencyMs) * 1000000u);

  // The handlers are in place before the terminal's path is out: a host may stop the tool
  // as soon as it has read it, and the link and the card state are still cleaned up.
  ToolSignals::Install();
  tarvik::sim::PtyServer pty("tarvik-sim");
  if (!pty.open()) return 1;
  if (!opt.link.empty() && !pty.link(opt.link)) return 1;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) pty.announce(runtime);
  std::cout << pty.path() << std::endl;

  // Virtual time is real time since start.
  const uint64_t start = MonotonicNs();
  while (!ToolSignals::stop) {
    if (ToolSignals::Take(ToolSignals::usr1) && !opt.stateDir.empty())
      SaveState(card, opt.stateDir);
    if (ToolSignals::Take(ToolSignals::usr2)) box.switchOffOn();
    tarvik::sim::ServeTurn(pty, adapter, start);
  }

  if (!opt.stateDir.empty()) SaveState(card, opt.stateDir);
  return 0;
}
