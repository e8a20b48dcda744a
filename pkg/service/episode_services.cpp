// The start-up and teardown of one episode's services, in their fixed order.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "pkg/agentobserver/observer.h"
#include "pkg/automerge/value.h"
#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"
#include "pkg/journal/entry.h"
#include "pkg/log/log.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/service/manager.h"
#include "tarnwick-cli/pkg/spi/watch_start.h"
#include "tarnwick-cli/pkg/utils/watch.h"

namespace quirn::service {
namespace {

constexpr mode_t kDirMode = 0755;
// How long a stop waits for the decisions of changes still waiting for
// attribution; `quirn service stop` allows the whole stop 5 s.
constexpr auto kStopDecisionLimit = std::chrono::seconds(2);

log::Logger ComponentLog(std::string_view component) {
  return log::Default().With("component", component);
}

// Since when the agents' sessions are read when the observer starts: the
// moment the last stop began, or the start of a run that ended without a
// stop (a crash). A session written after it may hold lines no run read.
std::string AgentsReadSincePath(const std::string& project_root) {
  return base::path::Join(project_root, ".quirn/agents-read-since");
}

std::optional<timespec> ReadAgentsReadSince(const std::string& project_root) {
  auto text = base::ReadFile(AgentsReadSincePath(project_root));
  if (!text) return std::nullopt;
  long long sec = 0;
  long nsec = 0;
  if (std::sscanf(text->c_str(), "%lld %ld", &sec, &nsec) != 2 || sec <= 0 || nsec < 0 ||
      nsec >= 1000000000L) {
    return std::nullopt;
  }
  return timespec{static_cast<time_t>(sec), nsec};
}

void WriteAgentsReadSince(const std::string& project_root, const timespec& at) {
  const std::string text =
      std::to_string(static_cast<long long>(at.tv_sec)) + " " + std::to_string(at.tv_nsec) + "\n";
  if (Status st = base::WriteFileAtomic(AgentsReadSincePath(project_root), text, 0644); !st) {
    ComponentLog("agent-observer")
        .Warn("Failed to keep the agents' read point", {{"error", st.error()}});
  }
}

// The document manager as the episode manager's flusher.
class EpisodeFlusher final : public episode::CRDTManager {
 public:
  explicit EpisodeFlusher(std::shared_ptr<crdt::Manager> crdt) : crdt_(std::move(crdt)) {}
  Status FlushEpisodeDocuments(const std::string& episode) override {
    return crdt_->FlushEpisodeDocuments(episode);
  }

