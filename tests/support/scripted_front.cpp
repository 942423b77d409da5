#include "tests/support/scripted_front.h"

#include "tests/support/recording.h"

namespace tarvik::test {

namespace {
std::optional<std::string> Next(std::deque<std::optional<std::string>>& answers) {
  if (answers.empty()) return std::nullopt;
  auto a = answers.front();
  answers.pop_front();
  return a;
}
}  // namespace

std::vector<std::string> ScriptedFront::messages() const {
  return EventsWithPrefix(events, "message: ");
}
std::vector<std::string> ScriptedFront::statuses() const {
  return EventsWithPrefix(events, "status: ");
}

bool ScriptedFront::question(const std::string& text, const std::string& caption) {
  return AnswerQuestion(answers, events, text, caption);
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
