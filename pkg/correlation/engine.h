// The correlation engine: decides, for every file change the watcher
// journals, whether an agent exchange caused it (a match with the exchange's
// provenance hint) or a person did (a manual change), and records the decision
// in the journal, in the file's CRDT document and on the outbox.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/task_group.h"
#include "pkg/base/timer.h"
#include "pkg/correlation/matchers.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/entry.h"
#include "pkg/journal/journal.h"
#include "pkg/outbox/store.h"

namespace quirn::correlation {

// An attribution of a path refused because another one of the same path is
// under way; the caller's road retries it later.
inline const ErrorKind ErrFileInFlight{"correlation: file already in-flight"};
// Work offered to an engine after Stop; the caller offers it again to the
// engine that replaced this one.
inline const ErrorKind ErrEngineStopped{"correlation: engine stopped"};

inline constexpr int kDefaultThreshold = 70;
inline constexpr std::chrono::nanoseconds kDefaultPollInterval = std::chrono::seconds(5);
inline constexpr int kDefaultBatchSize = 100;
inline constexpr std::chrono::nanoseconds kDefaultHintWindow = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kDefaultManualFallbackWindow = std::chrono::seconds(3);
// How long after a change an agent's late hint (a long tool call that
// reports its writes when it ends) still relabels the manual version of the
// very same content as the agent's.
inline constexpr std::chrono::nanoseconds kDefaultRelabelWindow = std::chrono::minutes(5);
// Fallback timers: the delay doubles from 1 s up to 300 s, and a chain ends
// after this many reschedules.
inline constexpr int kMaxFallbackRetries = 100;
inline constexpr std::chrono::nanoseconds kMaxFallbackDelay = std::chrono::seconds(300);
// How long the work of one fired fallback timer may take.
inline constexpr std::chrono::nanoseconds kFallbackWorkTimeout = std::chrono::seconds(5);

// The exchange id, session id and prompt that mark a manual change in a
// file's document.
inline constexpr std::string_view kManualExchangeID = "manual-change";
inline constexpr std::string_view kManualAgent = "manual";

// The engine's counters, each atomic.
struct Stats {
  std::atomic<int64_t> Matched{0};     // attributions to an exchange, upgrades included
  std::atomic<int64_t> Unmatched{0};   // manual attributions; an upgrade takes one off
  std::atomic<int64_t> Conflicts{0};   // never changed; reported as 0
  std::atomic<int64_t> TotalScore{0};  // sum of the scores of matches and upgrades
};

struct StatsSnapshot {
  int64_t Matched = 0;
  int64_t Unmatched = 0;
  int64_t Conflicts = 0;
  int64_t TotalScore = 0;

  bool operator==(const StatsSnapshot&) const = default;
};

// Called, in a task of its own, with the exchange id of every match and
// upgrade.
using MatchCallback = std::function<void(const std::string& exchange_id)>;

// The newest version of a path's document, as far as the engine compares
// a change with it.
struct RecordedVersion {
  std::string Content;     // the text; empty for a blob
  std::string BlobRef;     // set for a blob
  std::string ChangeType;  // the version's change type
  std::string ExchangeID;
};

// What the engine needs of the document manager.
class crdtClient {
 public:
  virtual ~crdtClient() = default;
  // The newest version recorded for the path in the active episode; none
  // when the path has no document (or the client cannot tell).
  virtual Result<std::optional<RecordedVersion>> NewestVersion(const std::string& file_path) {
    (void)file_path;
    return std::optional<RecordedVersion>();
  }
  // The document mapped to the path in the active episode; empty when none.
  virtual Result<std::string> GetDocumentIDForFile(const std::string& file_path) = 0;
  virtual Status SaveFileChange(const crdt::FileChange& change) = 0;
  // Gives the path's newest version the change's attribution in place, when
  // that version is the one attributed to `relabels_exchange_id` at the
  // change's time with the change's content; false (nothing written) else.
  virtual Result<bool> RelabelFileChange(const crdt::FileChange& change,
                                         const std::string& relabels_exchange_id) {
    (void)change;
    (void)relabels_exchange_id;
    return false;
  }
  virtual Status UpdateFileMapping(const std::string& episode, const std::string& old_path,
                                   const std::string& new_path, const std::string& document_id) = 0;
};

// The document manager seen as a crdtClient.
std::shared_ptr<crdtClient> NewManagerClient(std::shared_ptr<crdt::Manager> manager);

// The hint's payload as the engine reads it (JSON keys in brackets).
struct provenanceMetadata {
  std::string SessionID;      // sessionId
  std::string AgentType;      // agentType
  std::string AgentModel;     // agentModel
  std::string ActorHost;      // actorHost
  std::string ActorUsername;  // actorUsername
  std::string UserPrompt;     // userPrompt
  std::string AgentReply;     // agentReply

