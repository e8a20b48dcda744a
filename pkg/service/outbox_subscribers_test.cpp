#include "pkg/service/outbox_subscribers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/uuid.h"
#include "pkg/correlation/engine.h"
#include "pkg/outbox/payloads.h"
#include "pkg/service/manager.h"
#include "pkg/service/rpc/rpc_server.h"
#include "pkg/service/testing/manager_test_fixture.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::service {

// Reaches the manager's private steps and handles.
class ManagerTestPeer {
 public:
  // Keeps a plain reference, so the manager has to outlive its peer; BusTest::TearDown drops the
  // peer first for that reason.
  explicit ManagerTestPeer(Manager& m) : m_(m) {}
  Status StartOutbox(std::shared_ptr<journal::SQLiteJournal> journal) {
    return m_.startOutbox(base::Context::Background(), journal);
  }
  void StopOutbox() { m_.stopOutbox(); }
  void Refresh() { m_.refreshOutboxHandlers(); }
  void StartCorrelation() { m_.startCorrelationEngine(); }
  // Null once the outbox is stopped. Dispatch dereferences the result directly, so it may be
  // called only between a start and a stop.
  std::shared_ptr<outbox::Registry> Registry() { return m_.outbox_registry_.Get(); }
  // Returns a copy taken under the set's own mutex, so a test can compare it while deliveries go
  // on. That mutex is separate from the one Mu() hands out, which lets the set be read while the
  // manager's main lock is held.
  std::set<std::string> Materialized() {
    std::lock_guard lock(m_.materialized_mu_);
    return m_.materialized_files_;
  }
  // Hands out the lock itself, not a guard, so that a test can keep it held for writing across
  // several deliveries.
  std::shared_mutex& Mu() { return m_.mu_; }
  Manager& m() { return m_; }

  // The handles below let a test publish or withdraw one component at a time. Setting null
  // withdraws it; the tests then call Refresh or Start before they expect the registered
  // subscribers to change.
  Published<journal::SQLiteJournal>& journal() { return m_.journal_; }
  Published<crdt::Manager>& crdt() { return m_.crdt_manager_; }
  Published<LocalChangeTracker>& tracker() { return m_.local_change_tracker_; }
  Published<MaterializerSink>& materializer() { return m_.materializer_; }
  Published<FTSIndexSink>& fts() { return m_.fts_indexer_; }
  Published<ExchangeWatcherSink>& exchange_watcher() { return m_.exchange_watcher_; }
  Published<DecisionEnricher>& enricher() { return m_.enricher_; }
  Published<SessionEnricher>& session_enricher() { return m_.session_enricher_; }
  Published<enrichment::SessionHistoryReader>& session_reader() { return m_.session_reader_; }
  Published<SlackSessionHandler>& slack() { return m_.slack_poster_; }
  Published<SlackSessionHandler>& slack_doc_sync() { return m_.slack_doc_sync_; }
  Published<RemoteSync>& remote() { return m_.remote_sync_; }
  Published<AmbrelDB>& side_db() { return m_.ambrel_db_; }
  Published<CorrelationEngine>& correlation() { return m_.correlation_; }

 private:
  Manager& m_;
};

namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::CallLog;
using testing::LogCapture;
using testing::ProjectTest;

