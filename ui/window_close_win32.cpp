// On Windows the main window is disabled while a dialog of the program is open, so no close
// request reaches it then; there is nothing to keep (ui/window_close.h).
#include "ui/window_close.h"

namespace tarvik::ui {

std::optional<WindowCloseFilter::Atoms> WindowCloseFilter::displayAtoms() {
  return std::nullopt;
}

bool WindowCloseFilter::nativeEventFilter(const QByteArray&, void*, qintptr*) {
  return false;
}

}  // namespace tarvik::ui