  bool operator==(const provenanceMetadata&) const = default;
};

// The payload of a rename file change.
struct renameJournalPayload {
  std::string OldPath;  // oldPath
  std::string NewPath;  // newPath
  std::string Reason;   // reason, left out when empty
};

// The hint's payload; the session and actor fields it leaves empty come from
// the hint entry itself. An empty payload, or one that does not decode, gives
// all fields empty (the latter with a WARN).
provenanceMetadata decodeProvenanceMetadata(const journal::Entry& hint);

struct ParsedRename {
  std::string OldPath;
  std::string NewPath;
  std::string Reason;
};
// The old path (else the entry's Operation), the new path (else the entry's
// path) and the reason of a rename entry. A payload that does not decode
// counts as empty, with a WARN.
ParsedRename parseRenamePayload(const journal::Entry& entry);

// The change type of emitted messages and document changes: create, modify,
// delete, rename and move stay; everything else (edit, write, unknown, empty)
// becomes modify.
std::string normalizeChangeType(std::string_view change_type);

class Engine;
using Option = std::function<void(Engine&)>;

Option WithProjectRoot(std::string root);
Option WithOnMatch(MatchCallback callback);
// The clock the engine reads ages and match times from and runs its timers
// on; null keeps the real clock.
Option WithClock(std::shared_ptr<base::Clock> clock);
// How long after a change a late hint may relabel its manual version; a
// window that is not positive keeps the default.
Option WithRelabelWindow(std::chrono::nanoseconds window);

namespace testing {
class EnginePeer;
}

// The delay of a fallback timer with the retry count for an event of the
// given age: 1 s doubled per retry, capped at 300 s; the first one waits until
// the event is old enough to be called manual.
std::chrono::nanoseconds fallbackDelay(int retry_count, std::chrono::nanoseconds age,
                                       std::chrono::nanoseconds manual_fallback_window);

class Engine {
 public:
  // Stops the engine and joins the tasks still running match callbacks.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Where correlation.match messages go; null stops emitting. May be swapped
  // while attributions run.
  void SetOutboxStore(std::shared_ptr<outbox::Store> store);
  void SetPollingEnabled(bool enabled);
  // Ignores a period that is not positive.
  void SetPollInterval(std::chrono::nanoseconds interval);

  // The counters as they stand.
  correlation::StatsSnapshot Stats() const;

  // The intake of one journalled hint: matches the newest open file change of
  // its path within the hint window, else upgrades the newest manual one.
  // Errors only for failed journal queries; an in-flight candidate is skipped.
  Status ProcessHintEvent(const base::Context& ctx, const journal::Entry& entry);

  // The poll loop: decides the oldest open file changes at once (what a
  // daemon killed before its decisions left behind) and then every poll
  // interval. Returns when the context ends or the engine stops.
  void Run(const base::Context& ctx);

