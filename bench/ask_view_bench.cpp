// The ask screen's content rebuild: every change draws all turns anew, and
// turns are never dropped, so the cost grows with the conversation. Each
// turn has 8 results, each with 3 code matches of 10 context lines, two of
// them expanded, at a terminal width of 120.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/tui/ask.h"
#include "pkg/tui/model.h"

namespace quirn::tui {
namespace {

// Fills the model's fields directly instead of passing messages through the screen, so what is
// drawn depends on the number of turns alone.
Model Conversation(int turns) {
  Model m = NewModel(nullptr, base::Context::Background(), {});
  m.width = 120;
  m.height = 40;
  std::vector<askTurn> all;
  for (int t = 0; t < turns; ++t) {
    auto resp = std::make_shared<client::AskResponse>();
    resp->SessionID = "0d9c2f5e-5a1b-4c1e-9f1e-2b7d3c4a5b6c";
    resp->Answer =
        "The cache layer moved behind the repository interface so that reads no "
        "longer reach the database on every request; see the results below.";
    resp->Traces = {{1, "search_decisions", "{\"query\":\"cache\"}", "8 results"}};
    for (int r = 0; r < 8; ++r) {
      client::AskResult result;
      result.Title = "Move the cache behind the repository " + std::to_string(r);
      result.Summary = "Reads go through the cache first; writes invalidate the entry.";
      result.ExchangeID = "ex-" + std::to_string(t) + "-" + std::to_string(r);
      result.Enrichment = client::AskEnrichment{"", {"cache", "performance"}};
      for (int c = 0; c < 3; ++c) {
        client::AskCodeMatch match;
        match.FilePath = "pkg/store/cache_" + std::to_string(c) + ".go";
        match.LineNumber = 40 + c;
        match.Snippet = "cache.Get(key)";
        for (int l = 0; l < 10; ++l) {
          match.ContextLines.push_back(l == 4 ? "  value, ok := cache.Get(key)"
                                              : "  // line " + std::to_string(l) + " of context");
        }
        result.CodeMatches.push_back(std::move(match));
        // The key is made of the turn, result and match positions, so it must use the same indexes
        // as the vectors being filled. Matches 0 and 1 are opened and match 2 stays closed, which
        // makes 16 open matches in each turn.
        if (c < 2) m.askExpandedCodeMatches[codeMatchKey(t, r, c)] = true;
      }
      resp->Results.push_back(std::move(result));
    }
    askTurn turn;
    turn.Query = "How did the caching change over time? " + std::to_string(t);
    turn.Response = std::move(resp);
    all.push_back(std::move(turn));
  }
  m.askTurns.set(std::move(all));
  // The viewport has the model's width of 120 but takes 28 of its 40 rows.
  m.askViewport = term::Viewport(120, 28);
  m.askReady = true;
  return m;
}

void BM_UpdateAskContent(benchmark::State& state) {
  // The conversation is built before the timed loop, so the figure is the rebuild alone.
  Model m = Conversation(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    updateAskContent(m);
    benchmark::DoNotOptimize(m.askResultBounds.ptr());
  }
}
// At 100 turns one rebuild covers 800 results and 2400 matches, 1600 of them open.
BENCHMARK(BM_UpdateAskContent)->Arg(10)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quirn::tui

BENCHMARK_MAIN();
