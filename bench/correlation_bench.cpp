// Change attribution in the running daemon: a real journal, outbox store with
// four workers, a subscriber that hands journal appends to the engine, and the
// document manager over a temporary project of 1,000 files of 1 KB text.
//
// Figures:
//   - write transactions a second of this disk (plain journal appends);
//   - attributions a second with nothing lost, for matches (hints journalled
//     first) and for manual changes (old enough to be called manual at once);
//   - the delay from a change's append to its correlation.match message, at
//     100 changes a second: with a hint, and for manual changes minus the 3 s
//     manual window (p50, p99, max).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/correlation/engine.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/log/log.h"
#include "pkg/outbox/registry.h"

namespace quirn::correlation {
namespace {

using namespace std::chrono_literals;

constexpr int kPaths = 1000;
// Passed to the store as its poll interval. It is short beside the 3 s manual window, which
// matters when reading the delay figures.
constexpr std::chrono::milliseconds kOutboxPoll = 50ms;

// Repeats one line for as long as a whole copy fits in 1024 bytes, then pads with spaces to
// exactly 1024. Text(7, 2) is a 20-byte line, so 51 copies make 1020 and four spaces follow.
// Another version gives another text and so another hash.
std::string Text(int i, int version) {
  std::string line = fmt::format("// file {} version {}\n", i, version);
  std::string out;
  while (out.size() + line.size() <= 1024) out += line;
  out.resize(1024, ' ');
  return out;
}

// Twenty folders of 50 files each; index 45 is src/dir5/file45.c.
std::string PathOf(int i) { return fmt::format("src/dir{}/file{}.c", i % 20, i); }

// One complete project in its own temporary directory, so each benchmark iteration starts with an
// empty journal. The subscriber captures this object's address, so a Rig has to stay where it was
// built and must not be copied or moved.
struct Rig {
  std::string root;
  std::shared_ptr<crdt::Manager> manager;
  std::shared_ptr<journal::SQLiteJournal> journal;
  std::shared_ptr<outbox::Registry> registry = std::make_shared<outbox::Registry>();
  std::shared_ptr<outbox::Store> store;
  std::shared_ptr<journal::OutboxWriter> writer;
  std::shared_ptr<Engine> engine;

  // Sets everything up but does not start the store. The caller does that, which lets a benchmark
  // fill the journal before any message is delivered.
  explicit Rig(int workers = 4) {
    root = base::MakeTempDir("", "quirn-correlation-bench-").value();
    manager = crdt::NewManagerWithProjectRoot(root, root + "/.quirn").value();
    (void)manager->SetActiveEpisode("main");
    // The episode name "main" appears in the manager, this path and the engine, and has to be the
    // same in all three.
    journal = journal::NewSQLiteJournal(root + "/.quirn/episodes/main/db/journal.db").value();
    store = outbox::NewStore(journal->DB(), registry,
                             {.WorkerCount = workers, .PollInterval = kOutboxPoll})
                .value();
    journal->SetOutboxStore(store);
    writer = journal::NewOutboxWriter(journal, store);
    engine = NewEngine(journal, manager, "main", WithProjectRoot(root));
    engine->SetOutboxStore(store);
    engine->SetPollInterval(30s);
    // What the daemon's correlation subscriber does with a journal append.
    registry->RegisterDurable(
        "correlation", [this](const base::Context& ctx, const outbox::Message& m) -> Status {
          // Messages of other kinds are answered with Ok, and so are unreadable payloads and
          // entries that cannot be loaded, so none of them is reported as a failure of this
          // subscriber.
          if (m.Topic != "journal.entry" || m.Type != "appended") return Ok();
          auto payload = base::json::Parse(m.Payload);
          if (!payload || !payload->is_object() || !payload->contains("id")) return Ok();
          auto entry = journal->GetEntryByID(ctx, payload->at("id").get<std::string>());
          if (!entry) return Ok();
          // Agent entries are the hints; entries from any other source are handled as changes.
          Status st = entry->Source == "agent" ? engine->ProcessHintEvent(ctx, *entry)
                                               : engine->ProcessStreamEvent(ctx, *entry);
          // A file that is still in flight is reported as a soft error, which keeps it apart from
          // the real failures that are returned unchanged below.
          if (!st && st.error().Is(ErrFileInFlight)) return Fail(outbox::SoftError(st.error()));
          return st;
        });
    // The files hold version 2, the same text that Change(i, 2, ...) carries, so the content on
    // disk agrees with the journalled payload and its hash.
    for (int i = 0; i < kPaths; ++i) {
      std::string path = root + "/" + PathOf(i);
      (void)base::MakeDirs(std::filesystem::path(path).parent_path().string(), 0755);
      (void)base::WriteFileAtomic(path, Text(i, 2), 0644);
    }
  }
  // The order matters. The store is shut down before the engine is released because the subscriber
  // calls the engine through this object, and the directory goes last, after the manager and the
  // journal that use files in it.
  ~Rig() {
    engine->Stop();
    store->Shutdown(base::Context::Background());
    engine.reset();
    (void)manager->Shutdown();
    (void)journal->Close(base::Context::Background());
    (void)base::RemoveAll(root);
  }