  // Decides every open file change now, however young: a known hint that
  // reaches the threshold wins, else the change is manual. Called before a
  // stop, so that no change waits for a timer that dies with the engine.
  // Ends early when the context does; what is left is decided by the next
  // engine's first poll.
  void DecideOpenChanges(const base::Context& ctx);

  // The stream intake of one newly journalled entry: entries of other sources
  // are ignored; older open changes of the same path are superseded by it, and
  // it is decided at once or given a fallback timer. An error wraps
  // ErrFileInFlight when another attribution of the path is under way.
  Status ProcessStreamEvent(const base::Context& ctx, const journal::Entry& entry);

  // Ends the engine for good: cancels the fallback timers, ends Run, refuses
  // new work with ErrEngineStopped and waits for the attributions under way.
  // Idempotent. Must not be called from the engine's own callbacks.
  void Stop();

 private:
  friend class testing::EnginePeer;
  friend Option WithProjectRoot(std::string root);
  friend Option WithOnMatch(MatchCallback callback);
  friend Option WithClock(std::shared_ptr<base::Clock> clock);
  friend Option WithRelabelWindow(std::chrono::nanoseconds window);
  friend std::shared_ptr<Engine> NewEngineWithOptions(std::shared_ptr<journal::Journal> journal,
                                                      std::shared_ptr<crdtClient> crdt,
                                                      std::string active_episode,
                                                      std::vector<Option> options);

  Engine(std::shared_ptr<journal::Journal> journal, std::shared_ptr<crdtClient> crdt,
         std::string active_episode);

  // ---- scoring
  struct BestMatch {
    std::optional<journal::Entry> Hint;  // none when no hint scored above 0
    int Score = 0;
  };
  // The sum of every matcher's points for the pair.
  int totalScore(const journal::Entry& file_change, const journal::Entry& hint) const;
  // The hint with the highest total, the earliest of equal ones; the caller
  // compares the total with the threshold.
  BestMatch findBestMatch(const std::vector<journal::Entry>& hints,
                          const journal::Entry& file_change) const;

  // ---- in-flight set and fallback timers
  // Claims the path for one attribution; ErrFileInFlight when it is held. An
  // empty path always passes and is not recorded.
  Status checkInFlight(const std::string& path, const std::string& exchange_id);
  void clearInFlight(const std::string& path);
  void cancelManualFallback(const std::string& event_id);

  // ---- intake and scheduling
  struct Decision {
    bool Done = false;     // the event was attributed (or found decided)
    bool Pending = false;  // still open: to be looked at again
    Status Err;
  };
  // One poll of the open file changes; returns how many it decided. With
  // `final_decision` no change waits for its manual window or gets a timer.
  int processUnmatchedEvents(const base::Context& ctx, bool final_decision = false);
  // The per-event decision: match, wait, or call it manual. With
  // `final_decision` a change too young to be called manual is called so.
  Decision processFilesystemEvent(const base::Context& ctx, const journal::Entry& entry,
                                  bool final_decision = false);
  void scheduleManualFallback(int retry_count, const journal::Entry& entry);
  void reprocessForManual(const std::string& event_id, uint64_t generation, int retry_count);
  // A fired fallback timer's work, handed to the few tasks that work the
  // fired fallbacks off in turn: a burst of changes starts no thread each.
  struct FallbackJob {
    std::string id;
    uint64_t generation = 0;
    int retry_count = 0;
  };
  void queueFallback(FallbackJob job);
  void drainFallbacks(const base::Context& ctx);
  // A file change without a path would widen every path-bound query to all
  // paths; it is closed without a document change instead. True when the
  // entry had no path.
  bool closePathless(const base::Context& ctx, const journal::Entry& entry);

  // Counts one decision or poll under way, so Stop can wait for it; refused
  // (false) once the engine stops.
  class Work {
   public:
    explicit Work(Engine& engine);
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    explicit operator bool() const { return admitted_; }

   private:
    Engine& engine_;
    bool admitted_;
  };

