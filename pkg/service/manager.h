// Manager: the per-project service manager. It owns every component of the
// project's active episode, starts them in one fixed order and stops them in
// another. Two ways to run it:
//   - Start: the foreground daemon. Refuses when the pid file names another
//     live daemon of the project, starts the services, writes the pid file,
//     waits for SIGINT/SIGTERM (blocked in main) or a failed project health
//     check, then stops everything and removes the pid file.
//   - StartServices / StopServices: embedded in the multi-project daemon; no
//     pid file, no signals, no health check.
//
// Locking: `mu` is held for writing by StopServices (and by episode
// switches) for their whole run; the first start takes no lock, so the RPC
// server may serve requests while it runs. Every component handle is
// published whole under a small lock of its own, so readers (RPC methods,
// outbox subscribers) copy the current handle without waiting on `mu`.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/actor/actor.h"
#include "pkg/base/channel.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/notifier.h"
#include "pkg/base/task_group.h"
#include "pkg/base/time.h"
#include "pkg/blob/blob.h"
#include "pkg/crdt/digest_analyzer.h"
#include "pkg/crdt/document.h"
#include "pkg/enrichment/enricher.h"
#include "pkg/episode/manager.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/journal/rebuild.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/outbox/registry.h"
#include "pkg/outbox/store.h"
#include "pkg/service/components.h"
#include "pkg/service/config.h"
#include "pkg/service/llm_wiring.h"
#include "pkg/service/outbox_subscribers.h"
#include "pkg/service/provenance/exchange_watcher.h"
#include "pkg/service/provenance/fts_indexer.h"
#include "pkg/service/provenance/git_watcher.h"
#include "pkg/service/slack_config_resolver.h"
#include "pkg/service/rpc/git_methods.h"
#include "pkg/service/subscriber_sinks.h"
#include "pkg/service/timeline/document_readers.h"
#include "pkg/service/timeline/project_state.h"
#include "pkg/service/timeline/timeline_service.h"
#include "pkg/service/watcher/ignore_manager.h"
#include "pkg/service/watcher/skip_list.h"
#include "pkg/service/workspace/materializer.h"
#include "pkg/service/workspace/workspace.h"
#include "pkg/snapshot/service.h"

namespace quirn::service {

class RPCDaemon;

// A component handle that readers copy and the start-up and teardown replace
// whole. The old component is released outside the lock.
template <typename T>
class Published {
 public:
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    return ptr_;
  }
  void Set(std::shared_ptr<T> ptr) { (void)Exchange(std::move(ptr)); }
  // Replaces the handle; returns the one it held.
  std::shared_ptr<T> Exchange(std::shared_ptr<T> ptr) {
    std::lock_guard lock(mu_);
    std::swap(ptr_, ptr);
    return ptr;
  }
  std::shared_ptr<T> Take() { return Exchange(nullptr); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> ptr_;
};

// Stops a background task: cancels its context and waits for it to end.
class BackgroundTask {
 public:
  BackgroundTask(base::CancelFunc cancel, std::thread thread)
      : cancel_(std::move(cancel)), thread_(std::move(thread)) {}
  ~BackgroundTask() { Stop(); }
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

// "quirn://" and "ambrel://", the schemes of a sync server, compared exactly.
bool IsRemoteSyncURL(std::string_view url);

// The change-attribution counters with the backlog of unattributed changes.
struct CorrelationSnapshot {
  int64_t Matched = 0;
  int64_t Unmatched = 0;
  int64_t Conflicts = 0;
  int64_t TotalScore = 0;
  double AverageScore = 0;  // TotalScore / Matched, 0 without matches
  int64_t Backlog = 0;      // filesystem entries neither matched nor processed
  bool EngineAvailable = false;
};

struct ManagerOptions {
  ServiceFactories Factories = DefaultFactories();
  // Drives the health check's ticks and the skip list's sweep. Null: the
  // real clock. Also the clock of the snapshot triggers' timers.
  std::shared_ptr<base::Clock> Clock = nullptr;
  // The correlation engine's clock alone (its windows and fallback timers),
  // so they can be driven while the outbox and the rest run in real time.
  // Null: Clock.
  std::shared_ptr<base::Clock> CorrelationClock = nullptr;
  // The account, analytics, Ask-client and timeline sides, each absent until
  // its package provides it.
  LLMServices LLM = DefaultLLMServices();
  TimelineReaderFactory FTSTimeline = NewFTSTimelineFactory();
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Use NewManager.
  Manager(std::string project_root, Config config, std::shared_ptr<episode::Manager> episodes,
          std::string active_episode, ManagerOptions options);
  // Releases whatever a failed or forgotten run left open.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the active episode's services (and the active-episode watcher).
  Status StartServices(const base::Context& ctx);
  // The foreground daemon; returns once the manager has stopped or failed
  // to start.
  Status Start();
  // StopServices, then the registry entry and the pid file. Always succeeds.
  Status Stop();
  // Stops the episode services and closes the episode records. A second
  // call does nothing.
  void StopServices();
  // True when the pid file names a live daemon of this project; removes a
  // pid file whose process is gone or is another program.
  bool IsRunning();

