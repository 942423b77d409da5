// A file dragged from another program onto a file-name label, over the X server's own drag
// and drop protocol (XDND): the source, like a file manager, deletes the file when the drop
// says it was a move. Two runs of this program on a bare Xvfb play the source and the label;
// xdotool moves the pointer between them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDrag>
#include <QElapsedTimer>
#include <QFile>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <cstdio>
#include <memory>

#include "tests/ui/bare_x.h"
#include "ui/main_window.h"

namespace tarvik::ui::test {
namespace {

constexpr int kSourceX = 100, kTargetX = 700, kTop = 100, kSide = 200;

// The file manager's window: a press starts a drag of the file, offering a move (the
// default of an unmodified drag) or a copy; after a move it deletes the file.
class DragSource : public QWidget {
 public:
  explicit DragSource(QString file) : file_(std::move(file)) {}

 protected:
  void mousePressEvent(QMouseEvent*) override {
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(file_)});
    drag->setMimeData(data);
    const Qt::DropAction done = drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
    if (done == Qt::MoveAction) QFile::remove(file_);
    std::printf("drag ended: %d\n", int(done));
    std::fflush(stdout);
    // The drop's data is fetched from this window after the drag has ended here: stay.
    QTimer::singleShot(3000, qApp, &QApplication::quit);
  }

 private:
  QString file_;
};

// One side of the drag, run by the case below on its display.
void PlayRole(const QString& role, const QString& file) {
  std::unique_ptr<QWidget> window;
  if (role == "source") {
    window = std::make_unique<DragSource>(file);
    window->setGeometry(kSourceX, kTop, kSide, kSide);
  } else {
    window = std::make_unique<QWidget>();
    window->setGeometry(kTargetX, kTop, kSide, kSide);
    auto* label = new FileNameLabel(window.get());
    label->setGeometry(0, 0, kSide, kSide);
    QObject::connect(label, &FileNameLabel::fileDropped, [](const QString& path) {
      std::printf("dropped: %s\n", path.toUtf8().constData());
      std::fflush(stdout);
      QTimer::singleShot(200, qApp, &QApplication::quit);
    });
  }
  window->show();
  QTimer::singleShot(300, [] {
    std::printf("ready\n");
    std::fflush(stdout);
  });
  QTimer::singleShot(30000, qApp, &QApplication::quit);  // never left hanging
  QApplication::exec();
}

TEST(XdndRole, Play) {
  const QString role = qEnvironmentVariable("TARVIK_XDND_ROLE");
  if (role.isEmpty()) GTEST_SKIP() << "one side of XdndDrop's drag, run by it";
  PlayRole(role, qEnvironmentVariable("TARVIK_XDND_FILE"));
}

bool WaitForLine(QProcess& p, QByteArray& seen, const QByteArray& line) {
  QElapsedTimer clock;
  clock.start();
  while (!seen.contains(line) && clock.elapsed() < 15000) {
    p.waitForReadyRead(200);
    seen += p.readAll();
  }
  return seen.contains(line);
}

TEST(XdndDrop, ADroppedFileStaysWhereItWas) {
  const QString xdotool = QStandardPaths::findExecutable("xdotool");
  ASSERT_FALSE(xdotool.isEmpty()) << "xdotool (scripts/packages.txt) is not installed";
  BareX x;
  ASSERT_TRUE(x.start()) << x.why().toStdString();
  QTemporaryDir dir;
  const QString file = dir.filePath("card.hex");
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(":00000001FF\n");
  }
  QProcess target, source;
  x.run(target, "XdndRole.Play", {"TARVIK_XDND_ROLE=target", "TARVIK_XDND_FILE=" + file});
  x.run(source, "XdndRole.Play", {"TARVIK_XDND_ROLE=source", "TARVIK_XDND_FILE=" + file});
  QByteArray targetOut, sourceOut;
  ASSERT_TRUE(WaitForLine(target, targetOut, "ready")) << targetOut.toStdString();
  ASSERT_TRUE(WaitForLine(source, sourceOut, "ready")) << sourceOut.toStdString();

  auto pointer = [&](const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", x.display());
    p.setProcessEnvironment(env);
    p.start(xdotool, args);
    p.waitForFinished(5000);
    QThread::msleep(30);
  };
  const int y = kTop + kSide / 2;
  pointer({"mousemove", QString::number(kSourceX + kSide / 2), QString::number(y)});
  pointer({"mousedown", "1"});
  // The drag follows the pointer in steps, as a hand moves it, and rests over the label
  // until the target has answered the source's position messages.
  for (int px = kSourceX + kSide / 2 + 20; px <= kTargetX + kSide / 2; px += 40)
    pointer({"mousemove", QString::number(px), QString::number(y)});
  QThread::msleep(600);
  pointer({"mousemove", QString::number(kTargetX + kSide / 2 + 2), QString::number(y)});
  QThread::msleep(600);
  pointer({"mouseup", "1"});

  EXPECT_TRUE(WaitForLine(target, targetOut, "dropped: " + file.toUtf8()))
      << targetOut.toStdString() << "\nsource:\n" << sourceOut.toStdString();
  EXPECT_TRUE(WaitForLine(source, sourceOut, "drag ended:")) << sourceOut.toStdString();
  EXPECT_TRUE(sourceOut.contains(QByteArray("drag ended: ") +
                                 QByteArray::number(int(Qt::CopyAction))))
      << sourceOut.toStdString();
  EXPECT_TRUE(QFile::exists(file)) << "the source deleted the dropped file";
  target.waitForFinished(10000);
  source.waitForFinished(10000);
}

}  // namespace
}  // namespace tarvik::ui::test
