#include "ui/main_window.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include "card/catalogue.h"
#include "ops/session.h"
#include "ui/check_card.h"
#include "ui/favor_name.h"
#include "ui/items.h"
#include "ui/guide_window.h"
#include "ui/log_window.h"
#include "ui/port.h"
#include "ui/qt_front.h"

namespace tarvik::ui {
namespace {

// A Session handler for a button, by the handler's name.
#define HANDLER(name) [](Session& s) { s.name(); }

const QColor kReadColour(0x00, 0x80, 0x00);   // green
const QColor kWriteColour(0x80, 0x00, 0x00);  // maroon

QGroupBox* Group(QWidget* parent, const char* name, const QString& caption, QRect geometry,
                 const QColor* colour = nullptr) {
  auto* box = new QGroupBox(caption, parent);
  box->setObjectName(name);
  box->setGeometry(geometry);
  if (colour) {
    QPalette pal = box->palette();
    pal.setColor(QPalette::WindowText, *colour);
    box->setPalette(pal);
  }
  return box;
}

QLabel* Text(QWidget* parent, const char* name, const QString& caption, QRect geometry) {
  auto* label = new QLabel(caption, parent);
  label->setObjectName(name);
  label->setGeometry(geometry);
  label->setTextFormat(Qt::PlainText);  // what looks like markup is shown as it is
  return label;
}

// A menu item's caption showing `text` as it is: "&" would otherwise mark a shortcut letter
// and vanish from the caption.
QString MenuCaption(QString text) {
  return text.replace('&', "&&");
}

}  // namespace

void DoubleClickGroup::mouseDoubleClickEvent(QMouseEvent* event) {
  QGroupBox::mouseDoubleClickEvent(event);
  Q_EMIT doubleClicked();
}

FileNameLabel::FileNameLabel(QWidget* parent) : QWidget(parent) {
  setAcceptDrops(true);
}

QString FileNameLabel::droppedFile(const QMimeData* data) {
  if (!data || !data->hasUrls() || data->urls().size() != 1) return {};
  const QUrl url = data->urls().first();
  if (!url.isLocalFile()) return {};
  const QString path = url.toLocalFile();
  const QString suffix = QFileInfo(path).suffix().toLower();
  return suffix == "hex" || suffix == "bin" ? path : QString();
}

// A dropped file is only named, never taken: the drop is accepted as a copy (or, where the
// source offers no copy, as a link), never as a move, after which a file manager that
// honours the action would delete the user's file.
bool FileNameLabel::acceptAsCopy(QDropEvent* event) {
  if (droppedFile(event->mimeData()).isEmpty()) return false;
  const Qt::DropActions offered = event->possibleActions();
  if (offered & Qt::CopyAction) {
    event->setDropAction(Qt::CopyAction);
  } else if (offered & Qt::LinkAction) {
    event->setDropAction(Qt::LinkAction);
  } else {
    event->ignore();
    return false;
  }
  event->accept();
  return true;
}

void FileNameLabel::dragEnterEvent(QDragEnterEvent* event) { acceptAsCopy(event); }

void FileNameLabel::dragMoveEvent(QDragMoveEvent* event) { acceptAsCopy(event); }

void FileNameLabel::dropEvent(QDropEvent* event) {
  if (acceptAsCopy(event)) Q_EMIT fileDropped(droppedFile(event->mimeData()));
}

void FileNameLabel::setText(const QString& text) {
  text_ = text;
  update();
}

void FileNameLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QString shown = fontMetrics().elidedText(text_, Qt::ElideMiddle, width());
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

void StatusLabel::setText(const QString& text) {
  ++changes_;
  QLabel::setText(text);
  updateHint();
}

QString StatusLabel::shownText() const {
  return fontMetrics().elidedText(text(), Qt::ElideLeft, contentsRect().width());
}

void StatusLabel::updateHint() {
  setToolTip(shownText() == text() ? QString() : text());
}

void StatusLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  updateHint();
}

