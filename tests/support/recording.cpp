#include "tests/support/recording.h"

namespace tarvik::test {

std::vector<std::string> RecordingNotifier::messages() const {
  std::vector<std::string> out;
  const std::string prefix = "message: ";
  for (const auto& e : events)
    if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
  return out;
}

}  // namespace tarvik::test