// Tries up to 3000 times with 10 ms between tries, so it gives up after about 30 seconds plus the
// time spent in `done`. The extra call after the loop catches a condition that came true during
// the last sleep. `done` can run many times, and one test uses that to push its fake clock forward
// on each try.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Sets environment variables for one test and restores them after.
class EnvGuard {
 public:
  // A null value removes the variable. What was there before is saved on the first Set of a name
  // only: the fixture sets the poll interval to "5" and a test may set it again, yet the
  // destructor still restores the value from before the fixture.
  void Set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // The text is copied because the pointer from getenv may stop being valid after the setenv
      // below. nullopt records that the variable was unset, which is not the same as set to an
      // empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  // In the fixture this runs after TearDown has stopped the manager, so the environment does not
  // change under running workers.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Leaves the list of files empty, so any file a test later finds in the exchange was put there by
// a subscriber.
crdt::SessionExchange ExchangeNamed(std::string id) {
  crdt::SessionExchange x;
  x.ExchangeID = std::move(id);
  x.Timestamp = base::Now();
  return x;
}

// ---- recording stand-ins for the components the subscribers drive

class RecordingEngine final : public CorrelationEngine {
 public:
  explicit RecordingEngine(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  // Both lines share the prefix that Deliveries() filters out, while the null suffix still tells a
  // detach from a hand-over in the log.
  void SetOutboxStore(std::shared_ptr<outbox::Store> store) override {
    log_->Add(store ? "engine.SetOutboxStore" : "engine.SetOutboxStore null");
  }
  void SetPollInterval(std::chrono::nanoseconds interval) override {
    poll_interval.store(interval.count());
  }
  // Blocks until the context ends, as a poll loop would. `running` therefore counts the loops
  // alive at this moment and `runs` those ever begun, which is how a test can tell that a replaced
  // engine's loop has returned.
  void Run(const base::Context& ctx) override {
    ++running;
    ++runs;
    ctx.Wait();
    --running;
  }
  // The call is logged before `next` decides the outcome, so refused and failed deliveries count
  // too; the retry test relies on this to count attempts.
  Status ProcessStreamEvent(const base::Context&, const journal::Entry& entry) override {
    log_->Add("engine.Stream " + entry.FilePath);
    return next ? next() : Ok();
  }
  Status ProcessHintEvent(const base::Context&, const journal::Entry& entry) override {
    log_->Add("engine.Hint " + entry.FilePath);
    return next ? next() : Ok();
  }
  CorrelationStats Stats() const override { return {}; }
  void Stop() override { log_->Add("engine.Stop"); }

  // Carries no lock although outbox workers read it, so it may be replaced only while no delivery
  // can be under way.
  std::function<Status()> next;  // set before deliveries begin
  std::atomic<int> running{0};
  std::atomic<int> runs{0};
  // In nanoseconds. Zero means that no interval was set on this engine.
  std::atomic<int64_t> poll_interval{0};

 private:
  std::shared_ptr<CallLog> log_;
};

// Events can arrive on outbox worker threads while the test reads them, hence the mutex and the
// copy returned by Events().
class RecordingMaterializer final : public MaterializerSink {
 public:
  bool HandleEvent(const MaterializerEvent& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
    // True tells the subscriber the event was taken. False would mean a full queue and bring the
    // message back, as FullSink shows further down.
    return true;
  }
  std::vector<MaterializerEvent> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<MaterializerEvent> events;
};

class RecordingIndexer final : public FTSIndexSink {
 public:
  explicit RecordingIndexer(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  Status HandleJournalEntry(const base::Context&, const journal::Entry& entry) override {
    log_->Add("fts " + entry.FilePath);
    return Ok();
  }

 private:
  std::shared_ptr<CallLog> log_;
};

class RecordingExchangeWatcher final : public ExchangeWatcherSink {
 public:
  explicit RecordingExchangeWatcher(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  // The three arguments are joined by single spaces with nothing trimmed, so stray blanks around
  // an id or a path would show up in the logged line.
  void OnCorrelationMatch(const std::string& e, const std::string& s,
                          const std::string& f) override {
    log_->Add("snapshot " + e + " " + s + " " + f);
  }

 private:
  std::shared_ptr<CallLog> log_;
};

class RecordingEnricher final : public DecisionEnricher, public SessionEnricher {
 public:
  explicit RecordingEnricher(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  // ScheduleDecision and ScheduleSession are not overridden, so the interface defaults apply and
  // these methods run on the thread that schedules the work.
  void EnrichDecision(const base::Context&, const std::string& exchange_id) override {
    log_->Add("decision " + exchange_id);
  }
  Status EnrichSession(const base::Context&, const std::string& session_id) override {
    log_->Add("session " + session_id);
    return Ok();
  }
  // One override satisfies both base interfaces, which declare the same pure virtual function;
  // that lets a single object be published in both enricher handles.
  void SetOutboxStore(std::shared_ptr<outbox::Store>) override {}

 private:
  std::shared_ptr<CallLog> log_;
};

class RecordingSlack final : public SlackSessionHandler {
 public:
  RecordingSlack(std::shared_ptr<CallLog> log, std::string name)
      : log_(std::move(log)), name_(std::move(name)) {}
  // The name given at construction separates the poster from the document-sync handler in the log,
  // since both receive the same messages.
  Status HandleSessionUpdate(const base::Context&, const outbox::Message& m) override {
    log_->Add(name_ + " " + m.Topic);
    return Ok();
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::string name_;
};

class RecordingSideDB final : public AmbrelDB {
 public:
  explicit RecordingSideDB(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  Status UpsertSession(const DBSession& s) override {
    log_->Add("db.session " + s.SessionID);
    return Ok();
  }
  Status UpsertExchange(const DBExchange& x) override {
    log_->Add("db.exchange " + x.ExchangeID);
    return Ok();
  }
  Status Close() override { return Ok(); }

 private:
  std::shared_ptr<CallLog> log_;
};

// The seven cursor subscribers: their keys and their tests.
struct CursorCase {
  const char* name;
  std::string key;
  // Points to the journal's test for this subscriber's cursor: true means the message with that id
  // has still to be processed. Calling through a member pointer lets one loop cover all seven.
  Result<bool> (journal::SQLiteJournal::*should)(const base::Context&, const std::string&, int64_t);
};

// The order is part of the contract: tests use index 1 for enrichment and index 2 for
// file-correlation-update. Returning a reference to one static vector also matters, because a
// search below takes begin() and end() from separate calls, and both must belong to the same
// container.
const std::vector<CursorCase>& CursorCases() {
  using J = journal::SQLiteJournal;
  static const std::vector<CursorCase> cases = {
      {"correlation", "correlation.default", &J::ShouldProcessCorrelationCursor},
      {"enrichment", "enrichment.default", &J::ShouldProcessEnrichmentCursor},
      {"file-correlation-update", "file-correlation-update.default",
       &J::ShouldProcessFileCorrelationUpdateCursor},
      {"session-enrichment", "session-enrichment.default",
       &J::ShouldProcessSessionEnrichmentCursor},
      {"baseline-population", "baseline-population.default",
       &J::ShouldProcessBaselinePopulationCursor},
      {"fts-indexer", "fts.default", &J::ShouldProcessFTSCursor},
      {"remote", "remote-sync.default", &J::ShouldProcessRemoteCursor},
  };
  return cases;
}

// A manager with the episode's real journal and real document manager but
// none of the rest of its start-up: each test installs the components it
// needs and starts the outbox itself.
class BusTest : public ProjectTest {
 protected:
  // The worker count and retry limit are unset so that values from the surrounding environment
  // cannot change a test, and a 5 ms poll replaces the 50 ms fallback to keep waits short. The
  // variables are read when the outbox starts, so a test can still change them between SetUp and
  // Start.
  void SetUp() override {
    ProjectTest::SetUp();
    env_.Set("AMBREL_OUTBOX_WORKER_COUNT", nullptr);
    env_.Set("AMBREL_OUTBOX_POLL_INTERVAL_MS", "5");
    env_.Set("AMBREL_OUTBOX_MAX_RETRIES", nullptr);
  }
  // The manager can be null when a test failed before or within Build. Services stop first, then
  // the peer goes, because it refers to the manager that is released after it.
  void TearDown() override {
    if (manager_) manager_->StopServices();
    peer_.reset();
    manager_.reset();
    ProjectTest::TearDown();
  }

  void Build(ServiceFactories factories = {}, std::shared_ptr<base::Clock> clock = nullptr) {
    manager_ = NewTestManager(std::move(factories), std::move(clock));
    ASSERT_TRUE(manager_);
    peer_ = std::make_unique<ManagerTestPeer>(*manager_);
    // Created here but not published. A test that wants decision cards or session summaries has to
    // put it into the peer's handles, directly or through InstallAll.
    enricher_ = std::make_shared<RecordingEnricher>(calls_);
    auto journal = journal::NewSQLiteJournal(JournalPath());
    ASSERT_TRUE(journal) << journal.error().message();
    journal_ = *journal;
    peer_->journal().Set(journal_);
    auto crdt = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn");
    ASSERT_TRUE(crdt) << crdt.error().message();
    crdt_ = *crdt;
    // Makes "main" the active episode, against which subscribers compare a message's episode.
    // Messages with an empty episode are taken to mean this one.
    ASSERT_TRUE(crdt_->SetActiveEpisode("main"));
    peer_->crdt().Set(crdt_);
    peer_->tracker().Set(NewLocalChangeTracker());
  }

  // Every component present.
  void InstallAll() {
    // Publishes the components but registers nothing by itself: it is called before Start, or
    // followed by Refresh. The engine is kept in a member so that tests can script its replies.
    engine_ = std::make_shared<RecordingEngine>(calls_);
    peer_->correlation().Set(engine_);
    peer_->materializer().Set(materializer_);
    peer_->fts().Set(std::make_shared<RecordingIndexer>(calls_));
    peer_->exchange_watcher().Set(std::make_shared<RecordingExchangeWatcher>(calls_));
    peer_->enricher().Set(enricher_);
    peer_->session_enricher().Set(enricher_);
    peer_->slack().Set(std::make_shared<RecordingSlack>(calls_, "slack"));
    peer_->slack_doc_sync().Set(std::make_shared<RecordingSlack>(calls_, "slack-doc-sync"));
    peer_->remote().Set(std::make_shared<testing::FakeSync>(calls_));
    peer_->side_db().Set(std::make_shared<RecordingSideDB>(calls_));
  }

  void Start() { ASSERT_TRUE(peer_->StartOutbox(journal_)); }

  // Delivers on the calling thread and returns the registry's answer, bypassing the store, its
  // workers and its retries; no row appears in outbox_messages. The id is the caller's choice and
  // matters, because the cursors decide by id whether a message is still to be processed. Tests
  // that also append entries use high ids to stay clear of those the store assigns.
  Status Dispatch(int64_t id, std::string topic, std::string type, std::string payload) {
    outbox::Message m;
    m.ID = id;
    m.Topic = std::move(topic);
    m.Type = std::move(type);
    m.Payload = std::move(payload);
    m.Attempts = 1;
    return peer_->Registry()->Dispatch(Context::Background(), m);
  }

