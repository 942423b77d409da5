// The running AVR card's speed: a whole 24C256 written through the AVR_L2 loader on an
// AT90S8515, driven from the box's side of the I/O line. Reports the simulated card time
// against the host time it took (how many times faster than the real card), and the
// instructions per host second (delay loops, which the core runs in one go, count with
// every instruction they stand for; BM_CoreStepping shows the one-at-a-time rate).
#include "sim/avr/avr_card.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "sim/card/eeprom24.h"

namespace {

using namespace tarvik;
using namespace tarvik::sim;

// One whole-EEPROM transfer; returns the card clocks and instructions it took.
void Transfer(benchmark::State& state, bool write) {
  const std::vector<uint16_t> program = LoaderWords(AVR_L2);
  uint64_t clocks = 0, instructions = 0;
  for (auto _ : state) {
    Eeprom24 eeprom(EepromKind::C256);
    avr::AvrCard card(avr::AvrModel::At90S8515, program, eeprom);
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

void BM_Write24C256ThroughAvrL2(benchmark::State& state) {
  Transfer(state, true);
}
void BM_Read24C256ThroughAvrL2(benchmark::State& state) {
  Transfer(state, false);
}

// The interpreter alone, one instruction at a time: a loop of ALU work and a jump, none of
// it a delay loop that run() would take in one go.
void BM_CoreStepping(benchmark::State& state) {
  const std::vector<uint16_t> code = {
      0x9503,  // inc r16
      0x0F10,  // add r17, r16
      0x2721,  // eor r18, r17
      0x9536,  // lsr r19
      0xCFFB,  // rjmp back to inc
  };
  avr::AvrCore core(avr::AvrModel::At90S8515, code);
  uint64_t instructions = 0;
  for (auto _ : state) {
    const uint64_t before = core.instructions();
    core.run(core.cycle() + 10'000'000);
    instructions += core.instructions() - before;
  }
  state.counters["MIPS"] =
      benchmark::Counter(double(instructions) / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CoreStepping)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Write24C256ThroughAvrL2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read24C256ThroughAvrL2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
