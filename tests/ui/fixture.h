// The whole program on the in-process virtual programmer, with scripted dialogs.
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "files/settings.h"
#include "sim/sim_link.h"
#include "ui/app.h"

// Failed expectations show texts, not their bytes.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace tarvik::ui::test {

// The virtual programmer, which can be struck dumb: the box then never answers.
class TestLink : public ByteLink {
 public:
  sim::SimLink sim{0};  // PICCARD1/GOLDWAFER inserted
  bool mute = false;
  std::function<void()> onSend;  // sees every byte the program sends, before the box does

  OpenResult open(const std::string& name) override { return sim.open(name); }
  void close() override { sim.close(); }
  bool isOpen() const override { return sim.isOpen(); }
  void send(uint8_t b) override {
    if (onSend) onSend();
    if (!mute) sim.send(b);
  }
  bool receive(uint8_t& b) override {
    if (!mute) return sim.receive(b);
    sim.advance(sim::SimLink::kReadTimeoutNs);
    return false;
  }
};

class SilentNotifier : public Notifier {
 public:
  void message(const std::string&) override {}
  bool question(const std::string&, const std::string&) override { return false; }
};

class UiTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // Creates the program and shows its main window (which reads the settings).
  void start(std::optional<std::string> port = std::nullopt,
             const QString& homePage = "https://example.org/tarvik") {
    app = std::make_unique<TarvikApp>(link, settingsPath(), std::move(port), homePage);
    app->front.scriptAnswers(true);
    showMain();
  }
  // Shows the main window and lets its first-showing steps run.
  void showMain() {
    app->main.show();
    // The first-showing steps run once the window is on the screen (at once on the offscreen
    // platform; a compositor takes its time), or a second after it was shown.
    QElapsedTimer waited;
    waited.start();
    while (!app->main.formShown() && waited.elapsed() < 10000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (!app->main.formShown()) QThread::msleep(2);
    }
    ASSERT_TRUE(app->main.formShown());
  }
  // Closes the main window (which writes the settings) and ends the program.
  void stop() {
    if (!app) return;
    app->main.close();
    app.reset();
  }

  QString settingsPath() const { return dir.filePath("Zu.ini"); }
  std::string file(const char* name) const { return dir.filePath(name).toStdString(); }
  void writeSettings(const Settings& s) {
    SilentNotifier n;
    ASSERT_TRUE(SaveSettings(settingsPath().toStdString(), s, n));
  }
  Settings savedSettings() const { return LoadSettings(settingsPath().toStdString()); }

  template <class T = QWidget>
  T* find(const char* name) {
    T* w = app->main.findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void click(const char* button) { find<QPushButton>(button)->click(); }
  void trigger(const char* action) { find<QAction>(action)->trigger(); }
  void answer(QtFront::Answer a) { app->front.answers.push_back(std::move(a)); }
  // Answers the next dialog if it is a T. Any other dialog (a message box where a file
  // dialog was awaited, say) fails the case and is closed, so the cases after it still run.
  template <class T>
  void answerAs(std::function<void(T&)> a) {
    answer([a = std::move(a)](QDialog& d) {
      if (T* t = qobject_cast<T*>(&d)) return a(*t);
      ADD_FAILURE() << "expected a " << T::staticMetaObject.className() << ", got a "
                    << d.metaObject()->className() << " \"" << d.windowTitle().toStdString()
                    << "\"";
      d.reject();
    });
  }
  // Picks a card type in the list as the user does.
  void chooseCard(int index) {
    app->main.cbxChip->setCurrentIndex(index);
    app->main.cbxChip->activated(index);  // the signal of a choice in the list
  }
  std::string title() const { return app->main.windowTitle().toStdString(); }
  std::string status() const { return app->main.lbStatus->text().toStdString(); }
  int countShown(const std::string& start) const {
    int n = 0;
    for (const std::string& m : app->front.shown) n += m.rfind(start, 0) == 0;
    return n;
  }

  QTemporaryDir dir;
  TestLink link;
  std::unique_ptr<TarvikApp> app;
};

}  // namespace tarvik::ui::test
