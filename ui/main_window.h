// uMain: the main window TfmMain. It holds the controls and wires each one to its Session
// handler; the workflows themselves live in the Session.
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <array>
#include <functional>
#include <string>

#include "ops/front.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMimeData;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QUrl;

namespace tarvik {
class Session;
}

namespace tarvik::ui {

class QtFront;
class TfmPort;
class TfmCheckCard;
class TfmItems;
class TfmFavorName;

// A group box that reports double-clicks on its own area (not on its buttons).
class DoubleClickGroup : public QGroupBox {
  Q_OBJECT
 public:
  using QGroupBox::QGroupBox;
 Q_SIGNALS:
  void doubleClicked();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// A file-name label: keeps the whole path as its text and, when it does not fit, shows it
// shortened in the middle, so that the folder's start and the file's own name stay visible.
// A .hex or .bin file dropped on it is reported by fileDropped.
class FileNameLabel : public QWidget {
  Q_OBJECT
 public:
  explicit FileNameLabel(QWidget* parent);
  QString text() const { return text_; }
  void setText(const QString& text);
  // The one local .hex or .bin file that `data` carries, else empty.
  static QString droppedFile(const QMimeData* data);
 Q_SIGNALS:
  void fileDropped(const QString& path);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  static bool acceptAsCopy(QDropEvent* event);
  QString text_;
};

// The status line: its text is the whole status; when the text is wider than the label the
// label shows its end, with "…" in front, and carries the whole text as its tool tip.
class StatusLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
  void setText(const QString& text);
  // What the label shows of its text.
  QString shownText() const;
  // Counts the changes of the text, so that a caller sees whether a handler set it.
  quint64 changes() const { return changes_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void updateHint();
  quint64 changes_ = 0;
};

class TfmLog;
class TfmGuide;

// Thrown out of a running handler to end it between two exchanges with the box (the session
// is ending); run() catches it.
struct RunStopped {};

class TfmMain : public QMainWindow {
  Q_OBJECT
 public:
  // The client area below the menu bar.
  static constexpr int kClientWidth = 417;
  static constexpr int kClientHeight = 303;

  explicit TfmMain(QWidget* parent = nullptr);

  // Connects the window to the session and the dialogs; called once, after every window
  // exists. `homePage` is the address of the "Помощь" item.
  void attach(Session& session, QtFront& front, TfmPort& port, TfmCheckCard& checkCard,
              TfmItems& items, TfmFavorName& favorName, const QString& homePage);

  // Run once on first showing (reads the settings and checks the board), and once when the
  // window closes (closes the port and writes the settings).
  std::function<void()> onFormShow;
  // True once the first-showing steps have run (the window is on the screen by then).
  bool formShown() const { return formShown_; }
  std::function<void()> onFormDestroy;
  // The entries the port dialog offers after the fixed five (default: this machine's ports).
  std::function<QStringList()> extraPorts;
  // Opens a web address; replaceable so that tests see what would be opened.
  std::function<bool(const QUrl&)> openUrl;
  // The user's guide, opened by "Помощь" when it has no web address.
  std::function<QString()> guidePath;

  // Runs one handler. While it runs, further handlers are refused (user input is not
  // processed meanwhile, but paint events are; see QtFront). A handler ended by RunStopped
  // ends there.
  void run(const std::function<void()>& handler);
  bool busy() const { return busy_; }
  // Runs after every handler, once run() is no longer busy.
  std::function<void()> afterRun;
  // A close request that comes while a handler runs: the window closes when it has ended.
  void holdClose();
  bool closePending() const { return closePending_; }
  // True once the closing steps (onFormDestroy) have run.
  bool formDestroyed() const { return destroyed_; }
  // A running handler has started talking to the box: the wait cursor over the program's
  // windows and the controls whose input would be dropped shown disabled, until run() ends.
  void showTransfer();
  bool transferShown() const { return transferShown_; }

  // The log window ("Журнал"); messages and the last status line of each handler go there.
  TfmLog* log = nullptr;
  // The user's guide window, made when "Помощь" first opens it; null until then.
  TfmGuide* guide() const { return guide_; }
  void addToLog(const QString& text);

  // The labels the Front reads and writes (the dump captions live in TfmDump).
  QWidget* label(Label which) const;
  QString labelText(Label which) const;
  void setLabelText(Label which, const QString& text);
  // The favourite menu entries, after the three fixed entries of mnFavor.
  void setFavouriteEntries(const std::vector<std::string>& names);

  // Menu handlers that show a dialog first.
  void miPortClick();
  void miCardClick();
  void miSortFavorClick();
  void acAddFavorExecute();
  void miHomePageClick();

  // Controls, by the names the handlers and the Front use.
  QStackedWidget* Notebook1;
  QComboBox* cbxChip;
  StatusLabel* lbStatus;
  QProgressBar* ProgressBar1;
  QLabel* Image1;
  QLineEdit* edPIC_CF;
  QLabel* lbPIC_ID;
  QLabel* lbAVR_ID;
  QLabel* stPIC_Favor;
  QLabel* stAVR_Favor;
  FileNameLabel* lbPicFileName;
  FileNameLabel* lbEEFileName;
  FileNameLabel* lbAVR_PM_File;
  FileNameLabel* lbAVR_DM_File;
  FileNameLabel* lbAVR_EE_File;
  DoubleClickGroup* GroupBox5;
  QMenu* mnFavor;
  QAction* miAddFavor;
  QAction* miSortFavor;
  QAction* miHomePage;
  QAction* miLog;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* buildPicPage();
  QWidget* buildAvrPage();
  void buildMenus();
  QPushButton* button(QWidget* parent, const char* name, const QString& caption, QRect geometry,
                      std::function<void(Session&)> handler, bool bold = false);
  FileNameLabel* fileLabel(QWidget* parent, const char* name, QRect geometry,
                           std::function<void(Session&)> buttonHandler);
  QLabel* favouriteLabel(QWidget* parent, const char* name);
  void placeFavouriteLabel(QLabel* label);
  // The controls shown disabled while a transfer runs.
  std::vector<QWidget*> transferControls() const;
  // The first-showing steps, once: the window is drawn first.
  void formShowOnce();
  // Runs a Session handler through run(), once a session is attached.
  void runSession(const std::function<void(Session&)>& handler);

  Session* session_ = nullptr;
  QtFront* front_ = nullptr;
  TfmPort* port_ = nullptr;
  TfmCheckCard* checkCard_ = nullptr;
  TfmItems* items_ = nullptr;
  TfmFavorName* favorName_ = nullptr;
  QString homePage_;
  TfmGuide* guide_ = nullptr;
  bool shown_ = false;
  bool formShown_ = false;
  bool busy_ = false;
  bool transferShown_ = false;
  QPointer<QWidget> focusBeforeTransfer_;  // a disabled control loses the focus
  bool closePending_ = false;
  bool destroyed_ = false;
  std::vector<QAction*> favouriteEntries_;
};

}  // namespace tarvik::ui