 private:
  std::shared_ptr<crdt::Manager> crdt_;
};

// Whether the episode's newest version of the path has this content (an
// empty hash: whether the path has no version, or a deletion, as newest).
// A document that cannot be read counts as not holding it.
bool RecordHolds(crdt::Manager& crdt, const std::string& episode, const std::string& path,
                 const std::string& hash) {
  auto id = crdt.GetDocumentIDForFileInEpisode(episode, path);
  if (!id) return false;
  if (id->empty()) return hash.empty();
  auto doc = crdt.GetDocumentByID(episode, *id);
  if (!doc) return false;
  if (automerge::GetText(*doc, "lastChangeType") == "delete") return hash.empty();
  if (hash.empty()) return false;
  if (automerge::GetText(*doc, "docType") == "blob") {
    return automerge::GetText(*doc, "blobRef") == hash;
  }
  return base::Sha256Hex(automerge::GetText(*doc, "content")) == hash;
}

}  // namespace

std::string Manager::journalPathFor(const std::string& episode) const {
  if (auto episodes = episode_mgr_.Get()) return episodes->GetJournalPath(episode);
  return base::path::Join(project_root_, ".quirn/episodes/" + episode + "/db/journal.db");
}

std::string Manager::crdtStoragePathFor(const std::string& episode) const {
  if (auto episodes = episode_mgr_.Get()) return episodes->GetCRDTStoragePath(episode);
  return base::path::Join(project_root_, ".quirn/episodes/" + episode + "/crdt-storage");
}

Status Manager::ensureCRDTManager() {
  if (crdt_manager_.Get()) return Ok();
  QUIRN_ASSIGN_OR_RETURN(
      std::shared_ptr<crdt::Manager> crdt,
      crdt::NewManagerWithProjectRoot(project_root_, base::path::Join(project_root_, ".quirn")));
  crdt_manager_.Set(std::move(crdt));
  return Ok();
}

Status Manager::startEpisodeServices(const base::Context& ctx, const std::string& episode,
                                     bool reload, const std::string& leaving) {
  log::Logger logger = ComponentLog("manager");
  ComponentLog("episodes").Info("Active episode resolved", {{"episode", episode}});
  // Any way out before the end runs the partial teardown.
  struct Cleanup {
    Manager* m;
    ~Cleanup() {
      if (m != nullptr) m->stopEpisodeServices(false);
    }
  } cleanup{this};

  // 1. Journal. The name comes from a file any process may write, and names
  // folders: one the episode store would refuse must not lead elsewhere.
  if (Status st = episode::ValidateEpisodeName(episode); !st) {
    return Fail(Wrap(st.error(), "failed to create journal"));
  }
  auto opened = journal::NewSQLiteJournal(journalPathFor(episode));
  if (!opened) return Fail(Wrap(opened.error(), "failed to create journal"));
  std::shared_ptr<journal::SQLiteJournal> journal = *opened;
  journal_.Set(journal);

  // 2. Outbox, and the writer that appends an entry with its message.
  if (Status st = startOutbox(base::Context::Background(), journal); !st) {
    return Fail(Wrap(st.error(), "configure outbox"));
  }
  std::shared_ptr<outbox::Store> store = outbox_store_.Get();
  std::shared_ptr<journal::OutboxWriter> writer;
  if (store) {
    journal->SetOutboxStore(store);
    writer = journal::NewOutboxWriter(journal, store);
  }
  journal_writer_.Set(writer);

  // 3. Ignore rules, built once.
  std::shared_ptr<IgnoreManager> ignore = ignore_mgr_.Get();
  if (!ignore) {
    auto built = NewIgnoreManagerWithGitIgnore(project_root_, {}, config_.IgnoreHiddenDirectories,
                                               config_.ShouldRespectGitIgnore());
    if (!built) return Fail(Wrap(built.error(), "failed to create ignore manager"));
    ignore = *built;
    ignore_mgr_.Set(ignore);
  }

  // The blob cache comes before the catch-up manager and the documents, so
  // that every later step (the catch-up run's binary changes, the workspace
  // materialisation of a fresh clone's binary files) finds it.
  auto cache = blob::NewCache(base::path::Join(project_root_, ".quirn"));
  if (!cache) {
    logger.Warn("Failed to initialize blob cache, binary files will be skipped",
                {{"error", cache.error()}});
  }
  std::shared_ptr<blob::Cache> blob_cache = cache ? *cache : nullptr;
  blob_cache_.Set(blob_cache);

  // 4. Catch-up manager, built anew for the episode's journal.
  std::shared_ptr<CatchupService> catchup;
  if (options_.Factories.Catchup) {
    CatchupManagerParams params{
        .ProjectRoot = project_root_,
        .Journal = journal,
        .OutboxWriter = writer,
        .IgnoreFile = [ignore](const std::string& p) { return ignore->ShouldIgnore(p); },
        .IgnoreDir = [ignore](const std::string& p) { return ignore->ShouldIgnoreDir(p); },
        .TraverseIgnoredDir =
            [ignore](const std::string& p) { return ignore->ShouldTraverseDir(p); },
        .BlobCache = blob_cache};
    auto built = options_.Factories.Catchup(params);
    if (!built) return Fail(Wrap(built.error(), "failed to create catchup manager"));
    catchup = *built;
  }
  catchup_mgr_.Set(catchup);

  // 21. File watcher.
  std::shared_ptr<EpisodeFileWatcher> watcher;
  if (options_.Factories.FileWatcher) {
    FileWatcherParams params{.ProjectRoot = project_root_,
                             .Ignore = ignore,
                             .Journal = journal,
                             .OutboxWriter = writer,
                             .SkipList = skip_list_.Get(),
                             .Catchup = catchup,
                             .Actor = newActorResolver(),
                             .BlobCache = blob_cache,
                             .Clock = options_.Clock};
    auto built = options_.Factories.FileWatcher(params);
    if (!built) return Fail(Wrap(built.error(), "failed to create file watcher"));
    watcher = *built;
    watcher->ApplyRenameConfig(config_.Rename);
    watcher_.Set(watcher);
    // Armed before the catch-up scans (the bootstrap's and the run's): a
    // change made while they and the steps up to the watcher's start run
    // waits for the watcher instead of falling between the two.
    if (Status st = watcher->Arm(); !st) return Fail(Wrap(st.error(), "failed to start watcher"));
  } else {
    logger.Debug("No file watcher in this build; working-tree changes are not recorded");
  }

  // What a crash left of the daemon's own writes: never the user's files.
  // After the arming, which is what the launcher waits for.
  if (!reload) {
    for (const std::string& path :
         treefs::RemoveLeftoverTempFiles(project_root_, [ignore](const std::string& p) {
           return ignore->ShouldIgnoreDir(p) && !ignore->ShouldTraverseDir(p);
         })) {
      logger.Info("Removed leftover temporary file", {{"path", path}});
    }
  }

  // 5. CRDT documents.
  if (Status st = base::MakeDirs(crdtStoragePathFor(episode), kDirMode); !st) {
    return Fail(Wrap(st.error(), "ensure CRDT storage directory"));
  }
  if (Status st = ensureCRDTManager(); !st) {
    return Fail(Wrap(st.error(), "failed to ensure CRDT manager"));
  }
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  if (auto episodes = episode_mgr_.Get()) {
    episodes->SetCRDTManager(std::make_shared<EpisodeFlusher>(crdt));
  }
  if (Status st = crdt->SetActiveEpisode(episode); !st) {
    return Fail(Wrap(st.error(), "failed to set active episode on CRDT manager"));
  }
  crdt->SetOutboxStore(store);
  if (auto engine = crdt->GetBridge()) {
    if (Status st = engine->ReconcileFileMapping(episode); !st) {
      logger.Warn("File mapping reconciliation failed",
                  {{"episode", episode}, {"error", st.error()}});
    }
  }

  const EpisodeRecordParams records{.ProjectRoot = project_root_,
                                    .Journal = journal,
                                    .OutboxWriter = writer,
                                    .SkipList = skip_list_.Get(),
                                    .CRDT = crdt,
                                    .ActiveEpisode = episode,
                                    .BlobCache = blob_cache};
  // 6. Git metadata.
  git_metadata_.Set(options_.Factories.GitMetadata ? options_.Factories.GitMetadata(records)
                                                   : nullptr);
  // 7 to 9. The snapshot service and its git and exchange triggers.
  startSnapshotTriggers(episode);
  // 10. Restores.
  restore_help_.Set(options_.Factories.Restore ? options_.Factories.Restore(records) : nullptr);
  // 11. Timeline.
  timeline_.Set(options_.Factories.Timeline ? options_.Factories.Timeline(records) : nullptr);

  // 12. Side trace database, opened once.
  if (!ambrel_db_.Get() && options_.Factories.SideDatabase) {
    auto db = options_.Factories.SideDatabase(base::path::Join(project_root_, ".quirn"));
    if (!db) {
      ComponentLog("ambreldb").Error("Failed to open ambrel database", {{"error", db.error()}});
    } else {
      ambrel_db_.Set(*db);
      startAmbrelFill(ctx, episode);
    }
  }
  // 13. The LLM client factory follows the configuration; the Ask service.
  startAskService(episode);
  // 14. Credits.
  if (Status st = initializeCreditsClient(); !st) {
    ComponentLog("credits").Warn("Credits initialization skipped", {{"error", st.error()}});
  }
  // 15. Full-text index.
  startFTSIndexer(ctx, episode);

  // 26, at a first start: the socket opens before the scans of the tree, so
  // that the daemon answers at once at any project size; the launcher
  // returns once it answers, the watches being in place by then. At a switch
  // it opens in its usual place, after the episode's tree is written.
  if (!reload) {
    if (Error err; !startRPCServer(&err, /*hold=*/true)) {
      return Fail(Wrap(err, "failed to start RPC server"));
    }
  }

  // A first start has no catch-up run after its baseline, so the watcher
  // records from now on, beside the bootstrap's scan; a later start's run
  // and the watcher take turns (see noteCaughtUp).
  bool watching = false;
  if (watcher && catchup && !reload) {
    if (auto due = catchup->BaselineDue(ctx); due && *due) {
      if (Status st = watcher->Start(); !st) {
        return Fail(Wrap(st.error(), "failed to start watcher"));
      }
      watching = true;
    }
  }

  // The bootstrap's scan (the first start's baseline) after the arming: a
  // change it takes into the baseline is still handed to the watcher.
  if (catchup) {
    auto bootstrap = catchup->Bootstrap(ctx);
    if (!bootstrap) {
      logger.Error("Catchup bootstrap error", {{"error", bootstrap.error()}});
    } else if (!bootstrap->AlreadyReady) {
      logger.Info("Catchup baseline initialised", {{"fileCount", bootstrap->FileCount}});
    }
    auto dirty = catchup->IsDirty();
    if (!dirty) {
      logger.Warn("Catchup dirty check failed", {{"error", dirty.error()}});
    } else if (*dirty && !reload) {
      // The catch-up run below compares the disk with the stored snapshot and
      // replaces it afterwards; refreshing first would hide the changes that an
      // interrupted run or update found but never journalled.
      logger.Info("Catchup snapshot dirty; the catchup run compares against it");
    }
    // At a switch the snapshot is refreshed once the tree holds the
    // episode's files, below.
  }

  // 16. Workspace.
  if (!config_.DisableMaterializer) {
    QUIRN_RETURN_IF_ERROR(materializeWorkspace(
        episode, WorkspacePass{.Leaving = leaving, .KeepOfflineEdits = !reload}));
  }
  // A switch: the snapshot now describes the tree as the episode holds it,
  // so a start after a crash compares against that, not against the tree
  // of the episode's last run.
  if (catchup && reload) {
    auto manifest = catchup->RefreshSnapshot(ctx);
    if (!manifest) {
      logger.Error("Failed to refresh catchup snapshot after switch",
                   {{"error", manifest.error()}});
    }
  }

  // 17 to 19. Catch-up run and the lifecycle entry.
  actor::Info actor = newActorResolver()->Get();
  std::map<std::string, std::string> started{{"hostname", actor.Hostname},
                                             {"username", actor.Username},
                                             {"pid", std::to_string(::getpid())},
                                             {"episode", episode}};
  runCatchup(ctx, episode, reload, started);
  recordLifecycle(ctx, "daemon_started", std::move(started));

  // 22. Materializer.
  if (config_.DisableMaterializer) {
    logger.Info("Materializer disabled via config - Git owns file content on disk");
  } else {
    startMaterializer();
  }

  // 23. Subscribers and the correlation engine.
  refreshOutboxHandlers();
  startCorrelationEngine();

  // 24. Start the file watcher.
  if (watcher && !watching) {
    if (Status st = watcher->Start(); !st) return Fail(Wrap(st.error(), "failed to start watcher"));
  }

  // 25. Agent observer.
  startAgentObserver();

  // 26 to 33. The socket (at a switch), the daemon's own client and what
  // needs it.
  if (reload) {
    if (Error err; !startRPCServer(&err, /*hold=*/false)) {
      return Fail(Wrap(err, "failed to start RPC server"));
    }
  }
  connectSelfClient();
  // Everything a request may need is in place.
  if (auto server = rpc_server_.Get()) server->ReleaseRequests();

  // 34. Remote sync.
  startRemoteSync(episode);

  // 35.
  cleanup.m = nullptr;
  {
    std::lock_guard lock(active_episode_mu_);
    active_episode_ = episode;
  }
  return Ok();
}

void Manager::runCatchup(const base::Context& ctx, const std::string& episode, bool reload,
                         std::map<std::string, std::string>& started_payload) {
  std::shared_ptr<CatchupService> catchup = catchup_mgr_.Get();
  if (!catchup) return;
  log::Logger logger = ComponentLog("manager");
  std::shared_ptr<journal::SQLiteJournal> journal = journal_.Get();

  // 17. The offline window starts at the last clean stop, else at the
  // newest entry.
  base::Time offline_start = base::kZeroTime;
  if (auto stopped = lastLifecycleTimestamp(ctx, "daemon_stopped"); !stopped) {
    logger.Error("Failed to read last daemon_stopped entry", {{"error", stopped.error()}});
  } else {
    offline_start = *stopped;
  }
  if (base::IsZero(offline_start) && journal) {
    if (auto latest = journal->GetLatest(ctx); latest) {
      offline_start = latest->Timestamp;
    } else if (!latest.error().Is(journal::ErrEntryNotFound)) {
      logger.Warn("Failed to determine offline window from journal", {{"error", latest.error()}});
    }
  }

  // 18. The run itself, not at an episode switch.
  if (reload) {
    logger.Info("Skipping catchup run during episode reload", {{"episode", episode}});
    return;
  }

  actor::Info actor = newActorResolver()->Get();
  CatchupRunOptions options{.Reason = "daemon_startup",
                            .Hostname = actor.Hostname,
                            .Username = actor.Username,
                            .OfflineStart = offline_start,
                            .OfflineEnd = clock().Now()};
  auto run = catchup->Run(ctx, options);
  if (!run) {
    logger.Error("Catchup run error", {{"error", run.error()}});
    started_payload["catchupError"] = run.error().message();
    return;
  }
  if (run->Ops.empty()) return;
  const journal::CatchupSession& session = run->Session;
  logger.Info("Catchup session captured changes",
              {{"sessionId", session.SessionID},
               {"totalChanges", static_cast<int64_t>(run->Ops.size())},
               {"creates", session.CreateCount},
               {"modifies", session.ModifyCount},
               {"deletes", session.DeleteCount},
               {"renames", session.RenameCount}});
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  for (const CatchupOperation& op : run->Ops) {
    crdt::FileChange change;
    change.FilePath = op.Path;
    change.ExchangeID = session.SessionID;
    change.ChangeType = op.Type;
    if (op.Type != "delete") change.Content = op.Content;
    change.Timestamp = base::IsZero(op.Timestamp) ? clock().Now() : op.Timestamp;
    change.SessionID = session.SessionID;
    change.AgentType = "offline-catchup";
    change.AgentModel = "offline-catchup";
    change.ActorHost = session.Hostname;
    change.UserPrompt = "Offline catchup session " + session.SessionID;
    change.Source = "catchup";
    if (op.Type == "rename") {
      // A rename carries no content: the document moves to the new path with
      // the file's current text, so a later start does not write the new
      // path empty or bring the old one back.
      change.OldFilePath = op.PrevPath;
      auto content = pathutil::ReadFileInsideRoot(project_root_, op.Path);
      auto doc = crdt->GetDocumentIDForFileInEpisode(episode, op.PrevPath);
      if (doc && !doc->empty()) {
        // With the content at hand the save below records the move; without
        // it the move is recorded on its own.
        Status st = content ? crdt->MoveFileMapping(episode, op.PrevPath, op.Path, *doc)
                            : crdt->UpdateFileMapping(episode, op.PrevPath, op.Path, *doc);
        if (!st) {
          logger.Error("Failed to move document for offline rename",
                       {{"filePath", op.Path}, {"oldPath", op.PrevPath}, {"error", st.error()}});
        }
      }
      if (!content) {
        // Nothing was saved: the watcher's waiting notice of this write
        // must still record it.
        logger.Error("Failed to read renamed file for CRDT change",
                     {{"filePath", op.Path}, {"error", content.error()}});
        continue;
      }
      change.Content = std::move(*content);
    }
    if (Status st = crdt->SaveFileChange(change); !st) {
      logger.Error("Failed to persist CRDT change", {{"filePath", op.Path}, {"error", st.error()}});
      continue;
    }
    noteCaughtUp(op, change.Content);
  }
  started_payload["catchupSessionId"] = session.SessionID;
  started_payload["catchupOps"] = std::to_string(run->Ops.size());
  if (!run->Manifest.empty()) started_payload["manifestHash"] = run->Manifest;
}

void Manager::noteCaughtUp(const CatchupOperation& op, const std::optional<std::string>& content) {
  std::shared_ptr<EpisodeFileWatcher> watcher = watcher_.Get();
  if (!watcher) return;
  // The run journalled this change: the armed watcher holds the notification
  // of the same write, which must not record it again.
  if (op.Type == "delete") {
    watcher->NoteRecorded(op.Path, "");
    return;
  }
  if (op.Type == "rename") watcher->NoteRecorded(op.PrevPath, "");
  std::string hash = op.ContentHash;
  if (hash.empty() && content) hash = base::Sha256Hex(*content);
  if (!hash.empty()) watcher->NoteRecorded(op.Path, hash);
}

void Manager::startAgentObserver() {
  auto crdt = crdt_manager_.Get();
  std::shared_ptr<agentobserver::Observer> observer =
      agentobserver::NewObserver(journal_.Get(), journal_writer_.Get(), newActorResolver(),
                                 agentobserver::AdaptCrdtManager(crdt), project_root_);
  observer->SetOutboxStore(outbox_store_.Get());
  // Taken before the providers' watches are in place (and before the
  // service counts as started): a session written from here on is read at
  // once, even when no event of it reaches a watch; so is one written since
  // the last run stopped (or, after a crash, began), whose last lines no
  // run may have read. Until this run stops, its start is the point.
  const timespec now = tarnwick::spi::FileClockNow();
  const timespec since = ReadAgentsReadSince(project_root_).value_or(now);
  WriteAgentsReadSince(project_root_, now);
  auto [cancel_ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Context ctx = tarnwick::spi::WithWatchStart(cancel_ctx, since);
  std::thread watch([ctx, observer, root = project_root_] {
    Status st = tarnwick::utils::WatchAgents(
        ctx, root, false,
        [observer](const std::string& provider, const tarnwick::spi::AgentChatSession& session) {
          observer->HandleSessionUpdate(provider, session);
        });
    if (!st && !st.error().Is(base::ErrCanceled) && !ctx.Done()) {
      ComponentLog("agent-observer").Error("Agent observer error", {{"error", st.error()}});
    }
  });
  agent_observer_.Set(std::make_shared<BackgroundTask>(cancel, std::move(watch)));
  ComponentLog("agent-observer")
      .Info("Tarnwick agent observer started (writing to journal with SourceAgent)");
}

bool Manager::startRPCServer(Error* err, bool hold) {
  log::Logger logger = ComponentLog("manager");
  if (!options_.Factories.RPC) {
    logger.Debug("No RPC server in this build; the daemon socket is not opened");
    return true;
  }
  const std::string socket = base::path::Join(project_root_, ".quirn/daemon.sock");
  (void)::unlink(socket.c_str());
  std::shared_ptr<RPCServer> server =
      options_.Factories.RPC(RPCServerParams{.Manager = this,
                                             .SocketPath = socket,
                                             .CRDT = crdt_manager_.Get(),
                                             .GitMetadata = git_metadata_.Get()});
  if (!server) {
    *err = Error("RPC server not built");
    return false;
  }
  rpc_server_.Set(server);
  if (hold) server->HoldRequests();
  if (Status st = server->Start(); !st) {
    *err = st.error();
    return false;
  }
  return true;
}

void Manager::connectSelfClient() {
  // Without a server: as after a self client that cannot connect, no
  // enrichers, digest analyzer or Slack, and no second start of the
  // correlation engine.
  if (!rpc_server_.Get()) return;
  const std::string socket = base::path::Join(project_root_, ".quirn/daemon.sock");
  std::shared_ptr<SelfRPCClient> client =
      options_.Factories.SelfClient ? options_.Factories.SelfClient(socket) : nullptr;
  Status connected = client ? client->Connect() : Status(Fail("no RPC client in this build"));
  if (!connected) {
    ComponentLog("enrichment")
        .Warn("Failed to connect RPC client for enrichment", {{"error", connected.error()}});
    return;
  }
  self_client_.Set(client);
  // 28, 29. The decision cards; 30, 31. the session summaries and the
  // digest analyzer; 32. Slack over them.
  const EnrichmentCompletions completions = enrichmentCompletions();
  startDecisionEnrichment(*client, completions);
  startSessionEnrichment(completions);
  startSlack();
  // 33. The engine again, now with whatever the enrichers brought.
  startCorrelationEngine();
}

void Manager::startRemoteSync(const std::string& episode) {
  log::Logger logger = ComponentLog("remote_sync");
  if (!config_.Remote.Enabled) {
    if (auto watcher = watcher_.Get()) watcher->MarkInitialSyncDone();
    return;
  }
  const std::string& url = config_.Remote.URL;
  if (!IsRemoteSyncURL(url)) {
    logger.Warn("Invalid remote sync URL scheme", {{"url", url}});
    return;
  }
  logger.Info("Remote sync enabled", {{"url", url}});
  if (Status st = connectRemoteSync(url, config_.Remote.Port, episode, false); !st) {
    logger.Error("Remote sync failed to initialize", {{"error", st.error()}});
  }
}

Status Manager::connectRemoteSync(const std::string& url, std::optional<int64_t> port,
                                  const std::string& episode, bool switched) {
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  std::shared_ptr<automerge::AutomergeEngine> engine = crdt ? crdt->GetBridge() : nullptr;
  const RemoteSyncFactories& factories = options_.Factories.Remote;
  Result<std::shared_ptr<RemoteSync>> built = Fail("remote sync is not built into this program");
  if (factories.NewSync) {
    built = factories.NewSync(
        RemoteSyncParams{.URL = url,
                         .Port = port,
                         .Engine = engine,
                         .EpisodeManager = episode_mgr_.Get(),
                         .ActiveEpisode = episode,
                         .AllowInsecureFallback = config_.Remote.AllowInsecureFallback});
  }
  if (!built) return Fail(built.error());
  std::shared_ptr<RemoteSync> sync = *built;
  remote_sync_.Set(sync);
  // Switched on at run time, received files are written only with a skip
  // list, so the watcher never journals them as local edits.
  std::shared_ptr<service::SkipList> skip = skip_list_.Get();
  if (factories.NewPostSyncFileHandler && (!switched || (skip && crdt))) {
    sync->SetPostSyncFileHandler(factories.NewPostSyncFileHandler(
        PostSyncFileHandlerParams{.ProjectRoot = project_root_,
                                  .SkipList = skip,
                                  .Engine = engine,
                                  .ActiveEpisode = episode,
                                  .DisableMaterializer = config_.DisableMaterializer}));
  }
  if (factories.NewPostSyncSessionHandler) {
    std::shared_ptr<PostSyncSessionHandler> sessions = factories.NewPostSyncSessionHandler(
        PostSyncSessionHandlerParams{.ConfigDir = base::path::Join(project_root_, ".quirn"),
                                     .Engine = engine,
                                     .ActiveEpisode = episode});
    if (sessions) {
      std::weak_ptr<crdt::Manager> weak_crdt = crdt;
      sessions->SetOnMappingUpdate([weak_crdt](const std::string& ep, const std::string& session_id,
                                               const std::string& document_id) {
        if (auto c = weak_crdt.lock())
          c->UpdateAgentSessionMappingInMemory(ep, session_id, document_id);
      });
      // The document manager writes the same file: the handler writes it
      // under the manager's lock, so neither drops the other's entry.
      sessions->SetMappingWriter(
          [weak_crdt](const std::string& ep, const std::string& session_id,
                      const std::string& document_id) -> Result<remote::SessionMappingWrite> {
            auto c = weak_crdt.lock();
            if (!c) return Fail("document manager stopped");
            QUIRN_ASSIGN_OR_RETURN(auto merged,
                                   c->MergeAgentSessionMapping(ep, session_id, document_id));
            return remote::SessionMappingWrite{
                .Written = merged.Written, .Path = "", .Corrupt = std::move(merged.Corrupt)};
          });
      sync->SetPostSyncSessionHandler(sessions);
    }
  }
  configureBlobSync(sync, url, port, episode);
  // The callbacks run on the sync's and the document manager's own tasks and
  // act on whatever the manager holds at that moment (nothing after a stop).
  std::weak_ptr<Manager> self = weak_from_this();
  sync->SetOnInitialSyncDone([self] {
    auto m = self.lock();
    if (!m) return;
    if (auto watcher = m->watcher_.Get()) watcher->MarkInitialSyncDone();
  });
  auto sync_document = [self](const std::string& ep, const std::string& document_id) {
    auto m = self.lock();
    if (!m) return;
    if (auto remote = m->remote_sync_.Get()) remote->SyncDocument(document_id, ep);
  };
  if (crdt) {
    crdt->SetOnFileChangeSync(sync_document);
    crdt->SetOnSessionChangeSync(sync_document);
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread start([sync, ctx = ctx] {
    if (Status st = sync->Start(ctx); !st) {
      ComponentLog("remote_sync").Error("Remote sync connection error", {{"error", st.error()}});
    }
  });
  remote_sync_task_.Set(std::make_shared<BackgroundTask>(cancel, std::move(start)));
  return Ok();
}

void Manager::stopEpisodeServices(bool full) {
  log::Logger logger = ComponentLog("manager");
  // The agent observer stops first (its step 6 below finds nothing to do):
  // its watches read what the agents wrote last as they stop, so those
  // hints are in the journal before the open changes are decided. What is
  // written from the moment the stop began is read by the next start.
  if (auto task = agent_observer_.Take()) {
    const timespec stop_began = tarnwick::spi::FileClockNow();
    task->Stop();
    WriteAgentsReadSince(project_root_, stop_began);
  }
  // Changes still waiting for attribution are decided now, while the outbox
  // still carries their messages: their fallback timers die with the
  // engine. What the time allows not is decided by the next start.
  if (auto engine = correlation_.Get()) {
    auto [limited, cancel] = base::WithTimeout(base::Context::Background(), kStopDecisionLimit);
    engine->DecideOpenChanges(limited);
    cancel();
  }
  // 1. The catch-up snapshot takes from the tree only what the record
  // holds: a change the watcher has not journalled yet, or whose
  // attribution did not finish, keeps its old row, so the next start's
  // catch-up run still finds it. A plain rescan would take it for known.
  if (full) {
    if (auto catchup = catchup_mgr_.Get()) {
      auto manifest = catchup->RefreshSnapshotFromRecord(
          base::Context::Background(), [crdt = crdt_manager_.Get(), episode = RunningEpisode()](
                                           const std::string& path, const std::string& hash) {
            return crdt && RecordHolds(*crdt, episode, path, hash);
          });
      if (!manifest) {
        logger.Error("Failed to refresh catchup snapshot on shutdown",
                     {{"error", manifest.error()}});
      } else if (!manifest->empty()) {
        logger.Info("Catchup snapshot refreshed on shutdown", {{"manifest", *manifest}});
      }
    }
  }
  // 2, 3. The outbox (and the full-text indexer with it).
  stopFTSIndexer();
  stopOutbox();
  fts_indexer_.Set(nullptr);
  fts_indexer_impl_.Set(nullptr);
  // The cards and summaries being written end while the journal they go to
  // is open; the ones not written yet wait for the next start.
  if (auto enricher = enricher_.Get()) enricher->Stop();
  if (auto enricher = session_enricher_.Get()) enricher->Stop();
  // 4. The lifecycle entry; its outbox message waits for the next run.
  if (full && journal_.Get()) {
    actor::Info actor = newActorResolver()->Get();
    recordLifecycle(base::Context::Background(), "daemon_stopped",
                    std::map<std::string, std::string>{{"hostname", actor.Hostname},
                                                       {"username", actor.Username},
                                                       {"pid", std::to_string(::getpid())},
                                                       {"episode", RunningEpisode()}});
  }
  // 5. Correlation engine (its reference stays for the next start).
  if (auto task = correlation_task_.Take()) task->Stop();
  // Its fallback timers would otherwise decide changes beside the next engine.
  if (auto engine = correlation_.Get()) engine->Stop();
  // 6. Agent observer: its watch ends before the journal it writes to closes.
  if (auto task = agent_observer_.Take()) task->Stop();
  // 7. Materializer.
  materializer_.Set(nullptr);
  if (auto materializer = materializer_impl_.Take()) materializer->Stop();
  // 8. Remote sync.
  stopRemoteConnection({});
  // 9. RPC server.
  self_client_.Set(nullptr);
  if (auto server = rpc_server_.Take()) {
    if (Status st = server->Stop(); !st)
      logger.Error("Failed to stop RPC server", {{"error", st.error()}});
    std::lock_guard lock(retired_rpc_mu_);
    retired_rpc_servers_.push_back(std::move(server));
  }
  // 10. File watcher.
  if (auto watcher = watcher_.Take()) {
    if (Status st = watcher->Stop(); !st) {
      logger.Error("Failed to stop filesystem watcher", {{"error", st.error()}});
    }
  }
  if (full) {
    // 11, 12. Git and exchange watchers.
    stopSnapshotTriggers();
    // 13. Side trace database, once its fill has ended.
    if (auto task = ambrel_fill_.Take()) task->Stop();
    if (auto db = ambrel_db_.Take()) {
      if (Status st = db->Close(); !st)
        logger.Error("Failed to close AmbrelDB", {{"error", st.error()}});
    }
    // 14. Documents.
    if (auto crdt = crdt_manager_.Take()) {
      if (Status st = crdt->Shutdown(); !st) {
        logger.Error("Failed to shutdown CRDT manager", {{"error", st.error()}});
      }
      if (auto episodes = episode_mgr_.Get()) episodes->SetCRDTManager(nullptr);
    }
  }
  // 15. Journal.
  if (auto journal = journal_.Take()) {
    if (Status st = journal->Close(base::Context::Background()); !st) {
      logger.Warn("Failed to close journal", {{"error", st.error()}});
    }
  }
  // 16. What holds the episode's journal: the enrichers and the Slack
  // handlers.
  journal_writer_.Set(nullptr);
  slack_poster_.Set(nullptr);
  slack_doc_sync_.Set(nullptr);
  enricher_.Set(nullptr);
  session_enricher_.Set(nullptr);
  session_reader_.Set(nullptr);
  digest_analyzer_.Set(nullptr);
  ask_.Set(nullptr);
  // 17.
  if (full) catchup_mgr_.Set(nullptr);
}

// ---- the materializer (start-up step 22)

void Manager::startMaterializer() {
  auto materializer = NewMaterializer(MaterializerParams{.CRDT = crdt_manager_.Get(),
                                                         .SkipList = skip_list_.Get(),
                                                         .ProjectRoot = project_root_,
                                                         .BlobCache = blob_cache_.Get(),
                                                         .Clock = options_.Clock,
                                                         .Rules = treeRules()});
  materializer->SetOutboxStore(outbox_store_.Get());
  materializer->Start();
  materializer_.Set(materializer);
  if (auto old = materializer_impl_.Exchange(materializer)) old->Stop();
}

}  // namespace quirn::service
