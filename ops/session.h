// One programmer session: the state that the main window's handlers work on (images,
// card-type fields, connection settings, file names, favourites) and the handlers themselves.
// The Qt window and tarvik-cli are thin fronts over it; widget classes hold wiring only.
//
// Handlers return true when the workflow ran to its end, false when it stopped (a cancelled
// dialog, a refused card, a failed command). The window ignores the result; the CLI uses it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card/catalogue.h"
#include "card/state.h"
#include "files/settings.h"
#include "link/bytelink.h"
#include "link/prog_commands.h"
#include "link/simple_comm.h"
#include "ops/front.h"
#include "ops/rescue.h"

namespace tarvik {

struct OpContext;

// The texts shown by the emulation-mode items and the main window's fixed texts.
inline constexpr const char* kAppTitle = "Tarvik!";
inline constexpr const char* kInitialCaption = "Tarvik! V3.21";

// The titles of the save dialogs the read workflows open, one per file kind. A front that
// answers save dialogs without showing them (tarvik-cli) tells them apart by these.
inline constexpr const char* kSavePicTitle = "Сохранить \"PIC\" файл";
inline constexpr const char* kSaveEeTitle = "Сохранить \"EEPROM\" файл";
inline constexpr const char* kSaveAvrFlashTitle = "Сохранить \"AVR Flash\" файл";
inline constexpr const char* kSaveAvrIntEeTitle = "Сохранить \"AVR Int EEPROM\" файл";
inline constexpr const char* kSaveAvrExtEeTitle = "Сохранить \"AVR Ext EEPROM\" файл";
// A read during which the line brought bytes nobody asked for: its status end and message
// (the message holds the count of such bytes).
inline constexpr const char* kNoisyLineStatus = "Помехи на линии!";
inline constexpr const char* kNoisyLine = "Помехи на линии: от программатора пришло лишних байт: ";
inline constexpr const char* kNoisyLineEnd =
    ". Прочитанные данные могут быть неверны; файлы сохранены, прочитайте ещё раз.";

// The question of a card workflow that keeps the card's firmware when the card does not hold
// what an unfinished rescue file of its type says it held (a run that did not end well left
// it erased, partly restored, or with loader words or the loader's configuration word): the
// text begins with this and names the file. OK says the card is another one (the file is set
// aside); Cancel, the default, refuses the card. A front that answers questions without
// showing them tells it apart by this beginning.
// The erase questions of the PIC and AVR pages, and the beginning of the restore's question
// (after kRestoreOntoProgram when the card holds a program).
inline constexpr const char* kPicEraseQuestion = "Уничтожится всё содержимое PICa! Продолжить?";
inline constexpr const char* kAvrEraseQuestion = "Уничтожится всё содержимое AVRa! Продолжить?";
inline constexpr const char* kRestoreQuestion =
    "Прошивка карточки будет заменена содержимым файла ";
inline constexpr const char* kOtherCardQuestion = "Карточка не совпадает с файлом спасения ";
std::string OtherCardQuestion(const std::string& rescueFile);
// The restore's question begins with this when the card holds a program that is not the
// file's (a word where the loader goes is neither erased, nor the loader's, nor the file's):
// it may be another card of the type, holding its own firmware. Cancel is the default.
inline constexpr const char* kRestoreOntoProgram =
    "В карточке не LOADER, а программа: возможно, это другая карточка со своей прошивкой. ";

class Session {
 public:
  Session(Front& front, ByteLink& link);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- state -------------------------------------------------------------------------
  Images& images() { return images_; }
  CardFields& fields() { return fields_; }
  int cardIndex() const { return cardIndex_; }
  int pageIndex() const { return pageIndex_; }
  bool protectAlways() const { return protectAlways_; }
  const std::string& portName() const { return portName_; }
  bool checkCardEnable() const { return checkCardEnable_; }
  bool checkCardInvert() const { return checkCardInvert_; }
  const std::vector<Favourite>& favourites() const { return favourites_; }
  ProgCommands& commands() { return commands_; }
  SimpleComm& comm() { return comm_; }
  Front& front() { return front_; }

