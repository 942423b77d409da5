// The byte-link seam: one connection to a programmer box, driven one byte at a time.
// Implementations: the serial port (link/serial_posix.h) and the in-process virtual
// programmer (sim/sim_link.h), whose time is virtual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvik {

enum class OpenResult {
  Ok,
  CannotOpen,     // no such device, or in use by another program
  NotConfigured,  // it opened but is no serial device (its line settings cannot be read)
};

class ByteLink {
 public:
  virtual ~ByteLink() = default;
  // Opens by name for exclusive use and applies 115200 8N1, no flow control, DTR/RTS
  // inactive, 500 ms read and write time-outs. A connection still open is closed first, so
  // no descriptor or lock is ever leaked (callers close first anyway).
  virtual OpenResult open(const std::string& name) = 0;
  // Closing when nothing is open, or twice, has no effect.
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  // Clears the error state, discards everything pending in both directions, writes one byte.
  // Has no effect when nothing is open.
  virtual void send(uint8_t b) = 0;
  // Writes the bytes in order without discarding anything first: the commands that follow
  // others still in flight, whose answers may be on their way. A link that cannot write
  // without its purge (a test double) sends each byte with send(), which suits only a box
  // that gets one command at a time.
  virtual void sendAhead(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) send(bytes[i]);
  }
  // Reads one byte within the read time-out (500 ms). False when none came or nothing is open.
  virtual bool receive(uint8_t& b) = 0;
  // Bytes the line brought that nobody read, thrown away by the purges before the sends
  // since the link was made. The box answers only what it is asked, so any such byte is
  // noise (or an answer too late to count), and the bytes that were read may hold noise too.
  virtual uint64_t discarded() const { return 0; }
};

}  // namespace tarvik
