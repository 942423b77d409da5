#include "cli/cli_front.h"

#include <unistd.h>

#include <filesystem>
#include <random>

#include "files/hex.h"
#include "files/writers.h"
#include "ops/session.h"

namespace tarvik::cli {

CliFront::CliFront(std::FILE* out, std::FILE* err, bool yes, bool badChecksums)
    : out_(out),
      err_(err),
      yes_(yes),
      badChecksums_(badChecksums),
      progressOnTerminal_(isatty(fileno(err)) == 1),
      stepStart_(std::chrono::steady_clock::now()) {}

CliFront::~CliFront() {
  endProgress();
  removeTemporaryFolder();
}

void CliFront::removeTemporaryFolder() {
  std::error_code ignored;
  if (!tempDir_.empty()) std::filesystem::remove_all(tempDir_, ignored);
  tempDir_.clear();
}

void CliFront::setQuiet(bool quiet) {
  quiet_ = quiet;
  if (quiet) progressOnTerminal_ = false;
}

void CliFront::line(const std::string& kind, const std::string& text) {
  endProgress();
  if (quiet_ && kind != "message") return;
  std::fprintf(out_, "%s: %s\n", kind.c_str(), text.c_str());
  std::fflush(out_);
}

void CliFront::message(const std::string& text) {
  ++messages_;
  lastMessage_ = text;
  reason_ = text;
  line("message", text);
}

void CliFront::setText(Label label, const std::string& text) {
  labels_[static_cast<int>(label)] = text;
  if (label == Label::PicId) idShown_[0] = true;
  if (label == Label::AvrId) idShown_[1] = true;
}

void CliFront::markShown() {
  idShown_[0] = idShown_[1] = configShown_ = false;
  reason_.clear();
  reasonGiven_ = false;
}

void CliFront::printShown() {
  if (idShown_[0]) line("id", text(Label::PicId));
  if (idShown_[1]) line("id", text(Label::AvrId));
  if (configShown_) line("config", config_);
}

namespace {

bool BeginsWith(const std::string& text, const char* head) {
  return text.compare(0, std::char_traits<char>::length(head), head) == 0;
}

}  // namespace

bool CliFront::question(const std::string& text, const std::string&) {
  // Each question has the option that answers it OK. A file with a damaged line is not the
  // user's to write because the erase was agreed to, and a card that differs from an
  // unfinished rescue file is not another card because an erase was: --yes answers only
  // the erase questions and the restore's.
  const char* option = nullptr;
  bool ok = false;
  if (text == kChecksumQuestion) {
    option = "--accept-bad-checksums";
    ok = badChecksums_;
  } else if (BeginsWith(text, kOtherCardQuestion)) {
    option = "--another-card";
    ok = anotherCard_;
  } else if (text == kPicEraseQuestion || text == kAvrEraseQuestion ||
             BeginsWith(text, kRestoreQuestion) || BeginsWith(text, kRestoreOntoProgram)) {
    option = "--yes";
    ok = yes_;
  }
  line("question", text);
  line("answer", ok ? "OK" : "Cancel");
  if (!ok) {
    reason_ = "the question \"" + text + "\" got Cancel" +
              (option ? std::string(" (") + option + " answers OK)"
                      : std::string(" (no option answers it)"));
  }
  return ok;
}

namespace {

// The step's name for the progress line: without the dots and spaces around it, at most
// `limit` characters (UTF-8 sequences are kept whole).
std::string StepName(const std::string& step, size_t limit) {
  const size_t from = step.find_first_not_of(". ");
  if (from == std::string::npos) return "";
  const size_t to = step.find_last_not_of(". ");
  std::string name = step.substr(from, to - from + 1);
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
    if (++chars > limit) return name.substr(0, i);
  }
  return name;
}

}  // namespace

void CliFront::setStatus(const std::string& text) {
  if (text == status_) return;
  // An appended step is what it added; any other change is a step of its own.
  const bool appended = !status_.empty() && text.compare(0, status_.size(), status_) == 0;
  step_ = appended ? text.substr(status_.size()) : text;
  stepStart_ = std::chrono::steady_clock::now();
  status_ = text;
  line("status", text);
}

void CliFront::setProgress(int percent) {
  if (!progressOnTerminal_ || percent == lastProgress_) return;
  lastProgress_ = percent;
  constexpr int kWidth = 20;
  const int filled = percent * kWidth / 100;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - stepStart_)
                           .count();
  // "\r" and "erase to the end of the line": the line is drawn over, never added to.
  std::fprintf(err_, "\r\033[K%s [%s%s] %3d%% %lld:%02lld", StepName(step_, 30).c_str(),
               std::string(static_cast<size_t>(filled), '#').c_str(),
               std::string(static_cast<size_t>(kWidth - filled), ' ').c_str(), percent,
               static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
  std::fflush(err_);
  progressDrawn_ = true;
}

void CliFront::endProgress() {
  if (!progressDrawn_) return;
  std::fputs("\r\033[K", err_);  // the bar is gone with its step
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
    endProgress();
    std::fprintf(err_,
                 "tarvik-cli: no %s given for the save dialog \"%s\"; the read stopped there\n",
                 given.c_str(), spec.title.c_str());
    std::fflush(err_);
    reasonGiven_ = true;
    return std::nullopt;
  }
  line("dialog", spec.title + " -> " + it->second);
  if (it->second != "-" && format_.empty()) return it->second;
  // The workflow writes a file whose name gives the format; it is moved under the name
  // given (or to standard output) once the action is done.
  if (tempDir_.empty()) {
    // A folder of this run's own in the temporary folder (TMPDIR), made where no other is.
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    std::random_device random;
    for (int attempt = 0; attempt < 100 && tempDir_.empty() && !error; ++attempt) {
      const std::filesystem::path dir = base / ("tarvik-cli-" + std::to_string(random()));
      if (!std::filesystem::create_directory(dir, error)) continue;
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, error);
      tempDir_ = dir.string();
    }
    if (tempDir_.empty()) {
      message(kCannotWriteFile + it->second);
      return std::nullopt;
    }
  }
  const bool picProgram = spec.title == kSavePicTitle;  // always HEX
  const std::string ext = picProgram || format_.empty() ? "hex" : format_;
  const std::string written = tempDir_ + "/" + std::to_string(++temps_) + "." + ext;
  redirected_.push_back({written, it->second});
  return written;
}

bool CliFront::deliverSaves() {
  bool ok = true;
  for (const Redirected& r : redirected_) {
    MemImage data;
    uint64_t size = 0;
    if (!std::filesystem::exists(r.written)) continue;  // the workflow stopped before it
    if (!LoadWholeFile(r.written, data, UINT64_MAX, size)) {
      message(kCannotWriteFile + r.target);
      ok = false;
    } else if (r.target == "-") {
      ok = std::fwrite(data.data(), 1, data.size(), stdout_) == data.size() &&
           std::fflush(stdout_) == 0 && ok;
    } else {
      ok = WriteFileAtomically(r.target, data.data(), data.size(), *this) && ok;
    }
    std::error_code ignored;
    std::filesystem::remove(r.written, ignored);
  }
  redirected_.clear();
  return ok;
}

void CliFront::setTitle(const std::string& title) {
  title_ = title;
  line("title", title);
}

}  // namespace tarvik::cli
