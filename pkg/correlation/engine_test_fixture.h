// Test fixture: an engine over a real journal, outbox store and document
// manager on a temporary project, with a fake clock and a document client
// that records (and on request fails or throws on) every save.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/correlation/engine.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/log/log.h"
#include "pkg/outbox/store.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::correlation::testing {

// Reaches the engine's inner operations.
class EnginePeer {
 public:
  static int Threshold(const Engine& e) { return e.threshold_; }
  static std::chrono::nanoseconds PollInterval(const Engine& e) {
    // Run loads this same atomic once, before its loop, so a later change shows here but does not
    // alter a ticker already running.
    return std::chrono::nanoseconds(e.poll_interval_.load());
  }
  static bool PollingEnabled(const Engine& e) { return e.polling_enabled_.load(); }
  static int BatchSize(const Engine& e) { return e.batch_size_; }
  static std::chrono::nanoseconds HintWindow(const Engine& e) { return e.hint_window_; }
  static std::chrono::nanoseconds ManualFallbackWindow(const Engine& e) {
    return e.manual_fallback_window_;
  }
  static const std::string& ProjectRoot(const Engine& e) { return e.project_root_; }
  static std::vector<std::string> MatcherNames(const Engine& e) {
    std::vector<std::string> names;
    for (const auto& m : e.matchers_) names.push_back(m->Name());
    return names;
  }
  static int TotalScore(const Engine& e, const journal::Entry& fc, const journal::Entry& hint) {
    return e.totalScore(fc, hint);
  }
  static std::pair<std::string, int> FindBestMatch(const Engine& e,
                                                   const std::vector<journal::Entry>& hints,
                                                   const journal::Entry& fc) {
    auto best = e.findBestMatch(hints, fc);
    return {best.Hint ? best.Hint->ID : std::string("<none>"), best.Score};
  }
  static Status CheckInFlight(Engine& e, const std::string& path) {
    return e.checkInFlight(path, "ex");
  }
  static void ClearInFlight(Engine& e, const std::string& path) { e.clearInFlight(path); }
  static size_t InFlightCount(Engine& e) {
    // The map belongs to mu_, and engine threads may be changing it while a test asks for its
    // size.
    std::lock_guard lock(e.mu_);
    return e.in_flight_.size();
  }
  // Runs under the background context, which nothing cancels, so the outcome depends on the
  // entries alone. ApplyManual and Upgrade do the same.
  static Result<bool> ApplyMatch(Engine& e, int score, const journal::Entry& fc,
                                 const journal::Entry& hint) {
    return e.applyMatch(base::Context::Background(), score, fc, hint);
  }
  static Result<bool> ApplyManual(Engine& e, const journal::Entry& fc) {
    return e.applyManual(base::Context::Background(), fc);
  }
  // Under the caller's context, as the engine's own loops apply them.
  static Result<bool> ApplyMatchUnder(Engine& e, const base::Context& ctx, int score,
                                      const journal::Entry& fc, const journal::Entry& hint) {
    return e.applyMatch(ctx, score, fc, hint);
  }
  static Result<bool> ApplyManualUnder(Engine& e, const base::Context& ctx,
                                       const journal::Entry& fc) {
    return e.applyManual(ctx, fc);
  }
  static Result<bool> Upgrade(Engine& e, int score, const journal::Entry& fc,
                              const journal::Entry& hint) {
    return e.upgradeManualAttribution(base::Context::Background(), score, fc, hint);
  }
  static Result<std::string> LoadLatestContent(Engine& e, const journal::Entry& entry) {
    return e.loadLatestContent(entry);
  }
  static void CancelManualFallback(Engine& e, const std::string& id) { e.cancelManualFallback(id); }
  static void ProcessUnmatched(Engine& e) { e.processUnmatchedEvents(base::Context::Background()); }
  // The caller picks the retry count, so a test can reach the retry limit directly: a count of
  // kMaxFallbackRetries or more sets no timer at all.
  static void ScheduleFallback(Engine& e, int retry_count, const journal::Entry& entry) {
    e.scheduleManualFallback(retry_count, entry);
  }
  // Returns once every timer due by now has fired and the work it started has
  // ended: timers fire in order, so a marker due now fires after them.
  static bool Settle(Engine& e) {
    // The timer callback shares ownership of the flag. If Settle gives up at its deadline, the
    // marker may still fire later, and a flag on this stack frame would be gone by then.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    e.timers_->After(base::Clock::Duration::zero(), [fired] { fired->store(true); });
    // The deadline runs on real time, not on the fixture's fake clock, so a stuck engine yields
    // false after 20 seconds instead of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Fallback work is done when nothing waits to be taken and every
    // fallback task waits for more.
    auto busy = [&] {
      std::lock_guard lock(e.fallback_queue_mu_);
      // An empty queue is not enough: a worker that has taken the last job leaves it empty while
      // still deciding. With one worker running a job, idle is 0 and workers 1, so this is busy.
      // Before the first job both are 0, which counts as settled.
      return !e.fallback_queue_.empty() || e.fallback_idle_ < e.fallback_workers_;
    };
    // The marker is checked first and busy() only after it has fired. Asked earlier, an empty
    // queue could merely mean that a due timer had not handed over its job yet.
    while (!fired->load() || busy()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // The pending fallback timers: event id to (delay, retry count).
  static std::map<std::string, std::pair<std::chrono::nanoseconds, int>> FallbackTimers(Engine& e) {
    // Copies the map under its lock, so the result is a snapshot. A fired timer stays listed until
    // reprocessForManual begins its job, unless something removes it earlier.
    std::lock_guard lock(e.fallback_mu_);
    std::map<std::string, std::pair<std::chrono::nanoseconds, int>> out;
    for (const auto& [id, t] : e.fallback_timers_) out[id] = {t.Delay, t.RetryCount};
    return out;
  }
};

// The document manager, with every save recorded and faults on request.
class RecordingClient final : public crdtClient {
 public:
  // Both members work on the one manager: manager_ takes a copy of the pointer and real_ is built
  // from the moved argument, which relies on manager_ being declared first.
  explicit RecordingClient(std::shared_ptr<crdt::Manager> manager)
      : manager_(manager), real_(NewManagerClient(std::move(manager))) {}

  Result<std::string> GetDocumentIDForFile(const std::string& file_path) override {
    return manager_->GetDocumentIDForFile(file_path);
  }
  // Each call is logged as an attempt, may be turned into a fault, then goes to the manager, and
  // is logged as a save only if that succeeds. The lock is held around the bookkeeping and never
  // across the manager's work.
  Status SaveFileChange(const crdt::FileChange& change) override {
    {
      std::lock_guard lock(mu_);
      // Recorded before the faults are considered, so failed and throwing saves count as attempts
      // too.
      attempts_.push_back(change);
      // A throw takes precedence over a failure, and each fault uses up one call. With one throw
      // and two failures armed, the first save throws, the second and third fail, and the fourth
      // reaches the manager.
      if (throw_saves_ > 0) {
        --throw_saves_;
        throw std::runtime_error("document store exploded");
      }
      if (fail_saves_ > 0) {
        --fail_saves_;
        return Fail("disk full");
      }
    }
    // A failure of the manager itself returns here: the change is not listed as saved and the
    // after-save hook stays armed for a later success.
    QUIRN_RETURN_IF_ERROR(manager_->SaveFileChange(change));
    std::function<void()> after;
    {
      std::lock_guard lock(mu_);
      saves_.push_back(change);
      // Taking the hook and clearing it in one step under the lock makes it run once, even when
      // saves overlap.
      after = std::exchange(after_save_, nullptr);
    }
    // Runs with mu_ released, so the hook may call Saves(), arm another hook or save again. The
    // mutex is not recursive, and holding it here would deadlock such a hook.
    if (after) after();
    return Ok();
  }
  Status UpdateFileMapping(const std::string& episode, const std::string& old_path,
                           const std::string& new_path, const std::string& document_id) override {
    return real_->UpdateFileMapping(episode, old_path, new_path, document_id);
  }
  Result<std::optional<RecordedVersion>> NewestVersion(const std::string& file_path) override {
    return real_->NewestVersion(file_path);
  }
  // Draws on the same failure counter as SaveFileChange, so FailNextSaves(1) is spent by whichever
  // call comes first. An armed throw is left alone, and a relabel does not count in Attempts().
  Result<bool> RelabelFileChange(const crdt::FileChange& change,
                                 const std::string& relabels_exchange_id) override {
    {
      // A relabel writes the document as a save does, and fails like one.
      std::lock_guard lock(mu_);
      if (fail_saves_ > 0) {
        --fail_saves_;
        return Fail("disk full");
      }
    }
    QUIRN_ASSIGN_OR_RETURN(bool relabeled, real_->RelabelFileChange(change, relabels_exchange_id));
    std::lock_guard lock(mu_);
    // A false result is a success in which nothing was relabelled, so it is passed on but not
    // recorded.
    if (relabeled) relabels_.push_back(change);
    return relabeled;
  }

  // Versions given another attribution in place, in order.
  std::vector<crdt::FileChange> Relabels() const {
    std::lock_guard lock(mu_);
    return relabels_;
  }
  // Sets the counter rather than adding to it: a second call replaces what was left, and 0 disarms
  // it.
  void FailNextSaves(int n) {
    std::lock_guard lock(mu_);
    fail_saves_ = n;
  }
  void ThrowOnNextSave() {
    std::lock_guard lock(mu_);
    throw_saves_ = 1;
  }
  // Runs `fn` once, right after the next successful save.
  void AfterNextSave(std::function<void()> fn) {
    // A hook that has not run yet is replaced, since only one is kept.
    std::lock_guard lock(mu_);
    after_save_ = std::move(fn);
  }
  // Successful saves, in order.
  std::vector<crdt::FileChange> Saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }
  // Includes the saves that failed or threw, so with no save running, the difference from
  // Saves().size() is the number that did not succeed.
  size_t Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_.size();
  }

