// Test helper: a ByteLink whose answers are scripted per byte sent and which records every
// byte sent. Like the serial port, every send first throws away the answers not yet read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "link/bytelink.h"

namespace tarvik::test {

class FakeLink : public ByteLink {
 public:
  // What the box sends after each byte it receives: called with the byte and its index among
  // all bytes sent; it pushes the answer bytes onto `out`. When empty, `script` answers.
  std::function<void(uint8_t sent, size_t index, std::deque<uint8_t>& out)> onSend;
  // The i-th entry is what the box sends after the i-th byte sent; past its end, nothing.
  std::vector<std::vector<uint8_t>> script;

  OpenResult openResult = OpenResult::Ok;  // what the next open() reports

  std::vector<uint8_t> sent;        // every byte sent, in order
  std::deque<uint8_t> pending;      // answer bytes not yet read
  std::vector<std::string> opened;  // every name open() was called with
  size_t receives = 0;              // receive() calls
  size_t missed = 0;                // receive() calls that found nothing (each a 500 ms wait)
  size_t purged = 0;                // answer bytes thrown away by a send

  OpenResult open(const std::string& name) override;
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  void send(uint8_t b) override;
  bool receive(uint8_t& b) override;
  uint64_t discarded() const override { return purged; }

 private:
  bool open_ = false;
};

}  // namespace tarvik::test
