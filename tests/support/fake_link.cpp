#include "tests/support/fake_link.h"

namespace tarvik::test {

OpenResult FakeLink::open(const std::string& name) {
  opened.push_back(name);
  open_ = openResult == OpenResult::Ok;
  return openResult;
}

void FakeLink::send(uint8_t b) {
  if (!open_) return;
  purged += pending.size();
  pending.clear();
  const size_t index = sent.size();
  sent.push_back(b);
  if (onSend) {
    onSend(b, index, pending);
  } else if (index < script.size()) {
    pending.insert(pending.end(), script[index].begin(), script[index].end());
  }
}

bool FakeLink::receive(uint8_t& b) {
  ++receives;
  if (!open_ || pending.empty()) {
    ++missed;
    return false;
  }
  b = pending.front();
  pending.pop_front();
  return true;
}

}  // namespace tarvik::test
