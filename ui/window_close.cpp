#include "ui/window_close.h"

#include <QtGui/qguiapplication_platform.h>
#include <qpa/qwindowsysteminterface_p.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstdlib>
#include <cstring>

#include "ui/main_window.h"

namespace tarvik::ui {
namespace {

uint32_t InternAtom(xcb_connection_t* c, const char* name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  const uint32_t atom = reply ? reply->atom : 0;
  std::free(reply);
  return atom;
}

}  // namespace

std::optional<WindowCloseFilter::Atoms> WindowCloseFilter::displayAtoms() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return std::nullopt;
  Atoms atoms{InternAtom(x11->connection(), "WM_PROTOCOLS"),
              InternAtom(x11->connection(), "WM_DELETE_WINDOW")};
  if (!atoms.protocols || !atoms.deleteWindow) return std::nullopt;
  return atoms;
}

bool WindowCloseFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t" || !message || !main_.busy()) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
  const auto* client = static_cast<const xcb_client_message_event_t*>(message);
  if (client->format == 32 && client->type == atoms_.protocols &&
      client->data.data32[0] == atoms_.deleteWindow && client->window == main_.winId()) {
    main_.holdClose();
  }
  return false;  // the toolkit goes on with it as before
}

struct CloseEventWatch::Handler : QWindowSystemEventHandler {
  explicit Handler(TfmMain& main) : main(main) {}
  bool sendEvent(QWindowSystemInterfacePrivate::WindowSystemEvent* event) override {
    if (event->type == QWindowSystemInterfacePrivate::Close && main.busy()) {
      const auto* close = static_cast<QWindowSystemInterfacePrivate::CloseEvent*>(event);
      if (close->window && close->window == main.windowHandle()) main.holdClose();
    }
    return QWindowSystemEventHandler::sendEvent(event);  // the toolkit's own handling
  }
  TfmMain& main;
};

CloseEventWatch::CloseEventWatch(TfmMain& main) : handler_(std::make_unique<Handler>(main)) {
  QWindowSystemInterfacePrivate::installWindowSystemEventHandler(handler_.get());
}

CloseEventWatch::~CloseEventWatch() {
  QWindowSystemInterfacePrivate::removeWindowSystemEventhandler(handler_.get());
}

}  // namespace tarvik::ui
