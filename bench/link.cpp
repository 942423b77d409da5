// The host's cost per byte on the link: a command byte out and its answer back through the
// real serial code on a pseudo-terminal, and a whole command wrapper on an in-memory box.
// Also counts heap allocations per exchange, which should be none.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "bench/allocation_count.h"
#include "card/notifier.h"
#include "link/prog_commands.h"
#include "link/serial_posix.h"
#include "link/simple_comm.h"

namespace tarvik {
namespace {

class SilentNotifier : public Notifier {
 public:
  void message(const std::string&) override {}
  bool question(const std::string&, const std::string&) override { return false; }
};

// A box on the master side of a pseudo-terminal that answers every byte with 0x0D.
class EchoBox {
 public:
  EchoBox() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master_);
    unlockpt(master_);
    slave_ = ptsname(master_);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoBox() {
    stop_ = true;
    thread_.join();
    ::close(master_);
  }
  const std::string& slave() const { return slave_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1 || !(p.revents & POLLIN)) continue;
      uint8_t b = 0;
      if (::read(master_, &b, 1) == 1) {
        const uint8_t ack = 0x0D;
        if (::write(master_, &ack, 1) != 1) return;
      }
    }
  }
  int master_ = -1;
  std::string slave_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_PtyExchange(benchmark::State& state) {
  EchoBox box;
  SerialPort port;
  if (port.open(box.slave()) != OpenResult::Ok) {
    state.SkipWithError("cannot open the pseudo-terminal");
    return;
  }
  size_t missed = 0;
  const uint64_t allocationsBefore = gAllocations;
  for (auto _ : state) {
    port.send('i');
    uint8_t b = 0;
    if (!port.receive(b)) ++missed;
    benchmark::DoNotOptimize(b);
  }
  state.counters["allocs_per_exchange"] = benchmark::Counter(
      static_cast<double>(gAllocations - allocationsBefore), benchmark::Counter::kAvgIterations);
  state.counters["missed"] = static_cast<double>(missed);
  state.counters["exchanges_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PtyExchange)->UseRealTime();

// A box in memory that answers every program-memory read at once.
class InstantBox : public ByteLink {
 public:
  OpenResult open(const std::string&) override { return OpenResult::Ok; }
  void close() override {}
  bool isOpen() const override { return true; }
  void send(uint8_t b) override {
    count_ = 0;
    if (b == 'l') count_ = 2;
  }
  bool receive(uint8_t& b) override {
    if (count_ == 0) return false;
    b = static_cast<uint8_t>(0x10 * count_--);
    return true;
  }

 private:
  int count_ = 0;
};

void BM_PicReadPmWrapper(benchmark::State& state) {
  InstantBox link;
  SilentNotifier notifier;
  SimpleComm comm{link, notifier};
  ProgCommands commands{comm, notifier};
  const uint64_t allocationsBefore = gAllocations;
  for (auto _ : state) {
    uint16_t w = 0;
    benchmark::DoNotOptimize(commands.PicReadPm(w));
    benchmark::DoNotOptimize(w);
  }
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(gAllocations - allocationsBefore), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PicReadPmWrapper);

}  // namespace
}  // namespace tarvik

BENCHMARK_MAIN();