  // Whether the subscriber's cursor still lets message `id` through.
  bool Pending(const CursorCase& c, int64_t id) {
    // A failed query fails the test and then counts as not pending, so the helper can still return
    // a plain bool.
    auto r = ((*journal_).*c.should)(Context::Background(), c.key, id);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  }

  // Goes the way production entries do, through the journal and the outbox store, so the outbox
  // must have been started. Delivery happens later on a worker, which is why callers wait with
  // Eventually. An entry without an id gets a random one; a test sets its own when a hand-made
  // message has to name the entry.
  void Append(journal::Entry entry) {
    if (entry.ID.empty()) entry.ID = base::NewUuidString();
    auto writer = journal::NewOutboxWriter(journal_, manager_->OutboxStore());
    ASSERT_TRUE(writer->Append(Context::Background(), entry));
  }

  // The calls into components, without the outbox hand-overs.
  std::vector<std::string> Deliveries() {
    // Handing the store to the engine is logged too, although no message caused it. Leaving those
    // lines out lets a test demand an empty list.
    std::vector<std::string> out;
    for (std::string& call : calls_->Calls()) {
      if (!call.starts_with("engine.SetOutboxStore")) out.push_back(std::move(call));
    }
    return out;
  }

  // Yields the result as text, so counts are compared with strings such as "0".
  std::string Sql(std::string_view sql) { return sqlite::testing::QueryText(*journal_->DB(), sql); }

  EnvGuard env_;
  std::shared_ptr<Manager> manager_;
  std::unique_ptr<ManagerTestPeer> peer_;
  std::shared_ptr<journal::SQLiteJournal> journal_;
  std::shared_ptr<crdt::Manager> crdt_;
  std::shared_ptr<RecordingEngine> engine_;
  std::shared_ptr<RecordingMaterializer> materializer_ = std::make_shared<RecordingMaterializer>();
  std::shared_ptr<RecordingEnricher> enricher_;
};

// ---- tuning

TEST_F(BusTest, TuningComesFromTheEnvironmentWithItsFallbacks) {
  struct Case {
    const char* workers;
    const char* poll;
    const char* retries;
    int want_workers;
    int64_t want_poll_ms;
    int want_retries;
  };
  // The three settings treat small numbers differently. Workers are raised to at least 1, so "0"
  // and "-3" both give 1. A poll interval of zero or less falls back to 50, so "0" and "-5" give
  // 50. A negative retry limit becomes 0, so "-1" gives 0, while "0" stays 0. Text that is no
  // number, such as "6x" or "x", gives the fallbacks 4, 50 and 8.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 4, 50, 8},
      {" 6 ", "0", "-1", 6, 50, 0},
      {"6x", "", "0", 4, 50, 0},
      {"0", "-5", "+3", 1, 50, 3},
      {"-3", " 20\t", "x", 1, 20, 8},
  };
  Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.workers ? c.workers : "unset"));
    env_.Set("AMBREL_OUTBOX_WORKER_COUNT", c.workers);
    env_.Set("AMBREL_OUTBOX_POLL_INTERVAL_MS", c.poll);
    env_.Set("AMBREL_OUTBOX_MAX_RETRIES", c.retries);
    // A new start on the same manager replaces the previous store, so each row reads its
    // configuration from a store built after its variables were set.
    Start();
    auto store = manager_->OutboxStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->config().WorkerCount, c.want_workers);
    EXPECT_EQ(store->config().PollInterval.count(), c.want_poll_ms);
    EXPECT_EQ(store->config().MaxRetries, c.want_retries);
  }
}

TEST(EnvIntTest, OnlyAWholeDecimalNumberCounts) {
  EnvGuard env;
  // The fallback 4 differs from 6, -3 and 7, so a parsed value cannot be mistaken for it. A parser
  // that stopped at the first bad character would give 6 for "6x" and 0 for "0x10"; both must give
  // 4 instead. "+-3" checks that a single sign is accepted, and "+" that a sign needs digits.
  const std::pair<const char*, int> cases[] = {{" 6 ", 6},  {"-3", -3}, {"+7", 7},
                                               {"6x", 4},   {"", 4},    {"  ", 4},
                                               {"0x10", 4}, {"+-3", 4}, {"+", 4}};
  for (const auto& [text, want] : cases) {
    env.Set("QUIRN_TEST_ENV_INT", text);
    EXPECT_EQ(envInt("QUIRN_TEST_ENV_INT", 4), want) << '"' << text << '"';
  }
  env.Set("QUIRN_TEST_ENV_INT", nullptr);
  EXPECT_EQ(envInt("QUIRN_TEST_ENV_INT", 4), 4);
}

TEST_F(BusTest, WithoutRetryLimitAFailingMessageKeepsComingBack) {
  // Ends up as a configured limit of 0, as the table above shows, and 0 means that there is no
  // limit.
  env_.Set("AMBREL_OUTBOX_MAX_RETRIES", "-1");
  env_.Set("AMBREL_OUTBOX_WORKER_COUNT", "1");
  auto clock = std::make_shared<base::FakeClock>();
  Build({}, clock);
  auto engine = std::make_shared<RecordingEngine>(calls_);
  engine->next = [] { return Status(Fail("engine down")); };
  peer_->correlation().Set(engine);
  Start();
  {
    journal::Entry e;
    e.Source = "filesystem";
    e.Type = "file_change";
    e.FilePath = "a.txt";
    Append(e);
  }
  // Idle waits and retry delays run on the fake clock: keep moving it past
  // any retry delay until the default limit of 8 attempts is well behind.
  ASSERT_TRUE(Eventually([&] {
    // Twelve deliveries lie beyond the default limit of 8, so a message still coming back at that
    // point cannot be running under the default. The clock moves ten minutes for each try that has
    // not got there yet.
    if (calls_->Count("engine.Stream a.txt") >= 12) return true;
    clock->Advance(10min);
    return false;
  }));
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_dead_letter"), "0");
  // Together with the empty dead-letter table this shows the message is still queued: it was
  // neither given up nor dropped as done.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages"), "1");
}

// ---- the outbox's life

TEST_F(BusTest, ASecondStartReplacesTheFirstStore) {
  Build();
  Start();
  auto first = manager_->OutboxStore();
  Start();
  auto second = manager_->OutboxStore();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  auto old_status = first->GetStatus(Context::Background());
  ASSERT_TRUE(old_status);
  // The test's own pointer keeps the first store alive for this question. Its workers must have
  // ended, or two sets of workers would be delivering from the same journal.
  EXPECT_EQ(old_status->ActiveWorkers, 0);
  auto status = second->GetStatus(Context::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Enabled);

  // Stopping withdraws both the store and the registry, so later readers of the handles get null
  // instead of a stopped object.
  peer_->StopOutbox();
  EXPECT_FALSE(manager_->OutboxStore());
  EXPECT_FALSE(peer_->Registry());
  // A stopped outbox ignores a refresh.
  peer_->Refresh();
  EXPECT_FALSE(peer_->Registry());
}

TEST_F(BusTest, StartWithoutAJournalFailsAndChangesNothing) {
  Build();
  // The check comes before anything is published, so after the error the manager looks as if no
  // start had been tried.
  Status st = peer_->StartOutbox(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "startOutbox requires SQLite journal");
  EXPECT_FALSE(manager_->OutboxStore());
}

TEST_F(BusTest, EachSubscriberIsRegisteredOnlyWhileItsComponentExists) {
  Build();
  // Build publishes a document manager, and some subscribers need nothing else. It is taken away
  // so that the tracker remains alone in the first count.
  peer_->crdt().Set(nullptr);
  Start();
  // Only the tracker needs nothing.
  EXPECT_EQ(peer_->Registry()->DurableCount(), 1u);
  EXPECT_EQ(peer_->Registry()->EphemeralCount(), 0u);
  InstallAll();
  peer_->crdt().Set(crdt_);
  peer_->Refresh();
  // Nine is the seven cursor subscribers plus the materializer and the tracker of written paths.
  // The four ephemeral ones are the two Slack handlers, the exchange snapshot and the side
  // database. Withdrawing the remote sync and one Slack handler then leaves eight and three.
  EXPECT_EQ(peer_->Registry()->DurableCount(), 9u);
  EXPECT_EQ(peer_->Registry()->EphemeralCount(), 4u);
  peer_->remote().Set(nullptr);
  peer_->slack().Set(nullptr);
  peer_->Refresh();
  EXPECT_EQ(peer_->Registry()->DurableCount(), 8u);
  EXPECT_EQ(peer_->Registry()->EphemeralCount(), 3u);
}

// ---- the cursors

TEST_F(BusTest, AMessageOfAnotherTopicAdvancesEveryCursor) {
  Build();
  InstallAll();
  Start();
  // Checked beforehand so that the same question answered with false after the dispatch proves
  // that this message moved the cursor.
  for (const CursorCase& c : CursorCases()) ASSERT_TRUE(Pending(c, 1000)) << c.name;
  // The payload is deliberately not JSON: a subscriber has to reject the topic before it parses
  // anything, or this dispatch would fail.
  ASSERT_TRUE(Dispatch(1000, "something.else", "happened", "not even json"));
  for (const CursorCase& c : CursorCases()) {
    EXPECT_FALSE(Pending(c, 1000)) << c.name;
    // The next id must still be open. A cursor that moved further than the message it handled
    // would make its subscriber skip work.
    EXPECT_TRUE(Pending(c, 1001)) << c.name;
  }
  EXPECT_THAT(Deliveries(), ::testing::IsEmpty());
  EXPECT_THAT(materializer_->Events(), ::testing::IsEmpty());
}

TEST_F(BusTest, AnEntryRemovedBeforeDeliveryAdvancesItsReadersAndNothingElse) {
  Build();
  InstallAll();
  Start();
  // No journal entry has the id "gone", which is what a message looks like when its entry was
  // removed first. The two sources take the lookup through both the ordinary and the baseline
  // path.
  const std::pair<int64_t, const char*> messages[] = {{2000, "filesystem"},
                                                      {2001, "baseline-population"}};
  for (const auto& [id, source] : messages) {
    ASSERT_TRUE(
        Dispatch(id, "journal.entry", "appended",
                 fmt::format(R"({{"id":"gone","source":"{}","filePath":"a.txt"}})", source)));
    // These subscribers look the entry up in the journal. Were they to report an error instead of
    // moving on, the message would be retried although its entry cannot come back.
    for (const char* name : {"correlation", "baseline-population", "fts-indexer"}) {
      auto c = std::find_if(CursorCases().begin(), CursorCases().end(),
                            [&](const CursorCase& k) { return std::string(k.name) == name; });
      EXPECT_FALSE(Pending(*c, id)) << name << " " << source;
    }
  }
  EXPECT_THAT(Deliveries(), ::testing::IsEmpty());
  // If listing fails, the one-element substitute gives a size of 1, so an error cannot pass for an
  // empty list.
  EXPECT_EQ(crdt_->ListDocumentPaths("main").value_or(std::vector<std::string>{"?"}).size(), 0u);
}

TEST_F(BusTest, AFailedDeliveryLeavesTheCursorForTheNextOne) {
  Build();
  InstallAll();
  Start();
  // The enricher's payload cannot be read: the message fails there and its
  // cursor stays, while the document-update subscriber moves past it.
  Status st = Dispatch(3000, "correlation.match", "completed", "not json");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("durable handler enrichment: "));
  // Index 1 is the enrichment cursor. It has to stay open so that a later delivery of the same id
  // is processed and not taken for a duplicate.
  EXPECT_TRUE(Pending(CursorCases()[1], 3000));