  // ---- handles, copied for readers
  const std::string& ProjectRoot() const { return project_root_; }
  const std::string& ConfigPath() const { return config_path_; }
  const std::string& PIDFile() const { return pid_file_; }
  const Config& GetConfig() const { return config_; }
  std::shared_ptr<journal::SQLiteJournal> Journal() const { return journal_.Get(); }
  std::shared_ptr<journal::OutboxWriter> JournalWriter() const { return journal_writer_.Get(); }
  std::shared_ptr<crdt::Manager> CRDTManager() const { return crdt_manager_.Get(); }
  std::shared_ptr<episode::Manager> EpisodeManager() const { return episode_mgr_.Get(); }
  std::shared_ptr<service::SkipList> SkipList() const { return skip_list_.Get(); }
  std::shared_ptr<service::LocalChangeTracker> LocalChangeTracker() const {
    return local_change_tracker_.Get();
  }
  std::shared_ptr<IgnoreManager> IgnoreRules() const { return ignore_mgr_.Get(); }
  std::shared_ptr<CatchupService> Catchup() const { return catchup_mgr_.Get(); }
  std::shared_ptr<EpisodeFileWatcher> Watcher() const { return watcher_.Get(); }
  std::shared_ptr<blob::Cache> BlobCache() const { return blob_cache_.Get(); }
  std::shared_ptr<outbox::Store> OutboxStore() const { return outbox_store_.Get(); }
  std::shared_ptr<CorrelationEngine> Correlation() const { return correlation_.Get(); }
  std::shared_ptr<GitMetadataSync> GitMetadata() const { return git_metadata_.Get(); }
  std::shared_ptr<RestoreHelper> Restore() const { return restore_help_.Get(); }
  std::shared_ptr<TimelineService> Timeline() const { return timeline_.Get(); }
  std::shared_ptr<AmbrelDB> SideDatabase() const { return ambrel_db_.Get(); }
  std::shared_ptr<RemoteSync> Remote() const { return remote_sync_.Get(); }
  std::shared_ptr<snapshot::Service> SnapshotService() const { return snapshot_service_.Get(); }
  std::shared_ptr<service::GitWatcher> GitWatcher() const { return git_watcher_.Get(); }
  std::shared_ptr<service::ExchangeWatcher> ExchangeWatcher() const {
    return exchange_watcher_impl_.Get();
  }
  std::shared_ptr<service::FTSIndexer> FTSIndexer() const { return fts_indexer_impl_.Get(); }
  std::shared_ptr<AskService> Ask() const { return ask_.Get(); }
  // The read side of the session summaries; null until the session
  // enricher publishes itself there.
  std::shared_ptr<enrichment::SessionHistoryReader> Sessions() const {
    return session_reader_.Get();
  }
  // The digest analyzer; null until the LLM services provide one.
  std::shared_ptr<digest::Analyzer> DigestAnalyzer() const { return digest_analyzer_.Get(); }
  void SetDigestAnalyzer(std::shared_ptr<digest::Analyzer> a) {
    digest_analyzer_.Set(std::move(a));
  }
  // The side trace database; null when it is not open.
  std::shared_ptr<AmbrelDB> GetAmbrelDB() const { return ambrel_db_.Get(); }

