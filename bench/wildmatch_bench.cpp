// One verdict of the gitignore matcher for a pattern that backtracks without
// bound in a plain wildmatch ("**/**/**/**/**/a*a*a*a*a*a*a*b") against a
// path twelve folders deep that ends in a run of `a`s it does not match,
// beside an ordinary pattern ("*.log") on the same path as the baseline.
// Target: well under a second a verdict. The counter `attempts` is the
// number of match attempts one verdict took.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "pkg/gitignore/gitignore.h"
#include "pkg/gitignore/wildmatch.h"

namespace {

std::string DeepPath(int64_t run) {
  std::string path;
  for (int i = 0; i < 12; ++i) path += "dir" + std::to_string(i) + "/";
  return path + std::string(static_cast<size_t>(run), 'a');
}

void BM_Verdict(benchmark::State& state) {
  const char* pattern = state.range(0) == 1 ? "**/**/**/**/**/a*a*a*a*a*a*a*b" : "*.log";
  const auto matcher = quirn::gitignore::Matcher::Compile({pattern});
  const std::string path = DeepPath(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(matcher.Test(path).excluded);
  int64_t attempts = 0;
  (void)quirn::gitignore::internal::WildMatchZ(pattern, path, true, &attempts);
  state.counters["attempts"] = static_cast<double>(attempts);
  state.SetLabel(state.range(0) == 1 ? "pathological" : "ordinary");
}
BENCHMARK(BM_Verdict)
    ->Args({0, 40})
    ->Args({1, 10})
    ->Args({1, 20})
    ->Args({1, 40})
    ->Args({1, 200})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
