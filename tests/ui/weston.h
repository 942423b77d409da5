// A fresh weston (the Wayland reference compositor) of its own, and this test program, or
// another, run under it on the toolkit's Wayland platform with no X11 display beside it.
// The compositor shows its output in a window of a private Xvfb server (weston's X11
// backend), which gives it a seat: a pointer and a keyboard that xdotool drives there, as a
// user's hand would (its headless backend has none, and the toolkit's Wayland platform
// fails without one where a text field draws its cursor).
#pragma once

#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "tests/ui/bare_x.h"

namespace tarvik::ui::test {

class Weston {
 public:
  // The compositor's output, from the X server's top left corner; no panel, a black
  // background, every window placed by the compositor.
  static constexpr int kWidth = 1000, kHeight = 700;

  Weston() = default;
  ~Weston();
  Weston(const Weston&) = delete;
  Weston& operator=(const Weston&) = delete;

  // Starts the compositor; false (with why()) when weston, xdotool or the toolkit's Wayland
  // platform (qt6-wayland) is missing, or the compositor gives no socket.
  bool start();
  QString why() const { return why_; }
  // `program` (this test program when empty) with `arguments` under the compositor, `extra`
  // added to its environment.
  void run(QProcess& process, const QStringList& arguments, const QString& program = {},
           const QStringList& extra = {}) const;
  // What the compositor's output shows now.
  QImage picture() const;
  // A click of the pointer's first button at `at` on the output, and a key (xdotool's name).
  void click(QPoint at) const;
  void key(const QString& name) const;

 private:
  void xdotool(const QStringList& arguments) const;

  BareX x_;
  QTemporaryDir runtime_;  // the session's XDG_RUNTIME_DIR, which holds the socket
  QProcess server_;
  QString xdotool_, why_;
};

}  // namespace tarvik::ui::test