  peer_->enricher().Set(nullptr);
  peer_->Refresh();
  // Capturing starts after the failed dispatch, so the single warning expected below belongs to
  // the second delivery, in which the unreadable payload is logged by the snapshot subscriber and
  // no error is returned.
  LogCapture logs;
  ASSERT_TRUE(Dispatch(3000, "correlation.match", "completed", "not json"));
  EXPECT_FALSE(Pending(CursorCases()[2], 3000));  // file-correlation-update
  auto warned = logs.WithMessage("Failed to parse correlation match payload");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attrs["component"], "exchange_snapshot");
  EXPECT_EQ(calls_->Count("decision "), 0);
}

// ---- the correlation subscriber

TEST_F(BusTest, AnAttributionUnderWayComesBackWithoutSpendingAnAttempt) {
  Build();
  engine_ = std::make_shared<RecordingEngine>(calls_);
  std::atomic<int> calls{0};
  // The counter is read before it is raised, so calls 0, 1 and 2 are refused and the fourth call
  // is accepted.
  engine_->next = [&]() -> Status {
    if (calls++ < 3) return Fail(correlation::ErrFileInFlight);
    return Ok();
  };
  peer_->correlation().Set(engine_);
  Start();
  // A later subscriber sees the attempt count once the engine accepted.
  std::atomic<int64_t> attempts{-1};
  // Registered before the entry is appended, so its delivery cannot be missed. The handler runs on
  // a worker and writes to a local of this test, which is why that local is atomic.
  peer_->Registry()->RegisterEphemeral("test-recorder",
                                       [&](const Context&, const outbox::Message& m) -> Status {
                                         if (m.Topic == "journal.entry") attempts = m.Attempts;
                                         return Ok();
                                       });
  {
    journal::Entry e;
    e.Source = "filesystem";
    e.Type = "file_change";
    e.FilePath = "b.txt";
    Append(e);
  }
  ASSERT_TRUE(Eventually([&] { return attempts.load() >= 0; }));
  // Three refusals and one acceptance make four calls, yet the attempt count is still 1. A file
  // that stays busy for long therefore does not use up the message's retries.
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(attempts.load(), 1);

  // Directly: the in-flight error is soft, any other error is not.
  {
    journal::Entry e;
    e.ID = "hint-1";
    e.Source = "agent";
    // An agent entry of this type is passed to ProcessHintEvent, while the filesystem change above
    // went to ProcessStreamEvent.
    e.Type = "provenance_hint";
    e.FilePath = "c.txt";
    Append(e);
  }
  // Both conditions are needed. The first shows that the hint reached the engine; the empty table
  // shows that the worker has finished with it, so replacing `next` below does not race with a
  // delivery. The stored entry stays in the journal, where the dispatched messages find it by id.
  ASSERT_TRUE(Eventually([&] {
    return calls_->Count("engine.Hint c.txt") == 1 &&
           Sql("SELECT COUNT(*) FROM outbox_messages") == "0";
  }));
  engine_->next = [] { return Status(Fail(correlation::ErrFileInFlight)); };
  // The odd capitals in the type and source are part of the check: if either were compared
  // exactly, the subscriber would pass the message over and the dispatch would succeed instead of
  // failing softly.
  Status soft = Dispatch(9000, "journal.entry", "APPENDED", R"({"id":"hint-1","source":"Agent"})");
  ASSERT_FALSE(soft);
  EXPECT_TRUE(outbox::IsSoftError(soft.error()));
  // A stopped engine (replaced while the delivery ran) leaves the message to
  // its successor without spending an attempt.
  engine_->next = [] { return Status(Fail(correlation::ErrEngineStopped)); };
  Status stopped =
      Dispatch(9002, "journal.entry", "appended", R"({"id":"hint-1","source":"agent"})");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(outbox::IsSoftError(stopped.error()));
  engine_->next = [] { return Status(Fail("broken")); };
  Status hard = Dispatch(9001, "journal.entry", "appended", R"({"id":"hint-1","source":"agent"})");
  ASSERT_FALSE(hard);
  EXPECT_FALSE(outbox::IsSoftError(hard.error()));
}

