// One frame of the decision timeline, as drawn after every key press: 50
// sessions of 20 nested exchanges each between 50 entries of the other
// kinds, the selected session in the middle expanded with one of its
// exchanges expanded, at 120 × 40; and the same with a filter typed that
// keeps the sessions.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/term/style.h"
#include "pkg/tui/timeline.h"

namespace quirn::tui {
namespace {

using client::TimelineEntry;

// Entry times and the fake clock both start from this moment, so ages in the frame are the same on
// every run.
const base::Time kNow = base::FromUnixSeconds(1'700'000'000);

// Every third file, starting with the first, is created and the others are modified: Files(3)
// gives one create and two modifies.
std::vector<client::TimelineFileChange> Files(int n) {
  std::vector<client::TimelineFileChange> files;
  for (int i = 0; i < n; ++i) {
    files.push_back({fmt::format("src/module{}/file{}.cc", i % 4, i), i % 3 ? "modify" : "create",
                     10, 2, 0});
  }
  return files;
}

// Used both nested in a session and as an entry of its own. The time is i minutes back, which
// suits the nested use; the other caller replaces it.
TimelineEntry Exchange(int i) {
  TimelineEntry x;
  x.Type = "exchange";
  x.Timestamp = kNow - std::chrono::minutes(i);
  x.AgentType = "claude-code";
  x.ActorUsername = "ana";
  x.ActorHost = "workstation";
  x.UserPrompt = fmt::format("Make the lexer handle case {} and keep the old behaviour for the rest "
                             "of the grammar while you are at it",
                             i);
  x.AgentReply = "Done: the lexer now splits tokens at the new boundary and the tests pass.";
  auto& card = x.Enrichment.emplace();
  // Even exchanges have an empty title, so the frame also has to deal with cards that lack one.
  card.Title = i % 2 ? fmt::format("Lexer case {}", i) : "";
  card.Intent = "Handle the new token boundary without breaking the old grammar rules.";
  card.Approach = "Split the scanner state machine and add a table of boundary characters.";
  card.Tags = {"lexer", "grammar", "tests"};
  card.Phase = "implementation";
  card.Complexity = "medium";
  client::TimelineImpactSummary impact;
  impact.Summary = "3 files changed, 40 lines added";
  x.Impact = impact;
  x.FileChanges = Files(3);
  return x;
}

// Even indexes are sessions, 50 in all. The odd ones are split by i % 8 into 13 exchanges, 13
// manual edits, 12 snapshots and 12 digests. Each entry is an hour older than the one before, so
// the newest comes first.
std::vector<TimelineEntry> Entries() {
  std::vector<TimelineEntry> entries;
  for (int i = 0; i < 100; ++i) {
    TimelineEntry e;
    e.Timestamp = kNow - std::chrono::hours(i);
    if (i % 2 == 0) {
      e.Type = "session";
      e.SessionID = fmt::format("session-{:04}", i);
      e.ExchangeCount = 20;
      // 95 minutes in nanoseconds, 5.7 trillion. The LL makes the product 64-bit, as it would
      // overflow an int.
      e.Duration = 95LL * 60 * 1'000'000'000;
      auto& card = e.SessionEnrichment.emplace();
      card.Title = fmt::format("Parser work {}", i);
      card.Intent = "Rework the parser so that it recovers from errors and reports them once.";
      card.Scope = "feature";
      card.KeyDecisions = {"Recover at statement boundaries", "Keep the public API unchanged"};
      card.Technologies = {"C++", "CMake", "GoogleTest"};
      e.BelongsToDigestID = "digest-1";
      e.BelongsToDigestTitle = "Week of parser work";
      // Must stay in step with the ExchangeCount of 20 set above.
      for (int j = 0; j < 20; ++j) e.Exchanges.push_back(Exchange(j));
    } else if (i % 8 == 1) {
      e = Exchange(i);
      // The assignment above replaced the whole entry, time included, so the hourly time is set
      // again to keep the order.
      e.Timestamp = kNow - std::chrono::hours(i);
    } else if (i % 8 == 3) {
      e.Type = "manual";
      e.InferredIntent = "Edited the README by hand";
      e.FileChanges = Files(2);
    } else if (i % 8 == 5) {
      e.Type = "snapshot";
      e.SnapshotID = fmt::format("snapshot-{:04}", i);
      e.TriggerType = "time_elapsed";
      e.DocumentCount = 120;
      e.GitCommitSha = "0123456789abcdef";
    } else {
      e.Type = "digest";
      e.DigestID = fmt::format("digest-{}", i);
      e.DigestTitle = "Week of parser work";
      e.DigestStatus = "finalized";
      e.DigestSessionCount = 6;
      e.DigestDescription = "Parser recovery, lexer boundaries and the test suite.";
      for (int j = 0; j < 6; ++j) e.DigestSessionIDs.push_back(fmt::format("session-{:04}", j));
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

void TimelineFrame(benchmark::State& state) {
  const bool filtered = state.range(0) != 0;
  term::SetColorProfile(term::ColorProfile::kANSI256);
  base::FakeClock clock(kNow);
  TimelineModel t = NewTimelineModel(Entries(), 120, 40);
  // The model keeps a pointer to the clock, which is declared first and so outlives it.
  t.clock = &clock;
  t.lastRefresh = kNow - std::chrono::seconds(2);
  if (filtered) {
    // "parser" keeps the 50 sessions (their titles), so the middle one is 25.
    t.filterMode = true;
    // No key presses go through the model here, so the filter mode, the input's text and the
    // applied value are each set by hand and have to agree.
    t.filterInput.Focus();
    t.filterInput.SetValue("parser");
    t.filterValue = "parser";
    t.selectedIdx = 25;
  } else {
    // Index 50 is even and therefore a session, one that has nested exchanges to expand.
    t.selectedIdx = 50;
  }
  t.expandedIdx = t.selectedIdx;
  // Selected and expanded are separate indexes. Both point to exchange 10 of 0 to 19, in the
  // middle of the expanded session; it is an even one, so its card has no title.
  t.selectedNestedIdx = 10;
  t.expandedNestedIdx = 10;
  size_t bytes = 0;
  for (auto _ : state) {
    // The pulse is held at 1, so every pass draws the same frame and the byte count stays
    // comparable.
    std::string frame = t.ViewWithPulse(1);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(TimelineFrame)->Arg(0)->Arg(1)->ArgName("filter")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quirn::tui

BENCHMARK_MAIN();