 private:
  // Must stay declared before real_. Members are initialised in declaration order, and the
  // constructor moves its argument into real_; the other way round, manager_ would copy an emptied
  // pointer.
  std::shared_ptr<crdt::Manager> manager_;
  std::shared_ptr<crdtClient> real_;  // the daemon's client over the same manager
  // Guards the three vectors, both fault counters and the hook. It is mutable so that the const
  // readers can lock it.
  mutable std::mutex mu_;
  std::vector<crdt::FileChange> attempts_;
  std::vector<crdt::FileChange> saves_;
  std::vector<crdt::FileChange> relabels_;
  int fail_saves_ = 0;
  int throw_saves_ = 0;
  std::function<void()> after_save_;
};

// Collects log records (message, level and text attributes) while alive.
class LogCapture {
 public:
  struct Record {
    log::Level level;
    std::string message;
    std::map<std::string, std::string> attrs;
  };

  // Swaps the process-wide default handler. The previous one is fetched before SetDefault replaces
  // it, so the destructor can put it back. Nested captures must therefore end in reverse order, as
  // scoped objects do.
  LogCapture() : prev_(log::DefaultHandler()), handler_(std::make_shared<Handler>()) {
    log::SetDefault(handler_);
  }
  ~LogCapture() { log::SetDefault(prev_); }