void StatusLabel::paintEvent(QPaintEvent*) {
  // The end of a workflow's line ("Ok!", "Ошибка!") is what matters: it stays in view.
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

TfmMain::TfmMain(QWidget* parent) : QMainWindow(parent) {
  setObjectName("fmMain");
  setWindowTitle(kInitialCaption);
  setWindowIconText(kAppTitle);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

  auto* client = new QWidget(this);
  client->setObjectName("client");
  client->setFixedSize(kClientWidth, kClientHeight);
  setCentralWidget(client);

  Notebook1 = new QStackedWidget(client);
  Notebook1->setObjectName("Notebook1");
  Notebook1->setGeometry(4, 4, 409, 221);
  Notebook1->addWidget(buildPicPage());
  Notebook1->addWidget(buildAvrPage());
  Notebook1->setCurrentIndex(0);

  Image1 = new QLabel(client);
  Image1->setObjectName("Image1");
  Image1->setGeometry(4, 229, 200, 44);
  Image1->setPixmap(QPixmap(":/tarvik/logo.png"));
  Image1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  Text(client, "Label1", "Программируем:", QRect(212, 228, 201, 16));
  cbxChip = new QComboBox(client);
  cbxChip->setObjectName("cbxChip");
  cbxChip->setGeometry(212, 245, 201, 22);
  cbxChip->setEditable(false);
  cbxChip->setFocusPolicy(Qt::ClickFocus);  // skipped by the Tab key
  for (const CardTypeInfo& card : kCardTypes) cbxChip->addItem(QString::fromUtf8(card.text));
  cbxChip->setCurrentIndex(-1);
  cbxChip->view()->setMinimumWidth(cbxChip->view()->sizeHintForColumn(0) + 24);
  connect(cbxChip, &QComboBox::activated, this,
          [this](int index) { runSession([index](Session& s) { s.cbxChipChange(index); }); });

  lbStatus = new StatusLabel(client);
  lbStatus->setObjectName("lbStatus");
  lbStatus->setGeometry(4, 275, 409, 16);
  lbStatus->setTextFormat(Qt::PlainText);
  lbStatus->setText("Состояние");

  ProgressBar1 = new QProgressBar(client);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setGeometry(0, kClientHeight - 10, kClientWidth, 10);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);

  buildMenus();
  // The client area is fixed; the window is its size plus the menu bar.
  // The menus stay inside the fixed-size window, also on desktops with a global menu bar.
  menuBar()->setNativeMenuBar(false);
  setFixedSize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
}

QPushButton* TfmMain::button(QWidget* parent, const char* name, const QString& caption,
                             QRect geometry, std::function<void(Session&)> handler, bool bold) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  b->setGeometry(geometry);
  b->setAutoDefault(false);
  if (bold) {
    QFont f = b->font();
    f.setBold(true);
    b->setFont(f);
  }
  connect(b, &QPushButton::clicked, this, [this, handler] { runSession(handler); });
  return b;
}

FileNameLabel* TfmMain::fileLabel(QWidget* parent, const char* name, QRect geometry,
                                  std::function<void(Session&)> buttonHandler) {
  auto* label = new FileNameLabel(parent);
  label->setObjectName(name);
  label->setGeometry(geometry);
  // A dropped file is the label's button with its dialog answered by that file.
  connect(label, &FileNameLabel::fileDropped, this, [this, buttonHandler](const QString& path) {
    runSession([this, &buttonHandler, &path](Session& s) {
      front_->chooseNextFile(path);
      buttonHandler(s);
      front_->chooseNextFile({});
    });
  });
  return label;
}

QLabel* TfmMain::favouriteLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);  // a favourite's name is free text
  QFont f = label->font();
  f.setBold(true);
  f.setUnderline(true);
  label->setFont(f);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, Qt::blue);
  label->setPalette(pal);
  label->setAutoFillBackground(true);  // it stands on the group's frame line
  placeFavouriteLabel(label);
  return label;
}

void TfmMain::placeFavouriteLabel(QLabel* label) {
  // Right-aligned on the top line of the " Файлы " group, as wide as its text.
  const int right = 400;
  const int maxWidth = 300;
  const QString full = label->text();
  const int width =
      full.isEmpty() ? 0 : std::min(label->fontMetrics().horizontalAdvance(full) + 6, maxWidth);
  label->setGeometry(right - width, 0, width, 15);
  label->setVisible(!full.isEmpty());
}