  // ---- reading the documents for other components
  // Replays the active episode's journal into its documents in a task of
  // the run's own: read progress until its feed closes, then the result.
  Result<std::unique_ptr<journal::RebuildRun>> RebuildCRDT(const base::Context& ctx,
                                                           const journal::RebuildOptions& options);
  // The session and agent type of an exchange, from the file histories.
  Result<ExchangeSession> getExchangeSession(const base::Context& ctx,
                                             const std::string& exchange_id);
  // The exchange's title for its snapshot; empty when none is found.
  std::string GetExchangeTitle(const base::Context& ctx, const std::string& episode,
                               const std::string& exchange_id, const std::string& session_id);
  // Fills the side database from the episode's session documents.
  void populateAmbrelDBFromCRDTs(const base::Context& ctx, const std::string& episode);

  // ---- the LLM side
  // The LLM client factory: the one built at construction, else one built
  // now from the configuration and kept; null only without a maker.
  std::shared_ptr<LLMClientFactory> LLMFactory();
  Status initializeCreditsClient();
  void refreshAnalytics(const base::Context& ctx);
  void refreshAskClaudeClient();
  // Reports the usage of one completion in a task of its own.
  void recordEnrichmentUsageAsync(const TokenUsage& usage, const std::string& flow);
  // Whether decision cards and summaries can reach a model: an Anthropic key
  // is configured now, or the `claude` program was found at start.
  bool llmConfigured();
  std::shared_ptr<service::Materializer> GetMaterializer() const {
    return materializer_impl_.Get();
  }
  // The paths the last workspace pass wrote or left in place.
  std::set<std::string> MaterializedFiles();
  // After an integration into the running episode: writes the files it
  // changed where the tree still holds their content from before (other
  // content is backed up first).
  std::vector<AppliedTreeWrite> MaterializeAfterIntegrate(
      const std::string& episode, const std::vector<AppliedTreeChange>& changes);
  // What the same integration would overwrite or remove in the tree;
  // nothing unless `episode` runs.
  TreePreview PreviewIntegrateTree(const std::string& episode,
                                   const std::vector<AppliedTreeChange>& changes);
  // What a switch to `next` would overwrite or remove in the tree; nothing
  // when the materializer is off or `next` runs already. Fails for an
  // unknown episode.
  Result<TreePreview> PreviewSwitch(const base::Context& ctx, const std::string& next);
  // The episode whose services run (or ran last).
  std::string RunningEpisode() const;

  // ---- episodes, as the RPC methods use them
  // The running episode's name; waits while a switch runs.
  std::string ActiveEpisode();
  // Records `name` in the active-episode file; the switch follows through
  // the watch on that file.
  Status SetActiveEpisode(const base::Context& ctx, const std::string& name);
  // A new episode, copied from `from` when given; a copy is offered to a
  // running remote sync document by document.
  Status CreateEpisode(const base::Context& ctx, const std::string& name, const std::string& from,
                       const std::string& description);
  Status ArchiveEpisode(const base::Context& ctx, const std::string& name);

  // ---- the project at an exchange (project_state.*, episode_from_exchange.cpp)
  // In the episode whose services run ("main" when none has run yet).
  Result<ProjectState> GetProjectStateAtExchange(const base::Context& ctx,
                                                 const std::string& exchange_id);
  // Every file at its newest version at or before `at`, in the running
  // episode.
  Result<ProjectState> GetProjectStateAtTime(const base::Context& ctx, base::Time at);
  // In the named episode ("main" when empty).
  Result<ProjectState> GetProjectStateAtExchangeForEpisode(const base::Context& ctx,
                                                           const std::string& episode,
                                                           const std::string& exchange_id);
  // A new episode, without a parent and not made active, whose documents
  // hold every file that existed at the exchange with its versions up to
  // the one current then, each with its own provenance.
  Status CreateEpisodeFromExchange(const base::Context& ctx, const std::string& exchange_id,
                                   const std::string& name, const std::string& description);
  // The episode whose documents know the exchange: the running one first,
  // then every recorded one, newest created first.
  Result<std::string> resolveExchangeEpisode(const base::Context& ctx,
                                             const std::string& exchange_id);