  // --- start, run, stop ----------------------------------------------------------------
  // First showing of the main window: settings, page handling, board check, loaders.
  void FormShow(const std::string& settingsPath);
  // FormShow's first step alone: the settings file read and applied (port, card checks, card
  // type, file names, favourite names and the favourites). No file is loaded, no port opened.
  void loadSettings(const std::string& settingsPath);
  // Sets the port without opening it (a front that chooses the port before the board check).
  void setPortName(const std::string& name) { portName_ = name; }
  // Main window closed and destroyed: close the port, write the settings (to the path given
  // to FormShow; nothing is written when that path was empty or saving was switched off).
  bool FormDestroy();
  // A front that must never write the settings file (tarvik-cli) switches saving off.
  void setSaveSettingsOnDestroy(bool save) { saveOnDestroy_ = save; }
  // The board check: opens the port, reads the board text into the title. The open box's
  // text lets the memory transfers keep commands in flight (ProgCommands::inFlight). After a
  // board answered, a command that gets no answer makes the title "Плата: не обнаружена
  // (PORT)" until the box answers again.
  void ShowBoardState();
  // One command at a time on every board, the open box included (ProgCommands::setOneAtATime).
  void setOneAtATime(bool on) { commands_.setOneAtATime(on); }
  bool CardPresent();
  // The port dialog closed with OK and this entry ("" when none chosen).
  void choosePort(const std::string& name);
  // The card-presence dialog closed.
  void setCardCheck(bool enable, bool invert);
  // Emulation modes (menu "Режим").
  void SmartMouseClick();
  void SmartMouse1Click();
  void JDMClick();
  void PonyProgPICClick();

  // --- card type and page ----------------------------------------------------------------
  void cbxChipChange(int cardIndex);  // the card-type list's selection changed to cardIndex
  void Notebook1PageChanged();
  // Space bar: the whole-card write of the page in view.
  bool FormKeyDownSpace();

  // --- PIC page ------------------------------------------------------------------------
  bool btReadPicClick();
  bool btWritePicClick();
  bool btPIC_Read_CFClick();
  bool btPIC_Write_CFClick();
  bool SpeedButton22Click();  // erase the PIC
  void edPIC_CFChange(const std::string& text);
  bool btReadPIC_EEClick();
  bool btPicReadCardClick();
  bool btWritePicEEClick();
  bool btPicWriteCardClick();

  // --- AVR page ------------------------------------------------------------------------
  bool btAVR_RD_PMClick();
  bool btAVR_RD_DMClick();
  bool btAVR_WR_PMClick();
  bool btAVR_WR_DMClick();
  bool btAVR_EraseClick();
  bool btAVR_RD_LBClick();
  bool btAVR_WR_LBClick();
  void GroupBox5DblClick();
  bool btAVR_RD_EEClick();
  bool btAVR_RD_CARDClick();
  bool btAVR_WR_EEClick();
  bool btAVR_WR_CARDClick();

  // --- files ---------------------------------------------------------------------------
  void btPic_File_NameClick();
  void btPic_EE_File_NameClick();
  void btAVR_PM_FileClick();
  void btAVR_DM_FileClick();
  void btAVR_EE_FileClick();
  void acPIC_File_Select();
  void acPIC_EE_File_Select();
  void acAVR_PM_File_Select();
  void acAVR_DM_File_Select();
  void acAVR_EE_File_Select();
  void N5Click();  // "Перечитать файлы"
  void N4Click();  // "Очистить имена файлов"
  // The file whose last loading action gave its label no image (missing or unreadable, too
  // large, rejected HEX, neither .hex nor .bin, empty; the label may have been cleared), or
  // "" when that action loaded its file or no file was named.
  const std::string& unloadedFile(Label label) const { return unloaded_[static_cast<int>(label)]; }

  // --- favourites ----------------------------------------------------------------------
  // "Добавить", after the name dialog closed with Ok and this name.
  void acAddFavorExecute(const std::string& name);
  // A favourite menu entry, by its position among the favourites (0 = first).
  void ItemClick(int favourite);
  // The ordering dialog's Ok: the favourites that remain, as positions in the current list,
  // in their new order.
  void applyFavouriteOrder(const std::vector<int>& order);

  // --- dump ----------------------------------------------------------------------------
  // Fills dump page 1..4 from msWork.
  void ShowDump(int page);

