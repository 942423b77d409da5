// What the pseudo-terminal tools (tarvik-sim, tarvik-openbox-sim) share: the terminal they
// serve and the --link beside it, their signals, the card-type option and the files they
// load. Every system call here is retried when a signal interrupts it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::sim {

uint64_t MonotonicNs();

// A system call retried while a signal interrupts it: an interrupted write to the terminal
// would otherwise lose an answer byte.
template <typename Call>
auto Retry(Call call) {
  for (;;) {
    const auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Set by the tools' signal handlers: SIGINT and SIGTERM stop the tool; what SIGUSR1 and
// SIGUSR2 ask for is each tool's own.
struct ToolSignals {
  static volatile sig_atomic_t stop, usr1, usr2;
  // Puts the handlers in place (system calls restart) and ignores SIGPIPE. A tool calls it
  // before it prints the terminal's path: a host may stop it as soon as it has read it, and
  // the link and the tool's state are still cleaned up.
  static void Install();
  // True, once, after the signal came.
  static bool Take(volatile sig_atomic_t& flag);
};

// A card type given as its index 0..12 or its entry text; -1 when it is neither.
int ParseCardType(const std::string& text);

// Where a tool's own files go wrong: a message for the user and refusal to run.
struct FileError {
  std::string message;
};

// A memory's file: a regular file of at most `limit` bytes (the memory's size), or with
// `cutToLimit` its first `limit` bytes. A missing file gives nothing when `missingOk`; a
// directory, FIFO, device or a file too large for the memory is refused, naming it. Opened
// without blocking, so a FIFO cannot hang the start.
std::optional<std::vector<uint8_t>> ReadMemoryFile(const std::filesystem::path& path, size_t limit,
                                                   bool missingOk, bool cutToLimit = false);

// The pseudo-terminal a tool serves: raw, 115200 baud, its master side non-blocking.
class PtyServer {
 public:
  // `tool` names the tool in its messages on standard error.
  explicit PtyServer(std::string tool) : tool_(std::move(tool)) {}
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // False, with the reason on standard error, when no terminal can be had.
  bool open();
  // Also makes the symbolic link `path` to the terminal: made fresh, or replacing a link an
  // earlier run left (one to a terminal under /dev/pts); anything else there is not the
  // tool's to remove, and it refuses (false, with its message). The link is removed at the
  // end if it is still the one made here.
  bool link(const std::string& path);
  // Announces the terminal to the programs of this session: a symbolic link named after this
  // process's id in `folder`/tarvik-sim.d (made 0700 if missing), removed at the end; the
  // program's port dialog lists those whose process still runs. Nothing when `folder` is
  // empty or cannot be written; a failure is no reason to stop serving.
  void announce(const std::string& folder);
  const std::string& path() const { return slave_; }
  int master() const { return master_; }

  // Waits at most `timeoutNs` for the host's bytes (a signal ends the wait early) and reads
  // what came into `buf`; the number of bytes, 0 when none. While no host has the terminal
  // open it pauses 20 ms instead, so that the tool does not spin until the next host.
  size_t receive(int64_t timeoutNs, uint8_t* buf, size_t n);
  // One byte to the host; false when no host is reading (the byte is lost).
  bool write(uint8_t b);

 private:
  std::string tool_;
  int master_ = -1;
  std::string slave_;
  std::string link_;
  std::string announced_;
};

// The folder of the announcements, inside the session's runtime folder.
inline constexpr const char* kAnnounceFolder = "tarvik-sim.d";

class UsbAdapter;

// How long a tool serving the virtual programmer sleeps at most when nothing is due; also
// how far ahead the card's loader may run.
inline constexpr int64_t kIdleWaitNs = 20000000;

// One turn of serving the virtual programmer's box, through `adapter`, in real time since
// `startNs` (MonotonicNs): the answers due by now go to the host (with `deliver` false they
// are dropped: a box fallen silent), then it waits for the host's bytes until the next
// answer is due, a host byte or a signal comes, or kIdleWaitNs, and hands them over.
void ServeTurn(PtyServer& pty, UsbAdapter& adapter, uint64_t startNs, bool deliver = true);

}  // namespace tarvik::sim
