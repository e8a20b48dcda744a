// The show screen's body for a 10,000-line file of about 400 KB with 1,000
// provenance marks: the marks folded to lines and the body rendered, with
// the overlay on and off. What "M" and a version step cost before the
// screen redraws. Target: under 30 ms with the overlay.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "pkg/term/style.h"
#include "pkg/tui/model.h"
#include "pkg/tui/show.h"

namespace {

quirn::tui::Model ShowModel() {
  quirn::term::SetColorProfile(quirn::term::ColorProfile::kANSI256);
  quirn::tui::Model m = quirn::tui::NewModel(nullptr, quirn::base::Context::Background(),
                                             {.View = quirn::tui::kShowView});
  m.currentFile = "src/big.cpp";
  std::string content;
  std::vector<size_t> line_starts;
  for (int i = 0; i < 10000; ++i) {
    line_starts.push_back(content.size());
    content += fmt::format("  const int v_{:05} = compute(x, {:04});\n", i, i % 997);
  }
  std::vector<quirn::client::TextMark> marks;
  for (int i = 0; i < 1000; ++i) {
    const size_t start = line_starts[static_cast<size_t>(i * 10)];
    const size_t end = line_starts[static_cast<size_t>(i * 10 + 3)];
    marks.push_back({"ambrel:provenance",
                     static_cast<int64_t>(start),
                     static_cast<int64_t>(end),
                     {{"agentType", "claude"},
                      {"agentModel", "sonnet"},
                      {"exchangeId", fmt::format("session-{}:{}", i % 7, i)},
                      {"actorUsername", "dev"},
                      {"actorHost", "box"}}});
  }
  quirn::client::HistoryEntry entry;
  entry.ChangeType = "modify";
  entry.UserPrompt = "Rewrite the compute calls";
  m.history.set({entry});
  m.showVersion = 1;
  m.showContent.set(std::move(content));
  m.showMarks.set(std::move(marks));
  return m;
}

void BM_ShowBody(benchmark::State& state) {
  quirn::tui::Model m = ShowModel();
  m.showMarksMode = state.range(0) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    if (m.showMarksMode) m.showLineMarks.set(quirn::tui::buildShowLineMarks(m));
    std::string body = quirn::tui::renderShowContent(m);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["content_bytes"] = static_cast<double>(m.showContent->size());
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ShowBody)->Arg(0)->Arg(1)->ArgName("overlay")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
