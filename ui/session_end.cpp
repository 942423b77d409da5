#include "ui/session_end.h"

#include <unistd.h>

#include <QGuiApplication>
#include <cstdio>
#include <string>

#include "link/bytelink.h"
#include "ops/rescue.h"
#include "ui/app.h"
#include "ui/stop_signals.h"

#if QT_CONFIG(sessionmanager)
#include <QSessionManager>
#endif

namespace tarvik::ui {

SessionEnd::SessionEnd(TarvikApp& app, ByteLink& link) : app_(app), link_(link) {
  quit = [](int code) { QCoreApplication::exit(code); };
  ClearStopSignal();
  CatchStopSignals(this, [this] { signalArrived(); });

  // A running handler stops before its next command: the exchange in progress has ended and
  // the box waits for a command, so the power-off that follows is taken as one. With
  // commands in flight the request first lets their answers come in.
  const auto stopWanted = [this] { return stopRequested() && app_.main.busy(); };
  app_.session.commands().setCommandGate(
      [stopWanted] {
        if (stopWanted()) throw RunStopped{};
      },
      stopWanted);
  app_.main.afterRun = [this] {
    if (stopRequested()) finish();
  };
#if QT_CONFIG(sessionmanager)
  connect(
      qApp, &QGuiApplication::commitDataRequest, this,
      [this](QSessionManager&) { sessionEnding(); }, Qt::DirectConnection);
#endif
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { aboutToQuit(); });
}

SessionEnd::~SessionEnd() {
  ReleaseStopSignals();
  ClearStopSignal();
  app_.session.commands().setCommandGate({});
  app_.main.afterRun = nullptr;
}

int SessionEnd::signal() const {
  return StopSignal();
}

int SessionEnd::exitCode(int normal) const {
  return ended_ && StopSignal() != 0 ? 128 + StopSignal() : normal;
}

bool SessionEnd::stopRequested() const {
  return StopSignal() != 0 || logout_;
}

void SessionEnd::signalArrived() {
  if (StopSignal() != 0) request();
}

void SessionEnd::sessionEnding() {
  logout_ = true;
  request();
}

void SessionEnd::request() {
  if (ended_) return;
  // A dialog waiting in the middle of a handler is closed as by its frame (a question gets
  // Cancel), so that the handler goes on to its next command or to its end.
  app_.front.closeDialogs(true);
  if (!app_.main.busy()) finish();
}

void SessionEnd::aboutToQuit() {
  if (ended_ || app_.main.formDestroyed()) return;
  // After the event loop no dialog can wait for its answer: it would flash and vanish.
  app_.front.closeDialogs(true);
  app_.main.close();
}

void SessionEnd::finish() {
  if (ended_) return;
  ended_ = true;
  const int sig = StopSignal();
  if (link_.isOpen()) app_.session.commands().PowerOff();

  if (sig != 0)
    std::fprintf(stderr, "tarvik: stopped by %s; the card is powered off\n",
                 StopSignalDescription(sig));
  else
    std::fprintf(stderr, "tarvik: the desktop session is ending; the card is powered off\n");
  app_.main.addToLog(
      sig != 0
          ? QString("Программа остановлена сигналом %1; карта обесточена.").arg(StopSignalName(sig))
          : QString("Сеанс рабочего стола завершается; карта обесточена."));
  std::string rescue;
  const std::string& path = app_.session.rescuePath();
  if (app_.session.loaderInCard() && !path.empty() && ::access(path.c_str(), F_OK) == 0) {
    std::fprintf(stderr,
                 "tarvik: the card holds the loader; its own firmware is in %s (write it back "
                 "with \"Файл\" -> \"Восстановить карточку\")\n",
                 path.c_str());
    rescue = LoaderInCardMessage(path);
  }
  std::fflush(stderr);

  // The settings first, as the window's closing writes them: a session that goes on ending
  // loses nothing while a message waits. The event loop is left below, once the messages
  // are answered (a message shown after the loop was told to end would vanish at once), not
  // when the last window goes.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  if (!logout_) app_.front.showDialogs();
  app_.main.close();
  if (!rescue.empty()) {
    if (logout_)
      app_.main.addToLog(QString::fromStdString(rescue));
    else
      app_.front.message(rescue);
  }
  quit(exitCode(0));
}

}  // namespace tarvik::ui
