#include "ui/qt_front.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTextDocument>
#include <algorithm>
#include <cstdio>
#include <utility>

#include "ops/session.h"
#include "ui/dump.h"
#include "ui/main_window.h"

namespace tarvik::ui {
namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}
std::string S(const QString& s) {
  return s.toStdString();
}

// Longest stretch without painting while a transfer keeps the progress value unchanged.
constexpr qint64 kPaintIntervalMs = 100;

// A tool tip renders what looks like markup, and hints hold file names: such a hint is
// handed to the tool tip escaped, and kept as it is for reading back.
void SetHint(QWidget* widget, const QString& hint) {
  widget->setProperty("hint", hint);
  widget->setToolTip(Qt::mightBeRichText(hint)
                         ? "<p style='white-space:pre'>" + hint.toHtmlEscaped() + "</p>"
                         : hint);
}
QString Hint(const QWidget* widget) {
  const QVariant hint = widget->property("hint");
  return hint.isValid() ? hint.toString() : widget->toolTip();
}

}  // namespace

QString QtFileFilter(const std::string& filter) {
  const QStringList parts = Q(filter).split('|');
  QStringList entries;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns;
    for (const QString& p : parts[i + 1].split(';', Qt::SkipEmptyParts))
      if (!p.trimmed().isEmpty()) patterns << p.trimmed();
    entries << parts[i].trimmed() + " (" + patterns.join(' ') + ")";
  }
  return entries.join(";;");
}

QtFront::Answer AcceptFile(const QString& path) {
  return [path](QDialog& dialog) {
    if (auto* files = qobject_cast<QFileDialog*>(&dialog)) {
      files->selectFile(path);
      // selectFile leaves the name field alone while it has the focus (a window manager
      // gives it the focus): the name is typed in, as a user would.
      if (auto* name = files->findChild<QLineEdit*>("fileNameEdit"))
        name->setText(QFileInfo(path).fileName());
      dialog.accept();  // QFileDialog::accept checks the name and may ask to overwrite
    }
  };
}

QtFront::Answer ClickButton(const QString& objectName) {
  return [objectName](QDialog& dialog) {
    if (auto* b = dialog.findChild<QAbstractButton*>(objectName)) b->click();
  };
}

QtFront::Answer ClickMessageButton(int standardButton) {
  return [standardButton](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog))
      if (QAbstractButton* b =
              box->button(static_cast<QMessageBox::StandardButton>(standardButton)))
        b->click();
  };
}

QtFront::QtFront(TfmMain& main, TfmDump& dump) : main_(main), dump_(dump) {
  sincePump_.start();
}

void QtFront::processPaintEvents() {
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

QWidget* QtFront::dialogParent() const {
  // While the program is minimised for an emulation mode its message stands on its own.
  if (main_.isMinimized() || !main_.isVisible()) return nullptr;
  QWidget* active = QApplication::activeWindow();
  return active ? active : &main_;
}

void QtFront::closeDialogs(bool refuse) {
  refuse_ = refuse_ || refuse;
  for (const QPointer<QDialog>& d : open_)
    if (d && d->isVisible()) d->reject();
}

int QtFront::runModal(QDialog& dialog) {
  if (refuse_) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog))
      std::fprintf(stderr, "tarvik: %s\n", qPrintable(box->text()));
    return QDialog::Rejected;
  }
  open_.emplace_back(&dialog);
  // A dialog in the middle of a transfer (a failure's message) is answered with the
  // normal cursor; the wait cursor comes back when it closes.
  const bool waiting = main_.transferShown();
  if (waiting) QApplication::setOverrideCursor(Qt::ArrowCursor);
  const int result = showModal(dialog);
  if (waiting) QApplication::restoreOverrideCursor();
  std::erase_if(open_, [&dialog](const QPointer<QDialog>& d) { return !d || d == &dialog; });
  return result;
}

