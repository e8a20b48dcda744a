// The service manager's components on top of the record: the snapshot
// service and its two triggers, the full-text indexer, the side database's
// fill, the CRDT rebuild, and the LLM-side operations.
#include <thread>
#include <utility>

#include "pkg/base/path.h"
#include "pkg/log/log.h"
#include "pkg/service/manager.h"
#include "pkg/service/provenance/ambrel_db_populate.h"

namespace quirn::service {
namespace {

// Asks for the default logger on each call instead of keeping one, and tags the lines so that
// those of the git watcher and the indexer can be told apart.
log::Logger ComponentLog(std::string_view component) {
  return log::Default().With("component", component);
}

// The manager as the exchange watcher's title provider, without keeping it
// alive.
class ManagerTitles final : public ExchangeTitleProvider {
 public:
  explicit ManagerTitles(std::weak_ptr<Manager> manager) : manager_(std::move(manager)) {}
  std::string GetExchangeTitle(const base::Context& ctx, const std::string& episode,
                               const std::string& exchange_id,
                               const std::string& session_id) override {
    // The lock holds the manager for the length of one lookup. Once the manager is gone the title
    // is the empty string, the same answer GetExchangeTitle gives without a CRDT manager.
    auto m = manager_.lock();
    return m ? m->GetExchangeTitle(ctx, episode, exchange_id, session_id) : std::string();
  }

