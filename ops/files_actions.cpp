// File buttons, the five loading actions and the "Файл" menu commands.
#include "files/hex.h"
#include "files/writers.h"
#include "ops/operations.h"
#include "ops/session.h"

namespace tarvik {

namespace {

constexpr const char* kOpenFilter = "bin, hex|*.bin; *.hex";

// Reads a whole file for a loading action. A missing or unreadable file shows "Файл не
// найден: "; a file above the read limit is refused as well, instead of being half read.
bool LoadForAction(const std::string& name, MemImage& into, Front& front) {
  uint64_t fileSize = 0;
  if (!LoadWholeFile(name, into, kHexTextLimit, fileSize)) {
    front.message("Файл не найден: " + name);
    return false;
  }
  if (fileSize > kHexTextLimit) {
    into.clear();
    front.message("Файл слишком большой: " + name);
    return false;
  }
  return true;
}

}  // namespace

void Session::acPIC_File_Select() {
  images_.msHex.clear();
  const std::string name = front_.text(Label::PicFileName);
  // Kept until the file has been split into the images.
  unloaded_[static_cast<int>(Label::PicFileName)] = name;
  if (name.empty()) return;
  const bool found = LoadForAction(name, images_.msHex, front_);
  // A file that gave nothing leaves the program and data images empty, not an earlier
  // file's images nor the pre-scan's unfilled ones; a rejected file's name goes too, and the
  // PIC writes refuse what is left (see picFileLoaded).
  if (!found || !SizePicHex(images_.msHex, images_.msPIC_PM, images_.msPIC_DM, front_) ||
      !ReadHexFile(images_.msHex, images_.msWork, front_)) {
    images_.msPIC_PM.clear();
    images_.msPIC_DM.clear();
    if (found) front_.setText(Label::PicFileName, "");
    return;
  }
  SplitPicImage(images_.msWork, images_.msPIC_PM, images_.msPIC_DM, images_.msPIC_CF);
  // A file of no data records (only the end record) gave nothing to write.
  if (!images_.msWork.empty()) unloaded_[static_cast<int>(Label::PicFileName)].clear();
  if (images_.msPIC_CF.size() >= 16) {
    const std::string config = Hex4(images_.msPIC_CF.wordAt(14));
    front_.setConfigText(config);
    edPIC_CFChange(config);
  }
  front_.setHint(Label::PicFileName, name);
}

void Session::loadImageFile(Label label, MemImage& image, bool cardEeprom) {
  images_.msHex.clear();
  images_.msWork.clear();
  image.clear();
  const std::string name = front_.text(label);
  const std::string ext = ExtensionOf(name);
  // Kept unless the file gives the image something (see the end).
  unloaded_[static_cast<int>(label)] = name;
  if (ext == ".hex") {
    if (!LoadForAction(name, images_.msHex, front_)) return;
    if (!ReadHexFile(images_.msHex, images_.msWork, front_)) {
      front_.setText(label, "");
      return;
    }
    image.assign(images_.msWork);
  }
  // A card-EEPROM image is cut to the card's EEPROM (EeBytes, 0 while no card type was ever
  // chosen) and its hint carries the size; the AVR flash and internal EEPROM have no limit.
  const uint32_t sizeLimit = fields_.EeBytes;
  uint64_t size = image.size();
  if (ext == ".bin" && cardEeprom) {
    // Only what the card can hold is read, so even a huge file gets the size message and its
    // cut with its real size, and memory stays bounded.
    if (!LoadWholeFile(name, image, sizeLimit, size)) {
      front_.message("Файл не найден: " + name);
      return;
    }
  } else if (ext == ".bin") {
    if (!LoadForAction(name, image, front_)) return;
    size = image.size();
  }
  if (cardEeprom && size > sizeLimit) {
    front_.message("Файл \"" + name + "\" больше, чем размер EEPROM на карте (" +
                   std::to_string(size) + " > " + std::to_string(sizeLimit) + ") и будет усечен.");
    image.resize(sizeLimit);
  }
  image.seek(0);
  if (!image.empty()) unloaded_[static_cast<int>(label)].clear();
  front_.setHint(label, cardEeprom ? name + " SIZE = " + std::to_string(image.size()) : name);
}

void Session::acPIC_EE_File_Select() {
  loadImageFile(Label::EEFileName, images_.msPIC_EE, true);
}
void Session::acAVR_PM_File_Select() {
  loadImageFile(Label::AvrPmFile, images_.msAVR_PM, false);
}
void Session::acAVR_DM_File_Select() {
  loadImageFile(Label::AvrDmFile, images_.msAVR_DM, false);
}
void Session::acAVR_EE_File_Select() {
  loadImageFile(Label::AvrEeFile, images_.msAVR_EE, true);
}

void Session::btPic_File_NameClick() {
  // The starting folder set here stays the dialog's, also when it is cancelled.
  openDialogDir_ = FolderOf(front_.text(Label::PicFileName));
  const auto chosen =
      front_.openFile(FileDialogSpec{"Открыть \"PIC\" файл", "hex|*.hex", "", openDialogDir_});
  if (!chosen) return;
  openDialogDir_ = FolderOf(*chosen);
  front_.setText(Label::PicFileName, *chosen);
  acPIC_File_Select();
  front_.setText(Label::PicFavor, "");
}

void Session::btPic_EE_File_NameClick() {
  const auto chosen =
      front_.openFile(FileDialogSpec{"Открыть \"EEPROM\" файл", kOpenFilter, "", openDialogDir_});
  if (!chosen) return;
  openDialogDir_ = FolderOf(*chosen);
  front_.setText(Label::EEFileName, *chosen);
  acPIC_EE_File_Select();
  front_.setText(Label::PicFavor, "");
}

void Session::avrFileButton(const char* title, Label label, bool startInLabelFolder,
                            void (Session::*action)()) {
  // A starting folder set here stays the dialog's, also when it is cancelled.
  if (startInLabelFolder) openDialogDir_ = FolderOf(front_.text(label));
  const auto chosen = front_.openFile(FileDialogSpec{title, kOpenFilter, "", openDialogDir_});
  if (!chosen) return;
  front_.setText(label, *chosen);
  (this->*action)();
  front_.setText(Label::AvrFavor, "");
  openDialogDir_ = FolderOf(*chosen);
  front_.setHint(label, front_.text(label));
}

void Session::btAVR_PM_FileClick() {
  avrFileButton("Открыть \"AVR Flash\" файл", Label::AvrPmFile, true,
                &Session::acAVR_PM_File_Select);
}
void Session::btAVR_DM_FileClick() {
  avrFileButton("Открыть \"AVR Int EEPROM\" файл", Label::AvrDmFile, false,
                &Session::acAVR_DM_File_Select);
}
void Session::btAVR_EE_FileClick() {
  avrFileButton("Открыть \"AVR Ext EEPROM\" файл", Label::AvrEeFile, false,
                &Session::acAVR_EE_File_Select);
}

void Session::N5Click() {
  if (pageIndex_ == 0) {
    acPIC_File_Select();
    acPIC_EE_File_Select();
  } else {
    acAVR_PM_File_Select();
    acAVR_DM_File_Select();
    acAVR_EE_File_Select();
  }
}

void Session::N4Click() {
  // With the names gone, no failed load is left to refuse a write for.
  if (pageIndex_ == 0) {
    for (Label l : {Label::PicFileName, Label::EEFileName}) unloaded_[static_cast<int>(l)].clear();
    front_.setText(Label::PicFileName, "");
    front_.setText(Label::EEFileName, "");
    images_.msPIC_PM.clear();
    images_.msPIC_DM.clear();
    images_.msPIC_EE.clear();
    front_.setText(Label::PicFavor, "");
  } else {
    for (Label l : {Label::AvrPmFile, Label::AvrDmFile, Label::AvrEeFile}) {
      unloaded_[static_cast<int>(l)].clear();
    }
    front_.setText(Label::AvrPmFile, "");
    front_.setText(Label::AvrDmFile, "");
    front_.setText(Label::AvrEeFile, "");
    images_.msAVR_PM.clear();
    images_.msAVR_DM.clear();
    images_.msAVR_EE.clear();
    front_.setText(Label::AvrFavor, "");
  }
}

}  // namespace tarvik
