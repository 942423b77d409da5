// Card rescue: the rescue files of the card workflows, the loader check before a card's
// program is kept as its own, and the way back from a rescue file to the card.
#include "ops/rescue.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "assets/loaders.h"
#include "files/hex.h"
#include "files/system.h"
#include "files/writers.h"
#include "files/writers_system.h"
#include "ops/operations.h"
#include "ops/session.h"

namespace tarvik {

namespace {

constexpr const char* kLoaderInCard = "В карточке LOADER вместо её прошивки.";
constexpr const char* kRescueLost = " Записать её прошивку в файл не удалось.";
constexpr const char* kRestoreItem = " Верните её: \"Файл\" → \"Восстановить карточку\".";
constexpr const char* kWriteAgain = " Запишите карточку ещё раз.";
constexpr const char* kWholeRewrite =
    "В слове конфигурации карточки установлен бит защиты, которого нет в файле спасения (бит, "
    "искажённый на линии): карточка будет стёрта целиком и записана заново из файла спасения.";
constexpr const char* kProtectedByTheLine =
    "В слове конфигурации карточки установлен бит защиты, которого нет в файле спасения (бит, "
    "искажённый на линии). Его снимает только стирание всей карточки, а этот файл спасения "
    "хранит лишь начало программы: запишите карточку её прошивкой.";
constexpr const char* kNotRescueFile = "Это не файл спасения карточки: ";

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of(kPathSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TimeStamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm local = LocalTime(now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

}  // namespace

std::string LoaderInCardMessage(const std::string& rescuePath) {
  if (rescuePath.empty()) return std::string(kLoaderInCard) + kWriteAgain;
  std::string where = rescuePath;
  const std::string partner = RescuePartner(rescuePath);
  if (!partner.empty()) where += " и " + partner;
  // The file's name last: it is what a reader of the message (or a script) takes away.
  return std::string(kLoaderInCard) + kRestoreItem + " Прошивка сохранена в " +
         (partner.empty() ? "файле: " : "файлах: ") + where;
}

std::string LoaderFoundMessage(const std::string& newestRescue) {
  if (newestRescue.empty()) {
    return std::string(kLoaderInCard) +
           " Файла спасения карточек этого типа нет: запишите карточку её прошивкой.";
  }
  return std::string(kLoaderInCard) +
         " Если последний файл спасения с этой карточки, верните её прошивку: \"Файл\" → "
         "\"Восстановить карточку\"; если нет, запишите карточку её прошивкой. Последний файл "
         "спасения: " +
         newestRescue;
}

std::string DefaultRescueFolder() {
  const std::string state = UserStateFolder();
  return state.empty() ? state : state + kPathSeparator + "rescue";
}

std::string RescueTag(int cardIndex) {
  std::string tag;
  bool gap = false;
  for (const char* p = CardTypeText(cardIndex); *p != '\0'; ++p) {
    const char ch = *p;
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      if (gap && !tag.empty()) tag += '_';
      tag += ch;
      gap = false;
    } else {
      gap = true;
    }
  }
  return tag;
}

int RescueCardType(const std::string& path) {
  const std::string name = FileNameOf(path);
  for (int i = 0; i < kCardTypeCount; ++i) {
    const std::string tail = "-" + RescueTag(i);
    if (FamilyOf(i) == Family::Pic) {
      if (EndsWith(name, tail + kRescuePicSuffix)) return i;
    } else if (EndsWith(name, tail + kRescueFlashSuffix) ||
               EndsWith(name, tail + kRescueEepromSuffix)) {
      return i;
    }
  }
  return -1;
}

std::string RescuePartner(const std::string& path) {
  const std::string flash = kRescueFlashSuffix, eeprom = kRescueEepromSuffix;
  if (EndsWith(path, flash)) return path.substr(0, path.size() - flash.size()) + eeprom;
  if (EndsWith(path, eeprom)) return path.substr(0, path.size() - eeprom.size()) + flash;
  return "";
}

namespace {

// A file of more than zero bytes (a name only claimed, or the lone file of a pair, is none).
bool HoldsBytes(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(PathOf(path), ec) &&
         std::filesystem::file_size(PathOf(path), ec) > 0;
}

// The time stamp and the number after it (1 when none) of a rescue file's name, for the order
// of the files: "20261224-041530.12-…" is newer than "20261224-041530.9-…".
std::pair<std::string, long> NameOrder(const std::string& path) {
  const std::string name = FileNameOf(path);
  const size_t stamp = std::string("YYYYMMDD-HHMMSS").size();
  long number = 1;
  if (name.size() > stamp && name[stamp] == '.') number = std::atol(name.c_str() + stamp + 1);
  return {name.substr(0, stamp), number};
}

}  // namespace

bool RescueFileInUse(const std::string& path) { return HeldByAnotherRun(path); }

std::vector<std::string> RescueFilesOf(const std::string& folder, int cardIndex) {
  std::vector<std::string> files;
  if (folder.empty() || cardIndex < 0 || cardIndex >= kCardTypeCount) return files;
  const bool pic = FamilyOf(cardIndex) == Family::Pic;
  const std::string suffix = pic ? kRescuePicSuffix : kRescueFlashSuffix;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(PathOf(folder), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string path = Utf8Of(it->path());
    if (EndsWith(path, suffix) && RescueCardType(path) == cardIndex && HoldsBytes(path) &&
        (pic || HoldsBytes(RescuePartner(path))) && !RescueFileInUse(path)) {
      files.push_back(path);
    }
  }
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return NameOrder(a) > NameOrder(b);
  });
  return files;
}

