// A fresh Xvfb server that no window manager looks at, and this test program run again on it
// for one case of its own.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace tarvik::ui::test {

class BareX {
 public:
  BareX() = default;
  ~BareX();
  BareX(const BareX&) = delete;
  BareX& operator=(const BareX&) = delete;

  // Starts the server; false (with why()) when Xvfb is missing or gives no display.
  bool start();
  QString display() const { return display_; }
  QString why() const { return why_; }
  // This test program with `filter` on the server, `extra` added to its environment.
  void run(QProcess& process, const QString& filter, const QStringList& extra = {}) const;

 private:
  QProcess server_;
  QString display_, why_;
};

}  // namespace tarvik::ui::test
