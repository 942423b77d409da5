#include "tests/support/recording.h"

namespace tarvik::test {

std::vector<std::string> EventsWithPrefix(const std::vector<std::string>& events,
                                          const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
  return out;
}

bool AnswerQuestion(std::deque<bool>& answers, std::vector<std::string>& events,
                    const std::string& text, const std::string& caption) {
  bool answer = false;
  if (!answers.empty()) {
    answer = answers.front();
    answers.pop_front();
  }
  events.push_back("question: " + caption + ": " + text + (answer ? " -> OK" : " -> Cancel"));
  return answer;
}

std::vector<std::string> RecordingNotifier::messages() const {
  return EventsWithPrefix(events, "message: ");
}

}  // namespace tarvik::test