  // ---- decisions. Each returns true when it recorded the decision and false
  // when another road had decided the entry meanwhile (then nothing is
  // written, counted or emitted), or the first failing step's error.
  Result<bool> applyMatch(const base::Context& ctx, int score, const journal::Entry& file_change,
                          const journal::Entry& hint);
  Result<bool> applyManual(const base::Context& ctx, const journal::Entry& file_change);
  Result<bool> upgradeManualAttribution(const base::Context& ctx, int score,
                                        const journal::Entry& file_change,
                                        const journal::Entry& hint);
  // The content a manual attribution would save, when that adds nothing to
  // the path's newest version: a create or modification with the very text
  // (or blob) it holds, or a delete after a delete. None otherwise, and when
  // the comparison cannot be made.
  std::optional<std::string> repeatsNewestVersion(const journal::Entry& file_change);
  // The newest other decided change of the path, whose version the repeat
  // found: named as what superseded it. Empty when none is found.
  std::string recordedEntryOf(const base::Context& ctx, const journal::Entry& file_change);
  // Whether the path of a change that saved content has no document any
  // more (renamed or deleted since), so an upgrade must not save it again.
  bool movedAway(const journal::Entry& file_change) const;
  // Walks the candidates newest first and takes the first that reaches the
  // threshold; true when one was matched (or, in upgrade mode, upgraded).
  bool reverseMatchAndApply(const base::Context& ctx, const std::vector<journal::Entry>& candidates,
                            bool upgrade, const journal::Entry& hint);
  // Queues one message on the outbox; failures are logged, never returned.
  void emitEvent(const base::Context& ctx, const std::string& topic, const std::string& type,
                 base::json::Json fields);
  // The event's payload, the episode added; nullopt (logged) when it cannot
  // be encoded.
  std::optional<std::string> encodeEvent(const std::string& type, base::json::Json fields) const;
  void publishEvent(const base::Context& ctx, outbox::Store& store, const std::string& topic,
                    const std::string& type, std::string payload);
  // Marks the change processed with `content` and emits the decision's
  // event of `type`: in one transaction when the journal publishes through
  // the engine's outbox, else one after the other.
  Status markProcessedAndEmit(const base::Context& ctx, const std::string& id,
                              const std::string& content, const std::string& type,
                              base::json::Json fields);
  void notifyMatch(const std::string& exchange_id);
  // The entry as the journal holds it now; none when it is gone.
  Result<std::optional<journal::Entry>> reread(const base::Context& ctx, const std::string& id);

  // ---- document changes. Each returns the content it saved.
  Result<std::string> updateCRDT(const journal::Entry& file_change, const journal::Entry& hint);
  // The document change of a match, content not yet filled in.
  crdt::FileChange matchChange(const journal::Entry& file_change, const journal::Entry& hint) const;
  // Gives the manual version that `file_change` (as processed) saved the
  // hint's attribution in place; false when that version is no longer the
  // path's newest, or the hint names other content.
  Result<bool> relabelManualVersion(const journal::Entry& file_change, const journal::Entry& hint);
  Result<std::string> updateCRDTManual(const journal::Entry& file_change);
  Result<std::string> updateCRDTRename(const std::string& exchange_id,
                                       const journal::Entry& file_change,
                                       const provenanceMetadata& metadata);
  Result<std::string> saveCRDTChange(const journal::Entry& file_change, crdt::FileChange change);
  // Saves the change with the content as text, or by its blob reference when
  // it cannot be text; returns what the journal keeps as processed payload.
  Result<std::string> saveContent(crdt::FileChange change, std::string content);
  // The content to save for an entry: its captured payload when that is the
  // very content the entry recorded, else the working tree, else the payload.
  Result<std::string> loadLatestContent(const journal::Entry& entry);

  std::shared_ptr<outbox::Store> outboxStore() const;
  std::string matchedAt() const;

