#include "tests/support/scripted_front.h"

namespace tarvik::test {

namespace {
std::vector<std::string> WithPrefix(const std::vector<std::string>& events, const std::string& p) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.compare(0, p.size(), p) == 0) out.push_back(e.substr(p.size()));
  }
  return out;
}

std::optional<std::string> Next(std::deque<std::optional<std::string>>& answers) {
  if (answers.empty()) return std::nullopt;
  auto a = answers.front();
  answers.pop_front();
  return a;
}
}  // namespace

std::vector<std::string> ScriptedFront::messages() const {
  return WithPrefix(events, "message: ");
}
std::vector<std::string> ScriptedFront::statuses() const {
  return WithPrefix(events, "status: ");
}

bool ScriptedFront::question(const std::string& text, const std::string& caption) {
  bool answer = false;
  if (!answers.empty()) {
    answer = answers.front();
    answers.pop_front();
  }
  events.push_back("question: " + caption + ": " + text + (answer ? " -> OK" : " -> Cancel"));
  return answer;
}

void ScriptedFront::setStatus(const std::string& text) {
  statusText = text;
  events.push_back("status: " + text);
  if (onStatus) onStatus(text);
}

std::optional<std::string> ScriptedFront::openFile(const FileDialogSpec& spec) {
  events.push_back("open: " + spec.title + " [" + spec.filter + "] in " + spec.startDir);
  return Next(openAnswers);
}

std::optional<std::string> ScriptedFront::saveFile(const FileDialogSpec& spec) {
  events.push_back("save: " + spec.title + " [" + spec.filter + "]");
  return Next(saveAnswers);
}

void ScriptedFront::setDumpRows(int p, const std::vector<DumpRow>& rows) {
  if (p >= 1 && p <= 4) dumpRows[p - 1] = rows;
}

}  // namespace tarvik::test
