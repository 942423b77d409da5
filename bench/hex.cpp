// Intel HEX speed: parsing and writing a 64 KiB image in-process, and a whole file conversion
// (read the file, parse, write HEX, write the file) as a process beside srec_cat doing the
// same conversion as a process: both started the same way (through the shell), once on the
// 64 KiB file and once on a one-record one, so that the difference is the conversion's own work
// without the start of a process. Goal: faster than srec_cat.
#include "files/hex.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "files/writers.h"

namespace {

using tarvik::MemImage;

class NullNotifier : public tarvik::Notifier {
 public:
  void message(const std::string&) override {}
  bool question(const std::string&, const std::string&) override { return false; }
};

constexpr size_t kImageBytes = 64 * 1024;

MemImage RandomImage() {
  std::mt19937 rng(2024);
  std::vector<uint8_t> v(kImageBytes);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  MemImage m;
  m.assign(std::move(v));
  return m;
}

std::string HexText(const MemImage& image) {
  std::string text;
  tarvik::AppendHexRecords(text, 0, image);
  text += ":00000001FF\r\n";
  return text;
}

MemImage TextImage(const std::string& text) {
  MemImage m;
  m.assign(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return m;
}

void BM_ReadHexFile(benchmark::State& state) {
  MemImage hex = TextImage(HexText(RandomImage()));
  MemImage work;
  NullNotifier n;
  for (auto _ : state) {
    if (!tarvik::ReadHexFile(hex, work, n)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * hex.size()));
}
BENCHMARK(BM_ReadHexFile);

void BM_SizePicHex(benchmark::State& state) {
  MemImage hex = TextImage(HexText(RandomImage()));
  MemImage pm, dm;
  NullNotifier n;
  for (auto _ : state) {
    tarvik::SizePicHex(hex, pm, dm, n);
    benchmark::DoNotOptimize(pm.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * hex.size()));
}
BENCHMARK(BM_SizePicHex);

void BM_WriteHexText(benchmark::State& state) {
  const MemImage image = RandomImage();
  for (auto _ : state) {
    std::string text;
    tarvik::AppendHexRecords(text, 0, image);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_WriteHexText);

// The conversion srec_cat is timed on: file in, parse, HEX out, file out (no fsync, as
// srec_cat does none).
void ConvertOnce(const std::string& in, const std::string& out) {
  MemImage hex, work;
  uint64_t size = 0;
  NullNotifier n;
  if (!tarvik::LoadWholeFile(in, hex, tarvik::kHexTextLimit, size)) std::abort();
  if (!tarvik::ReadHexFile(hex, work, n)) std::abort();
  const std::string text = HexText(work);
  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

std::string g_in, g_out;

std::string Quoted(const std::string& s) {
  return "'" + s + "'";
}

void BM_ConvertFile(benchmark::State& state) {
  for (auto _ : state) ConvertOnce(g_in, g_out);
}
BENCHMARK(BM_ConvertFile);

double SecondsPerRun(int runs, const auto& body) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) body();
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return d.count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  // The conversion as a process of its own: bench_hex --convert IN OUT.
  if (argc == 4 && std::string(argv[1]) == "--convert") {
    ConvertOnce(argv[2], argv[3]);
    return 0;
  }
  char dir[] = "/tmp/tarvik-bench-hex-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  g_in = std::string(dir) + "/in.hex";
  g_out = std::string(dir) + "/ours.hex";
  const std::string small = std::string(dir) + "/one.hex";
  std::ofstream(g_in, std::ios::binary) << HexText(RandomImage());
  {
    MemImage one;  // one record: the run is all process start and file handling
    one.assign(std::vector<uint8_t>(16, 0x5A));
    std::ofstream(small, std::ios::binary) << HexText(one);
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  auto ours = [&](const std::string& in) {
    return Quoted(self) + " --convert " + Quoted(in) + " " + Quoted(g_out) + " >/dev/null 2>&1";
  };
  auto theirs = [&](const std::string& in) {
    return "srec_cat " + Quoted(in) + " -intel -o " + Quoted(std::string(dir) + "/srec.hex") +
           " -intel -obs=16 -address-length=2 >/dev/null 2>&1";
  };
  auto run = [](const std::string& command) {
    return SecondsPerRun(20, [&] {
      if (std::system(command.c_str()) != 0) std::abort();
    });
  };
  const double inProcess = SecondsPerRun(200, [] { ConvertOnce(g_in, g_out); });
  std::printf("64 KiB HEX file conversion in-process: tarvik %.3f ms\n", inProcess * 1e3);
  if (std::system("command -v srec_cat >/dev/null 2>&1") != 0) {
    std::printf("srec_cat not installed: no comparison\n");
  } else {
    // Interleaved, so that both meet the same load.
    double ours64 = 0, ours0 = 0, theirs64 = 0, theirs0 = 0;
    for (int round = 0; round < 3; ++round) {
      ours64 += run(ours(g_in)) / 3;
      theirs64 += run(theirs(g_in)) / 3;
      ours0 += run(ours(small)) / 3;
      theirs0 += run(theirs(small)) / 3;
    }
    std::printf(
        "as a process: tarvik %.3f ms, srec_cat %.3f ms, srec_cat / tarvik = %.2f\n"
        "the conversion's own work (less a run on a one-record file: %.3f and %.3f ms): "
        "tarvik %.3f ms, srec_cat %.3f ms, srec_cat / tarvik = %.1f\n",
        ours64 * 1e3, theirs64 * 1e3, theirs64 / ours64, ours0 * 1e3, theirs0 * 1e3,
        (ours64 - ours0) * 1e3, (theirs64 - theirs0) * 1e3,
        (theirs64 - theirs0) / (ours64 - ours0));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
