// Unified diff of two texts through the sequence matcher: 10,000 lines with
// 100 scattered changes, and 100,000 lines with one block moved. The same
// inputs are written to a temporary folder so `diff -u` can be timed beside
// it (bench/difflib.sh).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "pkg/difflib/difflib.h"

namespace {

// Every 100th line of 10,000 rewritten.
std::pair<std::string, std::string> Scattered() {
  std::string before, after;
  for (int i = 0; i < 10000; ++i) {
    const std::string line = fmt::format("    value_{} = compute({}, {});\n", i, i % 97, i);
    before += line;
    after += i % 100 == 50 ? fmt::format("    value_{} = changed({});\n", i, i) : line;
  }
  return {before, after};
}

// Lines 20,000 to 29,999 of 100,000 moved to the end.
std::pair<std::string, std::string> Moved() {
  std::string head, block, tail;
  for (int i = 0; i < 100000; ++i) {
    const std::string line = fmt::format("    value_{} = compute({}, {});\n", i, i % 97, i);
    (i < 20000 ? head : i < 30000 ? block : tail) += line;
  }
  return {head + block + tail, head + tail + block};
}

void Run(benchmark::State& state, const std::pair<std::string, std::string>& texts) {
  size_t bytes = 0;
  for (auto _ : state) {
    // The whole step as the command takes it: split, match, write.
    const auto la = quirn::difflib::SplitLines(texts.first);
    const auto lb = quirn::difflib::SplitLines(texts.second);
    std::string out = quirn::difflib::UnifiedDiff(la, lb, "a/f (from)", "b/f (to)");
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["diff_bytes"] = static_cast<double>(bytes);
}

void Dump(const char* dir, const char* name, const std::pair<std::string, std::string>& texts) {
  std::ofstream(fmt::format("{}/{}.a", dir, name), std::ios::binary) << texts.first;
  std::ofstream(fmt::format("{}/{}.b", dir, name), std::ios::binary) << texts.second;
}

void BM_UnifiedScattered10k(benchmark::State& state) {
  static const auto texts = Scattered();
  Run(state, texts);
}
BENCHMARK(BM_UnifiedScattered10k)->Unit(benchmark::kMillisecond);

void BM_UnifiedMovedBlock100k(benchmark::State& state) {
  static const auto texts = Moved();
  Run(state, texts);
}
BENCHMARK(BM_UnifiedMovedBlock100k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // DIFFLIB_BENCH_DUMP=<dir>: write the inputs there for `diff -u`.
  if (const char* dir = std::getenv("DIFFLIB_BENCH_DUMP")) {
    Dump(dir, "scattered", Scattered());
    Dump(dir, "moved", Moved());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
