// The engine record: construction, options, setters, counters, the in-flight
// set, the fallback timer table and scoring.
#include "pkg/correlation/engine.h"

#include "pkg/automerge/value.h"
#include "pkg/log/log.h"

namespace quirn::correlation {
namespace {

std::shared_ptr<base::Clock> RealClockPtr() {
  // The no-op deleter matters: the clock comes from base::RealClock() and is not ours to free, so
  // the shared_ptr only lends it the type that clock_ expects. Being static, one such pointer
  // serves every engine.
  static std::shared_ptr<base::Clock> clock(&base::RealClock(), [](base::Clock*) {});
  return clock;
}

// Adapts the document manager to the engine's crdtClient interface. The manager may be null, so
// each override checks it first and returns an error the engine can handle instead of
// dereferencing it.
class ManagerClient final : public crdtClient {
 public:
  explicit ManagerClient(std::shared_ptr<crdt::Manager> manager) : manager_(std::move(manager)) {}

  Result<std::string> GetDocumentIDForFile(const std::string& file_path) override {
    if (manager_ == nullptr) return Fail("CRDT manager not initialised");
    return manager_->GetDocumentIDForFile(file_path);
  }
  Status SaveFileChange(const crdt::FileChange& change) override {
    if (manager_ == nullptr) return Fail("CRDT manager not initialised");
    return manager_->SaveFileChange(change);
  }
  // The rename's own save, which follows, records the move in the document.
  Status UpdateFileMapping(const std::string& episode, const std::string& old_path,
                           const std::string& new_path, const std::string& document_id) override {
    if (manager_ == nullptr) return Fail("CRDT manager not initialised");
    return manager_->MoveFileMapping(episode, old_path, new_path, document_id);
  }
  Result<bool> RelabelFileChange(const crdt::FileChange& change,
                                 const std::string& relabels_exchange_id) override {
    if (manager_ == nullptr) return Fail("CRDT manager not initialised");
    return manager_->RelabelFileChange(change, relabels_exchange_id);
  }
  Result<std::optional<RecordedVersion>> NewestVersion(const std::string& file_path) override {
    if (manager_ == nullptr) return Fail("CRDT manager not initialised");
    // The episode is read once and passed to both lookups. If the active episode changed between
    // them, an id found in one episode would otherwise be looked up in another.
    const std::string episode = manager_->GetActiveEpisode();
    QUIRN_ASSIGN_OR_RETURN(std::string id,
                           manager_->GetDocumentIDForFileInEpisode(episode, file_path));
    if (id.empty()) return std::optional<RecordedVersion>();
    QUIRN_ASSIGN_OR_RETURN(crdt::ValueMap doc, manager_->GetDocumentByID(episode, id));
    RecordedVersion v;
    v.Content = automerge::GetText(doc, "content");
    // BlobRef stays empty unless the document is a blob, so a caller can tell the two kinds apart
    // by it.
    if (automerge::GetText(doc, "docType") == "blob")
      v.BlobRef = automerge::GetText(doc, "blobRef");
    v.ChangeType = automerge::GetText(doc, "lastChangeType");
    v.ExchangeID = automerge::GetText(doc, "lastExchangeId");
    return std::optional<RecordedVersion>(std::move(v));
  }