// ---- baseline population

TEST_F(BusTest, BaselineEntriesBecomeDocumentVersionsThatAreNotMaterialised) {
  Build();
  // The materializer is present on purpose: an empty event list at the end then means the baseline
  // changes were held back, not that nobody was listening.
  peer_->materializer().Set(materializer_);
  Start();
  const std::string ref(64, 'a');
  {
    journal::Entry e;
    e.Source = "baseline-population";
    e.Type = "file_change";
    e.FilePath = "text.txt";
    e.ChangeType = "create";
    e.ActorHost = "host1";
    e.Payload = "hello";
    Append(e);
  }
  // Two payloads that both look like JSON objects. Without a blobRef the text itself is the file's
  // content, so brace.txt keeps its braces. With one, the document gets the reference and the size
  // 4096 and no text.
  for (const auto& [path, payload] : std::vector<std::pair<std::string, std::string>>{
           {"brace.txt", R"({"note":"no reference"})"},
           {"image.png", R"({"blobRef":")" + ref + R"(","blobSize":4096})"}}) {
    journal::Entry e;
    e.Source = "baseline-population";
    e.Type = "file_change";
    e.FilePath = path;
    e.ChangeType = "create";
    e.Payload = payload;
    Append(e);
  }
  // Not a baseline entry: no document.
  {
    journal::Entry e;
    e.Source = "service";
    e.Type = "lifecycle";
    e.Operation = "daemon_started";
    Append(e);
  }
  // An empty table means all four entries were delivered, including the lifecycle entry that must
  // not create a document.
  ASSERT_TRUE(Eventually([&] { return Sql("SELECT COUNT(*) FROM outbox_messages") == "0"; }));

  auto paths = crdt_->ListDocumentPaths("main");
  ASSERT_TRUE(paths);
  EXPECT_THAT(*paths, ::testing::UnorderedElementsAre("text.txt", "brace.txt", "image.png"));
  auto history = crdt_->GetFileHistory("main", "text.txt", 0);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  // The exchange and session ids are fixed markers for baseline versions, the agent type is the
  // entry's source, and the host is carried over from the entry.
  EXPECT_EQ((*history)[0].ExchangeID, "baseline-initial");
  EXPECT_EQ((*history)[0].SessionID, "baseline");
  EXPECT_EQ((*history)[0].AgentType, "baseline-population");
  EXPECT_EQ((*history)[0].ActorHost, "host1");

  // A failed lookup gives "?", while a document without text gives an empty string. This keeps the
  // image check honest: its empty content cannot come from a missing document.
  auto content = [&](const std::string& path) -> std::string {
    auto id = crdt_->GetDocumentIDForFileInEpisode("main", path);
    if (!id) return "?";
    auto doc = crdt_->GetDocumentByID("main", *id);
    if (!doc) return "?";
    const std::string* text = automerge::FindAs<std::string>(*doc, "content");
    return text ? *text : "";
  };
  EXPECT_EQ(content("text.txt"), "hello");
  EXPECT_EQ(content("brace.txt"), R"({"note":"no reference"})");
  EXPECT_EQ(content("image.png"), "");
  auto id = crdt_->GetDocumentIDForFileInEpisode("main", "image.png");
  ASSERT_TRUE(id);
  auto doc = crdt_->GetDocumentByID("main", *id);
  ASSERT_TRUE(doc);
  const std::string* stored_ref = automerge::FindAs<std::string>(*doc, "blobRef");
  ASSERT_TRUE(stored_ref);
  EXPECT_EQ(*stored_ref, ref);
  const int64_t* stored_size = automerge::FindAs<int64_t>(*doc, "blobSize");
  ASSERT_TRUE(stored_size);
  EXPECT_EQ(*stored_size, 4096);

  EXPECT_THAT(materializer_->Events(), ::testing::IsEmpty());
}

// ---- the materializer and its tracker

TEST_F(BusTest, TheMaterializerTakesOnlyChangesMadeElsewhereInTheActiveEpisode) {
  Build();
  InstallAll();
  Start();
  int64_t id = 4000;
  // Each message takes a fresh id, because a cursor that has passed an id would not let it through
  // again. The change type carries blanks and a capital so that the event shows whether it was
  // normalised.
  auto send = [&](std::string type, std::string source, std::string episode, std::string path) {
    return Dispatch(
        ++id, "crdt.document", std::move(type),
        fmt::format(
            R"({{"episode":"{}","filePath":"{}","documentId":"doc-{}","exchangeId":"x",)"
            R"("changeType":" Delete ","changedAt":"2025-03-04T05:06:07.5Z","source":"{}"}})",
            episode, path, path, source));
  };
  // Six messages, of which two reach the materializer. The sources "filesystem" and "baseline" are
  // held back as local, but the comparison is exact, so "Filesystem" passes. The message type
  // ignores case, so "CHANGED" passes as well. The document in episode "other" is left out because
  // "main" is active, and "created" is not the type this subscriber takes.
  ASSERT_TRUE(send("changed", "filesystem", "", "local.txt"));
  ASSERT_TRUE(send("changed", "baseline", "", "base.txt"));
  ASSERT_TRUE(send("changed", "Filesystem", "", "upper.txt"));
  ASSERT_TRUE(send("CHANGED", "remote", "main", "shout.txt"));
  ASSERT_TRUE(send("changed", "remote", "other", "elsewhere.txt"));
  ASSERT_TRUE(send("created", "remote", "", "wrong-type.txt"));

  auto events = materializer_->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].FilePath, "upper.txt");
  // The message had an empty episode; the subscriber filled in the active one before handing the
  // event over.
  EXPECT_EQ(events[0].Episode, "main");
  EXPECT_EQ(events[0].DocumentID, "doc-upper.txt");
  EXPECT_EQ(events[0].ChangeType, "delete");
  EXPECT_EQ(base::FormatRFC3339Nano(events[0].ChangedAt), "2025-03-04T05:06:07.5Z");
  EXPECT_EQ(events[1].FilePath, "shout.txt");
  // The same exact comparison decides what the tracker of local changes remembers, so local.txt is
  // recorded and upper.txt is not.
  EXPECT_TRUE(manager_->LocalChangeTracker()->HasRecentLocalChange("local.txt", 1h));
  EXPECT_FALSE(manager_->LocalChangeTracker()->HasRecentLocalChange("upper.txt", 1h));
  // The other episode's document is still synced, in that episode.
  EXPECT_EQ(calls_->Count("sync.SyncDocument doc-elsewhere.txt other"), 1);
  EXPECT_EQ(calls_->Count("sync.SyncDocument doc-shout.txt main"), 1);
}