 private:
  std::weak_ptr<Manager> manager_;
};

}  // namespace

// Serves a first start and a later change of episode alike: what already exists is pointed at the
// new episode, what is missing is built and started. The snapshot service comes first because both
// watchers are constructed with it; without one neither watcher is touched.
void Manager::startSnapshotTriggers(const std::string& episode) {
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  // 7. The snapshot service, built once.
  std::shared_ptr<snapshot::Service> snapshots = snapshot_service_.Get();
  if (!snapshots && crdt) {
    snapshots = snapshot::NewService(crdt, options_.Clock);
    snapshot_service_.Set(snapshots);
  }
  if (!snapshots) return;
  // Set before either watcher is started or moved, so a trigger that fires at once finds the
  // service already on this episode.
  snapshots->SetActiveEpisode(episode);
  std::shared_ptr<base::TimerService> timers = snapshot_timers_.Get();
  // One timer service is shared by both watchers. stopSnapshotTriggers takes it out of its handle,
  // so the next start builds a new one.
  if (!timers) {
    timers = std::make_shared<base::TimerService>(clock());
    snapshot_timers_.Set(timers);
  }

  // 8. Git watcher.
  if (auto git = git_watcher_.Get()) {
    git->SetActiveEpisode(episode);
  } else {
    // Failing to build or start the git watcher is logged and no more; the exchange watcher below
    // is still set up.
    auto built = NewGitWatcher(project_root_, snapshots, episode, newActorResolver(), timers);
    if (!built) {
      ComponentLog("git_watcher").Warn("Failed to create git watcher", {{"error", built.error()}});
    } else {
      // Published before Start, so a watcher whose Start failed stays in the handle and
      // stopSnapshotTriggers still calls Stop on it.
      git_watcher_.Set(*built);
      if (Status st = (*built)->Start(); !st) {
        ComponentLog("git_watcher").Warn("Failed to start git watcher", {{"error", st.error()}});
      }
    }
  }

  // 9. Exchange watcher.
  if (auto exchanges = exchange_watcher_impl_.Get()) {
    exchanges->SetActiveEpisode(episode);
  } else {
    // weak_from_this() is empty unless a shared_ptr owns the manager, and every title would then
    // come back empty.
    exchanges = NewExchangeWatcher(snapshots, std::make_shared<ManagerTitles>(weak_from_this()),
                                   newActorResolver(), kExchangeIdleTimeout, timers);
    // The constructor call takes no episode here, unlike the git watcher's, so it has to be set
    // before Start.
    exchanges->SetActiveEpisode(episode);
    exchanges->Start();
    // Two handles to one object: this one serves episode changes and Stop, while the other is
    // cleared first at shut-down.
    exchange_watcher_impl_.Set(exchanges);
    exchange_watcher_.Set(exchanges);
  }
}

// Must run while the documents are still open. Take empties each handle, so a second call finds
// nothing to stop, and the next start builds new watchers.
void Manager::stopSnapshotTriggers() {
  // 11. Git watcher: a check armed before this never reaches the documents.
  if (auto git = git_watcher_.Take()) git->Stop();
  // 12. Exchange watcher, with its final snapshot while the documents are
  // still open.
  exchange_watcher_.Set(nullptr);
  if (auto exchanges = exchange_watcher_impl_.Take()) exchanges->Stop();
  // Last, because both watchers were given these timers and are stopped before them.
  if (auto timers = snapshot_timers_.Take()) timers->Stop();
}

namespace {

// The lister owns a share of the CRDT manager, so the object outlives the handle it came from for
// as long as a fill still pages through it.
SessionLister ListerOver(std::shared_ptr<crdt::Manager> crdt) {
  return
      [crdt](const base::Context& ctx, const std::string& episode, int64_t limit, int64_t offset) {
        return crdt->ListSessionEnrichments(ctx, episode, limit, offset);
      };
}

}  // namespace

// Runs the same fill as populateAmbrelDBFromCRDTs, but on its own thread. Without a side database
// or a CRDT manager nothing is started and ambrel_fill_ is left as it was.
void Manager::startAmbrelFill(const base::Context& ctx, const std::string& episode) {
  // Handles taken once: a shut-down that releases them does not change them
  // under the fill (its writes then fail and are logged). The task holds no
  // reference to the manager.
  std::shared_ptr<AmbrelDB> db = ambrel_db_.Get();
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  if (!db || !crdt) return;
  auto [fill_ctx, cancel] = base::WithCancel(ctx);
  // The clock is captured as the option's pointer, since calling clock() in the thread would need
  // the manager. That pointer may be null, hence the fall-back to the real clock in the body.
  std::thread fill([db, crdt, clock = options_.Clock, fill_ctx = fill_ctx, episode] {
    PopulateAmbrelDB(fill_ctx, *db, ListerOver(crdt), episode, clock ? *clock : base::RealClock());
  });
  // The thread has to be moved into the task: a std::thread destroyed while still joinable
  // terminates the process.
  ambrel_fill_.Set(std::make_shared<BackgroundTask>(cancel, std::move(fill)));
}

// Fills on the caller's thread and returns when the fill is over. The manager is alive during the
// call, so clock() can be used directly.
void Manager::populateAmbrelDBFromCRDTs(const base::Context& ctx, const std::string& episode) {
  std::shared_ptr<AmbrelDB> db = ambrel_db_.Get();
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  if (!db || !crdt) return;
  PopulateAmbrelDB(ctx, *db, ListerOver(crdt), episode, clock());
}

void Manager::startFTSIndexer(const base::Context& ctx, const std::string& episode) {
  std::shared_ptr<journal::SQLiteJournal> journal = journal_.Get();
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  if (!journal || !crdt) return;
  auto indexer =
      std::make_shared<service::FTSIndexer>(crdt, journal, episode, options_.FTSTimeline);
  // Both handles are set before the rebuild thread starts, so the indexer can be reached while the
  // first index is still being built.
  fts_indexer_impl_.Set(indexer);
  fts_indexer_.Set(indexer);
  auto [rebuild_ctx, cancel] = base::WithCancel(ctx);
  std::thread rebuild([indexer, rebuild_ctx = rebuild_ctx] {
    // The thread holds its own reference to the indexer. A failed first index is only logged, and
    // the indexer stays published.
    if (Status st = indexer->RebuildIndex(rebuild_ctx); !st) {
      ComponentLog("fts").Error("Initial index error", {{"error", st.error()}});
    }
  });
  fts_rebuild_.Set(std::make_shared<BackgroundTask>(cancel, std::move(rebuild)));
}

// The indexer is told to stop before its rebuild task is. It is read with Get and so stays in its
// handle here, while the task is taken out and stopped once.
void Manager::stopFTSIndexer() {
  if (auto indexer = fts_indexer_impl_.Get()) indexer->Stop();
  if (auto task = fts_rebuild_.Take()) task->Stop();
}

Result<std::unique_ptr<journal::RebuildRun>> Manager::RebuildCRDT(
    const base::Context& ctx, const journal::RebuildOptions& options) {
  // The published handles, not `mu`: a request must not wait on a teardown
  // that waits for the request.
  std::shared_ptr<journal::SQLiteJournal> journal = journal_.Get();
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  const std::string episode = RunningEpisode();
  // The journal is tested first, so its message wins when both handles are empty, as they are
  // before the services start.
  if (!journal) return Fail("journal not initialised");
  if (!crdt) return Fail("CRDT manager not initialised");
  journal::Rebuilder rebuilder(journal, crdt, episode, blob_cache_.Get());
  // The run handed back is not a finished rebuild: the caller reads its Progress and then its
  // Result.
  return rebuilder.Start(ctx, options);
}

Result<ExchangeSession> Manager::getExchangeSession(const base::Context&,
                                                    const std::string& exchange_id) {
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  // Spelled with a z, unlike the message in RebuildCRDT; the tests compare both texts exactly.
  if (!crdt) return Fail("CRDT manager not initialized");
  return FindExchangeSession(*crdt, RunningEpisode(), exchange_id);
}

// Looks in the episode the caller names, whereas getExchangeSession uses the running one. No CRDT
// manager means an empty title, not an error.
std::string Manager::GetExchangeTitle(const base::Context& ctx, const std::string& episode,
                                      const std::string& exchange_id,
                                      const std::string& session_id) {
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  if (!crdt) return "";
  return ExchangeTitle(ctx, *crdt, episode, exchange_id, session_id);
}

Status Manager::initializeCreditsClient() {
  // The temporary shared_ptr from Get() lives to the end of the full expression, so the raw
  // pointer holds for the whole call. It is null when there is no ask service.
  return llm::InitializeCreditsClient(options_.LLM.Account, ask_.Get().get());
}

void Manager::refreshAnalytics(const base::Context&) {
  llm::RefreshAnalytics(options_.LLM.ProductAnalytics.get(), project_root_);
}

// Builds the factory on first use. The first look takes no build lock, so later calls don't queue
// on it. With no builder configured the answer is null.
std::shared_ptr<LLMClientFactory> Manager::LLMFactory() {
  if (auto factory = llm_factory_.Get()) return factory;
  if (!options_.LLM.NewClientFactory) return nullptr;
  std::lock_guard lock(llm_factory_build_mu_);
  // A second look under the lock: another thread may have built the factory between the first look
  // and here, and building again would replace the one already handed out.
  if (auto factory = llm_factory_.Get()) return factory;
  std::shared_ptr<LLMClientFactory> built = options_.LLM.NewClientFactory(config_);
  llm_factory_.Set(built);
  return built;
}

void Manager::refreshAskClaudeClient() {
  auto ask = ask_.Get();
  if (!ask) return;
  // A copy, so that options_ keeps its own ClientFactory. The handle is read directly instead of
  // through LLMFactory(), so a refresh never builds a factory and may pass on null.
  LLMServices services = options_.LLM;
  services.ClientFactory = llm_factory_.Get();
  llm::RefreshAskClaudeClient(services, *ask);
}

void Manager::recordEnrichmentUsageAsync(const TokenUsage& usage, const std::string& flow) {
  // Fire and forget: the task holds what it uses, never the manager itself.
  std::weak_ptr<Manager> weak = weak_from_this();
  // Resolved when the task asks, not when it is launched. The client is returned as a shared_ptr,
  // so it stays valid after the manager's lock is released.
  auto credits = [weak]() -> std::shared_ptr<CreditsClient> {
    auto m = weak.lock();
    if (!m) return nullptr;
    auto ask = m->ask_.Get();
    return ask ? ask->GetCreditsClient() : nullptr;
  };
  // usage and flow are copied because the thread is detached and may run after the caller's
  // references have ended.
  std::thread([usage, flow, account = options_.LLM.Account, analytics = options_.LLM.ProductAnalytics,
               credits = std::move(credits)] {
    llm::RecordEnrichmentUsage(usage, flow, account, credits, analytics.get());
  }).detach();
}

}  // namespace quirn::service
