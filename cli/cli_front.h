// The front of tarvik-cli: status changes, messages, questions and the window title as
// lines on standard output, and at the end of an action what it showed in the ID labels and
// the configuration box; save dialogs answered from the command line's file options;
// questions answered by their default (Cancel) unless an option says otherwise: --yes for the
// erase and restore questions, --accept-bad-checksums for the HEX reader's checksum question,
// --another-card for the question whether a card is another than an unfinished rescue file's;
// a progress bar on standard error only when that is a terminal: one line, redrawn, with the
// step's name and its time, cleared when the step ends.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ops/front.h"

namespace tarvik::cli {

class CliFront : public Front {
 public:
  // `yes` answers OK to the erase questions and the restore's, `badChecksums` to the
  // checksum question; any other question gets Cancel.
  CliFront(std::FILE* out, std::FILE* err, bool yes, bool badChecksums);
  ~CliFront() override;

  // OK to the question of a keep-firmware workflow whose card differs from an unfinished
  // rescue file of its type (kOtherCardQuestion): the card is another one. --yes does not
  // answer it.
  void setAnotherCard(bool anotherCard) { anotherCard_ = anotherCard; }
  // Only the message lines are printed, and no progress bar.
  void setQuiet(bool quiet);
  // No progress bar (the exchanges are traced on standard error).
  void setNoProgress() { progressOnTerminal_ = false; }
  // The format of every file a save dialog is answered with ("hex", "bin"), whatever its
  // name; "" (the default) leaves it to the name. A file named "-" goes to `stdoutFile`.
  void setSaveFormat(const std::string& format, std::FILE* stdoutFile) {
    format_ = format;
    stdout_ = stdoutFile;
  }
  // The files the save dialogs were answered with since the last call, written under their
  // names (or to standard output) in the format asked for; false when one could not be.
  bool deliverSaves();
  // Removes the folder those files are written to first (the destructor does it too).
  void removeTemporaryFolder();

  // The file that answers a save dialog with this title.
  void answerSave(const std::string& title, const std::string& path) { saves_[title] = path; }
  // The option that names the file of a save dialog with this title: a dialog it did not
  // answer says so on standard error.
  void nameSaveOption(const std::string& title, const std::string& option) {
    saveOptions_[title] = option;
  }

  void message(const std::string& text) override;
  bool question(const std::string& text, const std::string& caption) override;
  std::string status() const override { return status_; }
  void setStatus(const std::string& text) override;
  void setProgress(int percent) override;
  void repaint() override {}
  std::string text(Label label) const override { return labels_[static_cast<int>(label)]; }
  void setText(Label label, const std::string& text) override;
  std::string hint(Label label) const override { return hints_[static_cast<int>(label)]; }
  void setHint(Label label, const std::string& hint) override {
    hints_[static_cast<int>(label)] = hint;
  }
  std::string configText() const override { return config_; }
  void setConfigText(const std::string& text) override {
    config_ = text;
    configShown_ = true;
  }
  std::optional<std::string> openFile(const FileDialogSpec& spec) override;
  std::optional<std::string> saveFile(const FileDialogSpec& spec) override;
  void setTitle(const std::string& title) override;
  void setPage(int) override {}
  void setCardSelection(int) override {}
  void setCardHint(const std::string&) override {}
  void setFavourites(const std::vector<std::string>&) override {}
  void minimize() override {}
  void restore() override {}
  void setDumpTabs(const std::vector<std::string>&) override {}
  void setDumpRows(int, const std::vector<DumpRow>&) override {}
  void selectDumpPage(int) override {}
  void showDump() override {}

  const std::string& title() const { return title_; }
  size_t messageCount() const { return messages_; }
  const std::string& lastMessage() const { return lastMessage_; }
  // Why the action since markShown stopped, as far as this front saw it: the last message,
  // or a question answered Cancel; "" when neither.
  const std::string& stopReason() const { return reason_; }
  // True when this front said on standard error why the action stopped.
  bool reasonGiven() const { return reasonGiven_; }
  // From here on, remember whether the ID labels and the configuration box are set ...
  void markShown();
  // ... and print those that were: "id: TEXT", "config: TEXT".
  void printShown();
  // Ends a progress bar line on the terminal, if one is drawn.
  void endProgress();

 private:
  void line(const std::string& kind, const std::string& text);
  // A save dialog answered with a file the front writes itself (another format, stdout).
  struct Redirected {
    std::string written, target;
  };

  std::FILE* out_;
  std::FILE* err_;
  bool yes_;
  bool badChecksums_;
  bool anotherCard_ = false;
  bool progressOnTerminal_;
  bool quiet_ = false;
  int lastProgress_ = -1;
  bool progressDrawn_ = false;
  std::string step_;  // the part of the status line the last change added
  std::chrono::steady_clock::time_point stepStart_;
  std::string reason_;
  bool reasonGiven_ = false;
  std::string format_;
  std::FILE* stdout_ = nullptr;
  std::string tempDir_;
  int temps_ = 0;
  std::vector<Redirected> redirected_;
  std::string status_;
  std::string title_;
  std::string config_ = "FFFF";
  size_t messages_ = 0;
  bool idShown_[2] = {false, false};  // lbPIC_ID, lbAVR_ID
  bool configShown_ = false;
  std::array<std::string, kLabelCount> labels_;
  std::array<std::string, kLabelCount> hints_;
  std::map<std::string, std::string> saves_;
  std::map<std::string, std::string> saveOptions_;
  std::string lastMessage_;
};

}  // namespace tarvik::cli
