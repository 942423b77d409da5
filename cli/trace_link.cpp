#include "cli/trace_link.h"

namespace tarvik::cli {

void TraceLink::flush() {
  if (count_ == 0) return;
  std::fprintf(out_, "%c%s\n", direction_, line_.c_str());
  std::fflush(out_);
  line_.clear();
  count_ = 0;
}

void TraceLink::add(char direction, uint8_t b) {
  if (direction != direction_ || count_ == 16) flush();
  direction_ = direction;
  char hex[4];
  std::snprintf(hex, sizeof hex, " %02X", b);
  line_ += hex;
  ++count_;
}

OpenResult TraceLink::open(const std::string& name) {
  flush();
  return inner_.open(name);
}

void TraceLink::close() {
  flush();
  inner_.close();
}

void TraceLink::send(uint8_t b) {
  if (inner_.isOpen()) add('>', b);
  inner_.send(b);
}

void TraceLink::sendAhead(const uint8_t* bytes, size_t n) {
  if (inner_.isOpen()) {
    for (size_t i = 0; i < n; ++i) add('>', bytes[i]);
  }
  inner_.sendAhead(bytes, n);
}

bool TraceLink::receive(uint8_t& b) {
  const bool got = inner_.receive(b);
  if (got) {
    add('<', b);
  } else if (inner_.isOpen()) {
    flush();
    std::fprintf(out_, "< (none)\n");
    std::fflush(out_);
  }
  return got;
}

}  // namespace tarvik::cli
