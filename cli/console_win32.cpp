#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "cli/console.h"
#include "files/system.h"

namespace tarvik::cli {

namespace {

volatile std::sig_atomic_t* gStop = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const int sig = ConsoleEventSignal(event, true);
  if (sig == 0) return FALSE;
  if (*gStop != 0) std::_Exit(128 + sig);
  *gStop = sig;
  // The process ends when the handler of a closing console returns: the main thread gets
  // the system's few seconds to power the card off and exit on its own.
  if (sig == SIGTERM) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void CatchStopRequests(volatile std::sig_atomic_t& stop) {
  gStop = &stop;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

const char* StopRequestName(int sig) {
  switch (sig) {
    case SIGINT:
      return "Ctrl-C";
    case SIGBREAK:
      return "Ctrl-Break";
    case SIGTERM:
      return "the console's closing";
    default:
      return "a stop request";
  }
}

void PrepareConsole() {
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace tarvik::cli
