// Test helpers: a notifier that records every message and question and answers questions
// from a script.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "card/notifier.h"

namespace tarvik::test {

class RecordingNotifier : public Notifier {
 public:
  void message(const std::string& text) override { events.push_back("message: " + text); }
  bool question(const std::string& text, const std::string& caption) override {
    bool answer = false;  // Cancel is the default button
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    events.push_back("question: " + caption + ": " + text + (answer ? " -> OK" : " -> Cancel"));
    return answer;
  }
  std::vector<std::string> messages() const;

  std::vector<std::string> events;
  std::deque<bool> answers;
};

}  // namespace tarvik::test