  // ---- remote sync, as the RPC methods use it
  // Off in the settings: the empty record; on without a client:
  // "not_initialized"; else the client's own status.
  RemoteStatus GetRemoteStatus();
  // What baseline population hands each recorded blob to: an upload by the
  // running blob client on a task of its own (nothing without one).
  std::function<void(const std::string& path, const std::string& blob_ref)> BaselineBlobUploader();
  // Saves `remote` as enabled with this URL (the settings file's other
  // values as they are on disk), replaces a running connection and
  // connects. A client that cannot be built is only logged.
  Status EnableRemoteSync(const std::string& url, std::optional<int64_t> port);
  Status DisableRemoteSync();

  // ---- reports
  // The daemon's status as the getStatus method returns it; every failure
  // is a key of the map. Component queries are bounded by 200 ms.
  base::json::Json GetStatus();
  // The counters, and "count unmatched events: ..." when the backlog count
  // fails (the counters are filled then too, the backlog 0).
  std::pair<CorrelationSnapshot, Status> CorrelationStats(const base::Context& ctx);

  // ---- used by the start-up, the teardown and the episode switch; public
  // for the tests beside them.

  // Appends a lifecycle entry (source "service", type "lifecycle"); failures
  // are logged, never returned. "projectRoot" is always this manager's root.
  void recordLifecycle(const base::Context& ctx, const std::string& operation,
                       std::optional<std::map<std::string, std::string>> payload);
  // The time of the newest lifecycle entry with that operation; the zero
  // time when there is none or no journal.
  Result<base::Time> lastLifecycleTimestamp(const base::Context& ctx, const std::string& operation);
  Status writePIDFile();
  // A one-slot channel that receives one value when the project stops
  // looking healthy; checked every 30 s of the clock until `ctx` ends.
  std::shared_ptr<base::Channel<bool>> startProjectRootHealthCheck(const base::Context& ctx);
  bool projectHealthCheckOK();

  // `leaving`: the episode whose files the tree holds (a switch, or a start
  // that finishes a switch a crash interrupted); empty for none.
  Status startEpisodeServices(const base::Context& ctx, const std::string& episode, bool reload,
                              const std::string& leaving);
  // `full`: shut-down (everything, with a daemon_stopped entry); otherwise
  // only the episode's own components (episode switch, failed start).
  void stopEpisodeServices(bool full);

