// Card rescue: before a workflow writes a loader over a card's own firmware, what it saved of
// the card goes to a rescue file on disk, so that a failure (or the end of the process) never
// leaves the firmware only in memory. These helpers name, find and read those files and
// recognise a card that holds a loader instead of its firmware.
//
// File names: <YYYYMMDD-HHMMSS>[.N]-<card tag>.hex for a PIC card (a PIC HEX file: the words
// the loader occupies and the eight configuration words; from the whole-card read, which has
// them in memory, the whole program memory and the data EEPROM as well), and .flash.bin / .eeprom.bin for an
// AVR card (the flash and the internal EEPROM as read, raw bytes). The card tag is the card
// type's entry text with every run of other characters than letters and digits made one "_".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card/catalogue.h"
#include "card/image.h"
#include "card/notifier.h"

namespace tarvik {

inline constexpr const char* kRescuePicSuffix = ".hex";
inline constexpr const char* kRescueFlashSuffix = ".flash.bin";
inline constexpr const char* kRescueEepromSuffix = ".eeprom.bin";

// $XDG_STATE_HOME/tarvik/rescue, else ~/.local/state/tarvik/rescue ("" when neither variable
// names an absolute folder: the rescue files then go to the current folder).
std::string DefaultRescueFolder();

// "PICCARD2 (PIC16F628 + 24C64)" -> "PICCARD2_PIC16F628_24C64"; "" outside 0..12.
std::string RescueTag(int cardIndex);

// The card type a rescue file's name carries (either file of an AVR pair), or -1.
int RescueCardType(const std::string& path);

// The other file of an AVR pair: the .eeprom.bin beside a .flash.bin and back; "" otherwise.
std::string RescuePartner(const std::string& path);

// What the user is told when the card is left holding the loader, and what to do next: where
// its own firmware was saved (both files of an AVR pair) and the restore item; with no
// rescue file ("": a whole-card write, whose firmware comes from the user's files), to write
// the card again.
std::string LoaderInCardMessage(const std::string& rescuePath);
// A card found holding the loader (a read refuses it, or saves it as read): the newest rescue
// file of its type ("" when there is none), and the next step: the restore item when that
// file is the card's, else a whole-card write from the card's own files.
std::string LoaderFoundMessage(const std::string& newestRescue);

// The rescue files of the card type in the folder, newest first: a PIC card's .hex files, an
// AVR card's .flash.bin files whose .eeprom.bin is there too (a lone file of a pair is no
// rescue). Empty files are left out, and so are files set aside (they are in another folder).
// Every file listed belongs to a run that has not put its card's firmware back and has ended:
// a file a run in progress holds (see Rescue) is left out.
std::vector<std::string> RescueFilesOf(const std::string& folder, int cardIndex);

// True while a run in progress (of any process) holds the rescue file: Rescue keeps it locked
// (flock) from the moment it appears until its run has ended.
bool RescueFileInUse(const std::string& path);

// The newest of them, or "".
std::string NewestRescueFile(const std::string& folder, int cardIndex);

// What a rescue file holds, as it was read from the card.
struct RescueContent {
  MemImage program;  // PIC: the words the loader covers, from address 0; AVR: the whole flash
  MemImage second;   // PIC: the eight configuration words; AVR: the internal EEPROM
  // PIC, when the file holds them (a whole-card read's): the whole program memory and the
  // data EEPROM (two bytes a cell); else empty.
  MemImage wholeProgram;
  MemImage data;
};

// Reads a rescue file of the card type `cardIndex` (either file of an AVR pair) into `out`.
// Returns "" when it loaded, else the message that says why not: "Файл не найден: " and the
// file, the file of another card type, or "Это не файл спасения карточки: " and the file
// (a wrong size, no configuration words, a loader in place of the firmware). `notifier` is the
// HEX reader's (its messages and checksum question).
std::string LoadRescueFile(const std::string& path, int cardIndex, RescueContent& out,
                           Notifier& notifier);

// Sets a rescue file aside (the user says the card is another one): the file, and the other
// file of an AVR pair, move into the folder's "aside" subfolder under their own names, so they
// stay on disk (and can still be restored) but are no longer the card type's unfinished rescue
// file. Returns the new path (of the .flash.bin for a pair), "" when it could not be moved.
inline constexpr const char* kRescueAsideFolder = "aside";
std::string SetRescueFileAside(const std::string& path);

// One run's rescue file (an AVR card's pair). Its name is taken by creating the file, never
// by a look first: the complete file appears under a name no file had (the time, ".2", ".3",
// … when taken, the card tag), so runs at once get names of their own and never replace one
// another's. It is removed only while it is still the file written here.
class Rescue {
 public:
  Rescue() = default;
  ~Rescue();  // the file stays where it is
  Rescue(const Rescue&) = delete;
  Rescue& operator=(const Rescue&) = delete;

  // Writes the PIC card's file (the loader area `area` from address 0, and the eight
  // configuration words) / the AVR card's pair (the flash as read, the internal EEPROM) into
  // `folder` ("" is the current folder; created when needed). False with the writer's
  // message; then no file of it is left. Whatever this object held before is forgotten.
  // `data` (a PIC's data EEPROM) goes into the file when it is not empty.
  bool savePic(const std::string& folder, int cardIndex, const MemImage& area,
               const MemImage& config, Notifier& notifier, const MemImage& data = MemImage());
  bool saveAvr(const std::string& folder, int cardIndex, const MemImage& flash,
               const MemImage& eeprom, Notifier& notifier);
  // The file: the .hex, or the pair's .flash.bin; "" when none is held.
  const std::string& path() const;
  // Removes the file(s) where they are still the ones written here (the same file, size and
  // modification time): another run's file that came under the name is left alone. Then
  // holds none.
  void remove();
  // Before the file is named: true when it is on disk as written; else (the file or the
  // folder was removed, or the file replaced) it is written again from memory under a fresh
  // name, and false, with the writer's message, when that fails too.
  bool keep(Notifier& notifier);
  // The run has ended: the file (still held in memory, for keep) is no longer locked, so
  // other runs count it as unfinished (RescueFilesOf). It is locked from the save on.
  void unlock();
  // Forgets the file, leaving it on disk.
  void release();

 private:
  struct Part {
    std::string suffix;
    std::vector<uint8_t> bytes;
    std::string path;  // as written; "" before
    // What tells the file written here from another one under its name.
    uint64_t device = 0, inode = 0;
    int64_t modifiedNs = 0;
    int lock = -1;  // the descriptor holding the run's lock on it
  };
  bool write(Notifier& notifier);
  bool intact(const Part& part) const;
  void removeOwn();

  std::string folder_;
  int cardIndex_ = -1;
  std::vector<Part> parts_;  // written in this order; the last one is path()
};

// True when `program` (words from address 0, low byte first, as read from the card) holds a
// run of at least kLoaderRunWords consecutive words equal to one of the family's loader
// images at the same addresses: a loader wholly or partly written, or partly overwritten
// again by the firmware. Erased words of a loader never count towards a run.
inline constexpr size_t kLoaderRunWords = 16;
bool HoldsLoader(const MemImage& program, Family family);

}  // namespace tarvik