std::string NewestRescueFile(const std::string& folder, int cardIndex) {
  const std::vector<std::string> files = RescueFilesOf(folder, cardIndex);
  return files.empty() ? "" : files.front();
}

std::string LoadRescueFile(const std::string& path, int cardIndex, RescueContent& out,
                           Notifier& notifier) {
  const int type = RescueCardType(path);
  if (type < 0) return kNotRescueFile + path;
  if (type != cardIndex) {
    return "Файл " + path + " сохранён с карточки " + CardTypeText(type) +
           ", а выбрана карточка " + CardTypeText(cardIndex);
  }
  CardFields fields;
  ApplyCardType(fields, type);
  uint64_t size = 0;
  if (FamilyOf(type) == Family::Pic) {
    MemImage text, all;
    if (!LoadWholeFile(path, text, kHexTextLimit, size)) return "Файл не найден: " + path;
    const size_t areaBytes = LoaderImage(PicLoaderSlotFor(fields.EeType)).size();
    if (size > kHexTextLimit || !ReadHexFile(text, all, notifier) ||
        all.size() < kPicConfigStart + kPicConfigBytes) {
      return kNotRescueFile + path;
    }
    out.program.assign(all.data(), areaBytes);
    out.second.assign(all.data() + kPicConfigStart, kPicConfigBytes);
    // A whole-card read's file: the whole program memory, and the data EEPROM after it.
    const size_t pmBytes = 2u * fields.PicPmWords, dmBytes = 2u * fields.PicDmBytes;
    if (all.size() >= kPicDataStart + dmBytes && pmBytes <= kPicConfigStart) {
      out.wholeProgram.assign(all.data(), pmBytes);
      out.data.assign(all.data() + kPicDataStart, dmBytes);
    }
  } else {
    const std::string flash = EndsWith(path, kRescueFlashSuffix) ? path : RescuePartner(path);
    for (auto [name, into] :
         {std::pair{flash, &out.program}, std::pair{RescuePartner(flash), &out.second}}) {
      if (!LoadWholeFile(name, *into, kHexTextLimit, size)) return "Файл не найден: " + name;
    }
    if (out.program.size() != 2u * fields.AvrPmSize || out.second.size() != fields.AvrDmBytes) {
      return kNotRescueFile + path;
    }
  }
  // Never a loader back as the card's firmware.
  if (HoldsLoader(out.program, FamilyOf(type))) return kNotRescueFile + path;
  return "";
}

