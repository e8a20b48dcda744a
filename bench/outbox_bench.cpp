// The event bus: appends per second through AppendWithOutbox on one thread
// and on eight at once (the writer's group commit),
// the same row and message written straight through SQLite's C API on the
// same schema and pragmas (what the project's code costs on top), and
// end-to-end deliveries per second with four workers and one durable
// subscriber that checks and advances its cursor, and the time from one
// append to its delivery on an otherwise idle bus (p50 and p99). Entries look
// like the system's own: random ids, content hashes, agent sessions and
// exchanges.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/journal/bus_internal.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/journal/sample_entries.h"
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

  explicit Bus(outbox::Config cfg = {.WorkerCount = 4,
                                     .PollInterval = std::chrono::milliseconds(5)}) {
    dir = base::MakeTempDir("", "quirn-outbox-bench-").value();
    journal = NewSQLiteJournal(dir + "/db/journal.db").value();
    store = outbox::NewStore(journal->DB(), registry, cfg).value();
    journal->SetOutboxStore(store);
    writer = NewOutboxWriter(journal, store);
  }
  ~Bus() {
    store->Shutdown(base::Context::Background());
    journal.reset();
    (void)base::RemoveAll(dir);
  }
};

constexpr int64_t kStartMicros = 1'760'000'000'000'000;

