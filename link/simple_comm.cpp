#include "link/simple_comm.h"

namespace tarvik {

bool SimpleComm::OpenPort(const std::string& name) {
  switch (link_.open(name)) {
    case OpenResult::Ok:
      return true;
    case OpenResult::CannotOpen:
      notifier_.message(kCannotOpenPort);
      return false;
    case OpenResult::NotConfigured:
      notifier_.message(kPortNotConfigured);
      return false;
  }
  return false;
}

void SimpleComm::SendByte(uint8_t b) {
  link_.send(b);
}

void SimpleComm::SendAhead(const uint8_t* bytes, size_t n) {
  link_.sendAhead(bytes, n);
}

bool SimpleComm::ReceiveByte(uint8_t& b) {
  const bool got = link_.receive(b);
  if (got == silent_) {
    silent_ = !got;
    if (watch_) watch_(silent_);
  }
  return got;
}

void SimpleComm::ClosePort() {
  link_.close();
}

}  // namespace tarvik
