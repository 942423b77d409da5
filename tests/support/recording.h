// Test helpers: a notifier that records every message and question and answers questions
// from a script.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "card/notifier.h"

namespace tarvik::test {

// The events that start with `prefix`, without it.
std::vector<std::string> EventsWithPrefix(const std::vector<std::string>& events,
                                          const std::string& prefix);
// A question answered from the script (Cancel, the default button, once it is used up) and
// recorded as "question: CAPTION: TEXT -> OK|Cancel".
bool AnswerQuestion(std::deque<bool>& answers, std::vector<std::string>& events,
                    const std::string& text, const std::string& caption);

class RecordingNotifier : public Notifier {
 public:
  void message(const std::string& text) override { events.push_back("message: " + text); }
  bool question(const std::string& text, const std::string& caption) override {
    return AnswerQuestion(answers, events, text, caption);
  }
  std::vector<std::string> messages() const;

  std::vector<std::string> events;
  std::deque<bool> answers;
};

}  // namespace tarvik::test
