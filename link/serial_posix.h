// The programmer box on a real serial port (or a pseudo-terminal), written directly on termios.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>

#include "link/bytelink.h"

namespace tarvik {

class SerialPort : public ByteLink {
 public:
  // The read time-out for one byte and the bound on writing one byte.
  static constexpr int kTimeoutMs = 500;

  SerialPort() = default;
  ~SerialPort() override { close(); }
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // The device path for a port name: "COM1".."COM99" are /dev/ttyS0../dev/ttyS98 on Linux,
  // a name starting with "/" is a path of its own. Empty for a name that names nothing.
  // Unlike the Windows names, a path may be longer than 10 characters (/dev/ttyUSB0,
  // /dev/serial/by-id/…), so no length limit applies here.
  static std::string devicePath(const std::string& name);

  // Exclusive: TIOCEXCL keeps other programs out, and an flock that root cannot bypass keeps
  // out a second instance. Anything but a terminal device is refused (NotConfigured, or
  // CannotOpen for what could not be opened for reading and writing at all) and never left
  // open; so is the user's own terminal (the controlling one, /dev/tty, or the one on
  // standard input, output or error: NotConfigured). An open port is closed first, so no
  // descriptor is ever leaked. Closing puts back the terminal settings the port had.
  OpenResult open(const std::string& name) override;
  // Waits (at most kTimeoutMs) until what was sent has left the port, then closes it.
  void close() override;
  bool isOpen() const override { return fd_ >= 0; }
  // Discards the input nobody has read (never the bytes sent before), then one write
  // bounded by kTimeoutMs.
  void send(uint8_t b) override;
  // The bytes without a purge, written as they fit; the whole write is bounded by
  // kTimeoutMs.
  void sendAhead(const uint8_t* bytes, size_t n) override;
  // One byte within kTimeoutMs. A device that has gone away (hang-up, read error) answers
  // false at once.
  bool receive(uint8_t& b) override;
  uint64_t discarded() const override { return discarded_; }

  // The descriptor, -1 when closed; for tests that look at the queue under the port.
  int nativeHandle() const { return fd_; }

 private:
  int fd_ = -1;
  termios saved_{};  // the settings before open
  uint64_t discarded_ = 0;
};

}  // namespace tarvik