TEST_F(BusTest, AFullMaterializerQueueHasTheMessageOfferedAgainForFree) {
  class FullSink final : public MaterializerSink {
   public:
    // Refuses each event, standing for a queue with no room. The subscriber has to turn this into
    // a soft error, so that waiting for room costs the message none of its attempts.
    bool HandleEvent(const MaterializerEvent&) override { return false; }
  };
  Build();
  peer_->materializer().Set(std::make_shared<FullSink>());
  Start();
  Status st = Dispatch(4500, "crdt.document", "changed",
                       R"({"filePath":"a.txt","documentId":"d","source":"remote"})");
  ASSERT_FALSE(st);
  EXPECT_TRUE(outbox::IsSoftError(st.error()));
}

TEST_F(BusTest, MaterialisationReportsKeepTheSetOfWrittenPaths) {
  Build();
  Start();
  struct Step {
    std::string payload;
    std::set<std::string> want;
  };
  // Each row continues from the set left by the row before. An empty or absent episode counts as
  // the active one, and an episode other than "main" changes nothing, whether it reports a create
  // or a delete. An empty change type adds the path. "delete" and "remove" take it out after
  // trimming and lowering case, so " Delete " removes a.txt and "REMOVE" removes b.txt. An empty
  // path is ignored.
  const Step steps[] = {
      {R"({"filePath":"a.txt","changeType":"create","episode":""})", {"a.txt"}},
      {R"({"filePath":"b.txt","changeType":"","episode":"main"})", {"a.txt", "b.txt"}},
      {R"({"filePath":"c.txt","changeType":"create","episode":"other"})", {"a.txt", "b.txt"}},
      {R"({"filePath":"a.txt","changeType":"delete","episode":"other"})", {"a.txt", "b.txt"}},
      {R"({"filePath":"a.txt","changeType":" Delete "})", {"b.txt"}},
      {R"({"filePath":"b.txt","changeType":"REMOVE"})", {}},
      {R"({"filePath":"","changeType":"create"})", {}},
  };
  int64_t id = 5000;
  for (const Step& s : steps) {
    ASSERT_TRUE(Dispatch(++id, "materialization.write", "completed", s.payload));
    EXPECT_EQ(peer_->Materialized(), s.want) << s.payload;
  }
  // Valid JSON but not an object, so it cannot be read as a report; this subscriber returns an
  // error where the snapshot one logs a warning and goes on.
  EXPECT_FALSE(Dispatch(++id, "materialization.write", "completed", "[1]"));
}

// ---- enrichment, snapshots, Slack and the side database

TEST_F(BusTest, SessionEnrichmentStartsOnlyForAgentSessions) {
  Build();
  InstallAll();
  Start();
  // Saves a file change so that the document manager can later trace the exchange back to its
  // session and agent type, which is how the subscriber decides whether a summary is wanted.
  auto save = [&](std::string path, std::string exchange, std::string session, std::string agent) {
    crdt::FileChange change;
    change.FilePath = std::move(path);
    change.ExchangeID = std::move(exchange);
    change.ChangeType = "create";
    change.Content = "x";
    change.Timestamp = base::Now();
    change.SessionID = std::move(session);
    change.AgentType = std::move(agent);
    ASSERT_TRUE(crdt_->SaveFileChange(change));
  };
  save("offline.txt", "x-offline", "s-offline", "offline-catchup");
  save("manual.txt", "x-manual", "s-manual", "manual");
  save("agent.txt", "x-agent", "s-agent", "claude-code");
  LogCapture logs;
  int64_t id = 6000;
  // The blanks around x-agent must be trimmed or its lookup would fail. For x-unknown the lookup
  // does fail, yet the dispatch still succeeds: the failure is logged and the message is not
  // retried.
  for (const char* exchange : {"x-offline", "x-manual", " x-agent ", "x-unknown"}) {
    ASSERT_TRUE(Dispatch(++id, "enrichment", "completed",
                         fmt::format(R"({{"exchangeId":"{}"}})", exchange)));
  }
  // Waits instead of checking at once, so the test does not depend on the summary being written
  // before Dispatch returns.
  ASSERT_TRUE(Eventually([&] { return calls_->Count("session s-agent") == 1; }));
  EXPECT_EQ(calls_->Count("session s-offline"), 0);
  EXPECT_EQ(calls_->Count("session s-manual"), 0);
  // One line each for the offline catch-up and the manual session, which have no agent
  // conversation to summarise.
  EXPECT_EQ(logs.WithMessage("Skipping non-AI session").size(), 2u);
  auto missing = logs.WithMessage("Failed to get session for exchange");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].attrs["error"], "exchange x-unknown not found in CRDT");
}

TEST_F(BusTest, MatchesReachTheEnricherTheSessionDocumentAndTheExchangeWatcher) {
  Build();
  InstallAll();
  Start();
  // The exchange has to exist in the session document first, because the subscriber adds files to
  // an exchange it finds there.
  ASSERT_TRUE(crdt_->SaveSessionEnrichmentExchange(Context::Background(), "main", "s1",
                                                   ExchangeNamed("x1")));
  ASSERT_TRUE(Dispatch(
      7001, "correlation.match", "Completed",
      R"({"exchangeId":" x1 ","sessionId":"s1","filePath":" src/a.go ","changeType":"modify"})"));
  // Both the enricher and the watcher receive trimmed values: the payload had " x1 " and "
  // src/a.go ".
  EXPECT_EQ(calls_->Count("decision x1"), 1);
  EXPECT_EQ(calls_->Count("snapshot x1 s1 src/a.go"), 1);
  // The exchange id is used untrimmed for the document: " x1 " is not x1.
  ASSERT_TRUE(
      Dispatch(7002, "correlation.match", "completed",
               R"({"exchangeId":"x1","sessionId":"s1","filePath":"b.go","changeType":"create"})"));
  auto session = crdt_->GetSessionEnrichment(Context::Background(), "main", "s1");
  ASSERT_TRUE(session && session->has_value());
  ASSERT_EQ((*session)->Exchanges.size(), 1u);
  // One file, not two. Had the first message matched the exchange as well, src/a.go would be
  // listed before b.go.
  EXPECT_THAT((*session)->Exchanges[0].Files,
              ::testing::ElementsAre(crdt::SessionFileChange{"b.go", "create"}));
}