int QtFront::showModal(QDialog& dialog) {
  if (!scripted_) return dialog.exec();
  dialogTitles.push_back(dialog.windowTitle());
  dialog.setResult(QDialog::Rejected);
  dialog.show();
  if (!answers.empty()) {
    Answer answer = std::move(answers.front());
    answers.pop_front();
    answer(dialog);
  }
  if (dialog.isVisible()) dialog.reject();
  return dialog.result();
}

void QtFront::message(const std::string& text) {
  shown.push_back(text);
  main_.addToLog(Q(text));
  QMessageBox box(QMessageBox::NoIcon, kAppTitle, Q(text), QMessageBox::Ok, dialogParent());
  box.setTextFormat(Qt::PlainText);  // file names in the texts are shown as they are
  runModal(box);
}

bool QtFront::question(const std::string& text, const std::string& caption) {
  shown.push_back(text);
  main_.addToLog(Q(text));
  QMessageBox box(QMessageBox::NoIcon, Q(caption), Q(text), QMessageBox::Ok | QMessageBox::Cancel,
                  dialogParent());
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::Cancel);
  box.setEscapeButton(QMessageBox::Cancel);
  runModal(box);
  return box.clickedButton() == box.button(QMessageBox::Ok);
}

std::string QtFront::status() const {
  return S(main_.lbStatus->text());
}

void QtFront::setStatus(const std::string& text) {
  main_.showTransfer();
  main_.lbStatus->setText(Q(text));
}

void QtFront::setProgress(int percent) {
  main_.showTransfer();
  percent = std::clamp(percent, 0, 100);
  if (percent != main_.ProgressBar1->value()) {
    main_.ProgressBar1->setValue(percent);
    main_.ProgressBar1->repaint();
  } else if (sincePump_.elapsed() < kPaintIntervalMs) {
    return;
  }
  processPaintEvents();
  sincePump_.restart();
}

void QtFront::repaint() {
  main_.showTransfer();
  main_.repaint();
  processPaintEvents();
  sincePump_.restart();
}

QLabel* QtFront::dumpLabel(Label label) const {
  const int i = static_cast<int>(label) - static_cast<int>(Label::Dump1);
  return i >= 0 && i < 4 ? dump_.lbDump[i] : nullptr;
}

std::string QtFront::text(Label label) const {
  if (QLabel* l = dumpLabel(label)) return S(l->text());
  return S(main_.labelText(label));
}

void QtFront::setText(Label label, const std::string& text) {
  if (QLabel* l = dumpLabel(label))
    l->setText(Q(text));
  else
    main_.setLabelText(label, Q(text));
}

std::string QtFront::hint(Label label) const {
  if (QLabel* l = dumpLabel(label)) return S(Hint(l));
  return S(Hint(main_.label(label)));
}

void QtFront::setHint(Label label, const std::string& hint) {
  if (QLabel* l = dumpLabel(label))
    SetHint(l, Q(hint));
  else
    SetHint(main_.label(label), Q(hint));
}

std::string QtFront::configText() const {
  return S(main_.edPIC_CF->text());
}

void QtFront::setConfigText(const std::string& text) {
  main_.edPIC_CF->setText(Q(text).toUpper());
}

namespace {

// The program's own file dialog (not the desktop's) for `spec`, without its start folder.
void SetUpFileDialog(QFileDialog& dialog, const char* name, const FileDialogSpec& spec) {
  dialog.setObjectName(name);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setNameFilter(QtFileFilter(spec.filter));
  dialog.setDefaultSuffix(Q(spec.defaultExt));
}

}  // namespace