  // The id is made of the index and the version, so the pair must be unique within one journal:
  // Change(7, 2, at) is fs-000007-2. The time is a parameter so that a caller can make a change
  // look old.
  journal::Entry Change(int i, int version, base::Time at) {
    journal::Entry e;
    e.ID = fmt::format("fs-{:06d}-{}", i, version);
    e.Timestamp = at;
    e.Source = "filesystem";
    e.Type = "file_change";
    e.FilePath = PathOf(i);
    e.ChangeType = "modify";
    e.Payload = Text(i, version);
    e.ContentHash = base::Sha256Hex(e.Payload);
    e.ActorHost = "host";
    e.ActorUsername = "ann";
    return e;
  }
  // The hint shares its path with Change(i) and has an exchange of its own, so each change has one
  // hint that names its file.
  journal::Entry Hint(int i, base::Time at) {
    journal::Entry e;
    e.ID = fmt::format("hint-{:06d}", i);
    e.Timestamp = at;
    e.Source = "agent";
    e.Type = "provenance_hint";
    e.FilePath = PathOf(i);
    e.ChangeType = "write";
    e.ExchangeID = fmt::format("ex-{}", i);
    e.SessionID = "sess-1";
    e.AgentType = "claude";
    e.Payload = R"({"userPrompt":"Change it","agentReply":"Changed"})";
    return e;
  }
  // Goes through the outbox writer, so the subscriber gets a message for the entry. The benchmarks
  // that call the journal's own Append want the entry without that delivery.
  bool Append(const journal::Entry& e) {
    return static_cast<bool>(
        journal::AppendWithOutbox(base::Context::Background(), writer.get(), *journal, e));
  }
  // Returns the first column of the first row, or -1 if no connection, statement or row could be
  // had. None of the counts asked for here can be negative, so -1 stands apart from a real answer.
  int64_t Scalar(std::string_view sql) {
    auto conn = journal->DB()->Acquire(base::Context::Background());
    if (!conn) return -1;
    auto stmt = (*conn)->Prepare(sql);
    if (!stmt || !stmt->Step().value_or(false)) return -1;
    return stmt->ColumnInt64(0);
  }
  int64_t Open() {
    return Scalar(
        "SELECT COUNT(*) FROM events WHERE source = 'filesystem' AND processed_at IS NULL");
  }
  // A failed status read gives -1 and not 0, so Drain goes on waiting instead of taking the
  // failure for an empty outbox.
  int64_t Backlog() {
    auto status = store->GetStatus(base::Context::Background());
    return status ? status->Pending : -1;
  }
  // Waits until every change is decided and the outbox is drained.
  bool Drain(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Both tests are needed: a change can be marked processed while messages are still pending in
    // the outbox. The backlog is read only once no change is open.
    while (Open() != 0 || Backlog() != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// Records, by a trigger inside the inserting transaction, when each
// correlation.match message is appended (Unix seconds, to the millisecond):
// delivered messages leave the table, so reading it afterwards would miss them.
Status WatchMatches(Rig& rig) {
  // The Julian day of the Unix epoch is 2440587.5, so the difference times 86400 is Unix seconds;
  // day 2440588.5 gives 86400. The primary key with INSERT OR IGNORE keeps the first message for
  // each change, so a repeated one cannot move its time.
  return rig.journal->DB()->Exec(base::Context::Background(), R"sql(
    CREATE TABLE bench_match_times (filesystem_id TEXT PRIMARY KEY, at REAL);
    CREATE TRIGGER bench_match_times_insert AFTER INSERT ON outbox_messages
    WHEN NEW.topic = 'correlation.match' BEGIN
      INSERT OR IGNORE INTO bench_match_times VALUES (
        json_extract(CAST(NEW.payload AS TEXT), '$.filesystemId'),
        (julianday('now') - 2440587.5) * 86400.0);
    END;)sql");
}

// Keyed by the change's journal id, as RunDelay's own table of append times is. A failed
// connection or statement gives an empty map.
std::map<std::string, double> MatchTimes(Rig& rig) {
  std::map<std::string, double> out;
  auto conn = rig.journal->DB()->Acquire(base::Context::Background());
  if (!conn) return out;
  auto stmt = (*conn)->Prepare("SELECT filesystem_id, at FROM bench_match_times");
  while (stmt && stmt->Step().value_or(false)) out[stmt->ColumnText(0)] = stmt->ColumnDouble(1);
  return out;
}

// Gives the unit the trigger writes, so the two times can be subtracted.
double UnixSeconds(base::Time t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Counts the warnings and errors by message, so a run shows what went wrong.
class CountingHandler final : public log::Handler {
 public:
  bool Enabled(log::Level level) const override { return level >= log::Level::kWarn; }
  Status Handle(const log::Record& r) const override {
    // The outbox workers can log at the same time as the benchmark thread, so the counts are
    // guarded by a mutex. Both are mutable because the handler interface is const.
    std::lock_guard lock(mu_);
    ++counts_[std::string(r.message)];
    return Ok();
  }
  std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr>) const override {
    // A shared pointer built on an empty owner points at this object without owning it. Derived
    // loggers therefore count into the same map, and dropping them deletes nothing. The handler
    // must outlive them all.
    return std::shared_ptr<const log::Handler>(std::shared_ptr<const log::Handler>{}, this);
  }
  std::shared_ptr<const log::Handler> WithGroup(std::string_view) const override {
    return std::shared_ptr<const log::Handler>(std::shared_ptr<const log::Handler>{}, this);
  }
  std::map<std::string, int64_t> Take() const {
    std::lock_guard lock(mu_);
    auto out = std::move(counts_);
    // A moved-from map is valid but its content is unspecified, so it is cleared to start the next
    // count at zero.
    counts_.clear();
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, int64_t> counts_;
};

// The first call creates the handler and installs it as the default log handler; later calls just
// return it. It is never deleted, so the non-owning pointers to it stay valid until the process
// ends.
CountingHandler& Problems() {
  static auto* handler = [] {
    auto* h = new CountingHandler;
    log::SetDefault(std::shared_ptr<const log::Handler>(std::shared_ptr<const log::Handler>{}, h));
    return h;
  }();
  return *handler;
}

// Makes sure the handler is installed before the run starts, and throws away what an earlier
// benchmark left in it.
void Quiet() { (void)Problems().Take(); }

// Reports the warnings and errors of the run on stderr and counts the lost
// correlation.match messages.
void ReportProblems(benchmark::State& state) {
  auto counts = Problems().Take();
  // Looks the message up before indexing, since indexing a missing key would add it with a count
  // of 0 and the loop below would print it. The text has to match the logged message exactly.
  int64_t failed_emits = counts.contains("Failed to enqueue correlation event")
                             ? counts["Failed to enqueue correlation event"]
                             : 0;
  state.counters["failed_emits"] = static_cast<double>(failed_emits);
  for (const auto& [message, n] : counts) fmt::print(stderr, "  {}: {}\n", message, n);
}

void BM_DiskWriteTransactions(benchmark::State& state) {
  Quiet();
  constexpr int kAppends = 2000;
  double rate = 0;
  for (auto _ : state) {
    Rig rig;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kAppends; ++i) {
      // The 2000 appends go over the 1000 paths twice, and the version 100 + i keeps the ids
      // unique: append 1500 is fs-000500-1600.
      journal::Entry e = rig.Change(i % kPaths, 100 + i, base::Now());
      // A one-byte payload keeps the content small, so the time is mostly that of the transaction
      // itself.
      e.Payload = "x";
      (void)rig.journal->Append(base::Context::Background(), e);
    }
    rate =
        kAppends / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["tx/s"] = rate;
}
BENCHMARK(BM_DiskWriteTransactions)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// All changes are journalled before the workers start; the figure is the
// rate at which the outbox, subscriber and engine work them off.
void RunThroughput(benchmark::State& state, bool with_hints) {
  Quiet();
  double rate = 0;
  int64_t lost = 0;
  int64_t matched = 0, manual = 0;
  for (auto _ : state) {
    Rig rig;
    base::Time now = base::Now();
    for (int i = 0; i < kPaths; ++i) {
      if (with_hints) {
        // The hint goes in before its change, so it is already in the journal when a worker
        // reaches the change.
        rig.Append(rig.Hint(i, now));
        rig.Append(rig.Change(i, 2, now));
      } else {
        // Ten seconds is well past the 3 s manual window, so the engine need not wait before it
        // decides.
        rig.Append(rig.Change(i, 2, now - 10s));
      }
    }
    auto start = std::chrono::steady_clock::now();
    rig.store->Start(base::Context::Background());
    bool drained = rig.Drain(300s);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rate = kPaths / seconds;
    // A value of -1 means the 300 s limit ran out. The rate then still divides all 1000 changes by
    // the time waited, so it should not be read as a result.
    lost = drained ? rig.Open() : -1;
    auto stats = rig.engine->Stats();
    matched = stats.Matched;
    manual = stats.Unmatched;
  }
  state.counters["attributions/s"] = rate;
  state.counters["open"] = static_cast<double>(lost);
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["manual"] = static_cast<double>(manual);
  ReportProblems(state);
}

void BM_AttributionsMatched(benchmark::State& state) { RunThroughput(state, true); }
void BM_AttributionsManual(benchmark::State& state) { RunThroughput(state, false); }
BENCHMARK(BM_AttributionsMatched)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttributionsManual)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The engine alone on one thread (no outbox workers): what one attribution
// costs, for comparison with the figures above.
void BM_DirectManualOneThread(benchmark::State& state) {
  Quiet();
  double rate = 0;
  for (auto _ : state) {
    Rig rig;
    std::vector<journal::Entry> changes;
    base::Time now = base::Now();
    for (int i = 0; i < kPaths; ++i) {
      // The entries are journalled first and kept in memory, so the timed loop hands them to the
      // engine without reading them back through the outbox.
      changes.push_back(rig.Change(i, 2, now - 10s));
      (void)rig.journal->Append(base::Context::Background(), changes.back());
    }
    auto start = std::chrono::steady_clock::now();
    for (const auto& change : changes) {
      (void)rig.engine->ProcessStreamEvent(base::Context::Background(), change);
    }
    rate = kPaths / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["attributions/s"] = rate;
  ReportProblems(state);
}
BENCHMARK(BM_DirectManualOneThread)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Changes appended at 100 a second with the workers running; the delay runs
// from the change's append to its correlation.match message.
void RunDelay(benchmark::State& state, bool with_hints) {
  Quiet();
  // At 10 ms apart the changes take about 5 s to append. The count has to stay within kPaths, so
  // that each index has a file on disk.
  constexpr int kChanges = 500;
  constexpr auto kSpacing = 10ms;
  std::vector<double> delays_ms;
  for (auto _ : state) {
    Rig rig;
    // The trigger must exist before the workers start, or the first matches would go unrecorded.
    if (!WatchMatches(rig)) {
      state.SkipWithError("match trigger");
      return;
    }
    rig.store->Start(base::Context::Background());
    std::map<std::string, double> appended;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kChanges; ++i) {
      std::this_thread::sleep_until(next);
      // The next time is counted from the planned one and not from now, so a slow append does not
      // push back the rest of the schedule.
      next += kSpacing;
      if (with_hints) rig.Append(rig.Hint(i, base::Now()));
      // Taken after the hint is appended, so the hint's own write is not part of the delay.
      base::Time at = base::Now();
      journal::Entry change = rig.Change(i, 2, at);
      rig.Append(change);
      appended[change.ID] = UnixSeconds(at);
    }
    (void)rig.Drain(60s);
    auto seen = MatchTimes(rig);
    for (const auto& [id, at] : appended) {
      auto it = seen.find(id);
      // A change without a message adds no delay. It shows in the "messages" counter, which then
      // stays below 500.
      if (it == seen.end()) continue;
      double ms = (it->second - at) * 1000.0;
      // Takes off the fixed manual window and leaves the overhead: a change at 100.000 s matched
      // at 103.250 s gives 3250 ms, reported as 250.
      if (!with_hints) ms -= 3000.0;
      delays_ms.push_back(ms);
    }
    state.counters["messages"] = static_cast<double>(seen.size());
  }
  std::sort(delays_ms.begin(), delays_ms.end());
  auto pct = [&](double p) {
    if (delays_ms.empty()) return -1.0;
    // The index is cut to a whole number and capped at the last element. With 500 delays p50 reads
    // index 250 and p99 index 495. Without any delays the figures are -1.
    size_t at = std::min(delays_ms.size() - 1, static_cast<size_t>(p * delays_ms.size()));
    return delays_ms[at];
  };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = delays_ms.empty() ? -1.0 : delays_ms.back();
  ReportProblems(state);
}

void BM_DelayWithHint(benchmark::State& state) { RunDelay(state, true); }
void BM_DelayManual(benchmark::State& state) { RunDelay(state, false); }
BENCHMARK(BM_DelayWithHint)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DelayManual)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quirn::correlation

BENCHMARK_MAIN();
