// uSimpleComm: the one connection between the program and the programmer box.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "card/notifier.h"
#include "link/bytelink.h"

namespace tarvik {

// OpenPort's messages: the device cannot be opened; it opened but is no serial device.
inline constexpr const char* kCannotOpenPort = "Не могу открыть порт";
inline constexpr const char* kPortNotConfigured = "Порт не настроен";

class SimpleComm {
 public:
  SimpleComm(ByteLink& link, Notifier& notifier) : link_(link), notifier_(notifier) {}

  // Opens and configures the port. On failure shows "Не могу открыть порт" or
  // "Порт не настроен" and returns false.
  bool OpenPort(const std::string& name);
  // Purges both directions, then writes the byte.
  void SendByte(uint8_t b);
  // Writes the bytes without a purge: commands behind others still in flight.
  void SendAhead(const uint8_t* bytes, size_t n);
  // One byte within 500 ms.
  bool ReceiveByte(uint8_t& b);
  // Called with true when a read gets no byte where the one before got one (the box has
  // fallen silent, or gone), and with false when a byte comes again after such a read.
  void setSilenceWatch(std::function<void(bool silent)> watch) { watch_ = std::move(watch); }
  void ClosePort();

  ByteLink& link() { return link_; }

 private:
  ByteLink& link_;
  Notifier& notifier_;
  std::function<void(bool)> watch_;
  bool silent_ = false;
};

}  // namespace tarvik
