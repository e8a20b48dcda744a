// Journal queries over a journal of 1,000,000 entries: by file path, by
// exchange id, and counts.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>

#include "pkg/base/files.h"
#include "pkg/journal/internal.h"
#include "pkg/journal/sqlite_journal.h"

namespace quirn::journal {
namespace {

// Fills a temporary SQLite journal once with random entries and then times Query and Count against
// it. The benchmarks reach it through Journal, whose first call does the load before any timed
// loop starts. Loader and benchmarks build keys with the same PathOf and ExchangeOf over the same
// ranges, so lookups hit keys the load could have written. Seeds are fixed, which keeps data and
// lookups equal from run to run.
constexpr int kEntries = 1'000'000;
constexpr int kFiles = 20'000;       // about 50 entries per path
constexpr int kExchanges = 100'000;  // about 10 entries per exchange

// The file number alone makes the path unique; the module only spreads files over 97 folders.
// PathOf(100) is src/module3/file100.cc.
std::string PathOf(int i) { return fmt::format("src/module{}/file{}.cc", i % 97, i); }
std::string ExchangeOf(int i) { return fmt::format("exchange-{:08d}", i); }

// One journal shared by every benchmark of the run, filled once.
struct Fixture {
  std::string dir;
  std::shared_ptr<SQLiteJournal> journal;

  Fixture() {
    dir = base::MakeTempDir("", "quirn-journal-bench-").value();
    journal = NewSQLiteJournal(dir + "/db/journal.db").value();
    auto start = std::chrono::steady_clock::now();
    std::mt19937 rng(42);
    const base::Context ctx = base::Context::Background();
    // Must divide kEntries, here into 100 transactions. The inner loop runs a full batch without
    // checking kEntries, so an uneven size would load too many rows and fail BM_CountAll.
    constexpr int kBatch = 10'000;
    int64_t ts = 1'700'000'000'000'000;
    for (int done = 0; done < kEntries; done += kBatch) {
      auto tx = journal->DB()->Begin(ctx).value();
      for (int i = done; i < done + kBatch; ++i) {
        // Steps of 1 to 1,000 microseconds keep timestamps strictly rising and unique; the million
        // entries span roughly 500 seconds.
        ts += 1 + static_cast<int64_t>(rng() % 1000);
        Entry e;
        e.ID = fmt::format("entry-{:08d}", i);
        e.Timestamp = base::FromUnixMicros(ts);
        // One draw sets both Source and Type, so the two always agree; about a third of the
        // entries are hints.
        bool hint = rng() % 3 == 0;
        e.Source = hint ? "agent" : "filesystem";
        e.Type = hint ? "provenance_hint" : "file_change";
        e.FilePath = PathOf(static_cast<int>(rng() % kFiles));
        // Pads a 32-bit number to 64 hex digits, the length of a SHA-256 in hex.
        e.ContentHash = fmt::format("{:064x}", rng());
        e.ChangeType = "modify";
        e.ExchangeID = ExchangeOf(static_cast<int>(rng() % kExchanges));
        e.SessionID = fmt::format("session-{}", rng() % 500);
        e.AgentType = "claude-code";
        e.ActorHost = "bench-host";
        e.ActorUsername = "bench";
        e.Payload = R"({"size":1234,"lines":56})";
        e.Matched = rng() % 2 == 0;
        // Appends on the transaction's own connection, so the row belongs to the batch committed
        // below.
        if (!internal::AppendWithExec(tx.conn(), e)) std::abort();
      }
      if (!tx.Commit()) std::abort();
    }
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print(stderr, "loaded {} entries in {:.1f} s\n", kEntries, secs);
  }
  // Closes the database before its folder is deleted.
  ~Fixture() {
    (void)journal->Close(base::Context::Background());
    (void)base::RemoveAll(dir);
  }
};

SQLiteJournal& Journal() {
  static Fixture fixture;
  return *fixture.journal;
}

void BM_QueryByFilePath(benchmark::State& state) {
  SQLiteJournal& j = Journal();
  std::mt19937 rng(7);
  size_t rows = 0;
  for (auto _ : state) {
    Filter f;
    f.FilePath = PathOf(static_cast<int>(rng() % kFiles));
    auto entries = j.Query(base::Context::Background(), f);
    if (!entries) state.SkipWithError(entries.error().message().c_str());
    rows += entries->size();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["rows/query"] =
      benchmark::Counter(static_cast<double>(rows) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_QueryByFilePath)->Unit(benchmark::kMicrosecond);

// With about 10 entries per id on average, a few ids may have received none; an empty result is
// then correct.
void BM_QueryByExchangeID(benchmark::State& state) {
  SQLiteJournal& j = Journal();
  std::mt19937 rng(9);
  size_t rows = 0;
  for (auto _ : state) {
    Filter f;
    f.ExchangeID = ExchangeOf(static_cast<int>(rng() % kExchanges));
    auto entries = j.Query(base::Context::Background(), f);
    if (!entries) state.SkipWithError(entries.error().message().c_str());
    rows += entries->size();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["rows/query"] =
      benchmark::Counter(static_cast<double>(rows) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_QueryByExchangeID)->Unit(benchmark::kMicrosecond);

// The empty filter counts every row, so this also checks that the load was complete.
void BM_CountAll(benchmark::State& state) {
  SQLiteJournal& j = Journal();
  for (auto _ : state) {
    auto n = j.Count(base::Context::Background(), {});
    if (!n || *n != kEntries) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_CountAll)->Unit(benchmark::kMillisecond);

// Same kind of filter as BM_QueryByFilePath but returning only a number; the gap between the two
// shows the cost of building entries.
void BM_CountByFilePath(benchmark::State& state) {
  SQLiteJournal& j = Journal();
  std::mt19937 rng(11);
  for (auto _ : state) {
    Filter f;
    f.FilePath = PathOf(static_cast<int>(rng() % kFiles));
    auto n = j.Count(base::Context::Background(), f);
    if (!n) state.SkipWithError(n.error().message().c_str());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_CountByFilePath)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quirn::journal

BENCHMARK_MAIN();
