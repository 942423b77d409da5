#include "link/serial_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace tarvik {

namespace {

int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for `events` until the deadline. The poll result: 0 when the time ran out, the
// revents otherwise, -1 on an error other than an interruption.
int waitFor(int fd, short events, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - nowMs();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// 8N1 at 115200, raw, no flow control of any kind, the modem lines ignored.
void makeLineSettings(termios& t) {
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
#ifdef CRTSCTS
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // Reads never block in the driver: poll() owns the time-out.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
}

// USB adapters otherwise hold back every answer byte for up to 16 ms. Drivers and
// pseudo-terminals that do not know the request are fine as they are.
void requestLowLatency([[maybe_unused]] int fd) {
#if defined(__linux__) && defined(TIOCGSERIAL) && defined(ASYNC_LOW_LATENCY)
  serial_struct ss{};
  if (ioctl(fd, TIOCGSERIAL, &ss) == 0) {
    ss.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &ss);
  }
#endif
}

// DTR and RTS inactive; a pseudo-terminal has no modem lines and refuses the request.
void dropModemLines(int fd) {
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIC, &lines);
}

// Lets what was written leave the port before it is closed: a byte sent just before the
// close (a mode byte, which has no answer) must reach the box, and some drivers discard
// what is still queued when the port closes. Bounded by the write time-out, so a line that
// cannot send never holds the program; what is left after that is discarded.
void drainOutput(int fd) {
  const int64_t deadline = nowMs() + SerialPort::kTimeoutMs;
  for (;;) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
    if (nowMs() >= deadline) {
      tcflush(fd, TCOFLUSH);
      return;
    }
    ::poll(nullptr, 0, 1);
  }
  tcdrain(fd);  // and the last character out of the transmitter
}

// The terminal the user works on: the controlling terminal (also reached as /dev/tty) or
// the one on standard input, output or error. Command bytes would land on the user's screen,
// and the raw settings would leave it without echo and Ctrl-C.
bool usersTerminal(int fd, const struct stat& st) {
  if (st.st_rdev == makedev(5, 0)) return true;  // /dev/tty
  if (tcgetsid(fd) != -1) return true;           // only the controlling terminal tells
  for (int k = 0; k <= 2; ++k) {
    struct stat std {};
    if (isatty(k) && ::fstat(k, &std) == 0 && S_ISCHR(std.st_mode) && std.st_rdev == st.st_rdev)
      return true;
  }
  return false;
}

}  // namespace

std::string SerialPort::devicePath(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return {};
  if (name[0] == '/') return name;
#if defined(__linux__)
  // COMn, any letter case, n from 1 to 99 without leading zeros.
  if (name.size() < 4 || name.size() > 5) return {};
  for (int i = 0; i < 3; ++i)
    if ((name[i] | 0x20) != "com"[i]) return {};
  int n = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return {};
    n = n * 10 + (name[i] - '0');
  }
  if (name[3] == '0' || n < 1) return {};
  return "/dev/ttyS" + std::to_string(n - 1);
#else
  return {};
#endif
}

OpenResult SerialPort::open(const std::string& name) {
  close();
  const std::string path = devicePath(name);
  if (path.empty()) return OpenResult::CannotOpen;

  // Something that is there but is no device is never opened at all: opening a FIFO or a
  // file for writing is not ours to do. What could not be opened for reading and writing
  // anyway (a folder, a file without those permissions) is a port that cannot be opened;
  // the rest opens but has no line settings.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return OpenResult::CannotOpen;
  if (!S_ISCHR(st.st_mode)) {
    if (S_ISDIR(st.st_mode) || ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
      return OpenResult::CannotOpen;
    return OpenResult::NotConfigured;
  }

  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return OpenResult::CannotOpen;  // also EBUSY: another program holds TIOCEXCL

  termios t{};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || tcgetattr(fd, &t) != 0) {
    ::close(fd);  // a character device but no terminal (/dev/null …)
    return OpenResult::NotConfigured;
  }
  if (usersTerminal(fd, st)) {
    ::close(fd);  // untouched: its settings were only read
    return OpenResult::NotConfigured;
  }
  // Root passes TIOCEXCL, so a second instance is kept out by the lock as well.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return OpenResult::CannotOpen;
  }
  ioctl(fd, TIOCEXCL);
  fd_ = fd;
  saved_ = t;  // put back on close

  // From here on the port counts as open whatever the driver makes of the settings.
  makeLineSettings(t);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return OpenResult::Ok;
  dropModemLines(fd);
  requestLowLatency(fd);
  // Input only: what the box sent before is stale. Output is never flushed here: on a
  // pseudo-terminal that would discard what the other side has not read yet, such as the
  // mode byte sent just before the port was last closed.
  tcflush(fd, TCIFLUSH);
  return OpenResult::Ok;
}

void SerialPort::close() {
  if (fd_ < 0) return;
  drainOutput(fd_);
  tcsetattr(fd_, TCSANOW, &saved_);  // the settings the port had before it was opened
  ioctl(fd_, TIOCNXCL);
  ::close(fd_);  // also releases the lock
  fd_ = -1;
}

// A terminal keeps no error state to clear before a transfer: a framing, parity or overrun
// error only spoils the byte concerned, which the command layer meets as a wrong answer.
//
// The purge throws away what the box sent and nobody read, and only that: write() returns
// once the byte is in the driver's buffer, not on the wire, so flushing output as well would
// cut the earlier bytes of a command ('g', low, high) off a UART still sending them, and on a
// pseudo-terminal it discards whatever the other side has not read yet.
void SerialPort::send(uint8_t b) {
  if (fd_ < 0) return;
  int unread = 0;
  if (ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0) discarded_ += static_cast<uint64_t>(unread);
  tcflush(fd_, TCIFLUSH);
  sendAhead(&b, 1);
}

void SerialPort::sendAhead(const uint8_t* bytes, size_t n) {
  if (fd_ < 0) return;
  int64_t deadline = -1;
  while (n > 0) {
    const ssize_t w = ::write(fd_, bytes, n);
    if (w > 0) {
      bytes += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return;  // gone; the answers will be missing
    if (deadline < 0) deadline = nowMs() + kTimeoutMs;
    const int r = waitFor(fd_, POLLOUT, deadline);
    if (r <= 0 || (r & (POLLERR | POLLHUP | POLLNVAL))) return;
  }
}

bool SerialPort::receive(uint8_t& b) {
  if (fd_ < 0) return false;
  const int64_t deadline = nowMs() + kTimeoutMs;
  for (;;) {
    const int r = waitFor(fd_, POLLIN, deadline);
    if (r <= 0) return false;         // time-out or poll error
    if (!(r & POLLIN)) return false;  // hang-up or error with nothing left to read
    const ssize_t n = ::read(fd_, &b, 1);
    if (n == 1) return true;
    if (n == 0) return false;  // end of file: the device has gone
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;  // EIO …
  }
}

}  // namespace tarvik
