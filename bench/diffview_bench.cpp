// The side-by-side renderer at width 200 over pairs of 1,000 and 10,000
// lines with 1 % and 20 % of the lines changed, and one viewport frame of
// the rendered 10,000-line diff. The same pairs are written to a temporary
// folder so `diff -y -W 200` can be timed beside it (bench/diffview.sh).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "pkg/diffview/diffview.h"
#include "pkg/term/style.h"
#include "pkg/term/viewport.h"

namespace {

// `lines` lines; every line whose number modulo 100 is below `percent`
// rewritten in the second text.
std::pair<std::string, std::string> Pair(int lines, int percent) {
  std::string before, after;
  for (int i = 0; i < lines; ++i) {
    const std::string line = fmt::format("    value_{} = compute({}, {});\n", i, i % 97, i);
    before += line;
    after += (i * 37) % 100 < percent ? fmt::format("    value_{} = changed({});\n", i, i) : line;
  }
  return {before, after};
}

const std::pair<std::string, std::string>& Cached(int lines, int percent) {
  static std::map<std::pair<int, int>, std::pair<std::string, std::string>> cache;
  auto [it, added] = cache.try_emplace({lines, percent});
  if (added) it->second = Pair(lines, percent);
  return it->second;
}

void BM_RenderSideBySide(benchmark::State& state) {
  quirn::term::SetColorProfile(quirn::term::ColorProfile::kANSI256);
  const auto& texts = Cached(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out =
        quirn::diffview::RenderSideBySide(texts.first, texts.second, "v1", "v2", 200, true);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderSideBySide)
    ->ArgsProduct({{1000, 10000}, {1, 20}})
    ->ArgNames({"lines", "percent"})
    ->Unit(benchmark::kMillisecond);

// One frame of the diff screen's viewport over the rendered 10,000-line
// diff, scrolled a page further each time.
void BM_ViewportFrame(benchmark::State& state) {
  quirn::term::SetColorProfile(quirn::term::ColorProfile::kANSI256);
  const auto& texts = Cached(10000, 20);
  quirn::term::Viewport viewport(196, 32);
  viewport.SetContent(
      quirn::diffview::RenderSideBySide(texts.first, texts.second, "v1", "v2", 196, true));
  for (auto _ : state) {
    viewport.ViewDown();
    if (viewport.AtBottom()) viewport.GotoTop();
    std::string frame = viewport.View();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_ViewportFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("DIFFVIEW_BENCH_DUMP")) {
    for (int lines : {1000, 10000}) {
      for (int percent : {1, 20}) {
        const auto& texts = Cached(lines, percent);
        std::ofstream(fmt::format("{}/{}-{}.a", dir, lines, percent), std::ios::binary)
            << texts.first;
        std::ofstream(fmt::format("{}/{}-{}.b", dir, lines, percent), std::ios::binary)
            << texts.second;
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
