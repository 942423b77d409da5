// Test helper: a Front that answers questions and file dialogs from a script and records,
// in order, every status text, message, question and dialog it was shown (events), and every
// progress value (progress). What the window would show is kept as plain state.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ops/front.h"

namespace tarvik::test {

class ScriptedFront : public Front {
 public:
  // --- the script -------------------------------------------------------------------------
  // Answers to questions, in order; when used up, every question gets Cancel (the default).
  std::deque<bool> answers;
  // Answers to the save and open dialogs, in order; nullopt or a used-up list is Cancel.
  std::deque<std::optional<std::string>> saveAnswers;
  std::deque<std::optional<std::string>> openAnswers;

  // --- the record -------------------------------------------------------------------------
  // "status: TEXT", "message: TEXT", "question: CAPTION: TEXT -> OK|Cancel",
  // "save: TITLE [FILTER]", "open: TITLE [FILTER] in START", "dump shown".
  std::vector<std::string> events;
  std::vector<int> progress;
  // Called after every status change (a test can note what the box has seen by then).
  std::function<void(const std::string&)> onStatus;
  std::vector<std::string> messages() const;
  std::vector<std::string> statuses() const;
  void clearRecord() {
    events.clear();
    progress.clear();
  }

  // --- the window's state -----------------------------------------------------------------
  std::string statusText;
  std::array<std::string, kLabelCount> labels;
  std::array<std::string, kLabelCount> hints;
  std::string config = "FFFF";
  std::string title;
  int page = 0;
  int cardSelection = -1;
  std::string cardHint;
  std::vector<std::string> favouriteNames;
  std::vector<std::string> dumpTabs;
  std::array<std::vector<DumpRow>, 4> dumpRows;  // pages 1..4 at 0..3
  int dumpPage = -1;
  int dumpShown = 0;
  int repaints = 0;
  bool minimized = false;

  // --- Front --------------------------------------------------------------------------------
  void message(const std::string& text) override { events.push_back("message: " + text); }
  bool question(const std::string& text, const std::string& caption) override;
  std::string status() const override { return statusText; }
  void setStatus(const std::string& text) override;
  void setProgress(int percent) override { progress.push_back(percent); }
  void repaint() override { ++repaints; }
  std::string text(Label label) const override { return labels[static_cast<int>(label)]; }
  void setText(Label label, const std::string& text) override {
    labels[static_cast<int>(label)] = text;
  }
  std::string hint(Label label) const override { return hints[static_cast<int>(label)]; }
  void setHint(Label label, const std::string& hint) override {
    hints[static_cast<int>(label)] = hint;
  }
  std::string configText() const override { return config; }
  void setConfigText(const std::string& text) override { config = text; }
  std::optional<std::string> openFile(const FileDialogSpec& spec) override;
  std::optional<std::string> saveFile(const FileDialogSpec& spec) override;
  void setTitle(const std::string& t) override { title = t; }
  void setPage(int pageIndex) override { page = pageIndex; }
  void setCardSelection(int cardIndex) override { cardSelection = cardIndex; }
  void setCardHint(const std::string& h) override { cardHint = h; }
  void setFavourites(const std::vector<std::string>& names) override { favouriteNames = names; }
  void minimize() override { minimized = true; }
  void restore() override { minimized = false; }
  void setDumpTabs(const std::vector<std::string>& tabs) override { dumpTabs = tabs; }
  void setDumpRows(int p, const std::vector<DumpRow>& rows) override;
  void selectDumpPage(int index) override { dumpPage = index; }
  void showDump() override {
    ++dumpShown;
    events.push_back("dump shown");
  }
};

}  // namespace tarvik::test
