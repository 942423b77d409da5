// The running PIC card's speed: a whole 24C64 written (and read) through the PIC_L2 loader
// on a PIC16F84, driven from the box's side of the I/O line. Reports the simulated card
// time against the host time it took (how many times faster than the real card), and the
// instructions per host second.
#include "sim/pic/pic_card.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "assets/loaders.h"
#include "bench/card_transfer.h"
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
  TransferWholeEeprom(state, EepromKind::C64, write, [&](Eeprom24& eeprom) {
    return PicCard(CardCpu::Pic16F84, program, 0x3FF9, eeprom);
  });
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
