// The PIC page's handlers: the PIC alone, and the card workflows through the loader.
#include <algorithm>

#include "files/hex.h"
#include "files/writers.h"
#include "ops/operations.h"
#include "ops/session.h"

namespace tarvik {

namespace {
constexpr const char* kPicFileFilter = "hex|*.hex";
constexpr const char* kEeFileFilter = "hex|*.hex|bin|*.bin";

std::string Bytes(const MemImage& image) {
  return std::to_string(image.size()) + " байт)";
}
}  // namespace

void Session::edPIC_CFChange(const std::string& text) {
  ApplyConfigText(text, images_, front_);
}

bool Session::configTextValid() {
  const std::string text = front_.configText();
  return IsConfigWordText(text) || refuse("Неверное слово конфигурации PIC: \"" + text + "\"");
}

bool Session::btReadPicClick() {
  const uint64_t noiseAtStart = link_.discarded();
  OpContext c = ctx();
  if (!CardPresent() || !PicCheckProtection(c)) return false;
  front_.setProgress(0);
  front_.setStatus("");
  const auto name = askSaveFile(kSavePicTitle, kPicFileFilter);
  if (!name) return false;
  front_.repaint();

  appendStep("Читаем PIC PM...");
  if (!commands_.PicProgMode() || !PicReadPmImage(c)) return false;
  appendStep("Читаем PIC DM...");
  if (!PicReadDmImage(c)) return false;
  appendStep("Читаем конфигурацию...");
  if (!PicReadCfImage(c)) return false;
  if (!SavePicHex(*name, images_.msPIC_PM, images_.msPIC_CF, images_.msPIC_DM, front_)) {
    return false;
  }
  keepFileName(Label::PicFileName, *name);
  dumpPage(1, images_.msPIC_PM, *name + " PIC PM (" + Bytes(images_.msPIC_PM));
  dumpPage(2, images_.msPIC_CF, *name + " PIC CF(" + Bytes(images_.msPIC_CF));
  dumpPage(3, images_.msPIC_DM, *name + " PIC DM(" + Bytes(images_.msPIC_DM));
  front_.selectDumpPage(0);
  front_.showDump();
  // What the card holds is saved; a loader in place of its firmware is said, not kept quiet.
  if (!saidLoaderFound(images_.msPIC_PM)) return false;
  return endRead(noiseAtStart);
}

bool Session::picLoaderEeWrite(OpContext& c) {
  appendStep("LOADER...");
  if (!commands_.PicProgMode() || !PicWriteLoader(c)) return false;
  appendStep("ZU CF...");
  if (!PicWriteLoaderCf(c)) return false;
  appendStep("EEPROM...");
  images_.msWork.assign(images_.msPIC_EE);
  if (!CardEeWrite(c)) return false;
  appendStep("VERIFY...");
  return CardEeVerify(c);
}

bool Session::writePicPart(bool loaderIn) {
  if (!writePicImages(loaderIn)) return false;
  front_.appendStatus("Ok!");
  return true;
}

bool Session::writePicImages(bool loaderIn) {
  OpContext c = ctx();
  const uint8_t delay = static_cast<uint8_t>(fields_.EraseDelay);
  setStep("Чистим PIC...");
  if (!commands_.PicProgMode() || !commands_.PicErase(delay) || !commands_.PowerOff()) {
    if (loaderIn) front_.message(LoaderInCardMessage(""));
    return false;
  }
  appendStep("PM...");
  if (!commands_.PicProgMode() || !PicWritePmImage(c) || !commands_.PowerOff()) return false;
  appendStep("DM...");
  if (!commands_.PicProgMode() || !PicWriteDmImage(c)) return false;
  appendStep("CF...");
  return PicWriteCfImage(c);
}

bool Session::btWritePicClick() {
  if (front_.text(Label::PicFileName).empty() && unloadedFile(Label::PicFileName).empty()) {
    return false;
  }
  writeDelayRule();
  front_.setProgress(0);
  front_.setStatus("");
  // A file that gave no images would have the chip erased and nothing written, "Ok!".
  if (!picFileLoaded() || !configTextValid() || !CardPresent()) return false;
  return writePicPart();
}

bool Session::btPIC_Read_CFClick() {
  writeDelayRule();
  front_.setProgress(0);
  front_.setStatus("");
  if (!CardPresent()) return false;
  OpContext c = ctx();
  appendStep("Читаем конфигурацию PICа ...");
  if (!commands_.PicProgMode() || !PicReadCfImage(c)) return false;
  appendStep("OK!");
  return true;
}

bool Session::btPIC_Write_CFClick() {
  writeDelayRule();
  // Only a word typed as one to four hex digits goes to the chip: a bad digit or a fifth
  // character would make HexWord yield a word that may code-protect the card.
  if (!configTextValid()) return false;
  uint16_t word = 0;
  HexWord(front_.configText(), word, front_);
  images_.msPIC_CF.setWordAt(14, word);
  front_.setProgress(0);
  front_.setStatus("");
  if (!CardPresent()) return false;
  OpContext c = ctx();
  appendStep("Пишем конфигурацию PICа ...");
  if (!commands_.PicProgMode() || !PicWriteCfImage(c) || !commands_.PicProgMode() ||
      !PicReadCfImage(c)) {
    return false;
  }
  front_.appendStatus("OK!");
  return true;
}

bool Session::SpeedButton22Click() {
  writeDelayRule();
  if (!front_.question(kPicEraseQuestion, "ВНИМАНИЕ!")) return false;
  setStep("Стираем PIC..");
  OpContext c = ctx();
  if (!CardPresent() || !commands_.PicProgMode() ||
      !commands_.PicErase(static_cast<uint8_t>(fields_.EraseDelay)) || !commands_.PicProgMode() ||
      !PicReadCfImage(c)) {
    return false;
  }
  front_.appendStatus("OK!");
  return true;
}

bool Session::confirmPicRead(MemImage& program) {
  OpContext c = ctx();
  const MemImage shown = images_.msPIC_CF;
  const ReadCheck checks[] = {{"PIC PM", program, 2u * PicLoaderWords(c), 0x3FFF},
                              {"PIC CF", images_.msPIC_CF, kPicConfigBytes, 0x3FFF}};
  const bool same = ConfirmReads(c, checks, [&](std::span<MemImage> again) {
    return commands_.PicProgMode() && PicReadLoaderArea(c, again[0]) &&
           commands_.PicReadCf(again[1]) && commands_.PowerOff();
  });
  if (same && !(images_.msPIC_CF == shown)) PicShowCfImage(c);
  return same;
}

bool Session::keepPicLoaderArea(MemImage& area) {
  OpContext c = ctx();
  appendStep("PM...");
  // The whole program memory and the data EEPROM, for the rescue file: a protection bit that
  // a line fault programs on the way back is cleared only by an erase of all of it. The
  // loaded file's images stay; the loader area is the program's first words.
  const MemImage loadedPm = images_.msPIC_PM, loadedDm = images_.msPIC_DM;
  const bool read = commands_.PicProgMode() && PicReadPmImage(c) && PicReadDmImage(c);
  const MemImage program = images_.msPIC_PM, data = images_.msPIC_DM;
  images_.msPIC_PM.assign(loadedPm);
  images_.msPIC_DM.assign(loadedDm);
  if (!read) return false;
  area.assign(program.data(), std::min<size_t>(program.size(), 2u * PicLoaderWords(c)));
  if (refuseLoaderCard(area)) return false;
  appendStep("CF...");
  const MemImage loadedCf = images_.msPIC_CF;
  if (!PicReadCfImage(c) || !confirmPicRead(area)) return false;
  if (!trustCard(area, images_.msPIC_CF)) {
    images_.msPIC_CF.assign(loadedCf);  // a refused card's words never stand in
    PicShowCfImage(c);
    return false;
  }
  return saveRescuePic(program, data);
}

bool Session::btPicReadCardClick() {
  const uint64_t noiseAtStart = link_.discarded();
  OpContext c = ctx();
  if (!CardPresent() || !PicCheckProtection(c)) return false;
  front_.setProgress(0);
  front_.setStatus("");
  const auto picName = askSaveFile(kSavePicTitle, kPicFileFilter);
  if (!picName) return false;
  const auto eeName = askSaveFile(kSaveEeTitle, kEeFileFilter);
  if (!eeName) return false;
  front_.repaint();
  writeDelayRule();

  setStep("PM...");
  // A refused card's contents never stand in for the loaded file's.
  const MemImage loadedPm = images_.msPIC_PM, loadedDm = images_.msPIC_DM,
                 loadedCf = images_.msPIC_CF;
  const auto refused = [&] {
    images_.msPIC_PM.assign(loadedPm);
    images_.msPIC_DM.assign(loadedDm);
    images_.msPIC_CF.assign(loadedCf);
    PicShowCfImage(c);  // the edit box is what a later write takes word 7 from
    return false;
  };
  if (!commands_.PicProgMode() || !PicReadPmImage(c)) return false;
  if (refuseLoaderCard(images_.msPIC_PM)) return refused();
  appendStep("DM...");
  if (!PicReadDmImage(c)) return false;
  appendStep("Config...");
  if (!PicReadCfImage(c) || !confirmPicRead(images_.msPIC_PM)) return false;
  if (!trustCard(images_.msPIC_PM, images_.msPIC_CF)) return refused();
  if (!saveRescuePic(images_.msPIC_PM, images_.msPIC_DM)) return false;
  // A card EEPROM whose check failed on every read is not kept, but the firmware goes back.
  bool eeCheckFailed = false;
  const bool restored = loaderRun([&] {
    appendStep("LOADER >...");
    if (!commands_.PicProgMode() || !PicWriteLoader(c)) return false;
    appendStep("Zu CF...");
    if (!PicWriteLoaderCf(c)) return false;
    appendStep("EEPROM...");
    if (!CardEeRead(c, eeCheckFailed) && !eeCheckFailed) return false;
    if (!eeCheckFailed) images_.msPIC_EE.assign(images_.msWork);
    appendStep("< LOADER...");
    if (!commands_.PicProgMode() || !PicRestoreLoaderArea(c, images_.msPIC_PM)) return false;
    appendStep("CF...");
    return PicWriteCfImage(c);
  });
  if (!restored) return false;

  if (!SavePicHex(*picName, images_.msPIC_PM, images_.msPIC_CF, images_.msPIC_DM, front_)) {
    return false;
  }
  keepFileName(Label::PicFileName, *picName);
  if (eeCheckFailed) {
    front_.appendStatus("Ошибка!");
    return false;
  }
  images_.msWork.assign(images_.msPIC_EE);
  if (!SaveImageFile(*eeName, images_.msWork, front_)) return false;
  keepFileName(Label::EEFileName, *eeName);
  dumpPage(1, images_.msPIC_PM, *picName + " PIC PM (" + Bytes(images_.msPIC_PM));
  dumpPage(2, images_.msPIC_CF, *picName + " PIC CF(" + Bytes(images_.msPIC_CF));
  dumpPage(3, images_.msPIC_DM, *picName + " PIC DM(" + Bytes(images_.msPIC_DM));
  dumpPage(4, images_.msPIC_EE, *eeName + " (" + Bytes(images_.msPIC_EE));
  front_.selectDumpPage(0);
  front_.showDump();
  return endRead(noiseAtStart);
}

bool Session::btReadPIC_EEClick() {
  const uint64_t noiseAtStart = link_.discarded();
  OpContext c = ctx();
  if (!CardPresent() || !PicCheckProtection(c)) return false;
  front_.setProgress(0);
  front_.setStatus("");
  const auto eeName = askSaveFile(kSaveEeTitle, kEeFileFilter);
  if (!eeName) return false;
  front_.repaint();
  writeDelayRule();

  // The loader area is kept in an image of its own: msPIC_PM keeps the program that the
  // file or the last full read put there, so a later PIC write still writes all of it.
  MemImage& area = images_.msPIC_LoaderArea;
  if (!keepPicLoaderArea(area)) return false;
  // A card EEPROM whose check failed on every read is not kept, but the firmware goes back.
  bool eeCheckFailed = false;
  const bool restored = loaderRun([&] {
    appendStep("LOADER...");
    if (!commands_.PicProgMode() || !PicWriteLoader(c)) return false;
    appendStep("ZU CF...");
    if (!PicWriteLoaderCf(c)) return false;
    appendStep("EEPROM...");
    if (!CardEeRead(c, eeCheckFailed) && !eeCheckFailed) return false;
    if (!eeCheckFailed) images_.msPIC_EE.assign(images_.msWork);
    appendStep("PM...");
    if (!commands_.PicProgMode() || !PicRestoreLoaderArea(c, area)) return false;
    appendStep("CF...");
    return PicWriteCfImage(c);
  });
  if (!restored) return false;
  if (eeCheckFailed) {
    front_.appendStatus("Ошибка!");
    return false;
  }

  images_.msWork.assign(images_.msPIC_EE);
  if (!SaveImageFile(*eeName, images_.msWork, front_)) return false;
  keepFileName(Label::EEFileName, *eeName);
  dumpPage(4, images_.msPIC_EE, *eeName + " (" + Bytes(images_.msPIC_EE));
  front_.selectDumpPage(3);
  front_.showDump();
  return endRead(noiseAtStart);
}

bool Session::btWritePicEEClick() {
  if (front_.text(Label::EEFileName).empty() && unloadedFile(Label::EEFileName).empty()) {
    return false;
  }
  writeDelayRule();
  front_.setProgress(0);
  front_.setStatus("");
  front_.repaint();
  // A file that gave no image is refused here: the write would stop at the empty image with
  // the loader in the card.
  if (!fileLoaded(Label::EEFileName, !images_.msPIC_EE.empty())) return false;
  OpContext c = ctx();
  if (!CardPresent() || !PicCheckProtection(c)) return false;

  MemImage& area = images_.msPIC_LoaderArea;  // as in the EEPROM read: msPIC_PM untouched
  if (!keepPicLoaderArea(area)) return false;
  const bool restored = loaderRun([&] {
    if (!picLoaderEeWrite(c)) return false;
    appendStep("PM...");
    if (!commands_.PicProgMode() || !PicRestoreLoaderArea(c, area)) return false;
    appendStep("CF...");
    return PicWriteCfImage(c);
  });
  if (!restored) return false;
  front_.appendStatus("Ok!");
  return true;
}

bool Session::btPicWriteCardClick() {
  writeDelayRule();
  front_.setProgress(0);
  front_.setStatus("");
  front_.repaint();
  // A named file that gave no image, or a configuration word the PIC part cannot write,
  // stops the run before the card is touched, instead of a card written in part and "Ok!".
  if (!fileLoaded(Label::EEFileName, !images_.msPIC_EE.empty()) || !picFileLoaded()) return false;
  const bool withPic = !front_.text(Label::PicFileName).empty();
  if (withPic && !configTextValid()) return false;
  if (!CardPresent()) return false;
  OpContext c = ctx();
  const bool withEeprom = !front_.text(Label::EEFileName).empty();
  if (withEeprom) {
    setStep("Чистим PIC...");
    if (!commands_.PicProgMode() || !commands_.PicErase(static_cast<uint8_t>(fields_.EraseDelay)) ||
        !commands_.PowerOff()) {
      return false;
    }
    // From here the card holds the loader until the PIC part's erase: a failure says so and
    // what to do (the firmware comes from the user's file, so there is no rescue file).
    if (!picLoaderEeWrite(c)) {
      front_.message(LoaderInCardMessage(""));
      return false;
    }
    appendStep("Ok! ");
  }
  if (!withPic) return withEeprom;
  return writePicPart(withEeprom);
}

}  // namespace tarvik
