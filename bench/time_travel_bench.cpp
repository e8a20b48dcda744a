// Time travel over a large history: making the slider and a full cycle of
// its granularity over 10,000 exchanges spread over a year (once more with
// one exchange at the zero time, which stretches the range to all of
// time), and building and drawing the project tree of 10,000 files in 500
// folders.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "pkg/term/msg.h"
#include "pkg/tui/project_tree.h"
#include "pkg/tui/timeline_slider.h"

namespace quirn::tui {
namespace {

std::vector<TimelineExchange> Year(bool zero_time) {
  const base::Time start = base::FromUnixSeconds(1'700'000'000);
  const auto step = std::chrono::seconds(365LL * 24 * 3600) / 10'000;
  std::vector<TimelineExchange> out;
  out.reserve(10'000);
  for (int i = 0; i < 10'000; ++i) {
    out.push_back(
        {fmt::format("ex-{:05}", i), start + step * i, "Prompt", 2, "s", "claude-code", ""});
  }
  if (zero_time) out.front().Timestamp = base::kZeroTime;
  return out;
}

void SliderCycle(benchmark::State& state) {
  const auto exchanges = Year(state.range(0) != 0);
  for (auto _ : state) {
    TimelineSlider s = NewTimelineSlider(exchanges, 120);
    for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(s.Update(term::KeyMsg{"g", "g"}));
    benchmark::DoNotOptimize(s.View());
  }
}
BENCHMARK(SliderCycle)->Arg(0)->Arg(1)->ArgName("zero_time")->Unit(benchmark::kMillisecond);

void TreeBuildAndView(benchmark::State& state) {
  std::vector<client::FileState> files;
  files.reserve(10'000);
  for (int i = 0; i < 10'000; ++i) {
    client::FileState f;
    f.Path = fmt::format("src/d{:03}/file{:05}.go", i % 500, i);
    f.Version = 1;
    f.Size = 1000 + i;
    f.ChangeType = i % 3 ? "modify" : "create";
    files.push_back(std::move(f));
  }
  ProjectTreeModel t;
  t.showMetadata = true;
  t.highlightChanges = true;
  t.SetDimensions(120, 40);
  for (auto _ : state) {
    t.SetProjectState(ProjectState{"ex", base::FromUnixSeconds(1'700'000'000), files, {}});
    // Open the top folder and every one of its 500 folders.
    t.treeRoot->Children[0]->Expanded = true;
    for (auto& d : t.treeRoot->Children[0]->Children) d->Expanded = true;
    benchmark::DoNotOptimize(t.View());
  }
}
BENCHMARK(TreeBuildAndView)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quirn::tui

BENCHMARK_MAIN();
