// Whether a card is what an unfinished rescue file of its type says it held. A run that
// stopped with the card erased, partly restored, holding a few loader words or the loader's
// configuration word leaves a rescue file on disk: a later run that kept the card's contents
// as its firmware would save the damage as the card's own and end "Ok!".
#include "ops/operations.h"
#include "ops/rescue.h"
#include "ops/session.h"

namespace tarvik {

namespace {

// A rescue file is the program's own writing: a HEX reader's question about it gets Cancel,
// and the file is then not one to compare with.
class QuietNotifier : public Notifier {
 public:
  void message(const std::string&) override {}
  bool question(const std::string&, const std::string&) override { return false; }
};

bool SameWords(const MemImage& a, const MemImage& b, size_t bytes, uint16_t mask) {
  if (a.size() < bytes || b.size() < bytes) return false;
  for (size_t at = 0; at < bytes; at += 2) {
    if ((a.wordAt(at) & mask) != (b.wordAt(at) & mask)) return false;
  }
  return true;
}

// PIC: the loader area in its 14 bits and the configuration words a write sets (the user IDs
// and the configuration word; the others read as the chip has them). AVR: flash and internal
// EEPROM byte for byte.
bool Holds(Family family, const MemImage& program, const MemImage& second,
           const RescueContent& saved) {
  if (family == Family::Avr) return program == saved.program && second == saved.second;
  if (!SameWords(program, saved.program, saved.program.size(), 0x3FFF)) return false;
  for (size_t word : {0, 1, 2, 3, 7}) {
    if (second.size() < 16 || saved.second.size() < 16 ||
        (second.wordAt(2 * word) & 0x3FFF) != (saved.second.wordAt(2 * word) & 0x3FFF)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string OtherCardQuestion(const std::string& rescueFile) {
  return std::string(kOtherCardQuestion) + rescueFile +
         ": работа с карточкой этого типа не была закончена. Если это та же карточка, верните "
         "её прошивку: \"Файл\" → \"Восстановить карточку\". Это другая карточка? Тогда файл "
         "будет отложен, а не удалён.";
}

bool Session::trustCard(const MemImage& program, const MemImage& second) {
  const Family family = FamilyOf(cardIndex_);
  QuietNotifier quiet;
  std::vector<std::string> differing;
  for (const std::string& file : RescueFilesOf(rescueFolder(), cardIndex_)) {
    RescueContent saved;
    if (RescueFileInUse(file) || !LoadRescueFile(file, cardIndex_, saved, quiet).empty()) continue;
    // The card one of the files came from, with its firmware back (or never lost).
    if (Holds(family, program, second, saved)) return true;
    differing.push_back(file);
  }
  // Newest first: each file's card is asked about; a card said to be another one leaves its
  // file set aside, on disk.
  for (const std::string& file : differing) {
    if (!front_.question(OtherCardQuestion(file), "ВНИМАНИЕ!")) {
      commands_.PowerOff();
      return false;
    }
    if (SetRescueFileAside(file).empty()) {
      commands_.PowerOff();
      front_.message("Не удалось отложить файл спасения: " + file);
      return false;
    }
  }
  return true;
}

bool Session::readHoldsProgram(const MemImage& file, bool& program) {
  OpContext c = ctx();
  const bool pic = FamilyOf(cardIndex_) == Family::Pic;
  const int slot = pic ? PicLoaderSlotFor(fields_.EeType) : AvrLoaderSlotFor(fields_.EeType);
  const MemImage none;
  const MemImage& loader = slot < 0 ? none : images_.msLoader[slot];
  MemImage words;
  if (pic) {
    if (!commands_.PicProgMode() || !PicReadLoaderArea(c, words) || !commands_.PowerOff()) {
      return false;
    }
  } else {
    const auto n = static_cast<uint32_t>(loader.size() / 2);
    if (!commands_.AvrProgMode() || !commands_.LoadAddr(0) ||
        !commands_.AvrReadPmRun(n, [&](uint16_t w) { words.appendWord(w); }) ||
        !commands_.PowerOff()) {
      return false;
    }
  }
  // A card the file came from holds, word by word, the file's firmware, the loader or
  // nothing (erased), in whatever mix an interrupted run or restore left.
  const uint16_t mask = pic ? 0x3FFF : 0xFFFF;  // also the erased word
  program = false;
  for (size_t at = 0; at < words.size() && !program; at += 2) {
    const uint16_t w = words.wordAt(at) & mask;
    program = w != mask && w != (loader.wordAt(at) & mask) && w != (file.wordAt(at) & mask);
  }
  return true;
}

}  // namespace tarvik