  std::shared_ptr<journal::Journal> journal_;
  std::shared_ptr<crdtClient> crdt_;
  std::vector<std::unique_ptr<Matcher>> matchers_;
  int threshold_ = kDefaultThreshold;
  std::atomic<std::chrono::nanoseconds::rep> poll_interval_{kDefaultPollInterval.count()};
  int batch_size_ = kDefaultBatchSize;
  std::chrono::nanoseconds hint_window_ = kDefaultHintWindow;
  std::chrono::nanoseconds manual_fallback_window_ = kDefaultManualFallbackWindow;
  std::chrono::nanoseconds relabel_window_ = kDefaultRelabelWindow;
  std::string project_root_;
  std::string active_episode_;
  MatchCallback on_match_;
  correlation::Stats stats_;

  std::mutex mu_;  // guards in_flight_
  std::set<std::string> in_flight_;

  struct FallbackTimer {
    base::Timer Timer;
    uint64_t Generation = 0;  // tells a rescheduled timer from the one that fired
    std::chrono::nanoseconds Delay{0};
    int RetryCount = 0;
  };
  std::mutex fallback_mu_;  // guards fallback_timers_ and next_generation_
  std::map<std::string, FallbackTimer> fallback_timers_;
  uint64_t next_generation_ = 1;

  mutable std::mutex outbox_mu_;  // guards outbox_; never held across a call
  std::shared_ptr<outbox::Store> outbox_;

  std::atomic<bool> polling_enabled_{true};
  std::shared_ptr<base::Clock> clock_;

  std::mutex work_mu_;  // guards active_work_ and stopped_
  std::condition_variable work_cv_;
  int active_work_ = 0;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};  // read without the lock to end loops early
  // Done once Stop is called; ends Run.
  std::pair<base::Context, base::CancelFunc> stop_ = base::WithCancel(base::Context::Background());

  // On the engine's clock; built once the options chose the clock.
  std::unique_ptr<base::TimerService> timers_;
  // Fired fallbacks not yet taken, and the tasks that take them (at most
  // kFallbackWorkers, each waiting for more until the engine stops).
  static constexpr int kFallbackWorkers = 4;
  std::mutex fallback_queue_mu_;
  std::condition_variable fallback_queue_cv_;
  std::deque<FallbackJob> fallback_queue_;  // guarded by fallback_queue_mu_
  int fallback_workers_ = 0;                // guarded by fallback_queue_mu_
  int fallback_idle_ = 0;                   // guarded by fallback_queue_mu_
  // The fired fallback timers' work.
  base::TaskGroup fallback_tasks_;

  // The match callbacks' tasks; declared last so they end before the rest goes.
  base::TaskGroup callbacks_;
};

// An engine over the journal and the document manager, for the episode
// `active_episode`, with the options applied in order.
std::shared_ptr<Engine> NewEngineWithOptions(std::shared_ptr<journal::Journal> journal,
                                             std::shared_ptr<crdtClient> crdt,
                                             std::string active_episode,
                                             std::vector<Option> options);

template <typename... Options>
std::shared_ptr<Engine> NewEngine(std::shared_ptr<journal::Journal> journal,
                                  std::shared_ptr<crdt::Manager> manager,
                                  std::string active_episode, Options&&... options) {
  return NewEngineWithOptions(std::move(journal), NewManagerClient(std::move(manager)),
                              std::move(active_episode),
                              std::vector<Option>{std::forward<Options>(options)...});
}

template <typename... Options>
std::shared_ptr<Engine> NewEngine(std::shared_ptr<journal::Journal> journal,
                                  std::shared_ptr<crdtClient> crdt, std::string active_episode,
                                  Options&&... options) {
  return NewEngineWithOptions(std::move(journal), std::move(crdt), std::move(active_episode),
                              std::vector<Option>{std::forward<Options>(options)...});
}

// The counters of an engine; zeros when there is none.
correlation::StatsSnapshot StatsSnapshotOf(const Engine* engine);

}  // namespace quirn::correlation
