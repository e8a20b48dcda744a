// Time travel over a large history: making the slider and a full cycle of
// its granularity over 10,000 exchanges spread over a year (once more with
// one exchange at the zero time, which stretches the range to all of
// time), building and drawing the project tree of 10,000 files in 500
// folders, and the screen itself over an in-memory daemon: 1,000
// exchanges and 100 hand edits in the histories of 200 files, from the
// menu entry to the first tree drawn.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "pkg/term/msg.h"
#include "pkg/tui/project_tree.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"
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

// Exchange i wrote files i % 200 and (i + 7) % 200, a minute apart; every
// tenth exchange was followed by a hand edit of its first file.
std::shared_ptr<testing::FakeDaemonClient> ThousandExchanges() {
  auto fake = std::make_shared<testing::FakeDaemonClient>();
  const base::Time start = base::FromUnixSeconds(1'700'000'000);
  std::vector<std::vector<client::HistoryEntry>> files(200);
  auto add = [&](int file, const std::string& id, const std::string& agent, base::Time at) {
    client::HistoryEntry v;
    v.ExchangeID = id;
    v.AgentType = agent;
    v.SessionID = "s";
    v.UserPrompt = agent == "manual" ? "" : "Prompt of " + id;
    v.AgentReply = agent == "manual" ? "" : "Reply of " + id;
    v.Timestamp = at;
    files[static_cast<size_t>(file)].push_back(v);
  };
  for (int i = 0; i < 1000; ++i) {
    const base::Time at = start + std::chrono::minutes(i);
    const std::string id = fmt::format("ex-{:04}", i);
    add(i % 200, id, "claude-code", at);
    add((i + 7) % 200, id, "claude-code", at);
    if (i % 10 == 0) add(i % 200, "manual-change", "manual", at + std::chrono::seconds(20));
  }
  client::GlobalHistoryResponse latest;
  client::ProjectStateResponse state;
  for (int f = 0; f < 200; ++f) {
    auto& versions = files[static_cast<size_t>(f)];
    std::reverse(versions.begin(), versions.end());  // newest first
    for (size_t k = 0; k < versions.size(); ++k) {
      versions[k].Version = static_cast<int64_t>(versions.size() - k);
    }
    const std::string path = fmt::format("src/d{:02}/file{:03}.go", f % 20, f);
    client::GlobalHistoryEntry e;
    e.FilePath = path;
    latest.Entries.push_back(e);
    fake->histories[path] = client::HistoryResponse{"", versions, 0};
    client::FileState s;
    s.Path = path;
    s.Version = 1;
    s.Size = 1000;
    s.ChangeType = "modify";
    state.Files.push_back(s);
  }
  fake->globalHistories[1000] = latest;
  for (const char* id : {"ex-0998", "ex-0999"}) {
    state.ExchangeID = id;
    fake->projectStates[id] = state;
  }
  return fake;
}

void ScreenToFirstTree(benchmark::State& state) {
  auto fake = ThousandExchanges();
  size_t positions = 0;
  for (auto _ : state) {
    Model m = NewModel(fake, base::Context::Background(), {});
    m = testing::Step(m, term::WindowSizeMsg{120, 40}).first;
    m = testing::Settle(m, switchToProjectTree(m));
    // One position per exchange, then back one: the tree at ex-0998.
    m = testing::Press(m, {"g", "left"});
    if (!m.timelineSlider || !m.projectTree) {
      state.SkipWithError("no slider or tree");
      break;
    }
    positions = m.timelineSlider->exchanges().size();
    benchmark::DoNotOptimize(m.View());
    fake->ClearCalls();
  }
  state.counters["positions"] = static_cast<double>(positions);
}
BENCHMARK(ScreenToFirstTree)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quirn::tui

BENCHMARK_MAIN();
