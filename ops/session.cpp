// The session's start, stop, board check, card presence, emulation modes, card type and page.
#include "ops/session.h"

#include <cstdint>

#include "assets/loaders.h"
#include "ops/operations.h"

namespace tarvik {

namespace {

constexpr const char* kTitleHead = " Tarvik! V3.22. ";
constexpr const char* kNoBoard = "Плата: не обнаружена";
constexpr const char* kBackToNormal =
    "Для перехода в обычный режим следует ВЫКЛЮЧИТЬ и включить программатор.";

void CopyLoaders(Images& im) {
  for (int slot = 0; slot < kLoaderSlotCount; ++slot) {
    const auto bytes = LoaderImage(slot);
    im.msLoader[slot].assign(bytes.data(), bytes.size());
  }
}

}  // namespace

Session::Session(Front& front, ByteLink& link)
    : front_(front), link_(link), comm_(link, front), commands_(comm_, front) {
  CopyLoaders(images_);
  // The title follows a box that falls silent after its board check answered: a command
  // that gets no answer shows it as not found, the next answer shows the board again.
  comm_.setSilenceWatch([this](bool silent) {
    if (checkingBoard_ || boardTitle_.empty()) return;
    front_.setTitle(silent ? std::string(kTitleHead) + kNoBoard + " (" + portName_ + ")"
                           : boardTitle_);
  });
}

Session::~Session() = default;

OpContext Session::ctx() {
  return OpContext{commands_, comm_, images_, fields_, cardIndex_, front_};
}

void Session::writeDelayRule() {
  fields_.EraseDelay = PicEraseDelay(cardIndex_);
}

bool Session::endRead(uint64_t discardedAtStart) {
  const uint64_t noise = link_.discarded() - discardedAtStart;
  if (noise == 0) {
    front_.appendStatus("Ok!");
    return true;
  }
  // The purges threw away bytes the box was never asked for; bytes like them may have been
  // read as data. The files are saved all the same, so nothing read is lost.
  front_.appendStatus(kNoisyLineStatus);
  front_.message(kNoisyLine + std::to_string(noise) + kNoisyLineEnd);
  return false;
}

void Session::keepFileName(Label label, const std::string& name) {
  front_.setText(label, name);
  const bool pic = label == Label::PicFileName || label == Label::EEFileName;
  front_.setText(pic ? Label::PicFavor : Label::AvrFavor, "");
  front_.repaint();
}

void Session::appendStep(const std::string& text) {
  front_.appendStatus(text);
  front_.repaint();
}

void Session::setStep(const std::string& text) {
  front_.setStatus(text);
  front_.repaint();
}

bool Session::refuse(const std::string& text) {
  front_.message(text);
  front_.setStatus("Ошибка!");
  return false;
}

bool Session::fileLoaded(Label label, bool gaveImage) {
  if (gaveImage) return true;
  const std::string named = front_.text(label);
  const std::string& file = named.empty() ? unloadedFile(label) : named;
  // Writing on without the image would end "Ok!" with that memory erased or never written.
  return file.empty() || refuse("Файл не загружен: " + file);
}

bool Session::picFileLoaded() {
  // A failed load leaves msPIC_PM empty; a read that filled it since put the card's program
  // there, whatever file failed before.
  return fileLoaded(Label::PicFileName,
                    unloadedFile(Label::PicFileName).empty() || !images_.msPIC_PM.empty());
}

std::optional<std::string> Session::askSaveFile(const std::string& title,
                                                const std::string& filter) {
  return front_.saveFile(FileDialogSpec{title, filter, "HEX", ""});
}

void Session::FormShow(const std::string& settingsPath) {
  loadSettings(settingsPath);
  Notebook1PageChanged();
  ShowBoardState();
  CopyLoaders(images_);
}

void Session::loadSettings(const std::string& settingsPath) {
  settingsPath_ = settingsPath;
  const Settings s = LoadSettings(settingsPath);
  portName_ = s.PortName;
  checkCardEnable_ = s.CheckCardEnable;
  checkCardInvert_ = s.CheckCardInvert;
  const int index = FindCardType(s.ChipId);
  front_.setCardSelection(index);
  cbxChipChange(index);
  front_.setText(Label::AvrPmFile, s.AVR_PM);
  front_.setText(Label::AvrDmFile, s.AVR_DM);
  front_.setText(Label::AvrEeFile, s.AVR_EE);
  front_.setText(Label::PicFileName, s.PIC);
  front_.setText(Label::EEFileName, s.PIC_EE);
  unusedEE_ = s.EE;
  front_.setText(Label::PicFavor, s.PICFavor);
  front_.setText(Label::AvrFavor, s.AVRFavor);
  favourites_ = s.favourites;
  showFavourites();
}

bool Session::FormDestroy() {
  comm_.ClosePort();
  if (!saveOnDestroy_ || settingsPath_.empty()) return true;
  Settings s;
  s.PortName = portName_;
  s.CheckCardEnable = checkCardEnable_;
  s.CheckCardInvert = checkCardInvert_;
  s.ChipId = CardTypeText(cardIndex_);
  s.PICFavor = front_.text(Label::PicFavor);
  s.AVRFavor = front_.text(Label::AvrFavor);
  s.AVR_PM = front_.text(Label::AvrPmFile);
  s.AVR_DM = front_.text(Label::AvrDmFile);
  s.AVR_EE = front_.text(Label::AvrEeFile);
  s.PIC = front_.text(Label::PicFileName);
  s.PIC_EE = front_.text(Label::EEFileName);
  s.EE = unusedEE_;
  s.favourites = favourites_;
  return SaveSettings(settingsPath_, s, front_);
}

void Session::ShowBoardState() {
  comm_.ClosePort();
  commands_.setBoardText("");
  boardTitle_.clear();
  if (!comm_.OpenPort(portName_)) {
    front_.setTitle(std::string(kTitleHead) + "Порт не открыт (" + portName_ + ")");
    return;
  }
  std::string board;
  checkingBoard_ = true;
  const bool answered = commands_.BoardCheck(board);
  checkingBoard_ = false;
  // The open box keeps commands in flight; any other board, or none, one at a time.
  commands_.setBoardText(answered ? board : std::string());
  if (answered) {
    boardTitle_ = std::string(kTitleHead) + "Плата: " + board + " (" + portName_ + ")";
    front_.setTitle(boardTitle_);
  } else {
    front_.setTitle(std::string(kTitleHead) + kNoBoard + " (" + portName_ + ")");
  }
}

bool Session::CardPresent() {
  if (!checkCardEnable_) return true;
  bool present = false;
  if (!commands_.CheckCard(present)) return false;
  if (checkCardInvert_) present = !present;
  if (present) return true;
  front_.message("Карточка не вставленна");
  return false;
}

void Session::choosePort(const std::string& name) {
  portName_ = name;
  ShowBoardState();
}

void Session::setCardCheck(bool enable, bool invert) {
  checkCardEnable_ = enable;
  checkCardInvert_ = invert;
}

void Session::emulationMode(int modeByte, const char* text) {
  if (modeByte >= 0) comm_.SendByte(static_cast<uint8_t>(modeByte));
  comm_.ClosePort();
  front_.minimize();
  front_.message(text);
  front_.restore();
  comm_.OpenPort(portName_);  // its result is not looked at; the title stays as it was
}

void Session::SmartMouseClick() {
  emulationMode(-1, "Занять порт");
}
void Session::SmartMouse1Click() {
  emulationMode(kModeSmartMouseForced, kBackToNormal);
}
void Session::JDMClick() {
  emulationMode(kModeJdmPic, kBackToNormal);
}
void Session::PonyProgPICClick() {
  emulationMode(kModeJdmAvr, kBackToNormal);
}

void Session::cbxChipChange(int cardIndex) {
  cardIndex_ = cardIndex;
  const Family family = FamilyOf(cardIndex);
  const int page = family == Family::Avr ? 1 : 0;
  if (page != pageIndex_) {
    // Showing the other page runs the page handling, which applies the card type once more
    // (nested) and loads the new page's files with the new card's sizes.
    pageIndex_ = page;
    front_.setPage(page);
    Notebook1PageChanged();
  }
  front_.setDumpTabs(DumpTabs(family));
  for (Label l : {Label::Dump1, Label::Dump2, Label::Dump3, Label::Dump4}) front_.setText(l, "");
  ApplyCardType(fields_, cardIndex);
  front_.setCardHint(CardTypeText(cardIndex));
}

void Session::Notebook1PageChanged() {
  cbxChipChange(cardIndex_);
  N5Click();  // the shown page's files, loaded again as "Перечитать файлы" does
}

bool Session::FormKeyDownSpace() {
  return pageIndex_ == 0 ? btPicWriteCardClick() : btAVR_WR_CARDClick();
}

}  // namespace tarvik
