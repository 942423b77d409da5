// The programmer box on a Windows COM port, written directly on the Win32 comm API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/bytelink.h"

namespace tarvik {

class SerialPort : public ByteLink {
 public:
  // The read time-out for one byte and the bound on writing.
  static constexpr int kTimeoutMs = 500;

  SerialPort();
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // The device path for a port name: "COM1".."COM99" (any letter case) are \\.\COM1 …, which
  // also reaches the ports above COM9; a name starting with \\.\ is a path of its own. Empty
  // for a name that names nothing.
  static std::string devicePath(const std::string& name);
  // The COM ports the system knows (HARDWARE\DEVICEMAP\SERIALCOMM), in number order.
  static std::vector<std::string> systemPorts();

  // Exclusive (no sharing), so a second program or instance cannot open it. Anything but a
  // character device, or one whose line settings cannot be read, is NotConfigured and never
  // left open. Closing puts back the line settings and time-outs the port had.
  OpenResult open(const std::string& name) override;
  // Waits (at most kTimeoutMs) until what was sent has left the port, then closes it.
  void close() override;
  bool isOpen() const override { return handle_ != nullptr; }
  // Clears the port's error state, discards the input nobody has read (never the bytes sent
  // before), then one write bounded by kTimeoutMs.
  void send(uint8_t b) override;
  // The bytes without a purge; the whole write is bounded by kTimeoutMs.
  void sendAhead(const uint8_t* bytes, size_t n) override;
  // One byte within kTimeoutMs.
  bool receive(uint8_t& b) override;
  uint64_t discarded() const override { return discarded_; }

 private:
  void* handle_ = nullptr;  // HANDLE; nullptr when closed
  struct Saved;             // the settings before open
  std::unique_ptr<Saved> saved_;
  uint64_t discarded_ = 0;
};

}  // namespace tarvik