QWidget* TfmMain::buildPicPage() {
  auto* page = new QWidget;
  page->setObjectName("PicPage");

  QGroupBox* files = Group(page, "GroupBox1", " Файлы ", QRect(0, 0, 409, 70));
  button(files, "btPic_File_Name", "PIC ", QRect(8, 17, 80, 23), HANDLER(btPic_File_NameClick));
  lbPicFileName =
      fileLabel(files, "lbPicFileName", QRect(94, 20, 307, 17), HANDLER(btPic_File_NameClick));
  button(files, "btPic_EE_File_Name", "EEPROM", QRect(8, 42, 80, 23),
         HANDLER(btPic_EE_File_NameClick));
  lbEEFileName =
      fileLabel(files, "lbEEFileName", QRect(94, 45, 307, 17), HANDLER(btPic_EE_File_NameClick));
  stPIC_Favor = favouriteLabel(files, "stPIC_Favor");

  QGroupBox* read = Group(page, "GroupBox2", " Прочитать ", QRect(0, 74, 118, 147), &kReadColour);
  button(read, "btReadPic", "PIC", QRect(10, 22, 98, 30), HANDLER(btReadPicClick));
  button(read, "btReadPIC_EE", "EEPROM", QRect(10, 62, 98, 30), HANDLER(btReadPIC_EEClick));
  button(read, "btPicReadCard", "Карту", QRect(10, 102, 98, 30), HANDLER(btPicReadCardClick), true);

  QGroupBox* write =
      Group(page, "GroupBox3", " Записать ", QRect(122, 74, 118, 147), &kWriteColour);
  button(write, "btWritePic", "PIC", QRect(10, 22, 98, 30), HANDLER(btWritePicClick));
  button(write, "btWritePicEE", "EEPROM", QRect(10, 62, 98, 30), HANDLER(btWritePicEEClick));
  button(write, "btPicWriteCard", "Карту", QRect(10, 102, 98, 30), HANDLER(btPicWriteCardClick),
         true);

  QGroupBox* config = Group(page, "GroupBox4", " Конфигурация PIC-a ", QRect(244, 74, 165, 147));
  edPIC_CF = new QLineEdit("FFFF", config);
  edPIC_CF->setObjectName("edPIC_CF");
  edPIC_CF->setGeometry(10, 22, 62, 23);
  // Letters typed become capitals; the Session sees every edit made by the user.
  connect(edPIC_CF, &QLineEdit::textEdited, this, [this](const QString& typed) {
    const QString upper = typed.toUpper();
    if (upper != typed) {
      const int cursor = edPIC_CF->cursorPosition();
      edPIC_CF->setText(upper);
      edPIC_CF->setCursorPosition(cursor);
    }
    runSession([text = upper.toStdString()](Session& s) { s.edPIC_CFChange(text); });
  });
  button(config, "btPIC_Write_CF", "Записать", QRect(78, 21, 77, 25), HANDLER(btPIC_Write_CFClick));
  button(config, "btPIC_Read_CF", "Прочитать", QRect(78, 50, 77, 25), HANDLER(btPIC_Read_CFClick));
  button(config, "SpeedButton22", "Стереть PIC", QRect(10, 82, 145, 25),
         HANDLER(SpeedButton22Click));
  Text(config, "Label2", "ID:", QRect(10, 118, 24, 17));
  lbPIC_ID = Text(config, "lbPIC_ID", "", QRect(34, 118, 121, 17));
  return page;
}

