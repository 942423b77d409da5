// Where tarvik-cli meets its console, one implementation per system (console_posix.cpp,
// console_win32.cpp): the stop requests (SIGINT, SIGTERM, SIGHUP on Linux; Ctrl-C,
// Ctrl-Break and the console window's closing on Windows) and the output's encoding.
#pragma once

#include <csignal>

namespace tarvik::cli {

// The first stop request sets `stop` to its signal number (SIGINT, SIGTERM, SIGHUP; on
// Windows Ctrl-C is SIGINT, Ctrl-Break SIGBREAK and the console's closing SIGTERM) and
// lets the program go on; a second one ends the process at once with 128 + its number.
void CatchStopRequests(volatile std::sig_atomic_t& stop);

// The request's name for the user ("Interrupt", …).
const char* StopRequestName(int sig);

// Standard output and error as they are written: UTF-8 text with "\n" line ends (on
// Windows the console is set to UTF-8 and the streams to binary, so no CR is added).
void PrepareConsole();

}  // namespace tarvik::cli
