// One whole-EEPROM transfer through a loader running on a simulated card, driven from the
// box's side of the I/O line as the box does it, timed as a benchmark: the card benchmarks
// (bench/pic_card.cpp, bench/avr_card.cpp) differ only in the card they make.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "sim/card/card_side.h"
#include "sim/card/eeprom24.h"

namespace tarvik::sim {

// `makeCard(eeprom)` gives the running card, wired to `eeprom`. Reports the simulated card
// time against the host time it took (how many times faster than the real card), and the
// instructions per host second.
template <class MakeCard>
void TransferWholeEeprom(benchmark::State& state, EepromKind kind, bool write, MakeCard makeCard) {
  uint64_t clocks = 0, instructions = 0;
  for (auto _ : state) {
    Eeprom24 eeprom(kind);
    auto card = makeCard(eeprom);
    uint8_t c = 0;
    uint64_t used = 0;
    card.receive(c, 20'000'000, used);  // the box's wait after reset release
    const size_t n = eeprom.size();
    card.send(write ? 'W' : 'R');
    card.send(uint8_t(n));
    card.send(uint8_t(n >> 8));
    for (size_t i = 0; i < n; ++i) {
      if (!card.receive(c, 100'000'000, used)) state.SkipWithError("the loader fell silent");
      if (write) card.send(uint8_t(i * 7));
    }
    if (write && (!card.receive(c, 100'000'000, used) || c != 0x0D)) {
      state.SkipWithError("no 0x0D after the last page");
    }
    clocks += card.now();
    instructions += card.core().instructions();
    benchmark::DoNotOptimize(eeprom.cells().data());
  }
  const double cardSeconds = double(clocks) / double(kCardClockHz);
  state.counters["card_s"] = benchmark::Counter(cardSeconds, benchmark::Counter::kAvgIterations);
  // Card seconds per host second: how many times faster than the real card.
  state.counters["x_real"] = benchmark::Counter(cardSeconds, benchmark::Counter::kIsRate);
  state.counters["MIPS"] =
      benchmark::Counter(double(instructions) / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace tarvik::sim