TEST_F(BusTest, EphemeralSubscribersHandTheirMessagesOn) {
  Build();
  InstallAll();
  Start();
  ASSERT_TRUE(Dispatch(8001, "crdt.session", "enrichment_updated", R"({"sessionId":"s"})"));
  EXPECT_EQ(calls_->Count("slack crdt.session"), 1);
  EXPECT_EQ(calls_->Count("slack-doc-sync crdt.session"), 1);
  // The type matches without regard to case, the topic only as written.
  ASSERT_TRUE(Dispatch(8004, "crdt.session", "Enrichment_UPDATED", R"({"sessionId":"s"})"));
  EXPECT_EQ(calls_->Count("slack crdt.session"), 2);
  ASSERT_TRUE(Dispatch(8005, "CRDT.session", "enrichment_updated", R"({"sessionId":"s"})"));
  EXPECT_EQ(calls_->Count("slack CRDT.session"), 0);

  outbox::SessionUpdatedPayload payload;
  payload.SessionID = "s9";
  payload.AgentType = "claude";
  for (int i = 0; i < 2; ++i) {
    outbox::ExchangePayload x;
    x.ExchangeID = "e" + std::to_string(i + 1);
    x.Index = i;
    payload.Exchanges.push_back(x);
  }
  std::string text = outbox::EncodeSessionUpdatedPayload(payload);
  ASSERT_TRUE(Dispatch(8002, "ambrel.session", "updated", text));
  EXPECT_THAT(calls_->Calls(),
              ::testing::IsSupersetOf({"db.session s9", "db.exchange e1", "db.exchange e2"}));
  // The session is written before the exchanges that belong to it.
  EXPECT_LT(calls_->IndexOf("db.session s9"), calls_->IndexOf("db.exchange e1"));
  LogCapture logs;
  // Unreadable text is logged and the dispatch still succeeds, so a bad payload for the side
  // database does not bring the message back to the durable subscribers.
  ASSERT_TRUE(Dispatch(8003, "ambrel.session", "updated", "{broken"));
  EXPECT_EQ(logs.WithMessage("Failed to unmarshal session payload").size(), 1u);
}

// Workers deliver at once, so a session's older update may come after a
// newer one: it must not put the older exchange back into the side database.
TEST_F(BusTest, AnOlderSessionUpdateArrivingLateIsNotApplied) {
  Build();
  InstallAll();
  Start();
  auto update = [](const std::string& session, const std::string& exchange) {
    outbox::SessionUpdatedPayload payload;
    payload.SessionID = session;
    payload.AgentType = "claude";
    outbox::ExchangePayload x;
    x.ExchangeID = exchange;
    payload.Exchanges.push_back(x);
    return outbox::EncodeSessionUpdatedPayload(payload);
  };
  ASSERT_TRUE(Dispatch(9002, "ambrel.session", "updated", update("s7", "newer")));
  ASSERT_TRUE(Dispatch(9001, "ambrel.session", "updated", update("s7", "older")));
  // Another session's order is its own.
  ASSERT_TRUE(Dispatch(9000, "ambrel.session", "updated", update("s8", "other")));
  // A redelivery of the newest one is applied again (at-least-once).
  ASSERT_TRUE(Dispatch(9002, "ambrel.session", "updated", update("s7", "newer")));
  // The newest id applied is remembered for each session. For s7, 9002 is applied, 9001 is lower
  // and dropped, and the second 9002 is equal and applied again, which makes two. For s8 the id
  // 9000 is the first one seen, so it goes through although it is lower than both.
  EXPECT_EQ(calls_->Count("db.exchange newer"), 2);
  EXPECT_EQ(calls_->Count("db.exchange older"), 0);
  EXPECT_EQ(calls_->Count("db.exchange other"), 1);
}

// ---- the lock the subscribers never wait on

TEST_F(BusTest, SubscribersDeliverWhileTheManagersLockIsHeldForWriting) {
  Build();
  InstallAll();
  Start();
  ASSERT_TRUE(crdt_->SaveSessionEnrichmentExchange(Context::Background(), "main", "s1",
                                                   ExchangeNamed("x1")));
  // Taken after the set-up calls are done. The deliveries then run on another thread, since a
  // thread that already owns a shared_mutex must not lock it again.
  std::unique_lock held(peer_->Mu());
  auto delivered = std::async(std::launch::async, [&] {
    Status a = Dispatch(10001, "crdt.document", "changed",
                        R"({"filePath":"m.txt","documentId":"d1","source":"remote"})");
    Status b = Dispatch(10002, "materialization.write", "completed", R"({"filePath":"m.txt"})");
    Status c = Dispatch(10003, "correlation.match", "completed",
                        R"({"exchangeId":"x1","sessionId":"s1","filePath":"m.txt"})");
    // The results are combined only after all three dispatches have run, so one failure does not
    // keep the other subscribers from being tried.
    return a && b && c;
  });
  // A subscriber that waited on the lock would never get here.
  ASSERT_EQ(delivered.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(delivered.get());
  held.unlock();
  auto events = materializer_->Events();  // the session document's own change comes too
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const MaterializerEvent& e) { return e.FilePath == "m.txt"; }),
            1);                                                      // materializer
  EXPECT_EQ(calls_->Count("sync.SyncDocument d1 main"), 1);          // remote
  EXPECT_EQ(peer_->Materialized(), std::set<std::string>{"m.txt"});  // tracker
  EXPECT_FALSE(Pending(CursorCases()[2], 10003));                    // file-correlation-update
}

// ---- the correlation engine start-up

class EngineStartTest : public BusTest {
 protected:
  ServiceFactories EngineFactories() {
    ServiceFactories f;
    // Keeps the parameters and the engine of each start in step, so index 0 is the first start and
    // index 1 the second. The factory captures the fixture, which is fine because TearDown
    // releases the manager before these members go.
    f.Correlation = [this](const CorrelationEngineParams& p) {
      std::lock_guard lock(mu_);
      params_.push_back(p);
      engines_.push_back(std::make_shared<RecordingEngine>(calls_));
      return engines_.back();
    };
    return f;
  }
  std::mutex mu_;
  std::vector<CorrelationEngineParams> params_;
  std::vector<std::shared_ptr<RecordingEngine>> engines_;
};

