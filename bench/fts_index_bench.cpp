// Filling a journal's full-text index with N (exchange, file) rows through
// IndexFileContent, as the daemon's indexer does after a start over a
// project with many exchanges, beside the same rows written with the
// statements that find a key's old rows by scanning the whole table.
// Each iteration starts from a new journal.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pkg/base/files.h"
#include "pkg/journal/fts.h"
#include "pkg/journal/sqlite_journal.h"

namespace quirn::journal {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fts_index_bench: %s\n", what.c_str());
  std::exit(1);
}

// Five files per exchange; every key is distinct.
std::string ExchangeOf(int i) { return fmt::format("exchange-{:08d}", i / 5); }
std::string PathOf(int i) { return fmt::format("src/pkg{}/file{}.go", i % 37, i % 500); }

// About 400 bytes of code-like text.
std::string ContentOf(int i) {
  std::string s = fmt::format("package pkg{}\n\n", i % 37);
  for (int f = 0; f < 6; ++f) {
    s += fmt::format("func step{}_{}(value int) int {{\n\treturn value * {} + {}\n}}\n", f, i % 91,
                     i, f);
  }
  return s;
}

struct Journal {
  std::string dir;
  std::shared_ptr<SQLiteJournal> journal;

  Journal() {
    auto made = base::MakeTempDir("", "quirn-fts-bench-");
    if (!made) Die("temporary folder");
    dir = *made;
    auto j = NewSQLiteJournal(dir + "/db/journal.db");
    if (!j) Die(j.error().message());
    journal = std::move(*j);
  }
  ~Journal() {
    (void)journal->Close(base::Context::Background());
    (void)base::RemoveAll(dir);
  }
};

// What replacing a key cost before its rows were found by rowid: each
// delete reads every row of the table.
Status IndexByScan(const base::Context& ctx, sqlite::Pool& db, const std::string& exchange_id,
                   const std::string& file_path, const std::string& content) {
  QUIRN_ASSIGN_OR_RETURN(sqlite::Transaction tx, db.Begin(ctx));
  QUIRN_RETURN_IF_ERROR(
      tx.conn().Execute("DELETE FROM file_content_fts WHERE exchange_id = ? AND file_path = ?",
                        exchange_id, file_path));
  QUIRN_RETURN_IF_ERROR(tx.conn().Execute(
      "INSERT INTO file_content_fts (exchange_id, file_path, content) VALUES (?, ?, ?)",
      exchange_id, file_path, content));
  return tx.Commit();
}

template <auto Index>
void BM_Index(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    auto journal = std::make_unique<Journal>();
    state.ResumeTiming();
    for (int i = 0; i < rows; ++i) {
      if (Status st = Index(ctx, *journal->journal->DB(), ExchangeOf(i), PathOf(i), ContentOf(i));
          !st) {
        Die(st.error().message());
      }
    }
    state.PauseTiming();
    journal.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_IndexFileContent(benchmark::State& state) { BM_Index<IndexFileContent>(state); }
void BM_IndexByTableScan(benchmark::State& state) { BM_Index<IndexByScan>(state); }

BENCHMARK(BM_IndexFileContent)
    ->Arg(5'000)
    ->Arg(20'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_IndexByTableScan)
    ->Arg(5'000)
    ->Arg(20'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quirn::journal

BENCHMARK_MAIN();
