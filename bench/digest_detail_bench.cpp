// The digest detail of a digest with 5,000 changed files at 120 × 40: one
// "down" (which rebuilds the file list and the whole body) and the frame
// drawn after it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <vector>

#include "pkg/term/msg.h"
#include "pkg/tui/digest.h"

namespace quirn::tui {
namespace {

client::DigestDetail Large() {
  client::DigestDetail d;
  d.DigestID = "dg-bench";
  d.Title = "A large digest";
  d.Status = "draft";
  d.Description = "Everything the team changed in a month.";
  d.Summary = client::DigestSummaryInfo{};
  d.Summary->FileCount = 5'000;
  d.KeyDecisions = {"Use WAL", "Batch writes", "Split the parser"};
  d.CreatedAt = "2026-02-03T10:00:00Z";
  d.CreatedBy = client::DigestActorInfo{"ann", "box"};
  for (int i = 0; i < 5'000; ++i) {
    client::DigestFileChange f;
    f.FilePath = fmt::format("src/module{:03}/file{:05}.go", i % 200, i);
    f.ChangeType = i % 3 == 0 ? "added" : i % 3 == 1 ? "modified" : "deleted";
    f.LinesAdded = i % 40;
    f.LinesRemoved = i % 7;
    f.ExchangeIDs = {fmt::format("ex-{:05}", i), fmt::format("ex-{:05}", i + 1)};
    auto& group = i % 3 == 0 ? d.FilesAdded : i % 3 == 1 ? d.FilesModified : d.FilesDeleted;
    group.push_back(std::move(f));
  }
  return d;
}

void DetailDownAndFrame(benchmark::State& state) {
  DigestModel m = NewDigestModel(120, 40);
  m.currentDigest = Large();
  m.mode = kDigestDetail;
  m.initDetailViewport();
  const term::Msg down = term::KeyMsg{"down", ""};
  const term::Msg up = term::KeyMsg{"up", ""};
  bool forward = true;
  for (auto _ : state) {
    // Back and forth near the top, so every press moves the selection.
    benchmark::DoNotOptimize(m.Update(forward ? down : up));
    benchmark::DoNotOptimize(m.View());
    forward = m.selectedFileIdx < 10 ? forward : false;
    if (m.selectedFileIdx == 0) forward = true;
  }
}
BENCHMARK(DetailDownAndFrame)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quirn::tui

BENCHMARK_MAIN();
