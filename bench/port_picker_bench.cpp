// The port picker's discovery (two lsof runs and their parsing) beside one
// bare `lsof -iTCP -sTCP:LISTEN -nP +c0`. bench/port_picker.sh runs it with
// 20 listening servers.
#include <benchmark/benchmark.h>

#include "cmd/sharelocalhost.h"
#include "pkg/base/process.h"

namespace {

void BM_DiscoverListeningPorts(benchmark::State& state) {
  size_t rows = 0;
  for (auto _ : state) rows = quirn::cmd::discoverListeningPorts().size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_DiscoverListeningPorts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneLsof(benchmark::State& state) {
  for (auto _ : state) {
    auto r = quirn::base::Run(quirn::base::Context::Background(),
                              {"lsof", "-iTCP", "-sTCP:LISTEN", "-nP", "+c0"});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_OneLsof)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
