// tarvik-cli -v: a byte link that passes everything to the link it wraps and writes every
// exchange to a stream, in hex, a line per direction and at most 16 bytes:
//   > 66            the bytes sent to the box
//   < 56 42 4F 58   the bytes received from it
//   < (none)        a read that got no byte within the time-out
#pragma once

#include <cstdio>
#include <string>

#include "link/bytelink.h"

namespace tarvik::cli {

class TraceLink : public ByteLink {
 public:
  TraceLink(ByteLink& inner, std::FILE* out) : inner_(inner), out_(out) {}
  ~TraceLink() override { flush(); }

  OpenResult open(const std::string& name) override;
  void close() override;
  bool isOpen() const override { return inner_.isOpen(); }
  void send(uint8_t b) override;
  void sendAhead(const uint8_t* bytes, size_t n) override;
  bool receive(uint8_t& b) override;
  uint64_t discarded() const override { return inner_.discarded(); }

  // Writes the line being gathered.
  void flush();

 private:
  void add(char direction, uint8_t b);

  ByteLink& inner_;
  std::FILE* out_;
  char direction_ = 0;
  std::string line_;
  int count_ = 0;
};

}  // namespace tarvik::cli
