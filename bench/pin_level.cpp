// The box model's pin-level mode against the real contacts' timing: every chip command is
// spoken on the card's contacts at a real box's pace, in virtual time; this measures how
// much faster than that virtual time the simulation runs. `virtual_ms` is what the exchanges
// take a real box at the pins; `x_real` = virtual time / wall time and `x_cpu` = virtual
// time / the thread's CPU time (at least 20 wanted; on a loaded machine x_cpu is the steadier).
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "sim/sim_link.h"

namespace tarvik::sim {
namespace {

void Send(SimLink& link, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) link.send(b);
}
void Answers(SimLink& link, int n) {
  uint8_t b = 0;
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(link.receive(b));
}

struct Run {
  int card;
  void (*exchanges)(SimLink&);
};

// The whole program memory of a PIC16F877 read ('k', then 'l' per word).
void PicRead(SimLink& link) {
  Send(link, {'k'});
  Answers(link, 1);
  for (int i = 0; i < 8192; ++i) {
    Send(link, {'l'});
    Answers(link, 2);
  }
}

// 1024 words of a PIC16F84 written with their read-back ('h' 155, then 'm' + 'l' per word).
void PicWrite(SimLink& link) {
  Send(link, {'k'});
  Answers(link, 1);
  Send(link, {'h', 155});
  Answers(link, 1);
  for (int i = 0; i < 1024; ++i) {
    Send(link, {'m', static_cast<uint8_t>(i), 0x05, 'l'});
    Answers(link, 2);
  }
}

// The whole flash of an AT90S8515 read ('s', 'A' 0, then 't' per word).
void AvrRead(SimLink& link) {
  Send(link, {'s'});
  Answers(link, 1);
  Send(link, {'A', 0, 0});
  Answers(link, 1);
  for (int i = 0; i < 4096; ++i) {
    Send(link, {'t'});
    Answers(link, 2);
  }
}

// 512 internal EEPROM cells of an AT90S8515 written ('w' per cell).
void AvrEepromWrite(SimLink& link) {
  Send(link, {'s'});
  Answers(link, 1);
  Send(link, {'A', 0, 0});
  Answers(link, 1);
  for (int i = 0; i < 512; ++i) {
    Send(link, {'w', static_cast<uint8_t>(i)});
    Answers(link, 1);
  }
}

double CpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void BM_PinLevel(benchmark::State& state, Run run) {
  double virtualNs = 0, wallNs = 0, cpuNs = 0;
  for (auto _ : state) {
    SimLink link(run.card);
    link.box().setPinLevel(true);
    link.open("sim");
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = CpuNs();
    run.exchanges(link);
    cpuNs += CpuNs() - c0;
    const auto t1 = std::chrono::steady_clock::now();
    virtualNs += static_cast<double>(link.nowNs());
    wallNs +=
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["virtual_ms"] = virtualNs / n / 1e6;
  state.counters["wall_ms"] = wallNs / n / 1e6;
  state.counters["cpu_ms"] = cpuNs / n / 1e6;
  state.counters["x_real"] = virtualNs / wallNs;
  state.counters["x_cpu"] = virtualNs / cpuNs;
}

BENCHMARK_CAPTURE(BM_PinLevel, PicRead, Run{7, PicRead})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PinLevel, PicWrite, Run{0, PicWrite})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PinLevel, AvrRead, Run{10, AvrRead})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PinLevel, AvrEepromWrite, Run{10, AvrEepromWrite})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvik::sim

BENCHMARK_MAIN();