QString QtFront::firstFolder() {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

std::optional<std::string> QtFront::chooseFile(QFileDialog& dialog, const QString& startDir) {
  dialog.setDirectory(startDir);
  if (runModal(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return std::nullopt;
  // The chosen file's own folder: a whole path typed into the name field leaves the dialog
  // showing the folder it started in.
  const QString chosen = dialog.selectedFiles().first();
  lastChosenDir_ = QFileInfo(chosen).absolutePath();
  return S(chosen);
}

std::optional<std::string> QtFront::openFile(const FileDialogSpec& spec) {
  if (!nextChoice_.isEmpty()) {
    const QString chosen = std::exchange(nextChoice_, QString());
    lastChosenDir_ = QFileInfo(chosen).absolutePath();
    return S(chosen);
  }
  QFileDialog dialog(dialogParent(), Q(spec.title));
  SetUpFileDialog(dialog, "OpenDialog1", spec);
  // Any file can be picked; how it is read still follows its name.
  dialog.setNameFilter(QtFileFilter(spec.filter) + ";;All files (*)");
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  const QString fallback = lastChosenDir_.isEmpty() ? firstFolder() : lastChosenDir_;
  return chooseFile(dialog, spec.startDir.empty() ? fallback : Q(spec.startDir));
}

std::optional<std::string> QtFront::saveFile(const FileDialogSpec& spec) {
  QFileDialog dialog(dialogParent(), Q(spec.title));
  SetUpFileDialog(dialog, "SaveDialog1", spec);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // SaveDialog1TypeChange: the first file type makes "hex" the default extension, the
  // second "bin".
  const QStringList types = dialog.nameFilters();
  QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                   [&dialog, types](const QString& chosen) {
                     const qsizetype i = types.indexOf(chosen);
                     if (i == 0) dialog.setDefaultSuffix("hex");
                     if (i == 1) dialog.setDefaultSuffix("bin");
                   });
  // One save dialog serves every read: it opens on the file type of its last use, with the
  // default extension that type gave. A filter without that type shows its first type with
  // the initial extension, so the extension appended never contradicts the type shown.
  if (saveType_ < types.size()) {
    dialog.selectNameFilter(types[saveType_]);
    if (!saveSuffix_.isEmpty()) dialog.setDefaultSuffix(saveSuffix_);
  }
  // Where the last chosen file is, never the program's working folder.
  auto chosen = chooseFile(dialog, lastChosenDir_.isEmpty() ? firstFolder() : lastChosenDir_);
  if (chosen) {
    saveType_ = std::max<qsizetype>(0, types.indexOf(dialog.selectedNameFilter()));
    saveSuffix_ = dialog.defaultSuffix();
  }
  return chosen;
}

void QtFront::setTitle(const std::string& title) {
  main_.setWindowTitle(Q(title));
}

void QtFront::setPage(int pageIndex) {
  if (pageIndex >= 0 && pageIndex < main_.Notebook1->count())
    main_.Notebook1->setCurrentIndex(pageIndex);
}

void QtFront::setCardSelection(int cardIndex) {
  main_.cbxChip->setCurrentIndex(cardIndex >= 0 && cardIndex < main_.cbxChip->count() ? cardIndex
                                                                                      : -1);
}

void QtFront::setCardHint(const std::string& hint) {
  main_.cbxChip->setToolTip(Q(hint));
}

void QtFront::setFavourites(const std::vector<std::string>& names) {
  main_.setFavouriteEntries(names);
}

void QtFront::minimize() {
  // A dump inside the main window goes with it.
  dumpMinimised_ = dump_.isWindow() && dump_.isVisible() && !dump_.isMinimized();
  if (dumpMinimised_) dump_.showMinimized();
  main_.showMinimized();
  processPaintEvents();
}

void QtFront::restore() {
  if (dumpMinimised_) dump_.showNormal();
  dumpMinimised_ = false;
  main_.showNormal();
  main_.raise();
  main_.activateWindow();
  processPaintEvents();
}

void QtFront::setDumpTabs(const std::vector<std::string>& tabs) {
  dump_.setTabs(tabs);
}

void QtFront::setDumpRows(int page, const std::vector<DumpRow>& rows) {
  dump_.setRows(page, rows);
}

void QtFront::selectDumpPage(int index) {
  dump_.selectPage(index);
}

void QtFront::showDump() {
  dump_.showDump();
}

}  // namespace tarvik::ui
