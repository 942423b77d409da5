// The dump window's first place, the file dialogs' start folder and files dropped on labels.
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QUrl>

#include "tests/ui/fixture.h"
#include "ui/dump.h"

namespace tarvik::ui::test {
namespace {

struct PlacementCase {
  const char* name;
  QRect mainFrame;
  QRect screen;
  QPoint main, dump;
};

// Both windows are seen: the dump beside the main window where there is room, the main
// window moved aside where there is not, and on a screen too narrow for the pair the dump
// ends above the main window's status line.
TEST(DumpPlacement, BothWindowsAreSeen) {
  const QSize dump(452, 525);
  const int statusTop = 275 + 45;  // the status line, from the main frame's top
  const QRect wide(0, 0, 1920, 1080);
  const PlacementCase cases[] = {
      {"right", QRect(100, 100, 419, 345), wide, {100, 100}, {519, 100}},
      {"left", QRect(1400, 200, 419, 345), wide, {1400, 200}, {948, 200}},
      {"right_exactly_fits", QRect(1049, 0, 419, 345), wide, {1049, 0}, {1468, 0}},
      {"raised_to_fit", QRect(100, 900, 419, 345), wide, {100, 900}, {519, 1080 - 525}},
      // centred on 1024 x 768 and 1280 x 800: the main window moves aside
      {"centred_1024", QRect(302, 199, 419, 370), QRect(0, 0, 1024, 768), {153, 199}, {572, 199}},
      {"centred_1280", QRect(430, 215, 419, 370), QRect(0, 0, 1280, 800), {409, 215}, {828, 215}},
      {"more_room_left", QRect(420, 100, 419, 370), QRect(0, 0, 1024, 768), {452, 100}, {0, 100}},
      // 800 x 600: each at its edge, the dump above the status line
      {"narrow", QRect(190, 127, 419, 370), QRect(0, 0, 800, 600), {0, 230}, {348, 25}},
      {"too_low_a_screen", QRect(0, 0, 419, 345), QRect(0, 0, 1920, 500), {0, 0}, {734, -12}},
      {"second_screen", QRect(2000, 100, 419, 345), QRect(1920, 0, 1280, 1024), {2000, 100},
       {2419, 100}},
  };
  for (const PlacementCase& c : cases) {
    const DumpPlaces p = DumpPlacement(c.mainFrame, dump, c.screen, statusTop);
    EXPECT_EQ(p.main, c.main) << c.name;
    EXPECT_EQ(p.dump, c.dump) << c.name;
    const QRect mainAt(p.main, c.mainFrame.size()), dumpAt(p.dump, dump);
    if (dump.height() > c.screen.height()) continue;
    if (c.screen.width() >= c.mainFrame.width() + dump.width()) {
      EXPECT_FALSE(mainAt.intersects(dumpAt)) << c.name;
    }
    EXPECT_TRUE(dumpAt.bottom() < mainAt.top() + statusTop || !mainAt.intersects(dumpAt))
        << c.name << ": the status line is covered";
  }
}

TEST_F(UiTest, DumpKeepsThePlaceTheUserGaveIt) {
  start();
  answer(AcceptFile(dir.filePath("a.hex")));
  click("btReadPic");
  ASSERT_TRUE(app->dump.isVisible());
  // The offscreen screen is too narrow for both windows side by side: the dump does not
  // cover the status line.
  const QRect status(app->main.lbStatus->mapToGlobal(QPoint(0, 0)), app->main.lbStatus->size());
  EXPECT_FALSE(app->dump.frameGeometry().intersects(status));
  app->dump.move(10, 20);
  app->dump.hide();
  answer(AcceptFile(dir.filePath("b.hex")));
  click("btReadPic");
  EXPECT_TRUE(app->dump.isVisible());
  EXPECT_EQ(app->dump.pos(), QPoint(10, 20));
}

// The environment that decides the user's documents folder, replaced for one test.
class UserFolders {
 public:
  explicit UserFolders(const QString& home)
      : home_(qgetenv("HOME")), config_(qgetenv("XDG_CONFIG_HOME")), cwd_(QDir::currentPath()) {
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/.config").toUtf8());
  }
  ~UserFolders() {
    qputenv("HOME", home_);
    if (config_.isEmpty())
      qunsetenv("XDG_CONFIG_HOME");
    else
      qputenv("XDG_CONFIG_HOME", config_);
    QDir::setCurrent(cwd_);
  }

