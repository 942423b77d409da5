// line-fault-proxy: a pseudo-terminal between a host program and a box's terminal (tarvik-sim,
// tarvik-openbox-sim) that passes the bytes both ways and, at a chosen byte of one direction,
// hangs up, falls silent, sends garbage, flips one bit, or signals a process. It counts the
// bytes of each direction from 1 and logs what it did, so a fault can be put at any step of
// a workflow and found again at the same byte in the next run.
//
//   line-fault-proxy --box PATH [--fault KIND --dir h2b|b2h --at N] [options]
//
// The first line of its output is the host's terminal path. It runs until SIGINT or SIGTERM
// and writes its log (--log FILE) as it goes:
//   status H B TEXT   a "status: TEXT" line of the host's output came after H host bytes and
//                     B box bytes (--watch-fd: the host's standard output, copied to --copy)
//   fault KIND H B …  the fault took effect (flip: the byte before and after)
//   end H B           the counts when the proxy stopped
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: line-fault-proxy --box PATH [options]\n"
    "  --box PATH         the box's terminal (opened as a host opens it)\n"
    "  --fault KIND       none (default), hangup, silent, garbage, flip, signal\n"
    "  --dir h2b|b2h      the direction whose bytes are counted for --at (default h2b)\n"
    "  --at N             the fault's byte of that direction, counted from 1\n"
    "  --bit B            flip: the bit 0..7 to flip (default 0)\n"
    "  --count K          garbage: how many bytes go before byte N (default 8)\n"
    "  --seed S           garbage: the seed of the bytes (default 1)\n"
    "  --signal SIG       signal: the signal's number (default 15)\n"
    "  --pid-file FILE    signal: the file holding the process id to signal\n"
    "  --watch-fd FD      the host's standard output, read as it comes\n"
    "  --copy FILE        where the watched output is copied\n"
    "  --log FILE         the log (status lines, the fault, the end counts)\n"
    "hangup closes the host's terminal at byte N (byte N is not passed on); silent drops\n"
    "byte N and every later byte of the direction; garbage sends K random bytes in the\n"
    "direction before byte N; flip passes byte N with the bit flipped; signal sends SIG to\n"
    "the process of --pid-file when byte N passes.\n";

enum class Kind { None, Hangup, Silent, Garbage, Flip, Signal };

volatile sig_atomic_t gStop = 0;
void OnStop(int) {
  gStop = 1;
}

template <typename Call>
auto Retry(Call call) {
  for (;;) {
    const auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

void MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  tcsetattr(fd, TCSANOW, &t);
}

// Writes all of `bytes` to a non-blocking descriptor; false when the other side is gone.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n = Retry([&] { return ::write(fd, bytes.data() + put, bytes.size() - put); });
    if (n > 0) {
      put += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      Retry([&] { return ::poll(&p, 1, 100); });
    } else {
      return false;
    }
  }
  return true;
}

struct Options {
  std::string box, pidFile, copy, log;
  Kind kind = Kind::None;
  bool hostToBox = true;
  uint64_t at = 0;
  int bit = 0, count = 8, sig = SIGTERM, watchFd = -1;
  uint32_t seed = 1;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (a == "--box") {
      o.box = v;
    } else if (a == "--fault") {
      const char* names[] = {"none", "hangup", "silent", "garbage", "flip", "signal"};
      int k = 0;
      while (k < 6 && v != names[k]) ++k;
      if (k == 6) return false;
      o.kind = static_cast<Kind>(k);
    } else if (a == "--dir") {
      if (v != "h2b" && v != "b2h") return false;
      o.hostToBox = v == "h2b";
    } else if (a == "--at") {
      o.at = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--bit") {
      o.bit = std::atoi(v.c_str()) & 7;
    } else if (a == "--count") {
      o.count = std::atoi(v.c_str());
    } else if (a == "--seed") {
      o.seed = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (a == "--signal") {
      o.sig = std::atoi(v.c_str());
    } else if (a == "--pid-file") {
      o.pidFile = v;
    } else if (a == "--watch-fd") {
      o.watchFd = std::atoi(v.c_str());
    } else if (a == "--copy") {
      o.copy = v;
    } else if (a == "--log") {
      o.log = v;
    } else {
      return false;
    }
  }
  return !o.box.empty() && (o.kind == Kind::None || o.at > 0);
}

class Proxy {
 public:
  explicit Proxy(const Options& o) : o_(o), random_(o.seed) {
    if (!o.log.empty()) log_.open(o.log, std::ios::trunc);
    if (!o.copy.empty()) copy_.open(o.copy, std::ios::binary | std::ios::trunc);
  }