void BM_AppendWithOutbox(benchmark::State& state) {
  Bus bus;
  const base::Context ctx = base::Context::Background();
  testing::SampleEntries samples(1);
  int64_t i = 0;
  for (auto _ : state) {
    if (!AppendWithOutbox(ctx, bus.writer.get(), *bus.journal, samples.Next(kStartMicros + i++))) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.counters["appends/s"] =
      benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendWithOutbox)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same appends from 8 threads at once on one bus: the writer's group
// commit lets one transaction carry the entries of every waiting caller.
// The figure is appends per second of all threads together.
std::unique_ptr<Bus> g_shared_bus;
void BM_AppendWithOutboxConcurrent(benchmark::State& state) {
  // Every thread waits at the loop's start until thread 0's set-up is done.
  if (state.thread_index() == 0) g_shared_bus = std::make_unique<Bus>();
  const base::Context ctx = base::Context::Background();
  testing::SampleEntries samples(static_cast<uint64_t>(10 + state.thread_index()));
  int64_t i = 0;
  const int64_t base_micros = kStartMicros + int64_t{state.thread_index()} * 1'000'000'000;
  for (auto _ : state) {
    if (!AppendWithOutbox(ctx, g_shared_bus->writer.get(), *g_shared_bus->journal,
                          samples.Next(base_micros + i++))) {
      state.SkipWithError("append failed");
      break;
    }
  }
  // Summed over the threads: all appends per second of real time.
  state.counters["appends/s"] =
      benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendWithOutboxConcurrent)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same transaction through SQLite's C API alone: the journal's file (so
// the same schema, indexes and page size) reopened with the same pragmas, one
// prepared insert of the row and one of its message, BEGIN IMMEDIATE and
// COMMIT, and SQLite's automatic checkpoint at the same log size.
void BM_RawSqliteAppendWithOutbox(benchmark::State& state) {
  std::string dir = base::MakeTempDir("", "quirn-outbox-bench-").value();
  std::string path = dir + "/db/journal.db";
  {
    auto journal = NewSQLiteJournal(path).value();
    auto store = outbox::NewStore(journal->DB(), nullptr, {}).value();
    (void)journal->Close(base::Context::Background());
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db,
               "PRAGMA busy_timeout = 15000; PRAGMA journal_mode = WAL; PRAGMA synchronous = "
               "NORMAL; PRAGMA cache_size = -16000; PRAGMA temp_store = MEMORY; PRAGMA "
               "mmap_size = 67108864",
               nullptr, nullptr, nullptr);
  sqlite3_wal_autocheckpoint(db, 1000);
  auto prepare = [&](const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    return stmt;
  };
  sqlite3_stmt* begin = prepare("BEGIN IMMEDIATE");
  sqlite3_stmt* commit = prepare("COMMIT");
  sqlite3_stmt* insert = prepare(
      "INSERT INTO events (id, timestamp, source, type, file_path, content_hash, change_type, "
      "exchange_id, session_id, agent_type, agent_model, actor_host, actor_username, operation, "
      "parent_id, restore_id, restore_version, payload, correlation_id, matched, processed_at, "
      "source_episode, source_exchange_id, message_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING");
  sqlite3_stmt* enqueue = prepare(
      "INSERT INTO outbox_messages (topic, type, payload, metadata, created_at, published, "
      "attempts) VALUES ('journal.entry', 'appended', ?, ?, strftime('%s', 'now'), 0, 0)");
  auto text = [](sqlite3_stmt* stmt, int index, const std::string& value) {
    if (value.empty()) {
      sqlite3_bind_null(stmt, index);
    } else {
      sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    }
  };
  testing::SampleEntries samples(1);
  int64_t i = 0;
  for (auto _ : state) {
    Entry e = samples.Next(kStartMicros + i++);
    std::string payload = internal::MarshalAppendedPayload(e);
    std::string metadata = fmt::format(R"({{"source":"{}"}})", e.Source);
    sqlite3_step(begin);
    sqlite3_reset(begin);
    text(insert, 1, e.ID);
    sqlite3_bind_int64(insert, 2, base::UnixMicros(e.Timestamp));
    const std::string* texts[] = {&e.Source,     &e.Type,       &e.FilePath,      &e.ContentHash,
                                  &e.ChangeType, &e.ExchangeID, &e.SessionID,     &e.AgentType,
                                  &e.AgentModel, &e.ActorHost,  &e.ActorUsername, &e.Operation,
                                  &e.ParentID,   &e.RestoreID};
    for (int k = 0; k < 14; ++k) text(insert, 3 + k, *texts[k]);
    sqlite3_bind_null(insert, 17);
    sqlite3_bind_blob(insert, 18, e.Payload.data(), static_cast<int>(e.Payload.size()),
                      SQLITE_STATIC);
    sqlite3_bind_null(insert, 19);
    sqlite3_bind_int(insert, 20, 0);
    for (int k = 21; k <= 24; ++k) sqlite3_bind_null(insert, k);
    int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    text(enqueue, 1, payload);
    text(enqueue, 2, metadata);
    int rc2 = sqlite3_step(enqueue);
    sqlite3_reset(enqueue);
    int rc3 = sqlite3_step(commit);
    sqlite3_reset(commit);
    if (rc != SQLITE_DONE || rc2 != SQLITE_DONE || rc3 != SQLITE_DONE) {
      state.SkipWithError("raw append failed");
      break;
    }
  }
  state.counters["appends/s"] =
      benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
  for (sqlite3_stmt* stmt : {begin, commit, insert, enqueue}) sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  (void)base::RemoveAll(dir);
}
BENCHMARK(BM_RawSqliteAppendWithOutbox)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same append without the outbox, for comparison.
void BM_PlainAppend(benchmark::State& state) {
  Bus bus;
  const base::Context ctx = base::Context::Background();
  testing::SampleEntries samples(1);
  int64_t i = 0;
  for (auto _ : state) {
    if (!bus.journal->Append(ctx, samples.Next(kStartMicros + i++))) {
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
    testing::SampleEntries samples(2);
    for (int64_t i = 0; i < kMessages; ++i) {
      (void)bus.writer->Append(ctx, samples.Next(kStartMicros + i));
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

// The daemon's own settings: four workers, a 50 ms retry poll and a 5 s idle
// poll, so a delivery within the idle poll comes from the append's wake-up.
void BM_AppendToDelivery(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Bus bus({.WorkerCount = 4,
           .PollInterval = std::chrono::milliseconds(50),
           .IdlePollInterval = std::chrono::milliseconds(5000)});
  std::atomic<int64_t> delivered{0};
  bus.registry->RegisterDurable("fts-indexer",
                                [&](const base::Context&, const outbox::Message&) -> Status {
                                  delivered.fetch_add(1);
                                  return Ok();
                                });
  const base::Context ctx = base::Context::Background();
  bus.store->Start(ctx);
  testing::SampleEntries samples(3);
  std::vector<double> micros;
  int64_t i = 0;
  for (auto _ : state) {
    const int64_t before = delivered.load();
    const auto start = Clock::now();
    if (!AppendWithOutbox(ctx, bus.writer.get(), *bus.journal, samples.Next(kStartMicros + i++))) {
      state.SkipWithError("append failed");
      break;
    }
    // Each append enqueues one message per subscription; the first
    // delivery is the latency a subscriber sees.
    while (delivered.load() == before) std::this_thread::yield();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    state.PauseTiming();
    // Idle again: the workers are back in their waits before the next append.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.ResumeTiming();
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_AppendToDelivery)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
}  // namespace quirn::journal

BENCHMARK_MAIN();
