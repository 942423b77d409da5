// The Windows serial port (link/serial_win32.cpp) without a port behind it: names, and what
// is refused. Its exchanges with a box run end to end under wine (scripts/test-windows.sh).
#include <gtest/gtest.h>

#include "link/serial_port.h"

namespace tarvik {
namespace {

TEST(WinSerialPort, ComNamesBecomeDevicePaths) {
  const struct {
    const char* name;
    const char* path;
  } cases[] = {{"COM1", "\\\\.\\COM1"},
               {"com5", "\\\\.\\COM5"},
               {"Com12", "\\\\.\\COM12"},
               {"COM99", "\\\\.\\COM99"},
               {"COM0", ""},
               {"COM01", ""},
               {"COM100", ""},
               {"COM", ""},
               {"LPT1", ""},
               {"COM1x", ""},
               {"", ""},
               {"/dev/ttyS0", ""},
               {"\\\\.\\COM7", "\\\\.\\COM7"}};
  for (const auto& c : cases) EXPECT_EQ(SerialPort::devicePath(c.name), c.path) << c.name;
}

TEST(WinSerialPort, WhatIsNoSerialPortIsRefusedAndLeftClosed) {
  SerialPort port;
  EXPECT_EQ(port.open("COM98"), OpenResult::CannotOpen);  // no such port
  EXPECT_EQ(port.open("LPT1"), OpenResult::CannotOpen);   // no COM name
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(port.open("\\\\.\\NUL"), OpenResult::NotConfigured);  // a device, no line settings
  EXPECT_FALSE(port.isOpen());
  uint8_t b = 0;
  EXPECT_FALSE(port.receive(b));
  port.send(0x55);  // nothing open: no effect
  port.close();
  port.close();
}

TEST(WinSerialPort, TheSystemsPortsAreComNamesInNumberOrder) {
  const std::vector<std::string> ports = SerialPort::systemPorts();
  for (size_t i = 0; i < ports.size(); ++i) {
    EXPECT_FALSE(SerialPort::devicePath(ports[i]).empty()) << ports[i];
    if (i > 0) {
      EXPECT_TRUE(ports[i - 1].size() < ports[i].size() ||
                  (ports[i - 1].size() == ports[i].size() && ports[i - 1] < ports[i]))
          << ports[i - 1] << " before " << ports[i];
    }
  }
}

}  // namespace
}  // namespace tarvik
