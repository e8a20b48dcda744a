// The daemon's event bus under its real subscriber set: a started manager
// (journal, outbox with 4 workers, document manager) with no-op stand-ins for
// the components other packages provide, so all seven cursor subscribers are
// registered. Appends go through AppendWithOutbox; the figure is messages
// delivered to every subscriber per second, against a bus whose only
// subscriber keeps no cursor, and the cost of one message's seven cursor
// upserts on their own.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/outbox/registry.h"
#include "pkg/service/manager.h"

namespace quirn::service {

// Installs the no-op components into the manager's handles.
class ManagerTestPeer {
 public:
  // The handles are filled first and the refresh comes last, because the subscribers are set up
  // from whatever components the manager holds at that moment. A component set after the refresh
  // would need another refresh to take part.
  static void Install(Manager& m, std::shared_ptr<CorrelationEngine> engine,
                      std::shared_ptr<DecisionEnricher> enricher,
                      std::shared_ptr<SessionEnricher> session_enricher,
                      std::shared_ptr<FTSIndexSink> fts, std::shared_ptr<RemoteSync> remote) {
    m.correlation_.Set(std::move(engine));
    m.enricher_.Set(std::move(enricher));
    m.session_enricher_.Set(std::move(session_enricher));
    m.fts_indexer_.Set(std::move(fts));
    m.remote_sync_.Set(std::move(remote));
    m.refreshOutboxHandlers();
  }
  static std::shared_ptr<outbox::Registry> Registry(Manager& m) { return m.outbox_registry_.Get(); }
};

namespace {

// Both event handlers return Ok at once, so a delivery to this engine counts as accepted and costs
// only the bus's own work and the cursor's.
class NoopEngine final : public CorrelationEngine {
 public:
  void SetOutboxStore(std::shared_ptr<outbox::Store>) override {}
  void SetPollInterval(std::chrono::nanoseconds) override {}
  // Blocks until the context ends instead of returning, so the engine behaves like a running
  // component for as long as its context lives.
  void Run(const base::Context& ctx) override { ctx.Wait(); }
  Status ProcessStreamEvent(const base::Context&, const journal::Entry&) override { return Ok(); }
  Status ProcessHintEvent(const base::Context&, const journal::Entry&) override { return Ok(); }
  CorrelationStats Stats() const override { return {}; }
};

// One object implements both enricher interfaces. Daemon passes the same pointer for the two
// handles, so they share a single instance.
class NoopEnricher final : public DecisionEnricher, public SessionEnricher {
 public:
  void EnrichDecision(const base::Context&, const std::string&) override {}
  Status EnrichSession(const base::Context&, const std::string&) override { return Ok(); }
  void SetOutboxStore(std::shared_ptr<outbox::Store>) override {}
};

class NoopIndexer final : public FTSIndexSink {
 public:
  Status HandleJournalEntry(const base::Context&, const journal::Entry&) override { return Ok(); }
};

// Reports itself as disconnected, with an empty catalogue and an empty token. The setters drop
// what they are given, so the matching getters return null even after a set.
class NoopRemote final : public RemoteSync {
 public:
  Status Start(const base::Context&) override { return Ok(); }
  void Stop() override {}
  void SyncDocument(const std::string&, const std::string&) override {}
  void SetOnInitialSyncDone(std::function<void()>) override {}
  void SetActiveEpisode(const std::string&) override {}
  RemoteStatus GetStatus() const override { return {}; }
  Result<std::vector<EpisodeCatalogEntry>> EpisodeCatalog(const base::Context&) override {
    return std::vector<EpisodeCatalogEntry>{};
  }
  bool IsConnected() const override { return false; }
  Result<std::string> GetAuthToken(const base::Context&) override { return std::string(); }
  void SetPostSyncFileHandler(std::shared_ptr<PostSyncFileHandler>) override {}
  std::shared_ptr<PostSyncFileHandler> GetPostSyncFileHandler() const override { return nullptr; }
  void SetPostSyncSessionHandler(std::shared_ptr<PostSyncSessionHandler>) override {}
  void SetBlobSync(std::shared_ptr<BlobSync>) override {}
  std::shared_ptr<BlobSync> GetBlobSync() const override { return nullptr; }
};

// The index decides everything that varies. The ID is padded to ten digits, so IDs sort as text in
// append order, and timestamps lie one microsecond apart. Paths repeat after 1,000 entries: 0 and
// 1000 both name src/file0.cc, so 4,000 messages touch each path four times.
journal::Entry MakeEntry(int64_t i) {
  journal::Entry e;
  e.ID = fmt::format("entry-{:010d}", i);
  e.Timestamp = base::FromUnixMicros(1'700'000'000'000'000 + i);
  e.Source = "filesystem";
  e.Type = "file_change";
  e.FilePath = fmt::format("src/file{}.cc", i % 1000);
  e.ChangeType = "modify";
  return e;
}

// A project in a temporary folder with its manager started.
struct Daemon {
  std::string dir;
  std::shared_ptr<Manager> manager;

  // The order matters: the folders and both environment variables must be in place before the
  // manager is created, and the configuration must be saved under the root it opens. HOME is
  // overwritten on each construction, so every Daemon points it into its own temporary folder.
  Daemon() {
    dir = base::MakeTempDir("", "quirn-fanout-bench-").value();
    const std::string root = dir + "/project";
    (void)base::MakeDirs(root + "/.quirn", 0755);
    (void)base::MakeDirs(dir + "/home", 0755);
    ::setenv("HOME", (dir + "/home").c_str(), 1);
    ::setenv("AMBREL_OUTBOX_WORKER_COUNT", "4", 1);
    Config config;
    config.Version = "1";
    config.ProjectRoot = root;
    (void)SaveConfig(root, config);
    ServiceFactories factories;  // no watcher: the benchmark is the only writer
    // Gives StartServices an engine to work with. Install puts a second NoopEngine into the handle
    // afterwards, together with the components that have no factory here.
    factories.Correlation = [](const CorrelationEngineParams&) {
      return std::make_shared<NoopEngine>();
    };
    manager = NewManagerWithOptions(root, ManagerOptions{.Factories = factories, .Clock = nullptr})
                  .value();
    // A daemon that did not start has nothing to measure, so the process ends here rather than
    // reporting figures for a half-built bus.
    if (!manager->StartServices(base::Context::Background())) std::abort();
    auto enricher = std::make_shared<NoopEnricher>();
    ManagerTestPeer::Install(*manager, std::make_shared<NoopEngine>(), enricher, enricher,
                             std::make_shared<NoopIndexer>(), std::make_shared<NoopRemote>());
  }
  ~Daemon() {
    // Services stop first, then the manager goes, and the folder is removed last, so that no
    // running service has its files deleted underneath it.
    manager->StopServices();
    manager.reset();
    (void)base::RemoveAll(dir);
  }
};

// Appends `count` entries and waits until a last ephemeral subscriber, which
// runs only after every durable one accepted, has seen them all.
void RunFanout(benchmark::State& state, bool with_cursor_subscribers) {
  constexpr int64_t kMessages = 4000;
  int64_t delivered_total = 0;
  for (auto _ : state) {
    // Building a daemon takes far longer than a message, so the clock stands still until the bus
    // is ready and the counter is registered.
    state.PauseTiming();
    auto daemon = std::make_unique<Daemon>();
    auto registry = ManagerTestPeer::Registry(*daemon->manager);
    // Registers a null handler under each of the seven durable names, which leaves the counter
    // below as the only subscriber. The names must match the manager's own exactly, since a
    // misspelt one would leave that subscriber in the measurement.
    if (!with_cursor_subscribers) {
      for (const char* name :
           {"correlation", "enrichment", "file-correlation-update", "session-enrichment",
            "baseline-population", "fts-indexer", "remote"}) {
        registry->RegisterDurable(name, nullptr);
      }
    }
    std::atomic<int64_t> delivered{0};
    // Only journal entries are counted. Messages the daemon publishes on other topics would
    // otherwise end the wait below too early. The lambda holds a reference to `delivered`, and
    // outbox workers may run it, hence the atomic.
    registry->RegisterEphemeral("bench-counter",
                                [&](const base::Context&, const outbox::Message& m) -> Status {
                                  if (m.Topic == "journal.entry") delivered.fetch_add(1);
                                  return Ok();
                                });
    auto journal = daemon->manager->Journal();
    auto writer = daemon->manager->JournalWriter();
    const base::Context ctx = base::Context::Background();
    state.ResumeTiming();
    // The clock covers both the appends and the time until the last delivery, so a backlog left in
    // the outbox when the loop ends still counts against the figure.
    for (int64_t i = 0; i < kMessages; ++i) {
      (void)journal::AppendWithOutbox(ctx, writer.get(), *journal, MakeEntry(i));
    }
    // Sleeping between looks leaves the processor to the workers. The price is an error of about
    // one interval per iteration, small beside 4,000 messages.
    while (delivered.load() < kMessages)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.PauseTiming();
    delivered_total += kMessages;
    // Has to happen inside the loop body and before `delivered` goes out of scope: locals are
    // destroyed in reverse order, so without the reset the counter would disappear while the
    // daemon could still deliver into it. The clock is paused, so the shutdown is not measured.
    daemon.reset();
    state.ResumeTiming();
  }
  // A message counts once, however many subscribers received it: three iterations give 12,000,
  // which the library divides by the elapsed time.
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(delivered_total), benchmark::Counter::kIsRate);
}

void BM_FanoutDaemonSubscribers(benchmark::State& state) { RunFanout(state, true); }
// Delivery happens on worker threads, so the processor time of this thread would miss most of it;
// wall time is used instead. The count is fixed at three because every iteration starts and stops
// a whole daemon.
BENCHMARK(BM_FanoutDaemonSubscribers)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FanoutWithoutCursorSubscribers(benchmark::State& state) { RunFanout(state, false); }
BENCHMARK(BM_FanoutWithoutCursorSubscribers)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One message's cursor work on its own: the seven checks and upserts, one
// thread, with the message still in the outbox as during a delivery.
void BM_SevenCursorUpserts(benchmark::State& state) {
  Daemon daemon;
  auto journal = daemon.manager->Journal();
  auto store = daemon.manager->OutboxStore();
  using J = journal::SQLiteJournal;
  // Pairs a journal's check with the matching advance as member pointers, so that one loop can
  // drive all seven cursors.
  struct Cursor {
    Result<bool> (J::*should)(const base::Context&, const std::string&, int64_t);
    Status (J::*advance)(const base::Context&, const std::string&, int64_t);
    const char* key;
  };
  const Cursor cursors[] = {
      {&J::ShouldProcessCorrelationCursor, &J::AdvanceCorrelationCursor, "correlation.default"},
      {&J::ShouldProcessEnrichmentCursor, &J::AdvanceEnrichmentCursor, "enrichment.default"},
      {&J::ShouldProcessFileCorrelationUpdateCursor, &J::AdvanceFileCorrelationUpdateCursor,
       "file-correlation-update.default"},
      {&J::ShouldProcessSessionEnrichmentCursor, &J::AdvanceSessionEnrichmentCursor,
       "session-enrichment.default"},
      {&J::ShouldProcessBaselinePopulationCursor, &J::AdvanceBaselinePopulationCursor,
       "baseline-population.default"},
      {&J::ShouldProcessFTSCursor, &J::AdvanceFTSCursor, "fts.default"},
      {&J::ShouldProcessRemoteCursor, &J::AdvanceRemoteCursor, "remote-sync.default"},
  };
  const base::Context ctx = base::Context::Background();
  // The ID rises before use, so the first is 1,000,001 and each one is higher than what the
  // previous round wrote. Repeating an ID would measure a cursor that has no need to move.
  int64_t id = 1'000'000;
  for (auto _ : state) {
    ++id;
    for (const Cursor& c : cursors) {
      auto fresh = ((*journal).*c.should)(ctx, c.key, id);
      // `!fresh` asks whether the check itself failed, not whether it answered false. The advance
      // therefore runs whatever the answer was, and every round does seven checks and seven
      // upserts.
      if (!fresh || !((*journal).*c.advance)(ctx, c.key, id)) {
        state.SkipWithError("cursor write failed");
        return;
      }
    }
  }
  // One iteration stands for one message, so this rate already includes all fourteen journal
  // calls.
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SevenCursorUpserts)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quirn::service

BENCHMARK_MAIN();
