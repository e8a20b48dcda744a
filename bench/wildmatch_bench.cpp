// One verdict of the gitignore matcher for a pattern that backtracks without
// bound in a plain wildmatch ("**/**/**/**/**/a*a*a*a*a*a*a*b") against a
// deep path whose every name is a run of `a`s (depth, run length), which it
// does not match, beside an ordinary pattern ("*.log") on the same path as
// the baseline. Plain backtracking takes about 33 s for 12 folders of 40
// (one core, loaded machine). Target: well under a second a verdict. The
// counter `attempts` is the number of match attempts one verdict took.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "pkg/gitignore/gitignore.h"
#include "pkg/gitignore/wildmatch.h"

namespace {

std::string DeepPath(int64_t depth, int64_t run) {
  const std::string name(static_cast<size_t>(run), 'a');
  std::string path;
  for (int64_t i = 0; i < depth; ++i) path += name + "/";
  return path + name;
}

void BM_Verdict(benchmark::State& state) {
  const char* pattern = state.range(0) == 1 ? "**/**/**/**/**/a*a*a*a*a*a*a*b" : "*.log";
  const auto matcher = quirn::gitignore::Matcher::Compile({pattern});
  const std::string path = DeepPath(state.range(1), state.range(2));
  for (auto _ : state) benchmark::DoNotOptimize(matcher.Test(path).excluded);
  int64_t attempts = 0;
  (void)quirn::gitignore::internal::WildMatchZ(pattern, path, true, &attempts);
  state.counters["attempts"] = static_cast<double>(attempts);
  state.SetLabel(state.range(0) == 1 ? "pathological" : "ordinary");
}
BENCHMARK(BM_Verdict)
    ->Args({0, 12, 40})
    ->Args({1, 8, 20})
    ->Args({1, 12, 30})
    ->Args({1, 12, 40})
    ->Args({1, 20, 40})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