QWidget* TfmMain::buildAvrPage() {
  auto* page = new QWidget;
  page->setObjectName("AvrPage");

  QGroupBox* files = Group(page, "GroupBox6", " Файлы ", QRect(0, 0, 409, 92));
  button(files, "btAVR_PM_File", "AVR Flash", QRect(8, 16, 104, 23), HANDLER(btAVR_PM_FileClick));
  lbAVR_PM_File =
      fileLabel(files, "lbAVR_PM_File", QRect(118, 19, 283, 17), HANDLER(btAVR_PM_FileClick));
  button(files, "btAVR_DM_File", "AVR Int EEPROM", QRect(8, 41, 104, 23),
         HANDLER(btAVR_DM_FileClick));
  lbAVR_DM_File =
      fileLabel(files, "lbAVR_DM_File", QRect(118, 44, 283, 17), HANDLER(btAVR_DM_FileClick));
  button(files, "btAVR_EE_File", "Ext EEPROM", QRect(8, 66, 104, 23), HANDLER(btAVR_EE_FileClick));
  lbAVR_EE_File =
      fileLabel(files, "lbAVR_EE_File", QRect(118, 69, 283, 17), HANDLER(btAVR_EE_FileClick));
  stAVR_Favor = favouriteLabel(files, "stAVR_Favor");

  QGroupBox* read = Group(page, "GroupBox7", " Прочитать ", QRect(0, 96, 118, 125), &kReadColour);
  button(read, "btAVR_RD_PM", "AVR Flash", QRect(8, 17, 102, 24), HANDLER(btAVR_RD_PMClick));
  button(read, "btAVR_RD_DM", "AVR Int EEPROM", QRect(8, 43, 102, 24), HANDLER(btAVR_RD_DMClick));
  button(read, "btAVR_RD_EE", "Ext EEPROM", QRect(8, 69, 102, 24), HANDLER(btAVR_RD_EEClick));
  button(read, "btAVR_RD_CARD", "Карту", QRect(8, 95, 102, 24), HANDLER(btAVR_RD_CARDClick), true);

  QGroupBox* write =
      Group(page, "GroupBox8", " Записать ", QRect(122, 96, 118, 125), &kWriteColour);
  button(write, "btAVR_WR_PM", "AVR Flash", QRect(8, 17, 102, 24), HANDLER(btAVR_WR_PMClick));
  button(write, "btAVR_WR_DM", "AVR Int EEPROM", QRect(8, 43, 102, 24), HANDLER(btAVR_WR_DMClick));
  button(write, "btAVR_WR_EE", "Ext EEPROM", QRect(8, 69, 102, 24), HANDLER(btAVR_WR_EEClick));
  button(write, "btAVR_WR_CARD", "Карту", QRect(8, 95, 102, 24), HANDLER(btAVR_WR_CARDClick), true);

  GroupBox5 = new DoubleClickGroup(" Режим защиты AVR-a ", page);
  GroupBox5->setObjectName("GroupBox5");
  GroupBox5->setGeometry(244, 96, 165, 125);
  connect(GroupBox5, &DoubleClickGroup::doubleClicked, this,
          [this] { runSession(HANDLER(GroupBox5DblClick)); });
  button(GroupBox5, "btAVR_WR_LB", "Установить защиту", QRect(8, 17, 149, 24),
         HANDLER(btAVR_WR_LBClick));
  button(GroupBox5, "btAVR_Erase", "Стереть AVR", QRect(8, 43, 149, 24), HANDLER(btAVR_EraseClick));
  button(GroupBox5, "btAVR_RD_LB", "Прочитать ID", QRect(8, 69, 149, 24),
         HANDLER(btAVR_RD_LBClick));
  Text(GroupBox5, "Label3", "AVR ID:", QRect(8, 99, 50, 17));
  lbAVR_ID = Text(GroupBox5, "lbAVR_ID", "", QRect(58, 99, 99, 17));
  return page;
}

void TfmMain::buildMenus() {
  auto item = [this](QMenu* menu, const char* name, const QString& caption,
                     std::function<void()> handler) {
    QAction* a = menu->addAction(caption);
    a->setObjectName(name);
    connect(a, &QAction::triggered, this, [handler] { handler(); });
    return a;
  };
  auto session = [this](std::function<void(Session&)> handler) {
    return [this, handler] { runSession(handler); };
  };
  // The items that show a dialog first run through run() like the Session handlers.
  auto dialog = [this](void (TfmMain::*handler)()) {
    return [this, handler] { run([this, handler] { (this->*handler)(); }); };
  };

  QMenu* file = menuBar()->addMenu("Файл");
  file->setObjectName("N1");
  item(file, "N5", "Перечитать файлы", session(HANDLER(N5Click)));
  item(file, "N4", "Очистить имена файлов", session(HANDLER(N4Click)));
  item(file, "miRestoreCard", "Восстановить карточку", session(HANDLER(miRestoreCardClick)));
  file->addSeparator()->setObjectName("N3");
  item(file, "N2", "Выход", [this] { close(); });

  mnFavor = menuBar()->addMenu("Избранное");
  mnFavor->setObjectName("mnFavor");
  miAddFavor = item(mnFavor, "miAddFavor", "Добавить", dialog(&TfmMain::acAddFavorExecute));
  miSortFavor = item(mnFavor, "miSortFavor", "Упорядочить", dialog(&TfmMain::miSortFavorClick));
  mnFavor->addSeparator()->setObjectName("N6");

  QMenu* settings = menuBar()->addMenu("Настройки");
  settings->setObjectName("N7");
  item(settings, "miPort", "Выбрать COM-порт", dialog(&TfmMain::miPortClick));
  item(settings, "miCard", "Сигнал наличия карты", dialog(&TfmMain::miCardClick));
  miLog = item(settings, "miLog", "Журнал", [this] {
    if (log) log->showLog();
  });

  QMenu* mode = menuBar()->addMenu("Режим");
  mode->setObjectName("N8");
  item(mode, "SmartMouse", "Эмуляция \"Smart Mouse\" (безопасный)",
       session(HANDLER(SmartMouseClick)));
  item(mode, "SmartMouse1", "Эмуляция \"Smart Mouse\" (принудительный)",
       session(HANDLER(SmartMouse1Click)));
  item(mode, "JDM", "Эмуляция \"JDM\", \"PonyProg\" (PIC, EEPROM)", session(HANDLER(JDMClick)));
  item(mode, "PonyProgPIC", "Эмуляция \"JDM\", \"PonyProg\" (AVR)",
       session(HANDLER(PonyProgPICClick)));

  QMenu* help = menuBar()->addMenu("Помощь");
  help->setObjectName("N9");
  miHomePage = item(help, "miHomePage", "", [this] { miHomePageClick(); });
}