 private:
  Status ensureCRDTManager();
  // Each returns once its part of the start-up is done; the ones whose
  // components are not part of this program yet do nothing.
  Status startOutbox(const base::Context& ctx,
                     const std::shared_ptr<journal::SQLiteJournal>& journal);
  void stopOutbox();
  void refreshOutboxHandlers();
  void startCorrelationEngine();
  Status materializeWorkspace(const std::string& episode, const WorkspacePass& pass);
  // What the tree writers obey besides the documents: the ignore rules and
  // the size limit.
  TreeRules treeRules() const;
  // What the tree writers read and announce their writes to.
  WorkspaceSources workspaceSources() const;
  // Before a switch away from the running episode: its watcher stopped, its
  // open changes decided, and every file of it (or of `next`) that differs
  // from its document recorded as a manual change. Fails, naming the files,
  // when one could not be recorded.
  Status recordTreeBeforeSwitch(const std::string& next);
  // The record of a switch under way, so that a start after a crash in the
  // middle of one finishes it.
  std::string switchMarkerPath() const;
  void writeSwitchMarker(const std::string& from, const std::string& to);
  void clearSwitchMarker();
  // The other episode of an unfinished switch that involves `episode`.
  std::string unfinishedSwitchPartner(const std::string& episode) const;
  void startMaterializer();
  Status startEpisodeWatcher();
  void stopEpisodeWatcher();
  void watchActiveEpisode(const base::Context& ctx, std::shared_ptr<base::Notifier> watch);
  void reloadEpisode();
  void runCatchup(const base::Context& ctx, const std::string& episode, bool reload,
                  std::map<std::string, std::string>& started_payload);
  // Tells the armed watcher what one catch-up operation recorded.
  void noteCaughtUp(const CatchupOperation& op, const std::optional<std::string>& content);
  void startAgentObserver();
  // Step 26: the socket, with every request but the status held when
  // `hold` (until the start-up releases them). False when it failed to
  // start (the error in *err).
  bool startRPCServer(Error* err, bool hold);
  // Steps 27 to 33: the self client and what needs it.
  void connectSelfClient();
  // The API completion and, when the `claude` tool is found, its fallback,
  // shared by the decision cards, the session summaries and the digests;
  // logs which providers there are.
  struct EnrichmentCompletions {
    enrichment::CompletionFunc Primary;
    enrichment::CompletionFunc Fallback;
  };
  EnrichmentCompletions enrichmentCompletions();
  // The decision enrichment service over the daemon's own client.
  void startDecisionEnrichment(const SelfRPCClient& self, const EnrichmentCompletions& completions);
  // The session enricher over an enricher of its own, published as the
  // session reader and the session-summary subscriber's enricher, and given
  // to the timeline; the digest analyzer over the same enricher.
  void startSessionEnrichment(const EnrichmentCompletions& completions);
  // Start-up step 32: the session thread poster and the document threads,
  // when Slack is switched on.
  void startSlack();
  void startSlackPoster(const ResolvedSlackConfig& slack, const std::string& api_base);
  void startSlackDocSync(const ResolvedSlackConfig& slack, const std::string& api_base);
  void startRemoteSync(const std::string& episode);
  // Builds the client, attaches its handlers, blob sync and callbacks,
  // publishes it and starts its connection task. `switched`: switched on at
  // run time rather than at the episode start.
  Status connectRemoteSync(const std::string& url, std::optional<int64_t> port,
                           const std::string& episode, bool switched);
  // Cancels the connection task (logging `message` when one ran) and stops
  // the client.
  void stopRemoteConnection(std::string_view message);
  void configureBlobSync(const std::shared_ptr<RemoteSync>& sync, const std::string& url,
                         std::optional<int64_t> port, const std::string& episode);
  // Writes `remote` into the settings file as it is now on disk, then into
  // this manager's copy.
  Status saveConfig(const RemoteConfig& remote);
  base::json::Json outboxStatus(const std::shared_ptr<outbox::Store>& store,
                                const std::shared_ptr<outbox::Registry>& registry,
                                std::string* error);
  base::json::Json remoteStatusInfo(const std::shared_ptr<journal::SQLiteJournal>& journal);
  // Steps 7 to 9, and 11 and 12 of the full teardown.
  void startSnapshotTriggers(const std::string& episode);
  void stopSnapshotTriggers();
  void startAmbrelFill(const base::Context& ctx, const std::string& episode);
  void startFTSIndexer(const base::Context& ctx, const std::string& episode);
  void stopFTSIndexer();
  // Step 13: the Ask client and service (ask_daemon.cpp).
  void startAskService(const std::string& episode);
  void unregisterDaemon();

  std::shared_ptr<actor::Resolver> newActorResolver() const;
  base::Clock& clock() const;
  std::string journalPathFor(const std::string& episode) const;
  std::string crdtStoragePathFor(const std::string& episode) const;

  const std::string project_root_;
  const std::string config_path_;
  Config config_;
  const std::string pid_file_;
  ManagerOptions options_;

