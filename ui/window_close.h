// The desktop's close request for the main window while a handler runs.
//
// While a dialog is open (a failure's message in the middle of a transfer, a save dialog
// before it) the toolkit drops a window manager's close request for the main window, which
// the dialog blocks; and a request that came during the transfer itself is held back with
// the user's input and meets such a dialog. Under X11 this filter sees the request first and
// keeps it (TfmMain::holdClose), so the window closes once the handler has ended.
#pragma once

#include <QAbstractNativeEventFilter>
#include <cstdint>
#include <memory>
#include <optional>

namespace tarvik::ui {

class TfmMain;

class WindowCloseFilter : public QAbstractNativeEventFilter {
 public:
  // The X11 atoms WM_PROTOCOLS and WM_DELETE_WINDOW.
  struct Atoms {
    uint32_t protocols = 0;
    uint32_t deleteWindow = 0;
  };
  // The atoms of the running X11 display; nothing on other platforms.
  static std::optional<Atoms> displayAtoms();

  WindowCloseFilter(TfmMain& main, Atoms atoms) : main_(main), atoms_(atoms) {}
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  TfmMain& main_;
  Atoms atoms_;
};

// Where no X11 event carries the request (a Wayland compositor's close, or the close button
// of the frame the toolkit draws itself there) it reaches the toolkit only as the windowing
// system's close event, the one dropped while a dialog blocks the window. While it lives,
// this watch sees each such event before the toolkit does and keeps the main window's.
class CloseEventWatch {
 public:
  explicit CloseEventWatch(TfmMain& main);
  ~CloseEventWatch();
  CloseEventWatch(const CloseEventWatch&) = delete;
  CloseEventWatch& operator=(const CloseEventWatch&) = delete;

 private:
  struct Handler;
  std::unique_ptr<Handler> handler_;
};

}  // namespace tarvik::ui