void TfmMain::attach(Session& session, QtFront& front, TfmPort& port, TfmCheckCard& checkCard,
                     TfmItems& items, TfmFavorName& favorName, const QString& homePage) {
  session_ = &session;
  front_ = &front;
  port_ = &port;
  checkCard_ = &checkCard;
  items_ = &items;
  favorName_ = &favorName;
  homePage_ = homePage;
  miHomePage->setText(homePage.isEmpty() ? QString("Руководство пользователя")
                                         : MenuCaption(homePage));
  qApp->installEventFilter(this);
}

void TfmMain::run(const std::function<void()>& handler) {
  if (busy_) return;
  busy_ = true;
  const quint64 statusChanges = lbStatus->changes();
  try {
    handler();
  } catch (const RunStopped&) {
    // Between two commands: the box is waiting for the next one.
  }
  // Input that arrived while the handler ran was held back; it meets the busy window now
  // and is dropped, so a click made during a transfer never starts a second one after it.
  QCoreApplication::processEvents();
  if (lbStatus->changes() != statusChanges) addToLog(lbStatus->text());
  if (transferShown_) {
    transferShown_ = false;
    for (QWidget* w : transferControls()) w->setEnabled(true);
    if (focusBeforeTransfer_) focusBeforeTransfer_->setFocus();
    QApplication::restoreOverrideCursor();
  }
  busy_ = false;
  if (afterRun) afterRun();
  if (closePending_) {
    closePending_ = false;
    close();
  }
}

std::vector<QWidget*> TfmMain::transferControls() const {
  std::vector<QWidget*> controls{cbxChip, edPIC_CF};
  for (QPushButton* b : Notebook1->findChildren<QPushButton*>()) controls.push_back(b);
  return controls;
}

void TfmMain::showTransfer() {
  if (!busy_ || transferShown_) return;
  transferShown_ = true;
  focusBeforeTransfer_ = QApplication::focusWidget();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  for (QWidget* w : transferControls()) w->setEnabled(false);
}

void TfmMain::addToLog(const QString& text) {
  if (log) log->add(text);
}

void TfmMain::runSession(const std::function<void(Session&)>& handler) {
  if (!session_) return;
  run([this, &handler] { handler(*session_); });
}

QWidget* TfmMain::label(Label which) const {
  switch (which) {
    case Label::PicFileName:
      return lbPicFileName;
    case Label::EEFileName:
      return lbEEFileName;
    case Label::AvrPmFile:
      return lbAVR_PM_File;
    case Label::AvrDmFile:
      return lbAVR_DM_File;
    case Label::AvrEeFile:
      return lbAVR_EE_File;
    case Label::PicFavor:
      return stPIC_Favor;
    case Label::AvrFavor:
      return stAVR_Favor;
    case Label::PicId:
      return lbPIC_ID;
    case Label::AvrId:
      return lbAVR_ID;
    default:
      return nullptr;
  }
}

QString TfmMain::labelText(Label which) const {
  QWidget* w = label(which);
  if (auto* f = qobject_cast<FileNameLabel*>(w)) return f->text();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  return {};
}

void TfmMain::setLabelText(Label which, const QString& text) {
  QWidget* w = label(which);
  if (auto* f = qobject_cast<FileNameLabel*>(w)) {
    f->setText(text);
  } else if (auto* l = qobject_cast<QLabel*>(w)) {
    l->setText(text);
    if (l == stPIC_Favor || l == stAVR_Favor) placeFavouriteLabel(l);
  }
}

