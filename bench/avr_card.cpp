// The running AVR card's speed: a whole 24C256 written through the AVR_L2 loader on an
// AT90S8515, driven from the box's side of the I/O line. Reports the simulated card time
// against the host time it took (how many times faster than the real card), and the
// instructions per host second (delay loops, which the core runs in one go, count with
// every instruction they stand for; BM_CoreStepping shows the one-at-a-time rate).
#include "sim/avr/avr_card.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "assets/loaders.h"
#include "bench/card_transfer.h"
#include "card/catalogue.h"
#include "sim/card/eeprom24.h"

namespace {

using namespace tarvik;
using namespace tarvik::sim;

void Transfer(benchmark::State& state, bool write) {
  const std::vector<uint16_t> program = LoaderWords(AVR_L2);
  TransferWholeEeprom(state, EepromKind::C256, write, [&](Eeprom24& eeprom) {
    return avr::AvrCard(avr::AvrModel::At90S8515, program, eeprom);
  });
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
