// The Front: the one interface through which every handler reads and changes what the
// window shows. The Qt window, the command-line front and the scripted test front implement it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "card/notifier.h"

namespace tarvik {

// Labels and static texts the handlers read and write (their Qt object names in comments).
enum class Label {
  PicFileName,  // lbPicFileName
  EEFileName,   // lbEEFileName
  AvrPmFile,    // lbAVR_PM_File
  AvrDmFile,    // lbAVR_DM_File
  AvrEeFile,    // lbAVR_EE_File
  PicFavor,     // stPIC_Favor
  AvrFavor,     // stAVR_Favor
  PicId,        // lbPIC_ID
  AvrId,        // lbAVR_ID
  Dump1,        // lbDump1 … lbDump4
  Dump2,
  Dump3,
  Dump4,
};
inline constexpr int kLabelCount = 13;

// A file dialog's set-up. `filter` is in the "description|pattern|…" form, e.g.
// "hex|*.hex|bin|*.bin"; `startDir` empty means: wherever the dialog's last use left it.
struct FileDialogSpec {
  std::string title;
  std::string filter;
  std::string defaultExt;
  std::string startDir;
};

// One data row of a dump grid. `text` holds the row's raw bytes (one char per byte); the
// window shows them in the DOS Cyrillic code page (the card's EEPROM page in Windows-1251).
// Cells past `count` are empty.
struct DumpRow {
  std::string address;              // column 0
  std::array<std::string, 16> cells;  // columns 1..16
  std::string sum;                  // column 17
  std::string text;                 // column 18
  int count = 0;
};

class Front : public Notifier {
 public:
  // Status line (lbStatus) and progress bar (ProgressBar1, 0..100).
  virtual std::string status() const = 0;
  virtual void setStatus(const std::string& text) = 0;
  void appendStatus(const std::string& text) { setStatus(status() + text); }
  // Called after every unit of a transfer; a front redraws only when the value changes.
  virtual void setProgress(int percent) = 0;
  // A synchronous repaint of the main window.
  virtual void repaint() = 0;

  virtual std::string text(Label label) const = 0;
  virtual void setText(Label label, const std::string& text) = 0;
  virtual std::string hint(Label label) const = 0;
  virtual void setHint(Label label, const std::string& hint) = 0;

  // edPIC_CF. setConfigText only shows the text; the session runs the change handling.
  virtual std::string configText() const = 0;
  virtual void setConfigText(const std::string& text) = 0;

  // OpenDialog1 / SaveDialog1: the chosen full path, or nothing when cancelled.
  virtual std::optional<std::string> openFile(const FileDialogSpec& spec) = 0;
  virtual std::optional<std::string> saveFile(const FileDialogSpec& spec) = 0;

  // The main window.
  virtual void setTitle(const std::string& title) = 0;
  virtual void setPage(int pageIndex) = 0;                 // Notebook1: 0 PIC, 1 AVR
  virtual void setCardSelection(int cardIndex) = 0;        // cbxChip, -1 = none; no handler runs
  virtual void setCardHint(const std::string& hint) = 0;   // cbxChip's tool tip
  virtual void setFavourites(const std::vector<std::string>& names) = 0;  // favourite menu entries
  virtual void minimize() = 0;
  virtual void restore() = 0;

  // The dump viewer.
  virtual void setDumpTabs(const std::vector<std::string>& tabs) = 0;
  virtual void setDumpRows(int page, const std::vector<DumpRow>& rows) = 0;  // page 1..4
  virtual void selectDumpPage(int index) = 0;  // tab index = page index, from 0
  virtual void showDump() = 0;
};

}  // namespace tarvik