  // Returns a copy taken under the handler's lock, so a test can walk it while engine threads go
  // on logging.
  std::vector<Record> Records() const {
    std::lock_guard lock(handler_->mu);
    return handler_->records;
  }
  // The first record with the message; an empty record when none.
  std::optional<Record> Find(const std::string& message) const {
    // Compares whole messages in the order they were logged, on a snapshot, and returns a copy of
    // the hit. No match gives nullopt.
    for (const auto& r : Records()) {
      if (r.message == message) return r;
    }
    return std::nullopt;
  }

 private:
  struct Handler : log::Handler {
    // Accepts every level, so tests can also look for the engine's Debug lines.
    bool Enabled(log::Level) const override { return true; }
    // The interface makes this const, which is why the mutex and the record list are mutable. The
    // record is built before locking, so the lock covers only the append.
    Status Handle(const log::Record& r) const override {
      Record rec{r.level, std::string(r.message), {}};
      for (const auto& a : r.attrs) {
        // Only strings and integers keep their value. Other kinds become "?", so a test can see
        // that the key was present but cannot compare what it held. A repeated key keeps its last
        // value.
        switch (a.value.kind()) {
          case log::Value::Kind::kString:
            rec.attrs[std::string(a.key)] = std::string(a.value.str());
            break;
          case log::Value::Kind::kInt:
            rec.attrs[std::string(a.key)] = std::to_string(a.value.int_value());
            break;
          default:
            rec.attrs[std::string(a.key)] = "?";
        }
      }
      std::lock_guard lock(mu);
      records.push_back(std::move(rec));
      return Ok();
    }
    std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr>) const override {
      // Builds a pointer that refers to this handler without owning it, so derived loggers write
      // into the same list. It is valid only while the LogCapture keeps the handler alive. The
      // added attributes are dropped.
      return std::shared_ptr<const log::Handler>(std::shared_ptr<const log::Handler>{}, this);
    }
    std::shared_ptr<const log::Handler> WithGroup(std::string_view) const override {
      // Shares this handler in the same non-owning way; the group name is dropped, so keys are
      // recorded without it.
      return std::shared_ptr<const log::Handler>(std::shared_ptr<const log::Handler>{}, this);
    }
    mutable std::mutex mu;
    mutable std::vector<Record> records;
  };

  std::shared_ptr<const log::Handler> prev_;
  std::shared_ptr<Handler> handler_;
};