  Published<journal::SQLiteJournal> journal_;
  Published<crdt::Manager> crdt_manager_;
  Published<episode::Manager> episode_mgr_;
  mutable std::mutex active_episode_mu_;  // guards active_episode_
  std::string active_episode_;
  Published<EpisodeFileWatcher> watcher_;
  Published<journal::OutboxWriter> journal_writer_;
  Published<service::SkipList> skip_list_;
  Published<service::LocalChangeTracker> local_change_tracker_;
  Published<RestoreHelper> restore_help_;
  Published<TimelineService> timeline_;
  Published<CatchupService> catchup_mgr_;
  Published<IgnoreManager> ignore_mgr_;
  Published<blob::Cache> blob_cache_;
  Published<BackgroundTask> agent_observer_;  // the agent-session watch
  Published<CorrelationEngine> correlation_;
  Published<BackgroundTask> correlation_task_;
  Published<RPCServer> rpc_server_;
  Published<SelfRPCClient> self_client_;
  Published<RemoteSync> remote_sync_;
  Published<BackgroundTask> remote_sync_task_;  // its context is the sync's lifetime
  Published<outbox::Store> outbox_store_;
  Published<outbox::Registry> outbox_registry_;
  Published<GitMetadataSync> git_metadata_;
  Published<AmbrelDB> ambrel_db_;
  // Session updates are delivered by several outbox workers at once, so an
  // older update may arrive after a newer one: the side database takes a
  // session's updates one at a time and only in enqueue order.
  std::mutex side_db_mu_;
  std::map<std::string, int64_t> side_db_applied_;  // session → newest message applied
  // What the outbox subscribers feed; installed by the components' own
  // start-up steps.
  Published<MaterializerSink> materializer_;
  Published<FTSIndexSink> fts_indexer_;
  Published<ExchangeWatcherSink> exchange_watcher_;
  Published<DecisionEnricher> enricher_;
  Published<SessionEnricher> session_enricher_;
  Published<enrichment::SessionHistoryReader> session_reader_;  // the same enricher, read side
  Published<SlackSessionHandler> slack_poster_;
  Published<SlackSessionHandler> slack_doc_sync_;
  Published<BackgroundTask> ambrel_fill_;
  Published<snapshot::Service> snapshot_service_;
  Published<service::GitWatcher> git_watcher_;
  // The typed handles of two components the subscribers feed through the
  // sinks above.
  Published<service::ExchangeWatcher> exchange_watcher_impl_;
  Published<base::TimerService> snapshot_timers_;  // the two watchers' timers
  Published<service::FTSIndexer> fts_indexer_impl_;
  Published<BackgroundTask> fts_rebuild_;
  Published<AskService> ask_;
  Published<LLMClientFactory> llm_factory_;
  std::mutex llm_factory_build_mu_;  // one build when the construction made none
  Published<digest::Analyzer> digest_analyzer_;
  Published<service::Materializer> materializer_impl_;  // the sink's typed handle
  // Never `mu`: a subscriber holding `mu` would block a stop that holds it
  // while waiting for the subscribers.
  // One task per blob upload, so the watcher's pipeline never waits on the
  // network; for the manager's life.
  std::shared_ptr<base::TaskGroup> blob_uploads_ = std::make_shared<base::TaskGroup>();
  std::mutex materialized_mu_;  // guards materialized_files_
  std::set<std::string> materialized_files_;

  // The watch on .quirn for active-episode, and the switch tasks it starts.
  std::mutex episode_watch_mu_;  // guards the three below
  std::shared_ptr<base::Notifier> episode_watcher_;
  std::unique_ptr<base::TaskGroup> episode_watch_tasks_;
  // Switch tasks of ended watches; joined when the manager goes, since one
  // may wait for `mu_` while StopServices holds it.
  std::vector<std::unique_ptr<base::TaskGroup>> retired_watch_tasks_;

  std::shared_mutex mu_;
  // RPC servers taken down while `mu_` was held. A server's last release
  // waits for its requests, and a request may be waiting for `mu_` (to read
  // the running episode), so they are let go only once `mu_` is free.
  std::mutex retired_rpc_mu_;  // guards retired_rpc_servers_
  std::vector<std::shared_ptr<RPCServer>> retired_rpc_servers_;
  void releaseRetiredRPCServers();

  // Whether the episode start found the `claude` program.
  std::atomic<bool> claude_cli_found_{false};

  // The foreground run's health check.
  std::atomic<int32_t> health_reported_{0};
  std::thread health_thread_;

  friend struct OutboxSubscribers;
  friend class ManagerTestPeer;
};

// Builds the manager of the project at `project_root` (canonicalised): loads
// the project settings (the user-wide actor filling its empty fields), makes
// sure of the main episode and opens the episode records. Starts nothing.
Result<std::shared_ptr<Manager>> NewManager(const std::string& project_root);
Result<std::shared_ptr<Manager>> NewManagerWithOptions(const std::string& project_root,
                                                       ManagerOptions options);

// The daemon side of the RPC server's RPCDaemon over the service manager.
std::shared_ptr<RPCDaemon> NewManagerRPCDaemon(Manager* manager);
// What the git methods of the RPC server read of the manager.
GitMethodDeps GitMethodDepsFrom(const Manager& manager);

}  // namespace quirn::service