 private:
  std::shared_ptr<crdt::Manager> manager_;
};

}  // namespace

std::shared_ptr<crdtClient> NewManagerClient(std::shared_ptr<crdt::Manager> manager) {
  return std::make_shared<ManagerClient>(std::move(manager));
}

std::string normalizeChangeType(std::string_view change_type) {
  // The comparison is exact and case-sensitive: "rename" stays as it is, while "Rename", "edit"
  // and "" all become "modify".
  if (change_type == "create" || change_type == "modify" || change_type == "delete" ||
      change_type == "rename" || change_type == "move") {
    return std::string(change_type);
  }
  return "modify";
}

Option WithProjectRoot(std::string root) {
  return [root = std::move(root)](Engine& e) { e.project_root_ = root; };
}

Option WithOnMatch(MatchCallback callback) {
  return [callback = std::move(callback)](Engine& e) { e.on_match_ = callback; };
}

Option WithClock(std::shared_ptr<base::Clock> clock) {
  return [clock = std::move(clock)](Engine& e) {
    if (clock != nullptr) e.clock_ = clock;
  };
}

Option WithRelabelWindow(std::chrono::nanoseconds window) {
  return [window](Engine& e) {
    if (window > window.zero()) e.relabel_window_ = window;
  };
}

Engine::Engine(std::shared_ptr<journal::Journal> journal, std::shared_ptr<crdtClient> crdt,
               std::string active_episode)
    : journal_(std::move(journal)),
      crdt_(std::move(crdt)),
      active_episode_(std::move(active_episode)),
      clock_(RealClockPtr()) {
  matchers_.push_back(std::make_unique<PathMatcher>());
  matchers_.push_back(std::make_unique<HashMatcher>());
  matchers_.push_back(std::make_unique<TimingMatcher>());
  matchers_.push_back(std::make_unique<ChangeTypeMatcher>());
  // Passes the member because the journal parameter was moved from in the initialiser list and is
  // null by now.
  matchers_.push_back(std::make_unique<SessionOwnershipMatcher>(journal_));
}

Engine::~Engine() {
  // Pending fallback timers must not fire into a freed engine.
  Stop();
}

std::shared_ptr<Engine> NewEngineWithOptions(std::shared_ptr<journal::Journal> journal,
                                             std::shared_ptr<crdtClient> crdt,
                                             std::string active_episode,
                                             std::vector<Option> options) {
  // The constructor is private, which std::make_shared could not reach; this function is a friend
  // and can call new itself.
  std::shared_ptr<Engine> engine(
      new Engine(std::move(journal), std::move(crdt), std::move(active_episode)));
  for (const auto& option : options) {
    if (option) option(*engine);
  }
  // Must follow the options loop, since WithClock may replace clock_. Built earlier, the timers
  // would run on the real clock while ages were read from the chosen one.
  engine->timers_ = std::make_unique<base::TimerService>(*engine->clock_);
  return engine;
}

void Engine::SetOutboxStore(std::shared_ptr<outbox::Store> store) {
  std::lock_guard lock(outbox_mu_);
  outbox_ = std::move(store);
}

std::shared_ptr<outbox::Store> Engine::outboxStore() const {
  std::lock_guard lock(outbox_mu_);
  // Returns a copy of the pointer, so the caller's store stays alive after the lock is released
  // even if SetOutboxStore swaps it meanwhile.
  return outbox_;
}

void Engine::SetPollingEnabled(bool enabled) { polling_enabled_.store(enabled); }

void Engine::SetPollInterval(std::chrono::nanoseconds interval) {
  if (interval <= interval.zero()) return;
  // Kept as a plain nanosecond count so it can be atomic: 2 s is stored as 2000000000.
  poll_interval_.store(interval.count());
}

StatsSnapshot Engine::Stats() const {
  // Each counter is loaded separately, so a decision recorded between two loads may show in one
  // number and not yet in another.
  return StatsSnapshot{stats_.Matched.load(), stats_.Unmatched.load(), stats_.Conflicts.load(),
                       stats_.TotalScore.load()};
}

StatsSnapshot StatsSnapshotOf(const Engine* engine) {
  if (engine == nullptr) return StatsSnapshot{};
  return engine->Stats();
}

// A successful claim lasts until clearInFlight is called for the same path; until then every other
// claim of it is refused. A caller that was refused must not clear the path, as that would release
// the claim of whoever holds it. The exchange id serves the log line only.
Status Engine::checkInFlight(const std::string& path, const std::string& exchange_id) {
  if (path.empty()) return Ok();
  {
    std::lock_guard lock(mu_);
    // The insert tests and claims in one step under the lock, so of two threads racing for a path
    // exactly one gets Ok. The scope ends before the logging, which needs no lock.
    if (in_flight_.insert(path).second) return Ok();
  }
  log::Debug("Deferring save because exchange still in flight",
             {{"component", "correlation"}, {"path", path}, {"exchangeId", exchange_id}});
  return Fail(ErrFileInFlight);
}

void Engine::clearInFlight(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard lock(mu_);
  in_flight_.erase(path);
}

void Engine::cancelManualFallback(const std::string& event_id) {
  if (event_id.empty()) return;
  std::lock_guard lock(fallback_mu_);
  auto it = fallback_timers_.find(event_id);
  // An event without a timer is no error, so callers need not know whether one was ever set.
  if (it == fallback_timers_.end()) return;
  // Stopped before the erase, which destroys the handle and invalidates the iterator.
  it->second.Timer.Stop();
  fallback_timers_.erase(it);
}

// A plain sum, so the order of the matchers does not affect the total, and the threshold is not
// applied here.
int Engine::totalScore(const journal::Entry& file_change, const journal::Entry& hint) const {
  int total = 0;
  for (const auto& matcher : matchers_) total += matcher->Score(file_change, hint);
  return total;
}

Engine::BestMatch Engine::findBestMatch(const std::vector<journal::Entry>& hints,
                                        const journal::Entry& file_change) const {
  BestMatch best;
  for (const auto& hint : hints) {
    int score = totalScore(file_change, hint);
    // The strict comparison against a starting score of 0 settles both edge cases. Scores of 0,
    // 40, 40 and 30 pick the second hint, as the third only equals it. If there are no hints, or
    // none scores above 0, Hint stays empty and Score stays 0.
    if (score > best.Score) {
      // Copies the entry, so the result remains valid after the caller's list of hints is gone.
      best.Hint = hint;
      best.Score = score;
    }
  }
  return best;
}

}  // namespace quirn::correlation