  // --- card rescue (ops/rescue.h) --------------------------------------------------------
  // The folder of the rescue files; "" (the default) is DefaultRescueFolder().
  void setRescueFolder(const std::string& folder) { rescueFolder_ = folder; }
  std::string rescueFolder() const;
  // The rescue file holding the firmware of the card last run through a loader (an AVR
  // card's .flash.bin), kept while that card may hold the loader instead; "" when none.
  const std::string& rescuePath() const { return rescue_.path(); }
  // True from the moment a workflow starts replacing the card's firmware by a loader until
  // the firmware is back and verified; after a failure it stays true.
  bool loaderInCard() const { return loaderInCard_; }
  // Before a card holding the loader is left: its rescue file, written again from memory when
  // it is no longer on disk as written (the rescue folder removed meanwhile, say); "" when
  // the card holds no loader or the file could not be written (the writer's message shown).
  std::string keepRescue();
  // "Файл" / "Восстановить карточку": an open dialog in the rescue folder, then restoreCard.
  bool miRestoreCardClick();
  // Writes a rescue file back to the card of the selected type, which the file must name.
  bool restoreCard(const std::string& file);
  // The card EEPROM read back through the loader and compared with msPIC_EE / msAVR_EE
  // (tarvik-cli's verify-pic-eeprom, verify-ext-eeprom). The loader goes in as in the
  // EEPROM-only workflows, with their checks and rescue file, and the card's own firmware is
  // written back; nothing is written to the card EEPROM. The loaded images are kept.
  bool verifyPicCardEeprom();
  bool verifyAvrCardEeprom();

