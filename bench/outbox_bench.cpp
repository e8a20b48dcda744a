// The event bus: appends per second through AppendWithOutbox on one thread,
// and end-to-end deliveries per second with four workers and one durable
// subscriber that checks and advances its cursor.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/outbox/registry.h"

namespace quirn::journal {
namespace {

struct Bus {
  std::string dir;
  std::shared_ptr<SQLiteJournal> journal;
  std::shared_ptr<outbox::Registry> registry = std::make_shared<outbox::Registry>();
  std::shared_ptr<outbox::Store> store;
  std::shared_ptr<OutboxWriter> writer;

  Bus() {
    dir = base::MakeTempDir("", "quirn-outbox-bench-").value();
    journal = NewSQLiteJournal(dir + "/db/journal.db").value();
    store = outbox::NewStore(journal->DB(), registry,
                             {.WorkerCount = 4, .PollInterval = std::chrono::milliseconds(5)})
                .value();
    journal->SetOutboxStore(store);
    writer = NewOutboxWriter(journal, store);
  }
  ~Bus() {
    store->Shutdown(base::Context::Background());
    journal.reset();
    (void)base::RemoveAll(dir);
  }
};

Entry MakeEntry(int64_t i) {
  Entry e;
  e.ID = fmt::format("entry-{:010d}", i);
  e.Timestamp = base::FromUnixMicros(1'700'000'000'000'000 + i);
  e.Source = "filesystem";
  e.Type = "file_change";
  e.FilePath = fmt::format("src/file{}.cc", i % 1000);
  e.ChangeType = "modify";
  return e;
}

void BM_AppendWithOutbox(benchmark::State& state) {
  Bus bus;
  const base::Context ctx = base::Context::Background();
  int64_t i = 0;
  for (auto _ : state) {
    if (!AppendWithOutbox(ctx, bus.writer.get(), *bus.journal, MakeEntry(i++))) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.counters["appends/s"] =
      benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendWithOutbox)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same append without the outbox, for comparison.
void BM_PlainAppend(benchmark::State& state) {
  Bus bus;
  const base::Context ctx = base::Context::Background();
  int64_t i = 0;
  for (auto _ : state) {
    if (!bus.journal->Append(ctx, MakeEntry(i++))) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.counters["appends/s"] =
      benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainAppend)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DeliverFourWorkers(benchmark::State& state) {
  constexpr int64_t kMessages = 5000;
  int64_t delivered_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Bus bus;
    std::atomic<int64_t> delivered{0};
    bus.registry->RegisterDurable(
        "fts-indexer", [&](const base::Context& ctx, const outbox::Message& m) -> Status {
          QUIRN_ASSIGN_OR_RETURN(bool fresh,
                                 bus.journal->ShouldProcessFTSCursor(ctx, "fts.default", m.ID));
          if (!fresh) return Ok();
          delivered.fetch_add(1);
          return bus.journal->AdvanceFTSCursor(ctx, "fts.default", m.ID);
        });
    const base::Context ctx = base::Context::Background();
    for (int64_t i = 0; i < kMessages; ++i) {
      (void)bus.writer->Append(ctx, MakeEntry(i));
    }
    state.ResumeTiming();
    bus.store->Start(ctx);
    while (delivered.load() < kMessages)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.PauseTiming();
    delivered_total += kMessages;
    state.ResumeTiming();
  }
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(delivered_total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeliverFourWorkers)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quirn::journal

BENCHMARK_MAIN();