void TfmMain::setFavouriteEntries(const std::vector<std::string>& names) {
  for (QAction* a : favouriteEntries_) {
    mnFavor->removeAction(a);
    delete a;
  }
  favouriteEntries_.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    QAction* a = mnFavor->addAction(MenuCaption(QString::fromStdString(names[i])));
    a->setObjectName(QString("Favourite%1").arg(i));
    const int position = static_cast<int>(i);
    connect(a, &QAction::triggered, this,
            [this, position] { runSession([position](Session& s) { s.ItemClick(position); }); });
    favouriteEntries_.push_back(a);
  }
}

void TfmMain::miPortClick() {
  if (!session_) return;
  const QString inUse = QString::fromStdString(session_->portName());
  QStringList extra = extraPorts ? extraPorts() : MachinePorts();
  port_->setPorts(extra);
  port_->selectPort(inUse);
  if (front_->runModal(*port_) != QDialog::Accepted) {
    port_->selectPort(inUse);  // the next opening shows the port in use
    return;
  }
  session_->choosePort(port_->chosenPort().toStdString());
}

void TfmMain::miCardClick() {
  if (!session_) return;
  checkCard_->load(session_->checkCardEnable(), session_->checkCardInvert());
  front_->runModal(*checkCard_);
  // Every close, by "Ok" or by the frame, stores both boxes.
  session_->setCardCheck(checkCard_->enableChecked(), checkCard_->invertChecked());
}

void TfmMain::acAddFavorExecute() {
  if (!session_) return;
  if (front_->runModal(*favorName_) != QDialog::Accepted) return;
  session_->acAddFavorExecute(favorName_->name().toStdString());
}

void TfmMain::miSortFavorClick() {
  if (!session_) return;
  std::vector<std::string> names;
  for (const Favourite& f : session_->favourites()) names.push_back(f.Name);
  items_->fill(names);
  if (front_->runModal(*items_) != QDialog::Accepted) return;
  session_->applyFavouriteOrder(items_->order());
}

void TfmMain::miHomePageClick() {
  if (homePage_.isEmpty()) {
    const QString guide = guidePath ? guidePath() : QString();
    if (QFileInfo::exists(guide)) {
      if (!guide_) {
        guide_ = new TfmGuide(this);
        guide_->openExternal = [this](const QUrl& url) { return openUrl(url); };
      }
      guide_->showGuide(guide);
    } else if (front_)
      front_->message(("Файл не найден: " + guide).toStdString());
    return;
  }
  const QUrl url(homePage_, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) return;
  openUrl(url);
}

namespace {
constexpr int kFormShowLatestMs = 1000;
}  // namespace

void TfmMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (shown_) return;
  shown_ = true;
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - frameGeometry().center() + pos());
  // The window is not on the screen yet: the first-showing steps (whose board check can
  // block for half a second, and whose messages must stand in front of the window) wait
  // for it to be exposed; a window that never is exposed (started minimised) runs them
  // soon anyway.
  QTimer::singleShot(kFormShowLatestMs, this, [this] { formShowOnce(); });
}

void TfmMain::formShowOnce() {
  if (formShown_) return;
  formShown_ = true;
  repaint();
  if (onFormShow) run(onFormShow);
}

void TfmMain::holdClose() {
  // Closing in the middle of a transfer would leave the card half written and the handler
  // running on a dead window: close when it has finished.
  if (!busy_) return;
  if (!closePending_) addToLog("Программа закроется, когда закончится работа с программатором.");
  closePending_ = true;
  showTransfer();
}

void TfmMain::closeEvent(QCloseEvent* event) {
  if (busy_) {
    holdClose();
    event->ignore();
    return;
  }
  event->accept();
  if (!formShown_ && shown_) formShowOnce();  // the settings are read before they are written
  if (!destroyed_) {
    destroyed_ = true;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w != this) w->hide();
    if (onFormDestroy) onFormDestroy();
  }
}

bool TfmMain::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Expose && shown_ && !formShown_ && watched == windowHandle() &&
      windowHandle()->isExposed()) {
    // After this exposure has been handled and the window drawn.
    QMetaObject::invokeMethod(
        this, [this] { formShowOnce(); }, Qt::QueuedConnection);
  }
  // The window's key preview: the space bar writes the whole card of the page in view,
  // whatever control of this window has the focus.
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget && widget->window() == this && !QApplication::activeModalWidget()) {
      runSession(HANDLER(FormKeyDownSpace));
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace tarvik::ui
