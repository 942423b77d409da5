// Stopping a run on a signal (tarvik-cli): the request is acted on at the command gate, so
// wherever it comes the run stops between two exchanges with the box, never inside a
// command, and the power-off that follows is taken as a command (not as an argument or
// data): the box ends up powered down.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>

#include "ops/session.h"
#include "sim/sim_link.h"
#include "tests/support/scripted_front.h"

namespace tarvik {
namespace {

// Raises the stop request right after the k-th byte the program sends once armed.
class RequestAfter : public ByteLink {
 public:
  RequestAfter(ByteLink& inner, volatile std::sig_atomic_t& request)
      : inner_(inner), request_(request) {}
  void arm(uint64_t k) { at_ = sent_ + k; }
  OpenResult open(const std::string& name) override { return inner_.open(name); }
  void close() override { inner_.close(); }
  bool isOpen() const override { return inner_.isOpen(); }
  void send(uint8_t b) override {
    inner_.send(b);
    if (++sent_ == at_) request_ = SIGINT;
  }
  bool receive(uint8_t& b) override { return inner_.receive(b); }

 private:
  ByteLink& inner_;
  uint64_t at_ = 0;
  uint64_t sent_ = 0;
  volatile std::sig_atomic_t& request_;
};

struct Stopped {};

TEST(CommandGate, EveryStopPointEndsBetweenCommandsWithTheBoxPoweredOff) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("tarvik-stop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The first 40 bytes of a PIC read (single-byte commands and their answers) and of a
  // configuration write (the delay and the eight words go out as arguments, each word
  // echoed before the next).
  const struct {
    const char* name;
    bool (Session::*run)();
  } runs[] = {{"read", &Session::btReadPicClick}, {"config write", &Session::btPIC_Write_CFClick}};
  struct Run {
    sim::SimLink box{0};
    volatile std::sig_atomic_t request = 0;
    RequestAfter trigger{box, request};
    test::ScriptedFront front;
    Session session{front, trigger};
  };
  const auto ready = [&](Run& r) {
    r.session.choosePort("SIM");
    r.front.setCardSelection(0);
    r.session.cbxChipChange(0);
    r.front.saveAnswers = {dir + "/p.hex"};
  };
  for (const auto& run : runs) {
    uint64_t total = 0;  // the bytes the whole run sends
    {
      Run dry;
      ready(dry);
      const uint64_t before = dry.box.bytesSent();
      ASSERT_TRUE((dry.session.*run.run)());
      total = dry.box.bytesSent() - before;
    }
    for (uint64_t k = 1; k < std::min<uint64_t>(total, 40); ++k) {
      SCOPED_TRACE(std::string(run.name) + " " + std::to_string(k));
      Run r;
      ready(r);
      auto& box = r.box;
      auto& session = r.session;
      auto& request = r.request;
      const uint64_t before = box.bytesSent();
      r.trigger.arm(k);
      bool stopped = false;
      session.commands().setCommandGate([&] {
        if (request == 0) return;
        EXPECT_GE(box.bytesSent(), before + k);
        EXPECT_TRUE(session.commands().PowerOff());  // acknowledged: taken as a command
        throw Stopped{};
      });
      try {
        (session.*run.run)();
      } catch (const Stopped&) {
        stopped = true;
      }
      EXPECT_TRUE(stopped);
      EXPECT_FALSE(box.box().powered());
    }
  }
  std::filesystem::remove_all(dir);
}

// A run the gate ended by throwing leaves the commands gated: the next run on the same
// session (the window keeps its session) stops at its first command again.
TEST(CommandGate, AGateThatEndedARunStillGatesTheNextOne) {
  sim::SimLink box{0};
  test::ScriptedFront front;
  Session session{front, box};
  session.choosePort("SIM");
  front.setCardSelection(0);
  session.cbxChipChange(0);
  int calls = 0;
  session.commands().setCommandGate([&] {
    ++calls;
    throw Stopped{};
  });
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    bool stopped = false;
    try {
      session.btReadPicClick();
    } catch (const Stopped&) {
      stopped = true;
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(calls, run);
  }
}

}  // namespace
}  // namespace tarvik
