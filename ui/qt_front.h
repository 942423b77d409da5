// The Front of the desktop program: what the Session's handlers see of the windows.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ops/front.h"

class QFileDialog;
class QLabel;
class QWidget;

namespace tarvik::ui {

class TfmMain;
class TfmDump;

// "hex|*.hex|bin|*.bin" → "hex (*.hex);;bin (*.bin)"; patterns separated by ";" inside one
// entry ("bin, hex|*.bin; *.hex") become one entry with both patterns.
QString QtFileFilter(const std::string& filter);

class QtFront : public Front {
 public:
  QtFront(TfmMain& main, TfmDump& dump);

  // Notifier
  void message(const std::string& text) override;
  bool question(const std::string& text, const std::string& caption) override;

  // Front
  std::string status() const override;
  void setStatus(const std::string& text) override;
  void setProgress(int percent) override;
  void repaint() override;
  std::string text(Label label) const override;
  void setText(Label label, const std::string& text) override;
  std::string hint(Label label) const override;
  void setHint(Label label, const std::string& hint) override;
  std::string configText() const override;
  void setConfigText(const std::string& text) override;
  std::optional<std::string> openFile(const FileDialogSpec& spec) override;
  std::optional<std::string> saveFile(const FileDialogSpec& spec) override;
  void setTitle(const std::string& title) override;
  void setPage(int pageIndex) override;
  void setCardSelection(int cardIndex) override;
  void setCardHint(const std::string& hint) override;
  void setFavourites(const std::vector<std::string>& names) override;
  void minimize() override;
  void restore() override;
  void setDumpTabs(const std::vector<std::string>& tabs) override;
  void setDumpRows(int page, const std::vector<DumpRow>& rows) override;
  void selectDumpPage(int index) override;
  void showDump() override;

  // Every modal dialog of the program is shown here and its result returned. With answers
  // scripted (tests, screenshots) the dialog is shown without a modal loop and handed to
  // the next answer, which works its controls and closes it; a dialog left open, or one
  // that finds no answer waiting, is closed as by its frame (rejected).
  using Answer = std::function<void(QDialog&)>;
  int runModal(QDialog& dialog);
  void scriptAnswers(bool on) { scripted_ = on; }
  std::deque<Answer> answers;
  // Every message and question text, in order, and with answers scripted the caption of
  // every dialog shown.
  std::vector<std::string> shown;
  std::vector<QString> dialogTitles;

  // The next open dialog is not shown: it answers with `path` as if the user had chosen it
  // (a file dropped on a file-name label). An empty path shows the dialogs again.
  void chooseNextFile(const QString& path) { nextChoice_ = path; }
  // Where a save dialog starts before any file was chosen: the user's documents folder
  // (the home folder when there is none).
  static QString firstFolder();

  // While the program ends under the user (a signal, the desktop's logout) no dialog waits
  // for an answer: the dialogs open are closed as by their frame, and with `refuse` every
  // later one is answered so at once (a message's text goes to the log and to stderr).
  void closeDialogs(bool refuse);
  void showDialogs() { refuse_ = false; }
  bool refusesDialogs() const { return refuse_; }

  // Paint events only, never user input: no second handler can start meanwhile.
  static void processPaintEvents();

 private:
  QWidget* dialogParent() const;
  int showModal(QDialog& dialog);
  QLabel* dumpLabel(Label label) const;  // lbDump1..4, or nullptr for a main-window label
  // Shows a file dialog in `startDir`; the chosen file, whose folder becomes lastChosenDir_.
  std::optional<std::string> chooseFile(QFileDialog& dialog, const QString& startDir);

  TfmMain& main_;
  TfmDump& dump_;
  bool scripted_ = false;
  bool dumpMinimised_ = false;
  QString lastChosenDir_;  // the folder of the file last chosen in any file dialog
  // The save dialog's file type (filter index) and default extension at its last use.
  qsizetype saveType_ = 0;
  QString saveSuffix_;
  QString nextChoice_;
  bool refuse_ = false;
  std::vector<QPointer<QDialog>> open_;  // the dialogs shown, innermost last
  QElapsedTimer sincePump_;
};

// Ready-made answers for scripted dialogs.
// A file dialog: choose `path`.
QtFront::Answer AcceptFile(const QString& path);
// Any dialog: click its button with this object name.
QtFront::Answer ClickButton(const QString& objectName);
// A message box: click its standard button (QMessageBox::Ok, QMessageBox::Cancel).
QtFront::Answer ClickMessageButton(int standardButton);

}  // namespace tarvik::ui
