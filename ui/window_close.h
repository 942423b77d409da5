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

}  // namespace tarvik::ui