  bool open() {
    box_ = Retry([&] { return ::open(o_.box.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (box_ < 0) {
      std::cerr << "line-fault-proxy: cannot open " << o_.box << ": " << std::strerror(errno)
                << "\n";
      return false;
    }
    MakeRaw(box_);
    host_ = posix_openpt(O_RDWR | O_NOCTTY);
    const char* name = nullptr;
    if (host_ < 0 || grantpt(host_) != 0 || unlockpt(host_) != 0 ||
        (name = ptsname(host_)) == nullptr) {
      std::cerr << "line-fault-proxy: no pseudo-terminal: " << std::strerror(errno) << "\n";
      return false;
    }
    MakeRaw(host_);
    fcntl(host_, F_SETFL, fcntl(host_, F_GETFL) | O_NONBLOCK);
    if (o_.watchFd >= 0) fcntl(o_.watchFd, F_SETFL, fcntl(o_.watchFd, F_GETFL) | O_NONBLOCK);
    std::cout << name << std::endl;
    return true;
  }

  void run() {
    while (!gStop) {
      pollfd p[3] = {{host_, POLLIN, 0}, {box_, POLLIN, 0}, {o_.watchFd, POLLIN, 0}};
      if (Retry([&] { return ::poll(p, 3, 20); }) < 0) break;
      // The host's output first: a status line it printed before its next bytes is logged
      // before them.
      watch();
      if ((p[0].revents & POLLIN) != 0) {
        pass(host_, box_, true);
      } else if ((p[0].revents & POLLHUP) != 0) {
        usleep(10000);  // no host on the terminal yet, or between two runs
      }
      if ((p[1].revents & POLLIN) != 0) {
        pass(box_, host_, false);
      } else if ((p[1].revents & (POLLHUP | POLLERR)) != 0) {
        closeFd(box_);  // the box is gone; the host's output is still watched
      }
    }
    watch();
    note("end " + counts());
  }

  ~Proxy() {
    closeFd(host_);
    closeFd(box_);
  }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  std::string counts() const { return std::to_string(h2b_) + " " + std::to_string(b2h_); }

  void note(const std::string& line) {
    if (!log_.is_open()) return;
    log_ << line << "\n";
    log_.flush();
  }

  void watch() {
    if (o_.watchFd < 0) return;
    char buf[4096];
    for (;;) {
      const ssize_t n = Retry([&] { return ::read(o_.watchFd, buf, sizeof buf); });
      if (n <= 0) {
        if (n == 0) o_.watchFd = -1;  // the host ended
        return;
      }
      if (copy_.is_open()) {
        copy_.write(buf, n);
        copy_.flush();
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          line_ += buf[i];
          continue;
        }
        if (line_.rfind("status: ", 0) == 0) note("status " + counts() + " " + line_.substr(8));
        line_.clear();
      }
    }
  }

  // Reads what `from` has and passes it to `to`, the fault applied. A hang-up closes the
  // host's terminal for good; the proxy goes on watching the host's output until it is stopped.
  void pass(int from, int to, bool hostToBox) {
    uint8_t buf[512];
    const ssize_t got = Retry([&] { return ::read(from, buf, sizeof buf); });
    if (got <= 0) {
      if (hostToBox) usleep(10000);  // the host closed its side; another may open it
      return;
    }
    std::vector<uint8_t> out;
    uint64_t& count = hostToBox ? h2b_ : b2h_;
    const bool ours = o_.kind != Kind::None && hostToBox == o_.hostToBox;
    for (ssize_t i = 0; i < got; ++i) {
      uint8_t b = buf[i];
      ++count;
      if (ours && silent_) continue;
      if (ours && count == o_.at) {
        switch (o_.kind) {
          case Kind::Hangup:
            if (to >= 0) WriteAll(to, out);
            note("fault hangup " + counts());
            closeFd(host_);
            return;
          case Kind::Silent:
            silent_ = true;
            note("fault silent " + counts());
            continue;
          case Kind::Garbage: {
            std::string text;
            for (int k = 0; k < o_.count; ++k) {
              const auto g = static_cast<uint8_t>(random_() & 0xFF);
              out.push_back(g);
              char hex[4];
              std::snprintf(hex, sizeof hex, " %02X", g);
              text += hex;
            }
            note("fault garbage " + counts() + text);
            break;
          }
          case Kind::Flip: {
            const auto flipped = static_cast<uint8_t>(b ^ (1u << o_.bit));
            char text[32];
            std::snprintf(text, sizeof text, " %02X %02X", b, flipped);
            note("fault flip " + counts() + text);
            b = flipped;
            break;
          }
          case Kind::Signal:
            signalProcess();
            break;
          case Kind::None:
            break;
        }
      }
      out.push_back(b);
    }
    if (to >= 0) WriteAll(to, out);  // a host that went away loses the bytes, as on a line
  }

  // The process id is written once the process runs: a fault at the first bytes waits for it
  // (at most a second).
  void signalProcess() {
    long pid = 0;
    for (int i = 0; i < 100 && pid <= 1; ++i) {
      std::ifstream in(o_.pidFile);
      if (!(in >> pid)) usleep(10000);
    }
    if (pid > 1) {
      ::kill(static_cast<pid_t>(pid), o_.sig);
      note("fault signal " + counts() + " " + std::to_string(o_.sig) + " " + std::to_string(pid));
    } else {
      note("fault signal " + counts() + " no process in " + o_.pidFile);
    }
  }

  Options o_;
  std::mt19937 random_;
  std::ofstream log_, copy_;
  std::string line_;
  int host_ = -1, box_ = -1;
  uint64_t h2b_ = 0, b2h_ = 0;
  bool silent_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << kUsage;
    return 0;
  }
  if (!Parse(argc, argv, o)) {
    std::cerr << kUsage;
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Proxy proxy(o);
  if (!proxy.open()) return 1;
  proxy.run();
  return 0;
}