TEST_F(EngineStartTest, ASecondStartLeavesOnePollLoop) {
  Build(EngineFactories());
  Start();
  peer_->StartCorrelation();
  peer_->StartCorrelation();
  ASSERT_EQ(engines_.size(), 2u);
  // The loop starts on a thread of its own, so its beginning has to be waited for.
  ASSERT_TRUE(Eventually([&] { return engines_[1]->running == 1; }));
  // By the time the new loop runs, the old engine's Run has returned. Two live loops would work
  // through the same entries twice.
  EXPECT_EQ(engines_[0]->running, 0);
  EXPECT_EQ(calls_->Count("engine.Stop"), 1);
  EXPECT_EQ(manager_->Correlation(), engines_[1]);
  // The new engine is the one the subscriber feeds.
  {
    journal::Entry e;
    e.Source = "filesystem";
    e.Type = "file_change";
    e.FilePath = "x.txt";
    Append(e);
  }
  ASSERT_TRUE(Eventually([&] { return calls_->Count("engine.Stream x.txt") == 1; }));
}

TEST_F(EngineStartTest, WithAnOutboxTheEngineIsFedByTheStreamAndPollsRarely) {
  Build(EngineFactories());
  peer_->enricher().Set(enricher_);
  Start();
  peer_->StartCorrelation();
  ASSERT_EQ(engines_.size(), 1u);
  // With an outbox, a match reaches the enricher as a "correlation.match" message. A callback on
  // top of that would ask for the same card twice.
  EXPECT_FALSE(params_[0].OnMatch);
  EXPECT_EQ(params_[0].ProjectRoot, root_);
  EXPECT_EQ(params_[0].ActiveEpisode, "main");
  // Entries arrive through the subscriber, so polling is no longer the main supply and can be as
  // rare as every 30 seconds.
  EXPECT_EQ(engines_[0]->poll_interval.load(), std::chrono::nanoseconds(30s).count());
  EXPECT_GE(calls_->Count("engine.SetOutboxStore"), 1);
}

TEST_F(EngineStartTest, WithoutAnOutboxEachMatchStartsADecisionEnrichment) {
  Build(EngineFactories());
  peer_->enricher().Set(enricher_);
  // Start is left out here, so there is no store when the engine is built. The callback then has
  // to do what the match messages do otherwise: hand the exchange id to the enricher.
  peer_->StartCorrelation();
  ASSERT_EQ(engines_.size(), 1u);
  EXPECT_EQ(engines_[0]->poll_interval.load(), 0);  // the engine's own default
  ASSERT_TRUE(params_[0].OnMatch);
  params_[0].OnMatch("x42");
  EXPECT_TRUE(Eventually([&] { return calls_->Count("decision x42") == 1; }));
}

TEST_F(EngineStartTest, WithoutDocumentsNoEngineIsBuilt) {
  Build(EngineFactories());
  peer_->crdt().Set(nullptr);
  // The engine needs the document manager. Without one the start returns before it calls the
  // factory, so nothing is published either.
  peer_->StartCorrelation();
  EXPECT_TRUE(engines_.empty());
  EXPECT_FALSE(manager_->Correlation());
}

// ---- the whole road, in a started manager

TEST_F(ProjectTest, AFileWriteReachesEveryDurableSubscriberOfAStartedManager) {
  EnvGuard env;
  env.Set("AMBREL_OUTBOX_POLL_INTERVAL_MS", "5");
  ServiceFactories factories = DefaultFactories();
  // The factory captures a copy of the shared log pointer instead of the fixture, so its engines
  // do not depend on the fixture's lifetime.
  auto calls = calls_;
  factories.Correlation = [calls](const CorrelationEngineParams&) {
    return std::make_shared<RecordingEngine>(calls);
  };
  auto m = NewTestManager(factories);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->StartServices(Context::Background()));
  ManagerTestPeer peer(*m);
  // Runs after every durable subscriber accepted the message.
  std::mutex mu;
  std::vector<int64_t> ids;
  // Added to the registry of a running manager, so it can be called from a worker at once; the
  // mutex guards the list of ids against the waiting test thread.
  peer.Registry()->RegisterEphemeral(
      "test-recorder", [&](const Context&, const outbox::Message& msg) -> Status {
        // The search includes the quotes, so it matches note.txt as a complete JSON string and not
        // as the end of a longer path.
        if (msg.Topic == "journal.entry" && msg.Payload.find("\"note.txt\"") != std::string::npos) {
          std::lock_guard lock(mu);
          ids.push_back(msg.ID);
        }
        return Ok();
      });
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/note.txt", "hello\n", 0644));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !ids.empty();
  }));
  // At least one, because a single write may be journalled more than once; the first recorded id
  // is enough for the cursor checks.
  EXPECT_GE(calls_->Count("engine.Stream note.txt"), 1);
  auto journal = m->Journal();
  ASSERT_TRUE(journal);
  int64_t id = 0;
  {
    std::lock_guard lock(mu);
    id = ids.front();
  }
  for (const CursorCase& c : CursorCases()) {
    // The engine comes from the factory above, and the other two need no more than the manager's
    // own document manager. The remaining cursors belong to subscribers that are not registered
    // here and so would not have moved.
    if (std::string(c.name) != "correlation" && std::string(c.name) != "baseline-population" &&
        std::string(c.name) != "file-correlation-update") {
      continue;  // no component in this build
    }
    auto pending = ((*journal).*c.should)(Context::Background(), c.key, id);
    ASSERT_TRUE(pending);
    EXPECT_FALSE(*pending) << c.name;
  }
  // Has to happen inside the test: the recorder refers to `mu` and `ids`, which are destroyed
  // before `m` because they were declared after it.
  m->StopServices();
}

// The session methods reach the summaries through the RPC view of the
// manager: whatever the manager publishes, and nothing before that.
class NoSessions final : public enrichment::SessionHistoryReader {
 public:
  // The replies do not matter to the test, which compares the reader's identity and calls none of
  // these methods.
  Result<enrichment::SessionEnrichment> GetSessionEnrichment(const Context&,
                                                             const std::string&) override {
    return Fail(enrichment::ErrSessionNotFound);
  }
  Result<std::vector<enrichment::SessionEnrichment>> ListSessions(
      const Context&, const enrichment::SessionFilter&) override {
    return std::vector<enrichment::SessionEnrichment>{};
  }
  Result<std::vector<enrichment::SessionEnrichment>> GetSessionEnrichmentHistory(
      const Context&, const std::string&) override {
    return std::vector<enrichment::SessionEnrichment>{};
  }
};

TEST_F(BusTest, TheRPCViewReadsTheSessionSummariesTheManagerPublishes) {
  Build();
  // The view is given a raw pointer, so the manager, held by the fixture, has to outlive it.
  std::shared_ptr<RPCDaemon> view = NewManagerRPCDaemon(manager_.get());
  EXPECT_EQ(view->Sessions(), nullptr);
  auto reader = std::make_shared<NoSessions>();
  peer_->session_reader().Set(reader);
  // The same view now returns the reader published after the view was made, and null again once it
  // is withdrawn. It therefore has to look the handle up on each call; a copy taken at
  // construction would fail here.
  EXPECT_EQ(view->Sessions(), reader);
  peer_->session_reader().Set(nullptr);
  EXPECT_EQ(view->Sessions(), nullptr);
}

}  // namespace
}  // namespace quirn::service
