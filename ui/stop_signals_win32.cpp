#include <windows.h>

#include <QMetaObject>
#include <QPointer>
#include <csignal>
#include <cstdlib>

#include "files/system.h"
#include "ui/stop_signals.h"

namespace tarvik::ui {
namespace {

volatile std::sig_atomic_t gSignal = 0;
QPointer<QObject> gContext;
std::function<void()> gArrived;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  // The console's own events only: not the user's logging off nor the system's shutting down.
  const int sig = ConsoleEventSignal(event, false);
  if (sig == 0) return FALSE;
  if (gSignal != 0) std::_Exit(128 + sig);
  gSignal = sig;
  if (gContext)
    QMetaObject::invokeMethod(gContext, [] {
      if (gArrived) gArrived();
    });
  // The process ends when the handler of a closing console returns: the event loop gets the
  // system's few seconds to power the card off.
  if (sig == SIGTERM) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void CatchStopSignals(QObject* context, std::function<void()> arrived) {
  gContext = context;
  gArrived = std::move(arrived);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void ReleaseStopSignals() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  gContext = nullptr;
  gArrived = nullptr;
}

int StopSignal() {
  return gSignal;
}

void ClearStopSignal() {
  gSignal = 0;
}

const char* StopSignalName(int sig) {
  return sig == SIGINT ? "Ctrl-C" : sig == SIGBREAK ? "Ctrl-Break" : "closing the console";
}

const char* StopSignalDescription(int sig) {
  return StopSignalName(sig);
}

void ReleaseOwnConsole() {
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) == 1) FreeConsole();
}

}  // namespace tarvik::ui
