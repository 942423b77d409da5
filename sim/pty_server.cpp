#include "sim/pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "card/catalogue.h"
#include "sim/usb_adapter.h"

namespace tarvik::sim {

volatile sig_atomic_t ToolSignals::stop = 0;
volatile sig_atomic_t ToolSignals::usr1 = 0;
volatile sig_atomic_t ToolSignals::usr2 = 0;

namespace {
void OnStop(int) {
  ToolSignals::stop = 1;
}
void OnUsr1(int) {
  ToolSignals::usr1 = 1;
}
void OnUsr2(int) {
  ToolSignals::usr2 = 1;
}
}  // namespace

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void ToolSignals::Install() {
  struct sigaction sa {};
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = OnStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = OnUsr1;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = OnUsr2;
  sigaction(SIGUSR2, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool ToolSignals::Take(volatile sig_atomic_t& flag) {
  if (!flag) return false;
  flag = 0;
  return true;
}

int ParseCardType(const std::string& text) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (!text.empty() && *end == '\0') return n >= 0 && n < kCardTypeCount ? static_cast<int>(n) : -1;
  return FindCardType(text);
}

std::optional<std::vector<uint8_t>> ReadMemoryFile(const std::filesystem::path& path, size_t limit,
                                                   bool missingOk, bool cutToLimit) {
  const int fd = Retry([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ENOENT && missingOk) return std::nullopt;
    throw FileError{"cannot read " + path.string() + ": " + std::strerror(errno)};
  }
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (!cutToLimit && static_cast<uint64_t>(st.st_size) > limit) {
    problem = std::to_string(st.st_size) + " bytes, the memory holds " + std::to_string(limit);
  }
  std::vector<uint8_t> bytes(problem.empty() ? std::min<uint64_t>(st.st_size, limit) : 0);
  size_t got = 0;
  while (problem.empty() && got < bytes.size()) {
    const ssize_t n = Retry([&] { return ::read(fd, bytes.data() + got, bytes.size() - got); });
    if (n < 0) problem = std::strerror(errno);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!problem.empty()) throw FileError{"cannot use " + path.string() + ": " + problem};
  bytes.resize(got);
  return bytes;
}

PtyServer::~PtyServer() {
  for (const std::string* made : {&link_, &announced_}) {
    if (made->empty()) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(*made, ec) == slave_ && !ec) ::unlink(made->c_str());
  }
  if (master_ >= 0) ::close(master_);
}

bool PtyServer::open() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  const char* name = nullptr;
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      (name = ptsname(master_)) == nullptr) {
    std::cerr << tool_ << ": cannot open a pseudo-terminal: " << std::strerror(errno) << "\n";
    return false;
  }
  slave_ = name;
  termios t{};
  if (tcgetattr(master_, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(master_, TCSANOW, &t);
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  return true;
}

bool PtyServer::link(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    std::error_code ec;
    const std::filesystem::path target =
        S_ISLNK(st.st_mode) ? std::filesystem::read_symlink(path, ec) : "";
    if (!S_ISLNK(st.st_mode) || ec || target.string().rfind("/dev/pts/", 0) != 0) {
      std::cerr << tool_ << ": " << path
                << " exists and is not a link to a terminal; not replacing it\n";
      return false;
    }
    ::unlink(path.c_str());
  }
  if (::symlink(slave_.c_str(), path.c_str()) != 0) {
    std::cerr << tool_ << ": cannot link " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  link_ = path;
  return true;
}

void PtyServer::announce(const std::string& folder) {
  if (folder.empty() || slave_.empty()) return;
  const std::string dir = folder + "/" + kAnnounceFolder;
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  const std::string path = dir + "/" + std::to_string(::getpid());
  ::unlink(path.c_str());  // a link a dead process of the same id left
  if (::symlink(slave_.c_str(), path.c_str()) == 0) announced_ = path;
}

size_t PtyServer::receive(int64_t timeoutNs, uint8_t* buf, size_t n) {
  pollfd p{master_, POLLIN, 0};
  const int64_t wait = std::max<int64_t>(timeoutNs, 0);
  const timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
  if (ppoll(&p, 1, &ts, nullptr) <= 0) return 0;
  if ((p.revents & POLLIN) != 0) {
    const ssize_t got = Retry([&] { return ::read(master_, buf, n); });
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
  if ((p.revents & POLLHUP) != 0) {
    const timespec pause{0, 20000000};
    nanosleep(&pause, nullptr);
  }
  return 0;
}

bool PtyServer::write(uint8_t b) {
  return Retry([&] { return ::write(master_, &b, 1); }) == 1;
}

void ServeTurn(PtyServer& pty, UsbAdapter& adapter, uint64_t startNs, bool deliver) {
  auto now = [&] { return MonotonicNs() - startNs; };
  // Deliver whatever is due.
  uint8_t b = 0;
  uint64_t at = 0;
  while (adapter.answer(b, at, now())) {
    if (deliver && !pty.write(b)) break;  // no host, or it is not reading: the byte is lost
  }
  // Sleep until the next answer is due (the card's loader runs ahead to tell when its next
  // byte comes), a host byte comes, or a signal.
  int64_t waitNs = kIdleWaitNs;
  const uint64_t t = now();
  if (auto next = adapter.nextAnswerBy(t + kIdleWaitNs)) {
    waitNs = *next > t ? static_cast<int64_t>(*next - t) : 0;
  }
  uint8_t buf[256];
  const size_t got = pty.receive(waitNs, buf, sizeof buf);
  const uint64_t handed = now();
  for (size_t i = 0; i < got; ++i) adapter.hostByte(buf[i], handed);
}

}  // namespace tarvik::sim
