// The running PIC card's speed: a whole 24C64 written (and read) through the PIC_L2 loader
// on a PIC16F84, driven from the box's side of the I/O line. Reports the simulated card
// time against the host time it took (how many times faster than the real card), and the
// instructions per host second.
#include "sim/pic/pic_card.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "assets/loaders.h"
#include "card/catalogue.h"
#include "sim/card/eeprom24.h"

namespace {

using namespace tarvik;
using namespace tarvik::sim;

std::vector<uint16_t> ProgramWithLoader(int slot) {
  std::vector<uint16_t> w(1024, 0x3FFF);
  const std::vector<uint16_t> loader = LoaderWords(slot);
  std::ranges::transform(loader, w.begin(), [](uint16_t word) { return uint16_t(word & 0x3FFF); });
  return w;
}

void Transfer(benchmark::State& state, bool write) {
  const std::vector<uint16_t> program = ProgramWithLoader(PIC_L2);
  uint64_t clocks = 0, instructions = 0;
  for (auto _ : state) {
    Eeprom24 eeprom(EepromKind::C64);
    PicCard card(CardCpu::Pic16F84, program, 0x3FF9, eeprom);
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

void BM_Write24C64ThroughPicL2(benchmark::State& state) {
  Transfer(state, true);
}
void BM_Read24C64ThroughPicL2(benchmark::State& state) {
  Transfer(state, false);
}

BENCHMARK(BM_Write24C64ThroughPicL2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read24C64ThroughPicL2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
