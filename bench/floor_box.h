// An independent floor-paced box for the session benchmark: it answers a recorded workflow's
// exchanges at the earliest moments the box's command set allows, computed here from the
// command bytes, the wire time of every byte and the waits the commands document
// (docs/card-io.md), without the virtual programmer's code. The one input it takes from the
// recording is the card's own time: how long the card's loader took to answer a byte on its
// I/O line ('d', 'e', the data bytes of a write, and the command that waits for the loader's
// end-of-write mark), which only the card's program decides.
//
// FloorPacer is the schedule; IndependentFloorNs() runs it with a host that costs nothing;
// FloorBoxProcess serves it on a pseudo-terminal in real time, as tarvik-sim serves the box.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace tarvik::bench {

// One step of a recorded workflow: a byte sent or a receive and what it gave, with the
// virtual time of the step (sent: when handed over; received: when it arrived).
struct TimedStep {
  bool send;
  bool ok;
  uint8_t b;
  uint64_t at;
};

// The programming times a box waits. The defaults are the virtual programmer's box
// (docs/card-io.md's command table): the 'h' delay alone for a PIC cycle, 4 ms an AVR flash
// word, EEPROM byte or lock byte write, 8 ms a chip erase.
struct BoxTimes {
  // PIC: a box may wait longer than the 'h' delay whatever it says (the open box: each
  // family's documented maximum, docs/card-io.md "PIC cycle times"); each wait is the longer
  // of the two, and 'r' runs `picEraseCycles` erase cycles.
  uint64_t picWordNs = 0;   // 'm', 'o', each word of 'q'
  uint64_t picEraseNs = 0;  // each erase cycle of 'r'
  int picEraseCycles = 1;
  // AVR: `flashByBytes`: 'u' writes the flash a byte at a time, each of its two bytes that
  // is not 0xFF taking `avrFlashNs` (programming can only clear bits, so a byte of 0xFF
  // needs none); otherwise a word takes one `avrFlashNs`.
  bool flashByBytes = false;
  uint64_t avrFlashNs = 4000000;
  uint64_t avrEepromNs = 4000000;  // 'w'; also the lock bits of 'y'
  uint64_t avrEraseNs = 8000000;   // 'z'
};

class FloorPacer {
 public:
  static constexpr uint64_t kByteNs = 86806;        // 10 bits at 115200 baud
  static constexpr uint64_t kDelayUnitNs = 64000;   // unit of the 'h' delay byte
  static constexpr uint64_t kAvrEnableNs = 20000000;  // RESET low before programming enable
  static constexpr uint64_t kTimeoutNs = 500000000;   // the host's wait for a missing byte

  explicit FloorPacer(const std::vector<TimedStep>& trace, BoxTimes times = {})
      : trace_(trace), times_(times) {}

  bool done() const { return next_ >= trace_.size(); }
  // The byte the host is to send next, or -1 when the recording expects a receive.
  int expected() const { return !done() && trace_[next_].send ? trace_[next_].b : -1; }

  // The next recorded host byte, handed over at `t`. When it was the last of its exchange,
  // the answers' arrival times at the host follow in answers() (a failed receive of the
  // recording is a byte that does not come).
  struct Answer {
    uint8_t b;
    uint64_t at;
  };
  bool hostByte(uint64_t t, std::vector<Answer>& answers, size_t& missing) {
    answers.clear();
    missing = 0;
    const TimedStep& s = trace_[next_];
    const uint64_t arrival = std::max(t, lineIn_) + kByteNs;
    lineIn_ = arrival;
    const uint64_t ready = obey(s.b, arrival);
    ++next_;
    if (done() || trace_[next_].send) return false;
    const uint64_t recordedHanded = s.at;
    uint64_t out = std::max(ready, lineOut_);
    for (; !done() && !trace_[next_].send; ++next_) {
      const TimedStep& r = trace_[next_];
      if (!r.ok) {
        ++missing;
        continue;
      }
      uint64_t at = 0;
      if (cardAnswers_) {
        at = t + (r.at - recordedHanded);  // the loader's own pace, as recorded
      } else {
        at = out + kByteNs;
        out = at;
      }
      answers.push_back({r.b, at});
    }
    lineOut_ = answers.empty() ? lineOut_ : answers.back().at;
    return true;
  }

 private:
  static int ArgumentBytes(uint8_t c) {
    switch (c) {
      case 'g':
      case 'A':
      case 'm':
      case 'u':
        return 2;
      case 'h':
      case 'o':
      case 'w':
      case 'y':
        return 1;
      case 'q':
        return 16;
      default:
        return 0;
    }
  }

  // Takes one byte at its arrival; returns when the box can start answering it.
  uint64_t obey(uint8_t b, uint64_t arrival) {
    const uint64_t t = std::max(arrival, busy_);
    cardAnswers_ = false;
    if (argsLeft_ > 0) {
      args_.push_back(b);
      --argsLeft_;
      if (command_ == 'q') {
        if (args_.size() % 2 == 0) busy_ = t + wordWait();
        return busy_;
      }
      if (argsLeft_ > 0) return t;
      return execute(t);
    }
    if (writeLeft_ > 0) {  // a data byte of a card EEPROM write, for the loader
      cardAnswers_ = true;
      if (--writeLeft_ == 0) commitPending_ = true;
      return t;
    }
    if (commitPending_) {  // the box waits for the loader's end-of-write mark first
      commitPending_ = false;
      cardAnswers_ = true;
    }
    command_ = b;
    args_.clear();
    argsLeft_ = ArgumentBytes(b);
    if (argsLeft_ > 0) return t;
    switch (b) {
      case 'd':
        cardAnswers_ = true;
        return t;
      case 'e':
        cardAnswers_ = true;
        writeLeft_ = count_;
        if (count_ == 0) commitPending_ = true;
        return t;
      case 'r':
        busy_ = t + times_.picEraseCycles * std::max(hDelay(), times_.picEraseNs);
        return busy_;
      case 's':
        busy_ = t + kAvrEnableNs;
        return busy_;
      case 'z':
        busy_ = t + times_.avrEraseNs;
        return busy_;
      default:
        return t;
    }
  }