std::string SetRescueFileAside(const std::string& path) {
  const std::string partner = RescuePartner(path);
  const std::string primary = partner.empty() || EndsWith(path, kRescueFlashSuffix) ? path : partner;
  std::string folder = FolderOf(primary);
  const std::string aside =
      (folder.empty() ? std::string() : folder + kPathSeparator) + kRescueAsideFolder;
  std::error_code ec;
  std::filesystem::create_directories(PathOf(aside), ec);
  const auto moved = [&](const std::string& file) {
    return aside + kPathSeparator + FileNameOf(file);
  };
  // The pair's EEPROM file first: the .flash.bin left alone is no rescue file to anyone.
  std::vector<std::string> files;
  if (!partner.empty()) files.push_back(RescuePartner(primary));
  files.push_back(primary);
  for (size_t i = 0; i < files.size(); ++i) {
    if (RenameNoReplace(files[i].c_str(), moved(files[i]).c_str()) != 0) {
      for (size_t k = 0; k < i; ++k) RenameNoReplace(moved(files[k]).c_str(), files[k].c_str());
      return "";
    }
  }
  return moved(primary);
}

bool HoldsLoader(const MemImage& program, Family family) {
  const bool pic = family == Family::Pic;
  const uint16_t mask = pic ? 0x3FFF : 0xFFFF;  // also the erased word
  const size_t words = program.size() / 2;
  for (int slot = pic ? PIC_L1 : AVR_L1; slot <= (pic ? PIC_L3 : AVR_L4); ++slot) {
    const std::vector<uint16_t> loader = LoaderWords(slot);
    const size_t n = std::min(words, loader.size());
    size_t run = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint16_t w = static_cast<uint16_t>(loader[i] & mask);
      if (w != mask && (program.wordAt(2 * i) & mask) == w) {
        if (++run >= kLoaderRunWords) return true;
      } else {
        run = 0;
      }
    }
  }
  return false;
}

// --- one run's rescue file ----------------------------------------------------------------

bool Rescue::savePic(const std::string& folder, int cardIndex, const MemImage& area,
                     const MemImage& config, Notifier& notifier, const MemImage& data) {
  release();
  std::string text;
  if (!PicHexText(text, area, config, data)) {
    notifier.message(kCannotWriteFile + folder);
    return false;
  }
  folder_ = folder;
  cardIndex_ = cardIndex;
  parts_.push_back(Part{kRescuePicSuffix, {text.begin(), text.end()}, {}});
  if (write(notifier)) return true;
  release();
  return false;
}

bool Rescue::saveAvr(const std::string& folder, int cardIndex, const MemImage& flash,
                     const MemImage& eeprom, Notifier& notifier) {
  release();
  folder_ = folder;
  cardIndex_ = cardIndex;
  // The EEPROM file first: until the .flash.bin is there, the pair is no rescue file to
  // anyone, and a run killed in between leaves nothing that could be taken for one.
  parts_.push_back(Part{kRescueEepromSuffix, eeprom.bytes(), {}});
  parts_.push_back(Part{kRescueFlashSuffix, flash.bytes(), {}});
  if (write(notifier)) return true;
  release();
  return false;
}

const std::string& Rescue::path() const {
  static const std::string none;
  return parts_.empty() ? none : parts_.back().path;
}

