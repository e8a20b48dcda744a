// The episode workspace's file tree over many paths: building it, one filter
// per typed character, and drawing 40 rows.
//
// Targets: a filter keystroke within 2x of a plain lower-cased substring
// scan over the same paths (both baselines below: lowering each path per
// scan, and scanning paths lowered once); one View the same for 1,000 and
// 100,000 paths, since drawing touches only the rows on screen.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "pkg/episode/snapshot.h"
#include "pkg/term/style.h"
#include "pkg/tui/episode_file_tree.h"
#include "pkg/tui/format.h"

namespace {

using quirn::episode::FileSnapshot;

std::vector<FileSnapshot> Paths(int n) {
  std::vector<FileSnapshot> files;
  files.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    files.push_back(FileSnapshot{
        fmt::format("Pkg/Module{:02}/Part{:02}/File_{:06}.go", i % 40, (i / 40) % 25, i),
        1000 + i % 5000, "", (i % 7 == 0) ? 3 : (i % 11 == 0 ? 2 : 1)});
  }
  return files;
}

// The query typed one character at a time.
const std::vector<std::string>& Keystrokes() {
  static const std::vector<std::string> prefixes = [] {
    const std::string query = "part07/file_01";
    std::vector<std::string> out;
    for (size_t i = 1; i <= query.size(); ++i) out.push_back(query.substr(0, i));
    return out;
  }();
  return prefixes;
}

void BM_NewEpisodeFileTree(benchmark::State& state) {
  const auto files = Paths(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tree = quirn::tui::NewEpisodeFileTree(files);
    benchmark::DoNotOptimize(tree);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NewEpisodeFileTree)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FilterKeystroke(benchmark::State& state) {
  auto tree = quirn::tui::NewEpisodeFileTree(Paths(static_cast<int>(state.range(0))));
  int matches = 0;
  for (auto _ : state) {
    for (const std::string& q : Keystrokes()) matches += tree->SetFilter(q);
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Keystrokes().size()));
}
BENCHMARK(BM_FilterKeystroke)->Arg(100000)->Unit(benchmark::kMillisecond);

// Baseline: every path lowered and searched, per keystroke.
void BM_LowerAndScan(benchmark::State& state) {
  const auto files = Paths(static_cast<int>(state.range(0)));
  int matches = 0;
  for (auto _ : state) {
    for (const std::string& q : Keystrokes()) {
      for (const FileSnapshot& f : files) {
        if (quirn::tui::lowerText(f.Path).find(q) != std::string::npos) ++matches;
      }
    }
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Keystrokes().size()));
}
BENCHMARK(BM_LowerAndScan)->Arg(100000)->Unit(benchmark::kMillisecond);

// Baseline: paths lowered once, only searched per keystroke.
void BM_ScanLowered(benchmark::State& state) {
  std::vector<std::string> lowered;
  for (const FileSnapshot& f : Paths(static_cast<int>(state.range(0)))) {
    lowered.push_back(quirn::tui::lowerText(f.Path));
  }
  int matches = 0;
  for (auto _ : state) {
    for (const std::string& q : Keystrokes()) {
      for (const std::string& p : lowered) {
        if (p.find(q) != std::string::npos) ++matches;
      }
    }
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Keystrokes().size()));
}
BENCHMARK(BM_ScanLowered)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_View40Rows(benchmark::State& state) {
  quirn::term::SetColorProfile(quirn::term::ColorProfile::kANSI256);
  auto tree = quirn::tui::NewEpisodeFileTree(Paths(static_cast<int>(state.range(0))));
  tree->SetSize(60, 40);
  tree->selected = static_cast<int>(tree->nodes.size() / 2);
  tree->ensureVisible();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string view = tree->View();
    bytes = view.size();
    benchmark::DoNotOptimize(view);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_View40Rows)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
