// The programmer box on a real serial port: termios on Linux, the Win32 comm API on Windows.
// Both define tarvik::SerialPort with the same members.
#pragma once

#if defined(_WIN32)
#include "link/serial_win32.h"
#else
#include "link/serial_posix.h"
#endif
