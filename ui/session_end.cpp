#include "ui/session_end.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "link/bytelink.h"
#include "ops/rescue.h"
#include "ui/app.h"

#if QT_CONFIG(sessionmanager)
#include <QSessionManager>
#endif

namespace tarvik::ui {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Written by the handler only; read by the program between commands and in the event loop.
volatile std::sig_atomic_t gSignal = 0;
// The handler's way into the event loop: one byte per signal.
int gPipe[2] = {-1, -1};

void OnSignal(int sig) {
  if (gSignal != 0) _exit(128 + sig);
  gSignal = sig;
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &byte, 1);
  errno = saved;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    default:
      return "?";
  }
}

void SetHandlers(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;  // a read or write in progress goes on; poll waits out its time
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace

SessionEnd::SessionEnd(TarvikApp& app, ByteLink& link) : app_(app), link_(link) {
  quit = [](int code) { QCoreApplication::exit(code); };
  if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) gPipe[0] = gPipe[1] = -1;
  char drain[64];
  while (gPipe[0] >= 0 && ::read(gPipe[0], drain, sizeof drain) > 0) {
  }
  gSignal = 0;
  if (gPipe[0] >= 0) {
    notifier_ = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { signalArrived(); });
  }
  SetHandlers(OnSignal);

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
  SetHandlers(SIG_DFL);
  gSignal = 0;
  app_.session.commands().setCommandGate({});
  app_.main.afterRun = nullptr;
}

int SessionEnd::signal() const {
  return gSignal;
}

int SessionEnd::exitCode(int normal) const {
  return ended_ && gSignal != 0 ? 128 + gSignal : normal;
}

bool SessionEnd::stopRequested() const {
  return gSignal != 0 || logout_;
}

void SessionEnd::signalArrived() {
  char drain[64];
  while (::read(gPipe[0], drain, sizeof drain) > 0) {
  }
  if (gSignal != 0) request();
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
  const int sig = gSignal;
  if (link_.isOpen()) app_.session.commands().PowerOff();

  if (sig != 0)
    std::fprintf(stderr, "tarvik: stopped by %s; the card is powered off\n", strsignal(sig));
  else
    std::fprintf(stderr, "tarvik: the desktop session is ending; the card is powered off\n");
  app_.main.addToLog(
      sig != 0
          ? QString("Программа остановлена сигналом %1; карта обесточена.").arg(SignalName(sig))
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