namespace {

// The temporary copies (NAME.tmp-XXXXXX) that runs killed while they wrote their rescue file
// left in the folder: no later save takes a rescue name again, so the writer's own clean-up
// of a target's copies never comes to them. Those untouched for kStaleTemporarySeconds go.
void RemoveStaleRescueCopies(const std::string& folder) {
  namespace fs = std::filesystem;
  constexpr size_t kCopyTail = std::char_traits<char>::length(".tmp-XXXXXX");
  const auto staleBefore =
      fs::file_time_type::clock::now() - std::chrono::seconds(kStaleTemporarySeconds);
  std::error_code ec;
  for (fs::directory_iterator it(PathOf(folder.empty() ? "." : folder), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = Utf8Of(it->path().filename());
    if (name.size() <= kCopyTail) continue;
    const std::string target = name.substr(0, name.size() - kCopyTail);
    std::error_code e;
    if (IsTemporaryOf(name, target) && RescueCardType(target) >= 0 &&
        it->is_regular_file(e) && !it->is_symlink(e) && it->last_write_time(e) < staleBefore) {
      fs::remove(it->path(), e);
    }
  }
}

}  // namespace

bool Rescue::write(Notifier& notifier) {
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::create_directories(PathOf(folder_), ec);
  const std::string head =
      (folder_.empty() ? std::string() : folder_ + kPathSeparator) + TimeStamp();
  const std::string tag = "-" + RescueTag(cardIndex_);
  for (Part& part : parts_) part.path.clear();
  // A name in use (even by one file of a pair) gives the next number.
  for (int n = 1; n < 10000; ++n) {
    const std::string stem = n == 1 ? head + tag : head + "." + std::to_string(n) + tag;
    NewFile result = NewFile::Written;
    for (Part& part : parts_) {
      const std::string path = stem + part.suffix;
      result = WriteNewFileAtomically(path, part.bytes.data(), part.bytes.size(), notifier,
                                      &part.lock);
      if (result != NewFile::Written) break;
      FileStamp st;
      if (!StampOf(path, st)) {
        notifier.message(kCannotWriteFile + path);
        result = NewFile::Failed;
        break;
      }
      part.path = path;
      part.device = st.device;
      part.inode = st.inode;
      part.modifiedNs = st.modifiedNs;
    }
    if (result == NewFile::Written) {
      RemoveStaleRescueCopies(folder_);
      return true;
    }
    removeOwn();
    if (result == NewFile::Failed) return false;
  }
  notifier.message(kCannotWriteFile + head + tag);
  return false;
}

bool Rescue::intact(const Part& part) const {
  FileStamp st;
  return !part.path.empty() && StampOf(part.path, st) && st.regular && st.device == part.device &&
         st.inode == part.inode && st.size == part.bytes.size() &&
         st.modifiedNs == part.modifiedNs;
}

void Rescue::removeOwn() {
  for (Part& part : parts_) {
    if (intact(part)) ::unlink(part.path.c_str());
    part.path.clear();
  }
  unlock();
}

void Rescue::unlock() {
  for (Part& part : parts_) {
    if (part.lock >= 0) ::close(part.lock);
    part.lock = -1;
  }
}

Rescue::~Rescue() {
  unlock();
}

void Rescue::remove() {
  removeOwn();
  release();
}

bool Rescue::keep(Notifier& notifier) {
  if (parts_.empty()) return false;
  if (std::all_of(parts_.begin(), parts_.end(), [this](const Part& p) { return intact(p); })) {
    return true;
  }
  removeOwn();  // what is left of it would be a lone file of a pair
  return write(notifier);
}

void Rescue::release() {
  unlock();
  parts_.clear();
  folder_.clear();
  cardIndex_ = -1;
}

// --- the session's side -----------------------------------------------------------------

std::string Session::rescueFolder() const {
  return rescueFolder_.empty() ? DefaultRescueFolder() : rescueFolder_;
}

bool Session::saveRescuePic(const MemImage& program, const MemImage& data) {
  OpContext c = ctx();
  MemImage area;
  // The whole program with the data EEPROM (a whole-card read), else the loader area.
  const size_t bytes = data.empty() ? 2u * PicLoaderWords(c) : program.size();
  area.assign(program.data(), std::min<size_t>(program.size(), bytes));
  if (!rescue_.savePic(rescueFolder(), cardIndex_, area, images_.msPIC_CF, front_, data)) {
    return false;
  }
  loaderInCard_ = false;
  return true;
}

bool Session::saveRescueAvr() {
  if (!rescue_.saveAvr(rescueFolder(), cardIndex_, images_.msAVR_PM, images_.msAVR_DM, front_)) {
    return false;
  }
  loaderInCard_ = false;
  return true;
}

std::string Session::keepRescue() {
  return loaderInCard_ && rescue_.keep(front_) ? rescue_.path() : std::string();
}

bool Session::refuseLoaderCard(const MemImage& program) {
  if (!HoldsLoader(program, FamilyOf(cardIndex_))) return false;
  commands_.PowerOff();
  front_.message(LoaderFoundMessage(NewestRescueFile(rescueFolder(), cardIndex_)));
  return true;
}

bool Session::saidLoaderFound(const MemImage& program) {
  if (!HoldsLoader(program, FamilyOf(cardIndex_))) return true;
  front_.message(LoaderFoundMessage(NewestRescueFile(rescueFolder(), cardIndex_)));
  return false;
}

bool Session::loaderRun(const std::function<bool()>& steps) {
  loaderInCard_ = true;
  if (!steps()) {
    const std::string kept = keepRescue();
    rescue_.unlock();  // the run has ended: its file is an unfinished one from now on
    front_.message(kept.empty() ? std::string(kLoaderInCard) + kRescueLost
                                : LoaderInCardMessage(kept));
    return false;
  }
  loaderInCard_ = false;
  rescue_.remove();
  return true;
}

bool Session::verifyPicConfig(const MemImage& expected) {
  // The user IDs (words 0-3) and the configuration word (word 7) are what a write sets; the
  // reserved words and the device ID read as the chip has them.
  MemImage read;
  if (!commands_.PicProgMode() || !commands_.PicReadCf(read) || !commands_.PowerOff()) {
    return false;
  }
  std::vector<uint16_t> words;
  for (size_t at = 0; at + 1 < read.size(); at += 2) words.push_back(read.wordAt(at));
  // In all 14 bits: the card gets back exactly the words it had (a file's word with a bit
  // the chip lacks cleared came from no card of the type).
  const std::string differs = PicConfigMismatch(expected, words, 0x3FFF);
  if (!differs.empty()) front_.message(differs);
  return differs.empty();
}

bool Session::picProtectedAgainst(const MemImage& expected, bool& locked) {
  MemImage read;
  if (!commands_.PicProgMode() || !commands_.PicReadCf(read) || !commands_.PowerOff()) {
    return false;
  }
  const uint16_t mask = PicProtectionMask(cardIndex_);
  locked = (read.wordAt(14) & mask) != mask && (expected.wordAt(14) & mask) == mask;
  return true;
}

bool Session::restoreWholePic(const RescueContent& content) {
  if (content.wholeProgram.empty()) {
    front_.message(kProtectedByTheLine);
    return false;
  }
  front_.message(kWholeRewrite);
  // The file's images go to the card; the loaded file's images stay for the page.
  const MemImage pm = images_.msPIC_PM, dm = images_.msPIC_DM, cf = images_.msPIC_CF;
  images_.msPIC_PM.assign(content.wholeProgram);
  images_.msPIC_DM.assign(content.data);
  images_.msPIC_CF.assign(content.second);
  const bool written = writePicImages();
  images_.msPIC_PM.assign(pm);
  images_.msPIC_DM.assign(dm);
  images_.msPIC_CF.assign(cf);
  return written && verifyPicConfig(content.second);
}

bool Session::picLostMoreThanTheLoaderArea(const RescueContent& content, bool& lost) {
  OpContext c = ctx();
  // The card's memories are read into the images, which then get the loaded files' back.
  const MemImage pm = images_.msPIC_PM, dm = images_.msPIC_DM;
  const bool read = commands_.PicProgMode() && PicReadPmImage(c) && commands_.PicProgMode() &&
                    PicReadDmImage(c) && commands_.PowerOff();
  const MemImage cardPm = images_.msPIC_PM, cardDm = images_.msPIC_DM;
  images_.msPIC_PM.assign(pm);
  images_.msPIC_DM.assign(dm);
  if (!read) return false;
  const size_t loaderBytes = content.program.size();
  const auto& want = content.wholeProgram.bytes();
  const auto& have = cardPm.bytes();
  lost = have.size() != want.size() ||
         !std::equal(want.begin() + static_cast<std::ptrdiff_t>(std::min(loaderBytes, want.size())),
                     want.end(),
                     have.begin() + static_cast<std::ptrdiff_t>(std::min(loaderBytes, have.size()))) ||
         cardDm.bytes() != content.data.bytes();
  return true;
}

bool Session::miRestoreCardClick() {
  const auto chosen = front_.openFile(FileDialogSpec{"Открыть файл спасения карточки",
                                                     "hex, bin|*.hex; *.bin", "", rescueFolder()});
  if (!chosen) return false;
  return restoreCard(*chosen);
}

bool Session::restoreCard(const std::string& file) {
  RescueContent content;
  if (const std::string why = LoadRescueFile(file, cardIndex_, content, front_); !why.empty()) {
    front_.message(why);
    return false;
  }
  const bool pic = FamilyOf(cardIndex_) == Family::Pic;
  OpContext c = ctx();
  // PIC: the loader area and the configuration words; AVR: the flash and internal EEPROM.
  MemImage& first = content.program;
  const MemImage& second = content.second;
  // A card that holds a program, not the loader, may be another card with its own firmware.
  bool program = false;
  if (!CardPresent() || !readHoldsProgram(first, program)) return false;
  if (!front_.question((program ? kRestoreOntoProgram : "") + std::string(kRestoreQuestion) +
                           file + ". Продолжить?",
                       "ВНИМАНИЕ!")) {
    return false;
  }
  front_.setProgress(0);
  if (pic) {
    writeDelayRule();
    // A protection bit the file's word has not: a bit the line flipped on its way to the box
    // programmed it (the box's protocol has no check of what it is sent). Only an erase of
    // the whole chip clears it.
    bool locked = false;
    if (!picProtectedAgainst(second, locked)) return false;
    // A file that holds the whole chip restores the whole chip where the card lost more than
    // the loader area (an erase between the runs, a bulk erase the line made of another
    // command): the rest of the program memory or the data EEPROM no longer the file's.
    bool lostMore = false;
    if (!locked && !content.wholeProgram.empty() && !picLostMoreThanTheLoaderArea(content, lostMore))
      return false;
    if (lostMore) {
      if (!restoreWholePic(content)) return false;
    } else if (!locked) {
      setStep("PM...");
      if (!commands_.PicProgMode() || !PicRestoreLoaderArea(c, first)) return false;
      appendStep("CF...");
      // The rescue file's words go to the card; msPIC_CF keeps those of the loaded file.
      const MemImage kept = images_.msPIC_CF;
      images_.msPIC_CF.assign(second);
      const bool written = PicWriteCfImage(c);
      images_.msPIC_CF.assign(kept);
      if (!written || !verifyPicConfig(second)) {
        if (!picProtectedAgainst(second, locked) || !locked) return false;
      }
    }
    if (locked && !restoreWholePic(content)) return false;
  } else {
    setStep("Стираем AVR..");
    if (!commands_.AvrProgMode() || !commands_.AvrErase()) return false;
    images_.msWork.assign(first);
    appendStep("Записываем AVR Flash..");
    if (!AvrWritePmImage(c)) return false;
    images_.msWork.assign(second);
    appendStep("Записываем Int EEPROM..");
    if (!AvrWriteDmImage(c) || !commands_.PowerOff()) return false;
  }
  // The file stays on disk; the card it came from holds its firmware again.
  if (file == rescue_.path() || RescuePartner(file) == rescue_.path()) {
    rescue_.release();
    loaderInCard_ = false;
  }
  front_.appendStatus("Ok!");
  return true;
}

}  // namespace tarvik
