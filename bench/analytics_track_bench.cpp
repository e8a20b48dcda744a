// analytics::Track as a command or the daemon calls it: 100,000 events
// against a capture service that answers each request after 1 s, beside the
// same loop with analytics disabled. Reports the median and 99th percentile
// of one call, and the process's threads and resident memory before and
// after the loop (the sender's queue is bounded, so both stay flat).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/analytics/analytics.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_home.h"

namespace {

using namespace quirn;
using namespace std::chrono_literals;

// A field of /proc/self/status ("Threads", "VmRSS" in kB).
double ProcStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

void RunTrack(benchmark::State& state, bool enabled) {
  testsupport::TempHome home;
  testsupport::LoopbackHTTPServer capture([](const testsupport::LoopbackHTTPRequest&) {
    return testsupport::LoopbackHTTPResponse{.Body = "1", .Delay = 1s};
  });
  if (enabled) {
    ::unsetenv("QUIRN_ANALYTICS_DISABLED");
  } else {
    ::setenv("QUIRN_ANALYTICS_DISABLED", "1", 1);
  }
  (void)analytics::Init({.APIKey = "phc_bench", .Host = capture.URL(""), .CLICommand = "quirn bench"});
  analytics::SetWorkspacePath("/work/project");
  const base::json::OrderedJson props = {{"model", "claude-haiku-4-5"}, {"tokens", 1234}};
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  const double threads_before = ProcStatus("Threads");
  const double rss_before = ProcStatus("VmRSS");
  double threads_peak = threads_before;
  int64_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    analytics::Track(base::Context::Background(), "ambrel_enrichment_completed", props);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (++i % 10000 == 0) threads_peak = std::max(threads_peak, ProcStatus("Threads"));
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["threads_before"] = threads_before;
  state.counters["threads_peak"] = threads_peak;
  state.counters["rss_kb_before"] = rss_before;
  state.counters["rss_kb_after"] = ProcStatus("VmRSS");
  state.counters["posted"] = static_cast<double>(capture.Received().size());
  ::unsetenv("QUIRN_ANALYTICS_DISABLED");
  (void)analytics::Init({});
}

void BM_TrackEnabled(benchmark::State& state) { RunTrack(state, true); }
void BM_TrackDisabled(benchmark::State& state) { RunTrack(state, false); }

BENCHMARK(BM_TrackDisabled)->Iterations(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackEnabled)->Iterations(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