 private:
  QByteArray home_, config_;
  QString cwd_;
};

TEST_F(UiTest, SaveDialogsStartInTheFolderOfTheLastChosenFile) {
  for (const char* folder : {"home/Documents", "work", "a", "b"}) QDir(dir.path()).mkpath(folder);
  QFile(dir.filePath("a/ee.bin")).open(QIODevice::WriteOnly);
  UserFolders folders(dir.filePath("home"));
  QDir::setCurrent(dir.filePath("work"));
  start();

  QString startedIn;
  auto saveIn = [&](const QString& file) {
    answerAs<QFileDialog>([&, file](QFileDialog& d) {
      startedIn = d.directory().absolutePath();
      if (file.isEmpty()) return;  // cancelled
      // The whole path typed into the name field, as a user may do.
      d.findChild<QLineEdit*>("fileNameEdit")->setText(file);
      static_cast<QDialog&>(d).accept();  // QFileDialog::accept checks the name
    });
    click("btReadPic");
  };

  saveIn("");  // a first run: the documents folder, not the working folder
  EXPECT_EQ(startedIn, dir.filePath("home/Documents"));

  QStringList openFilters;
  answerAs<QFileDialog>([&](QFileDialog& d) {
    openFilters = d.nameFilters();
    AcceptFile(dir.filePath("a/ee.bin"))(d);
  });
  click("btPic_EE_File_Name");
  EXPECT_EQ(openFilters.last(), "All files (*)");
  EXPECT_EQ(openFilters.first(), "bin, hex (*.bin *.hex)");

  saveIn(dir.filePath("b/typed.hex"));  // after an open dialog: that file's folder
  EXPECT_EQ(startedIn, dir.filePath("a"));
  ASSERT_TRUE(QFile::exists(dir.filePath("b/typed.hex")));
  saveIn("");  // after a typed whole path: the folder typed
  EXPECT_EQ(startedIn, dir.filePath("b"));
}

// A file dragged from a file manager onto one of the page's file-name labels.
struct DropCase {
  const char* label;
  const char* file;
  bool taken;
  const char* hint;  // expected hint after the drop: "" the bare name, else the name + this
};

class DroppedFile : public UiTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DroppedFile, IsChosenAsByTheLabelsButton) {
  const DropCase& c = GetParam();
  QFile f(dir.filePath(c.file));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(100, '\x5A'));
  f.close();
  link.sim.box().insertCard(9);
  start();
  const bool avr = QString(c.label).startsWith("lbAVR");
  if (avr) {
    answer(ClickMessageButton(QMessageBox::Ok));
    chooseCard(9);
    app->front.answers.clear();
  }
  const Label favourite = avr ? Label::AvrFavor : Label::PicFavor;
  app->main.setLabelText(favourite, "Карта 1");
  auto* label = find<FileNameLabel>(c.label);
  const QString before = label->text();

  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(dir.filePath(c.file))});
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(label, &enter);
  EXPECT_EQ(enter.isAccepted(), c.taken);
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(label, &drop);

  EXPECT_TRUE(app->front.dialogTitles.empty() || avr);  // no file dialog was shown
  if (!c.taken) {
    EXPECT_EQ(label->text(), before);
    EXPECT_EQ(app->main.labelText(favourite), "Карта 1");
    return;
  }
  EXPECT_EQ(label->text(), dir.filePath(c.file));
  EXPECT_EQ(app->main.labelText(favourite), "");
  EXPECT_EQ(QString::fromStdString(app->front.hint(
                avr ? (QString(c.label) == "lbAVR_PM_File" ? Label::AvrPmFile : Label::AvrEeFile)
                    : Label::EEFileName)),
            dir.filePath(c.file) + c.hint);
  // The next save dialog starts in the dropped file's folder, as after the button's dialog.
  QString startedIn;
  answerAs<QFileDialog>([&](QFileDialog& d) { startedIn = d.directory().absolutePath(); });
  click(avr ? "btAVR_RD_PM" : "btReadPic");
  EXPECT_EQ(startedIn, dir.path());
}

// A file manager offering a move (its default when the drag is not modified) must be told
// the drop was a copy, or it deletes the dropped file; a source that offers only a move is
// refused.
TEST_F(UiTest, ADroppedFileIsTakenAsACopyNeverAMove) {
  QFile f(dir.filePath("ee.bin"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(16, '\x5A'));
  f.close();
  link.sim.box().insertCard(0);
  start();
  auto* label = find<FileNameLabel>("lbEEFileName");
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(f.fileName())});
  struct Case {
    Qt::DropActions offered;
    bool taken;
    Qt::DropAction action;
  };
  const Case cases[] = {{Qt::MoveAction | Qt::CopyAction, true, Qt::CopyAction},
                        {Qt::MoveAction | Qt::LinkAction, true, Qt::LinkAction},
                        {Qt::MoveAction | Qt::CopyAction | Qt::LinkAction, true, Qt::CopyAction},
                        {Qt::MoveAction, false, Qt::IgnoreAction}};
  for (const Case& c : cases) {
    label->setText("");
    QDragEnterEvent enter(QPoint(5, 5), c.offered, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(label, &enter);
    EXPECT_EQ(enter.isAccepted(), c.taken) << int(c.offered);
    QDragMoveEvent move(QPoint(6, 6), c.offered, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(label, &move);
    EXPECT_EQ(move.isAccepted(), c.taken) << int(c.offered);
    QDropEvent drop(QPointF(6, 6), c.offered, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(label, &drop);
    EXPECT_EQ(drop.isAccepted(), c.taken) << int(c.offered);
    if (c.taken) {
      EXPECT_EQ(drop.dropAction(), c.action) << int(c.offered);
      EXPECT_EQ(enter.dropAction(), c.action) << int(c.offered);
    }
    EXPECT_EQ(label->text(), c.taken ? f.fileName() : QString()) << int(c.offered);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DroppedFile,
                         ::testing::Values(DropCase{"lbEEFileName", "ee.bin", true, " SIZE = 100"},
                                           DropCase{"lbAVR_PM_File", "flash.BIN", true, ""},
                                           // the Ext EEPROM button leaves the bare name as hint
                                           DropCase{"lbAVR_EE_File", "ext.bin", true, ""},
                                           DropCase{"lbEEFileName", "notes.txt", false, ""},
                                           DropCase{"lbPicFileName", "card.hex.orig", false, ""}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.label) + "_" + info.param.file;
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace tarvik::ui::test