  uint64_t execute(uint64_t t) {
    const uint16_t arg16 = args_.size() >= 2 ? static_cast<uint16_t>(args_[0] | args_[1] << 8) : 0;
    switch (command_) {
      case 'g':
        count_ = arg16;
        return t;
      case 'h':
        delay_ = args_[0];
        return t;
      case 'm':
      case 'o':
        busy_ = t + wordWait();
        return t;  // no answer
      case 'u':
        if (times_.flashByBytes) {
          busy_ = t + times_.avrFlashNs *
                          ((args_[0] != 0xFF ? 1 : 0) + (args_[1] != 0xFF ? 1 : 0));
          return busy_;
        }
        busy_ = t + times_.avrFlashNs;
        return busy_;
      case 'w':
      case 'y':
        busy_ = t + times_.avrEepromNs;
        return busy_;
      default:
        return t;
    }
  }

  uint64_t hDelay() const { return uint64_t{delay_} * kDelayUnitNs; }
  uint64_t wordWait() const { return std::max(hDelay(), times_.picWordNs); }

  const std::vector<TimedStep>& trace_;
  const BoxTimes times_;
  size_t next_ = 0;
  uint64_t lineIn_ = 0, lineOut_ = 0, busy_ = 0;
  uint8_t command_ = 0;
  int argsLeft_ = 0;
  std::vector<uint8_t> args_;
  uint8_t delay_ = 0;
  uint16_t count_ = 0;
  uint32_t writeLeft_ = 0;
  bool commitPending_ = false;
  bool cardAnswers_ = false;
};

// The floor of the recorded workflow: the schedule with a host that takes no time.
inline double IndependentFloorNs(const std::vector<TimedStep>& trace, BoxTimes times = {}) {
  FloorPacer pacer(trace, times);
  std::vector<FloorPacer::Answer> answers;
  size_t missing = 0;
  uint64_t t = 0;
  while (!pacer.done()) {
    if (pacer.expected() < 0) return -1;  // the recording does not start with a send
    if (!pacer.hostByte(t, answers, missing)) continue;
    for (const auto& a : answers) t = std::max(t, a.at);
    t += missing * FloorPacer::kTimeoutNs;
  }
  return static_cast<double>(t);
}

// The schedule served on a pseudo-terminal in real time by a child process. path() is the
// terminal (empty when it did not start).
class FloorBoxProcess {
 public:
  explicit FloorBoxProcess(const std::vector<TimedStep>& trace) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(out[0]);
      _exit(Serve(trace, out[1]));
    }
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      return;
    }
    char c = 0;
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1 || ::read(out[0], &c, 1) != 1 || c == '\n') break;
      path_.push_back(c);
    }
    ::close(out[0]);
  }
  ~FloorBoxProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  FloorBoxProcess(const FloorBoxProcess&) = delete;
  FloorBoxProcess& operator=(const FloorBoxProcess&) = delete;
  const std::string& path() const { return path_; }

 private:
  static uint64_t Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  }

  static int Serve(const std::vector<TimedStep>& trace, int report) {
    signal(SIGTERM, SIG_DFL);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // as tarvik-sim: its sleeps end on time
    const int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) return 1;
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(fd, TCSANOW, &tio);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string line = std::string(ptsname(fd)) + "\n";
    if (::write(report, line.data(), line.size()) < 0) return 1;
    ::close(report);
    FloorPacer pacer(trace);
    std::deque<FloorPacer::Answer> due;
    std::vector<FloorPacer::Answer> answers;
    size_t missing = 0;
    const uint64_t start = Now();
    for (;;) {
      while (!due.empty() && due.front().at <= Now() - start) {
        if (::write(fd, &due.front().b, 1) != 1) break;
        due.pop_front();
      }
      int64_t wait = 100000000;
      if (!due.empty())
        wait = std::max<int64_t>(0, int64_t(due.front().at) - int64_t(Now() - start));
      pollfd p{fd, POLLIN, 0};
      timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
      if (ppoll(&p, 1, &ts, nullptr) <= 0) continue;
      if ((p.revents & POLLIN) == 0) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
        continue;
      }
      uint8_t buf[256];
      const ssize_t got = ::read(fd, buf, sizeof buf);
      const uint64_t t = Now() - start;
      for (ssize_t i = 0; i < got; ++i) {
        due.clear();  // a new host byte: what was not sent is dropped
        if (pacer.expected() != buf[i]) {
          std::fprintf(stderr, "floor box: the host left the recording\n");
          return 2;
        }
        if (pacer.hostByte(t, answers, missing)) due.assign(answers.begin(), answers.end());
      }
    }
  }

  pid_t pid_ = -1;
  std::string path_;
};

}  // namespace tarvik::bench
