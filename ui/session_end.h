// The program ended under the user: SIGTERM, SIGHUP or SIGINT (the terminal that started it
// closed, Ctrl-C there, a kill), or the desktop's logout (the session manager asks the
// program to save its data). The window then ends as tarvik-cli does: a transfer in progress
// stops before its next command (never inside one), the card is powered off, a rescue copy
// of a card that holds the loader stays and is named (stderr and the log window; a message
// box too unless the desktop session is ending), the settings are saved as at a normal exit,
// and the exit status is 128 + the signal (0 for a logout). A second signal ends the process
// at once.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace tarvik {
class ByteLink;
}

namespace tarvik::ui {

class TarvikApp;

class SessionEnd : public QObject {
 public:
  // Catches the signals (ui/stop_signals.h: delivered to the event loop) and the session
  // manager's request, and gates the session's commands. One at a time; the
  // destructor gives the signals back their default action.
  SessionEnd(TarvikApp& app, ByteLink& link);
  ~SessionEnd() override;

  // The exit status of the run: 128 + the signal that ended it, else `normal`.
  int exitCode(int normal) const;
  // The signal that ended the run (0: none; also for a logout).
  int signal() const;
  // True once the ending has run.
  bool ended() const { return ended_; }

  // The desktop session is ending (the session manager's commit request).
  void sessionEnding();
  // The toolkit is about to leave its event loop: a window not yet closed saves its settings
  // now, without waiting for any answer.
  void aboutToQuit();

  // How the event loop is left (the program: QCoreApplication::exit).
  std::function<void(int)> quit;

 private:
  void signalArrived();
  // Acts on a stop request: at once when no handler runs, else when it has stopped.
  void request();
  void finish();
  bool stopRequested() const;

  TarvikApp& app_;
  ByteLink& link_;
  bool logout_ = false;
  bool ended_ = false;
};

}  // namespace tarvik::ui
