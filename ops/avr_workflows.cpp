// The AVR page's handlers: the AVR alone, and the card workflows through the loader.
#include <array>

#include "files/writers.h"
#include "ops/operations.h"
#include "ops/session.h"

namespace tarvik {

namespace {
constexpr const char* kSaveFilter = "hex|*.hex|bin|*.bin";
constexpr const char* kEraseCaption = "ВНИМАНИЕ!";
constexpr const char* kProtected = "Установлен бит защиты";
// The signature of an AVR in lock mode 3: it answers every read with its address.
constexpr std::array<uint8_t, 3> kLockedSignature{0x00, 0x01, 0x02};

std::string Caption(const std::string& file, const MemImage& image) {
  return file + " (" + std::to_string(image.size()) + " байт)";
}
}  // namespace

bool Session::btAVR_RD_PMClick() {
  const uint64_t noiseAtStart = link_.discarded();
  if (!CardPresent()) return false;
  const auto name = askSaveFile(kSaveAvrFlashTitle, kSaveFilter);
  if (!name) return false;
  if (!commands_.AvrProgMode()) return false;
  setStep("Читаем AVR Flash..");
  OpContext c = ctx();
  if (!AvrReadPmImage(c)) return false;
  // A chip in lock mode 3 reads as its addresses; its signature tells (00 01 02).
  std::array<uint8_t, 3> sig{};
  if (!commands_.AvrReadSig(sig) || !commands_.PowerOff()) return false;
  images_.msAVR_PM.assign(images_.msWork);
  if (!SaveImageFile(*name, images_.msWork, front_)) return false;
  keepFileName(Label::AvrPmFile, *name);
  dumpPage(1, images_.msAVR_PM, Caption(*name, images_.msAVR_PM));
  front_.selectDumpPage(0);
  front_.showDump();
  // What the card holds is saved; a locked chip or a loader in place of its firmware is said.
  if (sig == kLockedSignature) {
    front_.message(kProtected);
    return false;
  }
  if (!saidLoaderFound(images_.msAVR_PM)) return false;
  return endRead(noiseAtStart);
}

bool Session::btAVR_RD_DMClick() {
  const uint64_t noiseAtStart = link_.discarded();
  if (!CardPresent()) return false;
  const auto name = askSaveFile(kSaveAvrIntEeTitle, kSaveFilter);
  if (!name) return false;
  setStep("Читаем AVR Int EEPROM..");
  if (!commands_.AvrProgMode()) return false;
  OpContext c = ctx();
  if (!AvrReadDmImage(c) || !commands_.PowerOff()) return false;
  images_.msAVR_DM.assign(images_.msWork);
  if (!SaveImageFile(*name, images_.msWork, front_)) return false;
  keepFileName(Label::AvrDmFile, *name);
  dumpPage(2, images_.msAVR_DM, Caption(*name, images_.msAVR_DM));
  front_.selectDumpPage(1);
  front_.showDump();
  return endRead(noiseAtStart);
}

bool Session::btAVR_WR_PMClick() {
  if (!fileLoaded(Label::AvrPmFile, !images_.msAVR_PM.empty())) return false;
  if (!front_.question(kAvrEraseQuestion, kEraseCaption)) return false;
  if (!CardPresent()) return false;
  setStep("Стираем AVR..");
  if (!commands_.AvrProgMode() || !commands_.AvrErase()) return false;
  images_.msWork.assign(images_.msAVR_PM);
  appendStep("Пишем AVR Flash..");
  OpContext c = ctx();
  if (!AvrWritePmImage(c) || !commands_.PowerOff()) return false;
  appendStep("Ok!");
  return true;
}

bool Session::btAVR_WR_DMClick() {
  if (!fileLoaded(Label::AvrDmFile, !images_.msAVR_DM.empty()) || !CardPresent()) return false;
  images_.msWork.assign(images_.msAVR_DM);
  setStep("Пишем AVR Int EEPROM..");
  OpContext c = ctx();
  if (!commands_.AvrProgMode() || !AvrWriteDmImage(c) || !commands_.PowerOff()) return false;
  appendStep("Ok!");
  return true;
}

bool Session::btAVR_EraseClick() {
  if (!front_.question(kAvrEraseQuestion, kEraseCaption)) return false;
  if (!CardPresent()) return false;
  setStep("Стираем AVR .. ");
  if (!commands_.AvrProgMode() || !commands_.AvrErase() || !commands_.PowerOff()) return false;
  front_.appendStatus("Ok!");
  return true;
}

bool Session::btAVR_RD_LBClick() {
  if (!CardPresent()) return false;
  front_.setText(Label::AvrId, "-- -- --");
  std::array<uint8_t, 3> sig{};
  if (!commands_.AvrProgMode() || !commands_.AvrReadSig(sig)) return false;
  front_.setText(Label::AvrId, Hex2(sig[0]) + " " + Hex2(sig[1]) + " " + Hex2(sig[2]));
  if (!commands_.PowerOff()) return false;
  front_.setStatus("Ok!");
  return true;
}

bool Session::btAVR_WR_LBClick() {
  front_.setStatus("Устанавливаем биты защиты..");
  if (!commands_.AvrProgMode() || !commands_.AvrWriteLb(0x00) || !commands_.PowerOff()) {
    return false;
  }
  front_.setStatus("Устанавливаем биты защиты..Ok!");
  return true;
}

void Session::GroupBox5DblClick() {
  protectAlways_ = true;
  front_.message("Защита от записи будет устанавливаться постоянно");
}

bool Session::avrSaveAndRestore(AvrCardRun run) {
  // A named EEPROM file that gave no image would leave the EEPROM unwritten after a whole
  // save, erase, loader and restore cycle that ends "Ok!".
  if (run == AvrCardRun::WriteEe && !fileLoaded(Label::AvrEeFile, !images_.msAVR_EE.empty())) {
    return false;
  }
  const uint64_t noiseAtStart = link_.discarded();
  if (!CardPresent()) return false;
  const bool readCard = run == AvrCardRun::ReadCard;
  std::string pmName, dmName, eeName;
  if (readCard) {
    const auto pm = askSaveFile(kSaveAvrFlashTitle, kSaveFilter);
    if (!pm) return false;
    const auto dm = askSaveFile(kSaveAvrIntEeTitle, kSaveFilter);
    if (!dm) return false;
    const auto ee = askSaveFile(kSaveAvrExtEeTitle, kSaveFilter);
    if (!ee) return false;
    pmName = *pm;
    dmName = *dm;
    eeName = *ee;
  } else if (run == AvrCardRun::ReadEe) {
    const auto ee = askSaveFile(kSaveAvrExtEeTitle, kSaveFilter);
    if (!ee) return false;
    eeName = *ee;
  }
  OpContext c = ctx();
  setStep("Читаем AVR Flash..");
  // The flash and the internal EEPROM, each read twice: the erase destroys them both. The
  // images and files take them only when the card is trusted.
  MemImage flash, eeprom;
  if (!commands_.AvrProgMode() || !refuseLockedAvr() ||
      !confirmAvrRead(flash, "AVR Flash", 0xFFFF, &AvrReadPmImage) ||
      refuseLoaderCard(flash)) {
    return false;
  }
  appendStep("Int EEPROM..");
  if (!confirmAvrRead(eeprom, "AVR Int EEPROM", 0x00FF, &AvrReadDmImage) ||
      !trustCard(flash, eeprom)) {
    return false;
  }
  images_.msAVR_PM.assign(flash);
  images_.msAVR_DM.assign(eeprom);
  // A file that did not reach the disk stops the run before the chip is erased, with the
  // card powered off as after any other failing step.
  auto stopUnsaved = [this] {
    commands_.PowerOff();
    return false;
  };
  if (readCard) {
    if (!SaveImageFile(pmName, images_.msAVR_PM, front_)) return stopUnsaved();
    keepFileName(Label::AvrPmFile, pmName);
    if (!SaveImageFile(dmName, images_.msAVR_DM, front_)) return stopUnsaved();
    keepFileName(Label::AvrDmFile, dmName);
  }
  if (!saveRescueAvr()) return stopUnsaved();

  // Set when the EEPROM write, its verification, its read's check or the EEPROM file failed.
  // None of them stops the run: the chip holds the loader by then, and the card's own
  // firmware is written back in every case. Their failure is shown at the end instead of
  // "Ok!".
  bool eepromFailed = false;
  const bool restored = loaderRun([&] {
    appendStep("Стираем AVR..");
    if (!commands_.AvrErase()) return false;
    if (!AvrWriteLoader(c)) return false;
    if (run == AvrCardRun::WriteEe) {
      setStep("..Записываем Ext EEPROM..");
      images_.msWork.assign(images_.msAVR_EE);
      const bool nothingToWrite = images_.msWork.empty();
      const bool written = CardEeWrite(c);
      appendStep("Проверяем Ext EEPROM..");
      const bool verified = CardEeVerify(c);
      eepromFailed = !nothingToWrite && !(written && verified);
    } else {
      setStep("..Читаем Ext EEPROM..");
      // A card EEPROM whose check failed on every read is not kept; the firmware goes back.
      bool checkFailed = false;
      if (!CardEeRead(c, checkFailed)) {
        if (!checkFailed) return false;
        eepromFailed = true;
      } else {
        images_.msAVR_EE.assign(images_.msWork);
        eepromFailed = !SaveImageFile(eeName, images_.msWork, front_);
        if (!eepromFailed) keepFileName(Label::AvrEeFile, eeName);
      }
    }
    if (!commands_.AvrProgMode()) return false;
    if (run == AvrCardRun::WriteEe) {
      setStep("..Стираем AVR..");
    } else {
      appendStep("Стираем AVR..");
    }
    if (!commands_.AvrErase()) return false;
    images_.msWork.assign(images_.msAVR_PM);
    setStep("..Записываем AVR Flash..");
    if (!AvrWritePmImage(c)) return false;
    images_.msWork.assign(images_.msAVR_DM);
    appendStep("Записываем Int EEPROM..");
    return AvrWriteDmImage(c);
  });
  if (!restored || !commands_.PowerOff()) return false;

  if (eepromFailed) {
    front_.appendStatus("Ошибка!");
    return false;
  }
  if (readCard) {
    dumpPage(1, images_.msAVR_PM, Caption(pmName, images_.msAVR_PM));
    dumpPage(2, images_.msAVR_DM, Caption(dmName, images_.msAVR_DM));
    dumpPage(3, images_.msAVR_EE, Caption(eeName, images_.msAVR_EE));
    front_.selectDumpPage(0);
    front_.showDump();
  } else if (run == AvrCardRun::ReadEe) {
    dumpPage(3, images_.msAVR_EE, Caption(eeName, images_.msAVR_EE));
    front_.selectDumpPage(2);
    front_.showDump();
  }
  if (run != AvrCardRun::WriteEe) return endRead(noiseAtStart);
  front_.appendStatus("Ok!");
  return true;
}

bool Session::confirmAvrRead(MemImage& first, const char* name, uint16_t mask,
                             bool (*read)(OpContext&)) {
  OpContext c = ctx();
  if (!read(c)) return false;
  first.assign(images_.msWork);
  const ReadCheck checks[] = {{name, first, first.size(), mask}};
  return ConfirmReads(c, checks, [&](std::span<MemImage> again) {
    if (!read(c)) return false;
    again[0].assign(images_.msWork);
    return true;
  });
}

bool Session::refuseLockedAvr() {
  // A chip in lock mode 3 answers every read with its address: its signature reads 00 01 02
  // and its flash as a pattern that is not its firmware. Nothing of it can be kept.
  std::array<uint8_t, 3> sig{};
  if (!commands_.AvrReadSig(sig)) return false;
  if (sig != kLockedSignature) return true;
  commands_.PowerOff();
  front_.message(kProtected);
  return false;
}

bool Session::btAVR_RD_CARDClick() {
  return avrSaveAndRestore(AvrCardRun::ReadCard);
}
bool Session::btAVR_RD_EEClick() {
  return avrSaveAndRestore(AvrCardRun::ReadEe);
}
bool Session::btAVR_WR_EEClick() {
  return avrSaveAndRestore(AvrCardRun::WriteEe);
}

bool Session::btAVR_WR_CARDClick() {
  // A named file that gave no image stops the run before the card is erased; with no file
  // named, that memory is left out.
  if (!fileLoaded(Label::AvrEeFile, !images_.msAVR_EE.empty()) ||
      !fileLoaded(Label::AvrPmFile, !images_.msAVR_PM.empty()) ||
      !fileLoaded(Label::AvrDmFile, !images_.msAVR_DM.empty()) || !CardPresent()) {
    return false;
  }
  setStep("Стираем AVR..");
  if (!commands_.AvrProgMode() || !commands_.AvrErase()) return false;
  OpContext c = ctx();
  if (!images_.msAVR_EE.empty()) {
    // From the loader's first word to the erase after the EEPROM the card holds the loader:
    // a failure says so and what to do (the firmware comes from the user's files, so there
    // is no rescue file).
    const bool eepromDone = [&] {
      if (!AvrWriteLoader(c)) return false;
      setStep("..Записываем Ext EEPROM..");
      images_.msWork.assign(images_.msAVR_EE);
      if (!CardEeWrite(c)) return false;
      appendStep("Проверяем..");
      if (!CardEeVerify(c)) return false;
      if (!commands_.AvrProgMode()) return false;
      appendStep("Стираем AVR..");
      return commands_.AvrErase();
    }();
    if (!eepromDone) {
      front_.message(LoaderInCardMessage(""));
      return false;
    }
    front_.setStatus("..");
  }
  if (!images_.msAVR_PM.empty()) {
    images_.msWork.assign(images_.msAVR_PM);
    appendStep("Записываем AVR Flash..");
    if (!AvrWritePmImage(c)) return false;
  }
  if (!images_.msAVR_DM.empty()) {
    images_.msWork.assign(images_.msAVR_DM);
    setStep("..Записываем Int EEPROM..");
    if (!AvrWriteDmImage(c)) return false;
  }
  if (!commands_.PowerOff()) return false;
  if (protectAlways_) {
    btAVR_WR_LBClick();
    btAVR_RD_LBClick();
  }
  appendStep("Ok!");
  return true;
}

}  // namespace tarvik
