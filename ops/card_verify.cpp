// The card EEPROM verified through the loader: the EEPROM-only workflows' path to the loader
// and back, with the EEPROM compared where they read or write it.
#include "ops/operations.h"
#include "ops/session.h"

namespace tarvik {

bool Session::verifyPicCardEeprom() {
  writeDelayRule();
  front_.setProgress(0);
  front_.setStatus("");
  if (!fileLoaded(Label::EEFileName, !images_.msPIC_EE.empty())) return false;
  OpContext c = ctx();
  if (!CardPresent() || !PicCheckProtection(c)) return false;
  // keepPicLoaderArea puts the card's configuration words in msPIC_CF (and the box); the
  // restore writes them back. The loaded ones stand again at the end.
  const MemImage loadedCf = images_.msPIC_CF;
  const std::string loadedConfigText = front_.configText();
  const auto keepLoaded = [&](bool result) {
    images_.msPIC_CF.assign(loadedCf);
    front_.setConfigText(loadedConfigText);
    return result;
  };
  MemImage& area = images_.msPIC_LoaderArea;
  if (!keepPicLoaderArea(area)) return keepLoaded(false);
  bool differs = false;
  const bool restored = loaderRun([&] {
    appendStep("LOADER...");
    if (!commands_.PicProgMode() || !PicWriteLoader(c)) return false;
    appendStep("ZU CF...");
    if (!PicWriteLoaderCf(c)) return false;
    appendStep("VERIFY...");
    images_.msWork.assign(images_.msPIC_EE);
    // A difference or a failed stream (its message shown) does not stop the run: the
    // card's program goes back in either case.
    differs = !CardEeVerify(c);
    appendStep("PM...");
    if (!commands_.PicProgMode() || !PicRestoreLoaderArea(c, area)) return false;
    appendStep("CF...");
    return PicWriteCfImage(c);
  });
  if (!restored) return keepLoaded(false);
  front_.appendStatus(differs ? "Ошибка!" : "Ok!");
  return keepLoaded(!differs);
}

bool Session::verifyAvrCardEeprom() {
  if (!fileLoaded(Label::AvrEeFile, !images_.msAVR_EE.empty())) return false;
  if (!CardPresent()) return false;
  OpContext c = ctx();
  setStep("Читаем AVR Flash..");
  // The flash and the internal EEPROM, each read twice, as before any erase.
  MemImage flash, eeprom;
  if (!commands_.AvrProgMode() || !refuseLockedAvr() ||
      !confirmAvrRead(flash, "AVR Flash", 0xFFFF, &AvrReadPmImage) || refuseLoaderCard(flash)) {
    return false;
  }
  appendStep("Int EEPROM..");
  if (!confirmAvrRead(eeprom, "AVR Int EEPROM", 0x00FF, &AvrReadDmImage) ||
      !trustCard(flash, eeprom)) {
    return false;
  }
  // The rescue file is written from the images: the card's stand there for the time of the
  // run, the loaded ones again at its end.
  const MemImage loadedPm = images_.msAVR_PM, loadedDm = images_.msAVR_DM;
  const auto keepLoaded = [&](bool result) {
    images_.msAVR_PM.assign(loadedPm);
    images_.msAVR_DM.assign(loadedDm);
    return result;
  };
  images_.msAVR_PM.assign(flash);
  images_.msAVR_DM.assign(eeprom);
  if (!saveRescueAvr()) {
    commands_.PowerOff();
    return keepLoaded(false);
  }
  bool differs = false;
  const bool restored = loaderRun([&] {
    appendStep("Стираем AVR..");
    if (!commands_.AvrErase()) return false;
    if (!AvrWriteLoader(c)) return false;
    setStep("..Проверяем Ext EEPROM..");
    images_.msWork.assign(images_.msAVR_EE);
    differs = !CardEeVerify(c);  // as in the PIC's: the firmware goes back in either case
    if (!commands_.AvrProgMode()) return false;
    appendStep("Стираем AVR..");
    if (!commands_.AvrErase()) return false;
    images_.msWork.assign(flash);
    setStep("..Записываем AVR Flash..");
    if (!AvrWritePmImage(c)) return false;
    images_.msWork.assign(eeprom);
    appendStep("Записываем Int EEPROM..");
    return AvrWriteDmImage(c);
  });
  if (!restored || !commands_.PowerOff()) return keepLoaded(false);
  front_.appendStatus(differs ? "Ошибка!" : "Ok!");
  return keepLoaded(!differs);
}

}  // namespace tarvik