 private:
  // The memory operations' view of this session.
  OpContext ctx();
  // The PIC write delay: 155 for PIC16F84(A), 75 for the other PIC types.
  void writeDelayRule();
  // A workflow's step on the status line, drawn at once: appended to it, or replacing it.
  void appendStep(const std::string& text);
  // The end of a read whose files are saved: "Ok!", or, when the line brought bytes nobody
  // asked for since `discardedAtStart`, the noisy-line status and message and false.
  bool endRead(uint64_t discardedAtStart);
  void setStep(const std::string& text);
  std::optional<std::string> askSaveFile(const std::string& title, const std::string& filter);
  // msWork := copy of `image`, the page's caption, then ShowDump for the page.
  void dumpPage(int page, const MemImage& image, const std::string& caption);
  // The PIC program write shared by the PIC write and the whole-card write; `loaderIn`: the
  // card holds the loader, and a failure before the erase says so.
  bool writePicPart(bool loaderIn = false);
  // Its steps (erase, program, data, configuration) without the "Ok!".
  bool writePicImages(bool loaderIn = false);
  // Reads the configuration words: `locked` when the configuration word holds a protection
  // bit that `expected`'s has not (only a bulk erase clears it). False when the read failed.
  bool picProtectedAgainst(const MemImage& expected, bool& locked);
  // The restore of a PIC card whose configuration word took a protection bit the file's has
  // not: the chip erased and the file's whole program, data EEPROM and configuration written;
  // refused with a message when the file holds only the loader area.
  bool restoreWholePic(const RescueContent& content);
  // Whether the card's program memory outside the loader area, or its data EEPROM, is no
  // longer what a rescue file of the whole chip holds (`lost`); false when the read failed.
  bool picLostMoreThanTheLoaderArea(const RescueContent& content, bool& lost);
  // Loader in, loader configuration, then msPIC_EE written to the card's EEPROM and verified:
  // the steps shared by the PIC EEPROM write and the whole-card write.
  bool picLoaderEeWrite(OpContext& c);
  // A write refused before the card is touched: the message, then "Ошибка!" on the status
  // line; returns false.
  bool refuse(const std::string& text);
  // False (refused) when a file is named, or its load failed, but gave its label no image;
  // picFileLoaded is that for the PIC file, whose images a failed load leaves empty.
  bool fileLoaded(Label label, bool gaveImage);
  bool picFileLoaded();
  // False (refused) when edPIC_CF holds no word of one to four hex digits.
  bool configTextValid();
  // The card-EEPROM and AVR file loading shared by four actions.
  void loadImageFile(Label label, MemImage& image, bool cardEeprom);
  // The save-and-restore sequence of the AVR card reads and the AVR EEPROM-only write.
  enum class AvrCardRun { ReadCard, ReadEe, WriteEe };
  bool avrSaveAndRestore(AvrCardRun run);
  // Reads the signature (programming mode on); false, powered off and with the message of a
  // protected chip, when it reads as a chip in lock mode 3, or when the read failed.
  bool refuseLockedAvr();
  // Rescue files (a fresh name in the rescue folder): the PIC card's loader area (the first
  // words of `program`) with msPIC_CF; the AVR card's msAVR_PM and msAVR_DM. False, with the
  // writer's message, when the file did not reach the disk.
  // With `data` (the whole-card read: the whole program and the data EEPROM are in memory),
  // the PIC card's file holds all of the program and the data EEPROM too, so that a card
  // whose configuration word took a protection bit on the way back (only a bulk erase clears
  // it) can be written back whole.
  bool saveRescuePic(const MemImage& program, const MemImage& data = MemImage());
  bool saveRescueAvr();
  // The loader area (the first words of `program`) and msPIC_CF read a second time before the
  // loader goes over them (ConfirmReads); false, powered off, when the reads do not agree.
  bool confirmPicRead(MemImage& program);
  // An AVR memory read by `read` into `first` (through msWork), then read again as
  // ConfirmReads does. The card stays in programming mode.
  bool confirmAvrRead(MemImage& first, const char* name, uint16_t mask, bool (*read)(OpContext&));
  // The EEPROM-only PIC runs' steps before the loader: the loader area into `area` and the
  // configuration words, each read twice, the card checked (loader, unfinished rescue file)
  // and its rescue file written. False when any of them stopped the run.
  bool keepPicLoaderArea(MemImage& area);
  // True when the card may be kept as it was read: its program (PIC: the loader area from
  // word 0) and `second` (PIC: msPIC_CF; AVR: the internal EEPROM) equal one of the card
  // type's unfinished rescue files, or there is none, or the user says for each that the
  // card is another one (each is then set aside). Else powered off and false.
  bool trustCard(const MemImage& program, const MemImage& second);
  // Reads the words from program word 0 that the card type's loader covers (the card powered
  // off after it): `program` true when one of them is neither erased, nor the loader's, nor
  // the one `file` (a rescue file's program) holds there.
  bool readHoldsProgram(const MemImage& file, bool& program);
  // When the program read from the card holds a loader: powered off, the message shown, true.
  bool refuseLoaderCard(const MemImage& program);
  // A read that saves what it read: false, with the message of a card holding the loader
  // (the newest rescue file of its type and the next step), when `program` holds one.
  bool saidLoaderFound(const MemImage& program);
  // A read's file is written: its label takes the name (the page's favourite label is
  // emptied), so that the window and the settings file name only files that were written.
  void keepFileName(Label label, const std::string& name);
  // The steps from the loader's first write to the firmware's verified return. On success
  // the rescue file is removed; on failure a message names it.
  bool loaderRun(const std::function<bool()>& steps);
  // Reads the configuration words back and compares the ones a write sets with `expected`;
  // a difference is shown as a message.
  bool verifyPicConfig(const MemImage& expected);
  // The favourite menu's entries: the favourites' names, in order.
  void showFavourites();
  void emulationMode(int modeByte, const char* text);  // modeByte -1: none sent
  void avrFileButton(const char* title, Label label, bool startInLabelFolder,
                     void (Session::*action)());

  Front& front_;
  ByteLink& link_;
  SimpleComm comm_;
  ProgCommands commands_;
  Images images_;
  CardFields fields_;
  int cardIndex_ = -1;
  int pageIndex_ = 0;
  bool protectAlways_ = false;
  std::string portName_;
  bool checkCardEnable_ = true;
  bool checkCardInvert_ = false;
  std::string settingsPath_;
  std::string unusedEE_;  // "Files"/"EE": read at start, written back unchanged
  std::vector<Favourite> favourites_;
  std::string openDialogDir_;                      // where the open dialog's last use left it
  std::array<std::string, kLabelCount> unloaded_;  // by label: see unloadedFile
  bool saveOnDestroy_ = true;
  std::string rescueFolder_;
  Rescue rescue_;
  bool loaderInCard_ = false;
  // The title of the last board check that a board answered ("" when none did), and whether
  // a board check is running (its own reads do not change the title).
  std::string boardTitle_;
  bool checkingBoard_ = false;
};

}  // namespace tarvik
