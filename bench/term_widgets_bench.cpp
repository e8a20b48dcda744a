// Terminal UI widgets: one frame of a viewport over 100,000 lines (beside
// the same frame over 100 lines, the baseline: the cost must not follow the
// content), and one filter keystroke over a list of 10,000 items (beside a
// cursor move over the same list, which only copies it).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/term/list.h"
#include "pkg/term/viewport.h"

namespace {

using quirn::term::KeyMsg;
using quirn::term::List;
using quirn::term::Viewport;

// Line numbers are padded to six places, just enough for 100,000, so the bar stays in one column.
// Each line ends in a newline, the last one included.
std::string Content(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += fmt::format(
        "\x1b[38;5;240m{:>6} │\x1b[0m  const auto value_{} = compute(first_{}, second); // 你好\n",
        i + 1, i, i % 97);
  }
  return out;
}

void ViewportFrame(benchmark::State& state, int lines) {
  quirn::term::SetColorProfile(quirn::term::ColorProfile::kANSI256);
  Viewport vp(200, 60);
  // Content is set and the offset moved to the middle before the loop, so only View is timed.
  vp.SetContent(Content(lines));
  vp.SetYOffset(lines / 2);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string frame = vp.View();
    bytes = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}

void BM_ViewportView100kLines(benchmark::State& state) { ViewportFrame(state, 100000); }
BENCHMARK(BM_ViewportView100kLines)->Unit(benchmark::kMicrosecond);

void BM_ViewportView100LinesBaseline(benchmark::State& state) { ViewportFrame(state, 100); }
BENCHMARK(BM_ViewportView100LinesBaseline)->Unit(benchmark::kMicrosecond);

List TenThousand() {
  std::vector<quirn::term::ItemPtr> items;
  items.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    // The product is unsigned and wraps at 32 bits: item 2 gets 3c6ef362. As the factor is odd, no
    // two items share a number.
    items.push_back(std::make_shared<quirn::term::TextItem>(
        fmt::format("Exchange {:08x}: refactor the module_{} parser", i * 2654435761u, i % 300),
        fmt::format("claude-code • {} files", i % 9)));
  }
  List list(std::move(items), std::make_shared<quirn::term::DefaultDelegate>(), 120, 40);
  // Update returns the new list as the first of a pair, so each key must be fed to the result of
  // the one before. The slash starts the filter, and "module_1" is then typed into it.
  list = list.Update(KeyMsg{"/", "/"}).first;
  for (char c : std::string("module_1"))
    list = list.Update(KeyMsg{std::string(1, c), std::string(1, c)}).first;
  return list;
}

void BM_ListFilterKeystroke10k(benchmark::State& state) {
  const List list = TenThousand();
  size_t shown = 0;
  for (auto _ : state) {
    // The list is const and the result is dropped, so every pass types the same "2" after
    // "module_1" instead of lengthening the filter.
    auto [next, cmd] = list.Update(KeyMsg{"2", "2"});
    shown = next.VisibleItems().size();
    benchmark::DoNotOptimize(next);
  }
  state.counters["shown"] = static_cast<double>(shown);
}
BENCHMARK(BM_ListFilterKeystroke10k)->Unit(benchmark::kMicrosecond);

void BM_ListCursorKeystroke10kBaseline(benchmark::State& state) {
  List list = TenThousand();
  // Enter ends the typing first, so that "down" is a cursor move and not filter input.
  list = list.Update(KeyMsg{"enter", ""}).first;
  for (auto _ : state) {
    auto [next, cmd] = list.Update(KeyMsg{"down", ""});
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_ListCursorKeystroke10kBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
