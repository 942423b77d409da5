// tarvik-openbox-sim: the open box's own firmware (box.hex) on simavr's ATmega328P, with a
// card in its socket, on a pseudo-terminal. Prints the terminal's path on the first line of
// its output. The board's time runs as fast as the simulation can while the firmware has
// work; while it sleeps with nothing arriving, time stands still (or, with --real-time, it
// keeps pace with the clock on the wall).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "card/catalogue.h"
#include "sim/openbox/open_box.h"

namespace {

using tarvik::sim::OpenBox;

volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gPull = 0;
volatile sig_atomic_t gPowerCycle = 0;

void OnStop(int) {
  gStop = 1;
}
void OnPull(int) {
  gPull = 1;
}
void OnPowerCycle(int) {
  gPowerCycle = 1;
}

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
    "SIGUSR1 pulls the card out of the socket; SIGUSR2 switches the box off and on.\n";

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

int OpenPty(std::string& slave) {
  const int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) return -1;
  const char* name = ptsname(fd);
  if (name == nullptr) return -1;
  slave = name;
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

int ParseCard(const std::string& text) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (!text.empty() && *end == '\0') return n >= 0 && n < tarvik::kCardTypeCount ? int(n) : -1;
  return tarvik::FindCardType(text);
}

}  // namespace

int main(int argc, char** argv) {
  std::string hex = TARVIK_BOX_HEX, eeprom, link;
  int cardIndex = 0;
  bool noCard = false, realTime = false, trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& dst) {
      if (i + 1 >= argc) return false;
      dst = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--card" && value(v)) {
      cardIndex = ParseCard(v);
      if (cardIndex < 0) {
        std::cerr << "tarvik-openbox-sim: unknown card type: " << v << "\n";
        return 2;
      }
    } else if ((a == "--hex" && value(hex)) || (a == "--eeprom" && value(eeprom)) ||
               (a == "--link" && value(link))) {
    } else if (a == "--no-card") {
      noCard = true;
    } else if (a == "--trace") {
      trace = true;
    } else if (a == "--real-time") {
      realTime = true;
    } else {
      std::cerr << "tarvik-openbox-sim: bad option: " << a << "\n" << kUsage;
      return 2;
    }
  }

  std::unique_ptr<OpenBox> box;
  try {
    box = std::make_unique<OpenBox>(hex);
  } catch (const std::exception& e) {
    std::cerr << "tarvik-openbox-sim: " << e.what() << "\n";
    return 1;
  }
  if (!noCard) {
    auto card = tarvik::sim::MakeCard(cardIndex);
    if (!eeprom.empty()) {
      std::ifstream in(eeprom, std::ios::binary);
      if (!in) {
        std::cerr << "tarvik-openbox-sim: cannot read " << eeprom << "\n";
        return 1;
      }
      std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
      auto& cells = card->eeprom.cells();
      std::copy_n(bytes.begin(), std::min(bytes.size(), cells.size()), cells.begin());
    }
    box->socket().insert(std::move(card));
  }

  std::string slave;
  const int master = OpenPty(slave);
  if (master < 0) {
    std::cerr << "tarvik-openbox-sim: cannot open a pseudo-terminal: " << std::strerror(errno)
              << "\n";
    return 1;
  }
  if (!link.empty()) {
    std::error_code ec;
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(slave, link, ec);
    if (ec) std::cerr << "tarvik-openbox-sim: cannot link " << link << ": " << ec.message() << "\n";
  }
  std::cout << slave << std::endl;

  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = OnPull;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = OnPowerCycle;
  sigaction(SIGUSR2, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // One slice of board time between looks at the terminal.
  const uint64_t slice = OpenBox::NsToCycles(200000);
  const uint64_t wallStart = MonotonicNs();
  const uint64_t boardStart = box->nowNs();
  while (!gStop) {
    if (gPull) {
      gPull = 0;
      box->socket().remove();
    }
    if (gPowerCycle) {
      gPowerCycle = 0;
      box->powerCycle();
    }
    uint64_t next = 0;
    const bool sending = box->nextToHost(next);
    int timeoutMs = 0;
    if (realTime) {
      const uint64_t wall = MonotonicNs() - wallStart, board = box->nowNs() - boardStart;
      if (board > wall) timeoutMs = int((board - wall) / 1000000);
    } else if (box->idle() && !sending) {
      timeoutMs = 100;
    }
    pollfd p{master, POLLIN, 0};
    const int n = poll(&p, 1, timeoutMs);
    if (n > 0 && (p.revents & POLLIN) != 0) {
      uint8_t buf[256];
      const ssize_t got = read(master, buf, sizeof buf);
      for (ssize_t i = 0; i < got; ++i) {
        if (trace)
          std::fprintf(stderr, "%12.6f > %02X (wall %.6f)\n", box->nowNs() / 1e9, buf[i],
                       (MonotonicNs() - wallStart) / 1e9);
        box->hostSend(buf[i]);
      }
    } else if (n > 0 && (p.revents & POLLHUP) != 0) {
      timespec pause{0, 20000000};
      nanosleep(&pause, nullptr);
    }
    if (!realTime && box->idle() && !box->nextToHost(next)) continue;
    box->runUntil(box->cycle() + slice);
    uint8_t b = 0;
    uint64_t at = 0;
    while (box->hostReceive(b, at, box->cycle())) {
      if (trace)
        std::fprintf(stderr, "%12.6f < %02X (wall %.6f)\n", double(at) / OpenBox::kCpuHz, b,
                     (MonotonicNs() - wallStart) / 1e9);
      if (write(master, &b, 1) != 1) break;  // no host, or it is not reading: the byte is lost
    }
  }
  if (!link.empty()) {
    std::error_code ec;
    std::filesystem::remove(link, ec);
  }
  close(master);
  return 0;
}
