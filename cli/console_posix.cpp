#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "cli/console.h"

namespace tarvik::cli {

namespace {

volatile std::sig_atomic_t* gStop = nullptr;

void OnStopSignal(int sig) {
  if (*gStop != 0) _exit(128 + sig);
  *gStop = sig;
}

}  // namespace

void CatchStopRequests(volatile std::sig_atomic_t& stop) {
  gStop = &stop;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sa.sa_flags = SA_RESTART;  // a read or write in progress goes on; poll waits out its time
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

const char* StopRequestName(int sig) {
  return strsignal(sig);
}

void PrepareConsole() {}

}  // namespace tarvik::cli