// The base time of the fixtures' entries.
inline base::Time T0() { return base::FromUnixMicros(1717243200000000); }  // 2024-06-01T12:00:00Z

// Builds a fresh stack for every test and takes it down in a fixed order. The helpers fall into
// three kinds: some make entries, some put them into the journal or on disk, and some read back
// what the engine left in the database, the documents and the callbacks.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTempDir("", "quirn-correlation-").value();
    // The clock has a fraction, so the nine-digit form of matchedAt shows.
    clock_ = std::make_shared<base::FakeClock>(base::FromUnixNanos(1717243260123456700));
    manager_ = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
    // The name "main" recurs in the journal path, in the engine's arguments and in Versions and
    // Content. They have to agree, or the helpers would read another episode than the one written.
    ASSERT_TRUE(manager_->SetActiveEpisode("main"));
    journal_ = journal::NewSQLiteJournal(root_ + "/.quirn/episodes/main/db/journal.db").value();
    // The store is opened on the journal's own database, which is why Matches can query
    // outbox_messages through the journal's handle.
    store_ = outbox::NewStore(journal_->DB(), nullptr, {}).value();
    journal_->SetOutboxStore(store_);
    client_ = std::make_shared<RecordingClient>(manager_);
    engine_ = NewEngine(journal_, std::static_pointer_cast<crdtClient>(client_), "main",
                        WithProjectRoot(root_), WithClock(clock_),
                        WithOnMatch([this](const std::string& exchange_id) {
                          // The callback runs on an engine task while the test thread may be
                          // reading the list.
                          std::lock_guard lock(callback_mu_);
                          callbacks_.push_back(exchange_id);
                        }));
    engine_->SetOutboxStore(store_);
  }

  // Goes from users to what they use: the engine first, then the client that holds the manager,
  // then the manager, then the store before the journal whose database it uses. The directory goes
  // last, when nothing should still be writing to it.
  void TearDown() override {
    engine_.reset();  // joins the callback tasks
    client_.reset();
    // The null checks matter because googletest runs TearDown even after a fatal failure in SetUp.
    // If the assertion on the active episode fails, the manager exists but the journal does not.
    if (manager_) (void)manager_->Shutdown();
    manager_.reset();
    store_.reset();
    if (journal_) (void)journal_->Close(base::Context::Background());
    journal_.reset();
    (void)base::RemoveAll(root_);
  }

  // A file change as the watcher journals it: the payload is the content and
  // the hash its SHA-256.
  journal::Entry FileChange(const std::string& id, const std::string& path,
                            const std::string& content, base::Time at,
                            const std::string& change_type = "modify") {
    journal::Entry e;
    e.ID = id;
    e.Timestamp = at;
    e.Source = "filesystem";
    e.Type = "file_change";
    e.FilePath = path;
    e.ChangeType = change_type;
    e.Payload = content;
    // Empty content gets an empty hash, not the SHA-256 of nothing. In the poll loop's grouping
    // such a modification of a.txt has the key "a.txt::::modify".
    e.ContentHash = content.empty() ? "" : base::Sha256Hex(content);
    // Differs from the host and user in Hint, so a test can tell which of the two entries an
    // attribution took its actor from.
    e.ActorHost = "fs-host";
    e.ActorUsername = "ann";
    return e;
  }

  // A provenance hint as the agent observer journals it.
  journal::Entry Hint(const std::string& id, const std::string& path, base::Time at,
                      const std::string& exchange_id = "ex-1",
                      const std::string& change_type = "edit") {
    journal::Entry e;
    e.ID = id;
    e.Timestamp = at;
    e.Source = "agent";
    e.Type = "provenance_hint";
    e.FilePath = path;
    e.ChangeType = change_type;
    e.ExchangeID = exchange_id;
    e.SessionID = "sess-1";
    e.AgentType = "claude-code";
    e.AgentModel = "hint-model";
    e.ActorHost = "hint-host";
    e.ActorUsername = "hint-user";
    e.MessageID = "msg-1";
    e.Payload = R"({"userPrompt":"Fix the bug","agentReply":"Fixed it","fileOps":[]})";
    return e;
  }

  // A failed ASSERT leaves only this helper, not the calling test, which goes on with the failure
  // recorded.
  void Append(const journal::Entry& e) {
    auto st = journal_->Append(base::Context::Background(), e);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Rereads the stored row, so it shows the state the engine wrote; the Entry a test built itself
  // never changes.
  journal::Entry Get(const std::string& id) {
    return journal_->GetEntryByID(base::Context::Background(), id).value();
  }
  std::string Sql(std::string_view sql) { return sqlite::testing::QueryText(*journal_->DB(), sql); }
  // "matched|exchange_id|processed|payload" of an events row.
  std::string Row(const std::string& id) {
    // NULL columns are spelled out as NULL, which keeps them apart from empty text. The first and
    // third fields are 0 or 1.
    return Sql(
        "SELECT matched, IFNULL(exchange_id, 'NULL'), processed_at IS NOT NULL, "
        "IFNULL(CAST(payload AS TEXT), 'NULL') FROM events WHERE id = '" +
        id + "'");
  }
  // The payloads of the queued correlation.match messages of one type.
  std::vector<std::string> Matches(const std::string& type) {
    std::string rows =
        Sql("SELECT payload FROM outbox_messages WHERE topic = 'correlation.match' AND type = '" +
            type + "' ORDER BY id");
    std::vector<std::string> out;
    size_t at = 0;
    // Splits the text into rows: "a\nb" gives "a" with at moving to 2, then "b" with at moving to
    // 4, past the size of 3, which ends the loop. The empty check keeps a query without rows from
    // yielding one empty string.
    while (!rows.empty() && at <= rows.size()) {
      size_t end = rows.find('\n', at);
      if (end == std::string::npos) end = rows.size();
      out.push_back(rows.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  std::vector<std::string> Callbacks() {
    std::lock_guard lock(callback_mu_);
    return callbacks_;
  }
  void WriteFile(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    // Binary mode keeps the bytes equal to the string, with no newline translation. The temporary
    // stream closes at the end of the statement, so the file is complete when the helper returns.
    std::ofstream(root_ + "/" + rel, std::ios::binary | std::ios::trunc) << content;
  }
  // The exchange ids of a file's versions, oldest first.
  std::vector<std::string> Versions(const std::string& path) {
    auto history = manager_->GetFileHistory("main", path, 0);
    // EXPECT is used because ASSERT needs a function returning void; the check after it does the
    // early return.
    EXPECT_TRUE(history) << history.error().message();
    std::vector<std::string> out;
    if (!history) return out;
    // The history is newest first, so it is walked backwards.
    for (auto it = history->rbegin(); it != history->rend(); ++it) out.push_back(it->ExchangeID);
    return out;
  }
  // The text of the file's newest version.
  std::string Content(const std::string& path) {
    auto doc = manager_->GetDocumentAtVersionIndex("main", path, -1);
    EXPECT_TRUE(doc) << doc.error().message();
    if (!doc) return "<none>";
    auto it = doc->find("content");
    if (it == doc->end()) return "<none>";
    const auto* text = it->second.get_if<std::string>();
    return text ? *text : "<not text>";
  }

  std::string root_;
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<crdt::Manager> manager_;
  std::shared_ptr<journal::SQLiteJournal> journal_;
  std::shared_ptr<outbox::Store> store_;
  std::shared_ptr<RecordingClient> client_;
  // Declared before the callback mutex and list, so by default it would be destroyed after them.
  // TearDown resets it explicitly while both are still alive.
  std::shared_ptr<Engine> engine_;
  std::mutex callback_mu_;
  std::vector<std::string> callbacks_;
};

}  // namespace quirn::correlation::testing
