#include "cli/cli_front.h"

#include <unistd.h>

#include "files/hex.h"

namespace tarvik::cli {

CliFront::CliFront(std::FILE* out, std::FILE* err, bool yes, bool badChecksums)
    : out_(out),
      err_(err),
      yes_(yes),
      badChecksums_(badChecksums),
      progressOnTerminal_(isatty(fileno(err)) == 1) {}

void CliFront::line(const std::string& kind, const std::string& text) {
  endProgress();
  std::fprintf(out_, "%s: %s\n", kind.c_str(), text.c_str());
  std::fflush(out_);
}

void CliFront::message(const std::string& text) {
  ++messages_;
  lastMessage_ = text;
  line("message", text);
}

void CliFront::setText(Label label, const std::string& text) {
  labels_[static_cast<int>(label)] = text;
  if (label == Label::PicId) idShown_[0] = true;
  if (label == Label::AvrId) idShown_[1] = true;
}

void CliFront::markShown() {
  idShown_[0] = idShown_[1] = configShown_ = false;
}

void CliFront::printShown() {
  if (idShown_[0]) line("id", text(Label::PicId));
  if (idShown_[1]) line("id", text(Label::AvrId));
  if (configShown_) line("config", config_);
}

bool CliFront::question(const std::string& text, const std::string&) {
  // A file with a damaged line is not the user's to write because the erase was agreed to.
  const bool ok = text == kChecksumQuestion ? badChecksums_ : yes_;
  line("question", text);
  line("answer", ok ? "OK" : "Cancel");
  return ok;
}

void CliFront::setStatus(const std::string& text) {
  if (text == status_) return;
  status_ = text;
  line("status", text);
}

void CliFront::setProgress(int percent) {
  if (!progressOnTerminal_ || percent == lastProgress_) return;
  lastProgress_ = percent;
  constexpr int kWidth = 40;
  const int filled = percent * kWidth / 100;
  std::fprintf(err_, "\r[%s%s] %3d%%", std::string(static_cast<size_t>(filled), '#').c_str(),
               std::string(static_cast<size_t>(kWidth - filled), ' ').c_str(), percent);
  std::fflush(err_);
  progressDrawn_ = true;
}

void CliFront::endProgress() {
  if (!progressDrawn_) return;
  std::fputc('\n', err_);
  std::fflush(err_);
  progressDrawn_ = false;
  lastProgress_ = -1;
}

std::optional<std::string> CliFront::openFile(const FileDialogSpec& spec) {
  line("dialog", spec.title + " -> Cancel");
  return std::nullopt;
}

std::optional<std::string> CliFront::saveFile(const FileDialogSpec& spec) {
  const auto it = saves_.find(spec.title);
  if (it == saves_.end()) {
    line("dialog", spec.title + " -> Cancel");
    const auto option = saveOptions_.find(spec.title);
    const std::string given = option == saveOptions_.end() ? "file" : option->second + " FILE";
    std::fprintf(err_,
                 "tarvik-cli: no %s given for the save dialog \"%s\"; the read stopped there\n",
                 given.c_str(), spec.title.c_str());
    std::fflush(err_);
    return std::nullopt;
  }
  line("dialog", spec.title + " -> " + it->second);
  return it->second;
}

void CliFront::setTitle(const std::string& title) {
  title_ = title;
  line("title", title);
}

}  // namespace tarvik::cli
