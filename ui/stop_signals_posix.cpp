#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "ui/stop_signals.h"

namespace tarvik::ui {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Written by the handler only; read by the program between commands and in the event loop.
volatile std::sig_atomic_t gSignal = 0;
// The handler's way into the event loop: one byte per signal.
int gPipe[2] = {-1, -1};

void OnSignal(int sig) {
  if (gSignal != 0) _exit(128 + sig);
  gSignal = sig;
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &byte, 1);
  errno = saved;
}

const char* NameOf(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    default:
      return "?";
  }
}

void SetHandlers(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;  // a read or write in progress goes on; poll waits out its time
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) sigaction(sig, &sa, nullptr);
}

std::unique_ptr<QSocketNotifier> gNotifier;

}  // namespace

void CatchStopSignals(QObject* context, std::function<void()> arrived) {
  if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) gPipe[0] = gPipe[1] = -1;
  char drain[64];
  while (gPipe[0] >= 0 && ::read(gPipe[0], drain, sizeof drain) > 0) {
  }
  if (gPipe[0] >= 0) {
    gNotifier = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
    QObject::connect(gNotifier.get(), &QSocketNotifier::activated, context,
                     [arrived = std::move(arrived)] {
                       char bytes[64];
                       while (::read(gPipe[0], bytes, sizeof bytes) > 0) {
                       }
                       arrived();
                     });
  }
  SetHandlers(OnSignal);
}

void ReleaseStopSignals() {
  SetHandlers(SIG_DFL);
  gNotifier.reset();
}

int StopSignal() {
  return gSignal;
}

void ClearStopSignal() {
  gSignal = 0;
}

const char* StopSignalName(int sig) {
  return NameOf(sig);
}

const char* StopSignalDescription(int sig) {
  return strsignal(sig);
}

void ReleaseOwnConsole() {}

}  // namespace tarvik::ui
