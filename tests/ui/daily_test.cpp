// The window in daily use: the status line's end in view, the log, the busy state.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QUrl>

#include "tests/ui/fixture.h"
#include "ui/guide_window.h"
#include "ui/log_window.h"
#include "ui/port.h"

namespace tarvik::ui::test {
namespace {

bool Ends(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The override cursor's shape now (Qt::ArrowCursor when none is set).
Qt::CursorShape CursorNow() {
  const QCursor* c = QApplication::overrideCursor();
  return c ? c->shape() : Qt::ArrowCursor;
}

class DailyTest : public UiTest {
 protected:
  // An AVR card in the box and its card type chosen.
  void startAvr(int card = 8) {
    link.sim.box().insertCard(card);
    start();
    answer(ClickMessageButton(QMessageBox::Ok));
    chooseCard(card);
    app->front.answers.clear();
  }
  void readAvrCard() {
    answer(AcceptFile(dir.filePath("flash.hex")));
    answer(AcceptFile(dir.filePath("int.bin")));
    answer(AcceptFile(dir.filePath("ext.bin")));
    click("btAVR_RD_CARD");
  }
  QStringList logLines() const { return app->log.lines(); }
};

TEST_F(DailyTest, LongStatusShowsItsEndAndTheWholeTextAsTip) {
  startAvr();
  readAvrCard();
  StatusLabel* line = app->main.lbStatus;
  const QString whole = line->text();
  ASSERT_TRUE(Ends(whole.toStdString(), "Ok!")) << whole.toStdString();
  // The text stays what the workflow built; only its drawing is shortened.
  EXPECT_GT(line->fontMetrics().horizontalAdvance(whole), line->contentsRect().width());
  EXPECT_TRUE(line->shownText().startsWith(QChar(0x2026))) << line->shownText().toStdString();
  EXPECT_TRUE(line->shownText().endsWith("Ok!"));
  EXPECT_LE(line->fontMetrics().horizontalAdvance(line->shownText()), line->contentsRect().width());
  EXPECT_EQ(line->toolTip(), whole);

  line->setText("Ok!");  // a short line: shown whole, no tip
  EXPECT_EQ(line->shownText(), "Ok!");
  EXPECT_TRUE(line->toolTip().isEmpty());
}

TEST_F(DailyTest, LogHoldsMessagesAndEachWorkflowsLastStatusInOrder) {
  start();
  const int atStart = static_cast<int>(logLines().size());
  answer(AcceptFile(dir.filePath("a.hex")));
  click("btReadPic");
  const std::string done = status();
  ASSERT_TRUE(Ends(done, "Ok!")) << done;

  // A read that loses the box half way: its message, then its last status line.
  int sends = 0;
  link.onSend = [&] { link.mute = ++sends > 40; };
  answer(AcceptFile(dir.filePath("b.hex")));
  click("btReadPic");
  link.onSend = nullptr;
  const std::vector<std::string>& messages = app->front.shown;
  ASSERT_FALSE(messages.empty());
  const std::string failed = status();

  const QStringList lines = logLines().mid(atStart);
  ASSERT_EQ(lines.size(), 2 + static_cast<qsizetype>(messages.size()))
      << lines.join('\n').toStdString();
  const QRegularExpression stamp("^\\d\\d:\\d\\d:\\d\\d  ");
  for (const QString& l : lines) EXPECT_TRUE(stamp.match(l).hasMatch()) << l.toStdString();
  EXPECT_EQ(lines.front().mid(10).toStdString(), done);
  for (size_t i = 0; i < messages.size(); ++i)
    EXPECT_EQ(lines[static_cast<qsizetype>(i) + 1].mid(10).toStdString(), messages[i]);
  EXPECT_EQ(lines.back().mid(10).toStdString(), failed);

  // Only the newest lines are kept.
  for (int i = 0; i < TfmLog::kMaxLines + 10; ++i) app->log.add(QString::number(i));
  const QStringList kept = logLines();
  EXPECT_EQ(kept.size(), TfmLog::kMaxLines);
  EXPECT_TRUE(kept.front().endsWith("  10"));

  trigger("miLog");
  EXPECT_TRUE(app->log.isVisible());
  EXPECT_EQ(app->log.windowTitle(), "Журнал");
}

// What the window shows while the box is being talked to, and once the workflow is over.
struct BusyCase {
  const char* name;
  int muteAfter;  // sends before the box falls silent; 0: never
};

class BusyState : public DailyTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyState, WaitCursorAndDisabledButtonsOnlyWhileTheTransferRuns) {
  start();
  auto* readButton = find<QPushButton>("btReadPic");
  auto* writeButton = find<QPushButton>("btAVR_WR_CARD");  // on the page not in view
  // From the workflow's first step on, every byte goes out under the busy state.
  int sends = 0, waitCursorSends = 0, disabledSends = 0, firstWait = 0, lapses = 0;
  link.onSend = [&] {
    ++sends;
    const bool waiting = CursorNow() == Qt::WaitCursor;
    if (waiting && !firstWait) firstWait = sends;
    lapses += firstWait && !waiting;
    waitCursorSends += waiting;
    disabledSends += !readButton->isEnabled() && !writeButton->isEnabled() &&
                     !app->main.cbxChip->isEnabled() && !app->main.edPIC_CF->isEnabled();
    if (GetParam().muteAfter) link.mute = sends > GetParam().muteAfter;
  };
  Qt::CursorShape atSaveDialog = Qt::WaitCursor, atMessage = Qt::WaitCursor;
  answer([&](QDialog& d) {
    atSaveDialog = CursorNow();
    AcceptFile(dir.filePath("a.hex"))(d);
  });
  for (int i = 0; i < 2; ++i) {  // the lost box's messages
    answer([&](QDialog& d) {
      atMessage = CursorNow();
      ClickMessageButton(QMessageBox::Ok)(d);
    });
  }
  click("btReadPic");
  link.onSend = nullptr;
  const bool failed = GetParam().muteAfter != 0;
  ASSERT_EQ(Ends(status(), "Ok!"), !failed) << status();
  EXPECT_EQ(app->front.shown.empty(), !failed);
  EXPECT_EQ(atSaveDialog, Qt::ArrowCursor);  // the dialog before the transfer
  if (failed) {
    EXPECT_EQ(atMessage, Qt::ArrowCursor);  // the failure's message
  }
  // The card check before the dialog is not yet the transfer.
  EXPECT_GT(firstWait, 1);
  EXPECT_GT(waitCursorSends, 20);
  EXPECT_EQ(lapses, 0);
  EXPECT_EQ(disabledSends, waitCursorSends);
  // Over, whatever way it ended.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_TRUE(readButton->isEnabled() && writeButton->isEnabled());
  EXPECT_TRUE(app->main.cbxChip->isEnabled() && app->main.edPIC_CF->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Cases, BusyState,
                         ::testing::Values(BusyCase{"success", 0}, BusyCase{"box_lost", 60}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DailyTest, ClosingDuringATransferSaysSoAndKeepsTheWaitCursor) {
  start();
  int sends = 0;
  Qt::CursorShape afterClose = Qt::ArrowCursor;
  link.onSend = [&] {
    if (++sends != 100) return;
    app->main.close();
    afterClose = CursorNow();
  };
  answer(AcceptFile(dir.filePath("a.hex")));
  click("btReadPic");
  link.onSend = nullptr;
  EXPECT_EQ(afterClose, Qt::WaitCursor);
  EXPECT_TRUE(Ends(status(), "Ok!")) << status();
  const QStringList lines = logLines();
  ASSERT_GE(lines.size(), 2);
  EXPECT_TRUE(lines[lines.size() - 2].endsWith(
      "Программа закроется, когда закончится работа с программатором."));
  EXPECT_FALSE(app->main.isVisible());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(DailyTest, CardTypeGivenAtStartIsChosenOverTheStoredOne) {
  Settings s;
  s.ChipId = kCardTypes[2].text;
  writeSettings(s);
  link.sim.box().insertCard(10);
  app = std::make_unique<TarvikApp>(link, settingsPath());
  app->front.scriptAnswers(true);
  app->startCard = 10;
  showMain();
  EXPECT_EQ(app->main.cbxChip->currentIndex(), 10);
  EXPECT_EQ(app->session.cardIndex(), 10);
  EXPECT_EQ(app->main.Notebook1->currentIndex(), 1);
  stop();
  EXPECT_EQ(savedSettings().ChipId, kCardTypes[10].text);  // a choice like any other
}

// The guide opens in a window of the program's own, so it needs no browser or xdg-open.
TEST_F(DailyTest, HelpWithoutAnAddressOpensTheUsersGuide) {
  start(std::nullopt, "");
  bool asked = false;
  app->main.openUrl = [&](const QUrl&) { return asked = true; };
  EXPECT_EQ(app->main.miHomePage->text(), "Руководство пользователя");
  trigger("miHomePage");
  EXPECT_FALSE(asked) << "nothing outside the program is asked to open the guide";
  TfmGuide* guide = app->main.guide();
  ASSERT_NE(guide, nullptr);
  EXPECT_TRUE(guide->isVisible());
  const QString text = guide->tbGuide->toPlainText();
  EXPECT_TRUE(text.contains("Tarvik! — руководство пользователя"));
  EXPECT_TRUE(text.contains("Выберите тип карты и вставьте карту в программатор."));
  EXPECT_TRUE(text.contains("/dev/ttyUSB0"));
  EXPECT_TRUE(guide->tbGuide->toHtml().contains("Сообщение"));  // a table
  // A link to a web page goes to the desktop's browser; one inside the guide stays here.
  Q_EMIT guide->tbGuide->anchorClicked(QUrl("https://example.org/datasheet"));
  EXPECT_TRUE(asked);
  guide->close();
  trigger("miHomePage");  // the same window again
  EXPECT_EQ(app->main.guide(), guide);
  EXPECT_TRUE(guide->isVisible());

  app->main.guidePath = [this] { return dir.filePath("none.html"); };
  trigger("miHomePage");
  ASSERT_FALSE(app->front.shown.empty());
  EXPECT_EQ(app->front.shown.back(), "Файл не найден: " + file("none.html"));
}

// A session without XDG_RUNTIME_DIR: the process takes a private folder of its own, where
// scripts/run.sh links the virtual programmer, so the port dialog still offers it.
TEST(RuntimeFolder, WithoutXdgRuntimeDirAPrivateFolderUnderTheCache) {
  QTemporaryDir home;
  const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
  const QByteArray savedCache = qgetenv("XDG_CACHE_HOME");
  const QString cache = home.filePath("cache");
  qputenv("XDG_CACHE_HOME", cache.toUtf8());

  qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());  // set: left as it is
  EnsureRuntimeDir();
  EXPECT_EQ(qEnvironmentVariable("XDG_RUNTIME_DIR"), home.path());

  qunsetenv("XDG_RUNTIME_DIR");
  QDir().mkpath(cache + "/tarvik/runtime");  // left open by someone: closed again
  QFile::setPermissions(cache + "/tarvik/runtime", QFileDevice::Permissions(0x7755));
  EnsureRuntimeDir();
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  EXPECT_EQ(runtime, cache + "/tarvik/runtime");
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(runtime).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(VirtualProgrammerLink(), runtime + "/tarvik-sim");
  ASSERT_TRUE(QFile::link("/dev/null", runtime + "/tarvik-sim"));
  EXPECT_TRUE(MachinePorts().contains(runtime + "/tarvik-sim"));

  // A cache that cannot hold the folder: one of the user's own under /tmp.
  QFile(home.filePath("file")).open(QIODevice::WriteOnly);
  const QString fallback = PrivateRuntimeDir(home.filePath("file"));
  EXPECT_EQ(fallback, QString("/tmp/tarvik-%1").arg(::geteuid()));

  qputenv("XDG_RUNTIME_DIR", savedRuntime);
  if (savedRuntime.isEmpty()) qunsetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_CACHE_HOME", savedCache);
  if (savedCache.isEmpty()) qunsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace tarvik::ui::test
