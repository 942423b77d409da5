// Settings file speed: saving over a file that already holds n favourites, the program
// writing the same n favourites again (what the exit does). Goal: linear in n.
#include "files/settings.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

tarvik::Settings WithFavourites(int n) {
  tarvik::Settings s;
  s.PIC = "/home/user/cards/card.hex";
  for (int i = 0; i < n; ++i)
    s.favourites.push_back(
        {"favourite " + std::to_string(i),
         {"/home/user/cards/" + std::to_string(i) + ".hex",
          "/home/user/cards/" + std::to_string(i) + ".bin", "", "PICCARD2 (PIC16F628 + 24C64)"}});
  return s;
}

void BM_SaveOverFile(benchmark::State& state) {
  const tarvik::Settings s = WithFavourites(static_cast<int>(state.range(0)));
  const std::string file = tarvik::WriteSettingsText("", s);
  for (auto _ : state) benchmark::DoNotOptimize(tarvik::WriteSettingsText(file, s));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SaveOverFile)
    ->RangeMultiplier(4)
    ->Range(1250, 20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_Load(benchmark::State& state) {
  const std::string file =
      tarvik::WriteSettingsText("", WithFavourites(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(tarvik::ReadSettingsText(file));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Load)
    ->RangeMultiplier(4)
    ->Range(1250, 20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
