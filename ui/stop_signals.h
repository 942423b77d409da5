// The signals that stop the window's run, delivered to its event loop: SIGTERM, SIGHUP and
// SIGINT on Linux (ui/stop_signals_posix.cpp); on Windows the console's Ctrl-C, Ctrl-Break
// (SIGBREAK) and closing (SIGTERM) where the program was started from one
// (ui/stop_signals_win32.cpp).
#pragma once

#include <QObject>
#include <functional>

namespace tarvik::ui {

// Catches them: the first sets StopSignal() and `arrived` runs in the event loop of
// `context`'s thread; a second one ends the process at once with 128 + its number.
void CatchStopSignals(QObject* context, std::function<void()> arrived);
// Gives them back their default action.
void ReleaseStopSignals();
// The first signal that came since the last clear (0: none).
int StopSignal();
void ClearStopSignal();
// Its short name for the log ("SIGTERM", …) and its description for stderr.
const char* StopSignalName(int sig);
const char* StopSignalDescription(int sig);

// On Windows the program is a console program, so that --help, --version and its messages
// reach the console it was started from; a console the system opened for it alone (started
// from the desktop) is closed here. Nothing elsewhere.
void ReleaseOwnConsole();

}  // namespace tarvik::ui
