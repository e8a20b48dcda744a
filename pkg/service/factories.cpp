#include <memory>
#include <utility>

#include "pkg/catchup/catchup.h"
#include "pkg/client/rpc_client.h"
#include "pkg/correlation/engine.h"
#include "pkg/log/log.h"
#include "pkg/service/components.h"
#include "pkg/service/manager.h"
#include "pkg/service/outbox_subscribers.h"
#include "pkg/service/provenance/ambrel_db.h"
#include "pkg/service/provenance/git_metadata.h"
#include "pkg/service/rpc/rpc_server.h"
#include "pkg/service/timeline/timeline_service.h"
#include "pkg/service/watcher/file_watcher.h"
#include "pkg/service/workspace/restore_helper.h"
#include "pkg/slack/doc_sync.h"
#include "pkg/slack/poster.h"

namespace quirn::service {
namespace {

class WorkingTreeWatcher final : public EpisodeFileWatcher {
 public:
  explicit WorkingTreeWatcher(std::shared_ptr<FileWatcher> watcher)
      : watcher_(std::move(watcher)) {}
  void ApplyRenameConfig(const RenameConfig& config) override {
    watcher_->ApplyRenameConfig(config);
  }
  Status Arm() override { return watcher_->Arm(); }
  Status Start() override { return watcher_->Start(); }
  Status Stop() override { return watcher_->Stop(); }
  void NoteRecorded(const std::string& path, const std::string& content_hash) override {
    watcher_->NoteRecorded(path, content_hash);
  }
  void MarkInitialSyncDone() override { watcher_->MarkInitialSyncDone(); }
  WatcherStats GetStats() const override { return watcher_->GetStats(); }
  void SetOnBlobUpload(std::function<void(const std::string& blob_ref)> callback) override {
    watcher_->SetOnBlobUpload(std::move(callback));
  }

 private:
  std::shared_ptr<FileWatcher> watcher_;
};

Result<std::shared_ptr<EpisodeFileWatcher>> NewWorkingTreeWatcher(const FileWatcherParams& p) {
  QUIRN_ASSIGN_OR_RETURN(
      std::shared_ptr<FileWatcher> watcher,
      NewFileWatcherWithActor(p.ProjectRoot, p.Ignore, p.Journal, p.OutboxWriter, p.SkipList,
                              p.Catchup, p.Actor, p.BlobCache, p.Clock));
  return std::make_shared<WorkingTreeWatcher>(std::move(watcher));
}

class TreeCatchup final : public CatchupService {
 public:
  explicit TreeCatchup(std::shared_ptr<catchup::Manager> m) : m_(std::move(m)) {}
  Status UpsertSnapshotEntry(const base::Context& ctx,
                             const journal::CatchupSnapshotFile& file) override {
    return m_->UpsertSnapshotEntry(ctx, file);
  }
  Status RemoveSnapshotEntry(const base::Context& ctx, const std::string& path) override {
    return m_->RemoveSnapshotEntry(ctx, path);
  }
  Status ApplySnapshotChanges(const base::Context& ctx,
                              const std::vector<Change>& changes) override {
    std::vector<catchup::SnapshotChange> out;
    out.reserve(changes.size());
    for (const Change& change : changes) out.push_back({change.path, change.row});
    return m_->ApplySnapshotChanges(ctx, out);
  }
  Result<std::optional<std::map<std::string, std::string>>> StoredHashes(
      const base::Context& ctx) override {
    QUIRN_ASSIGN_OR_RETURN(catchup::Baseline rows, m_->StoredSnapshot(ctx));
    std::map<std::string, std::string> hashes;
    for (auto& [path, row] : rows) hashes.emplace(path, std::move(row.ContentHash));
    return std::optional(std::move(hashes));
  }
  Result<CatchupBootstrapResult> Bootstrap(const base::Context& ctx) override {
    // Failed or not, a bootstrap that did not find one complete is this
    // start's baseline: the run after it is left out, as the watcher may be
    // recording beside it already.
    auto bootstrapped = m_->Bootstrap(ctx);
    fresh_baseline_ = !bootstrapped || !bootstrapped->AlreadyReady;
    QUIRN_ASSIGN_OR_RETURN(catchup::BootstrapResult r, std::move(bootstrapped));
    CatchupBootstrapResult out;
    out.AlreadyReady = r.AlreadyReady;
    out.FileCount = r.FileCount;
    out.ManifestHash = std::move(r.ManifestHash);
    out.Rebuilt = r.Rebuilt;
    out.Duration = r.Duration;
    return out;
  }
  Result<bool> BaselineDue(const base::Context& ctx) override { return m_->BootstrapDue(ctx); }
  Result<bool> IsDirty() override { return m_->IsDirty(); }
  Result<std::string> RefreshSnapshot(const base::Context& ctx) override {
    return m_->RefreshSnapshot(ctx);
  }
  Result<std::string> RefreshSnapshotFromRecord(const base::Context& ctx,
                                                const RecordedTest& recorded) override {
    return m_->RefreshSnapshotFromRecord(ctx, recorded);
  }
  Result<CatchupRunResult> Run(const base::Context& ctx,
                               const CatchupRunOptions& options) override {
    if (std::exchange(fresh_baseline_, false)) {
      // The baseline was read moments ago, after the watcher's arming: a
      // second read of every file would find only what changed since, and
      // the armed watcher holds that already.
      log::Default()
          .With("component", "catchup")
          .Info("Skipping catchup run after a fresh baseline");
      return CatchupRunResult{};
    }
    catchup::RunOptions in;
    in.Reason = options.Reason;
    in.Hostname = options.Hostname;
    in.Username = options.Username;
    in.OfflineStart = options.OfflineStart;
    in.OfflineEnd = options.OfflineEnd;
    QUIRN_ASSIGN_OR_RETURN(catchup::RunResult r, m_->Run(ctx, in));
    CatchupRunResult out;
    out.Session = std::move(r.Session);
    out.Manifest = std::move(r.Manifest);
    out.Ops.reserve(r.Ops.size());
    for (catchup::Operation& op : r.Ops) {
      CatchupOperation o;
      o.Type = std::move(op.Type);
      o.Path = std::move(op.Path);
      o.PrevPath = std::move(op.PrevPath);
      o.ContentHash = std::move(op.ContentHash);
      o.Size = op.Size;
      o.Mode = op.Mode;
      o.Timestamp = op.Timestamp;
      o.Content = std::move(op.Content);
      out.Ops.push_back(std::move(o));
    }
    return out;
  }

 private:
  std::shared_ptr<catchup::Manager> m_;
  // Set by a bootstrap that read the tree; the next run reads it no second
  // time. Both are called from the start-up's one task.
  bool fresh_baseline_ = false;
};

Result<std::shared_ptr<CatchupService>> NewTreeCatchup(const CatchupManagerParams& p) {
  QUIRN_ASSIGN_OR_RETURN(std::shared_ptr<catchup::Manager> m,
                         catchup::NewManager(p.ProjectRoot, p.Journal, p.OutboxWriter, p.IgnoreFile,
                                             p.IgnoreDir, p.TraverseIgnoredDir));
  m->SetBlobCache(p.BlobCache);
  return std::make_shared<TreeCatchup>(std::move(m));
}

class AttributionEngine final : public CorrelationEngine {
 public:
  explicit AttributionEngine(std::shared_ptr<correlation::Engine> engine)
      : engine_(std::move(engine)) {}
  void SetOutboxStore(std::shared_ptr<outbox::Store> store) override {
    engine_->SetOutboxStore(std::move(store));
  }
  void SetPollInterval(std::chrono::nanoseconds interval) override {
    engine_->SetPollInterval(interval);
  }
  void Run(const base::Context& ctx) override { engine_->Run(ctx); }
  Status ProcessStreamEvent(const base::Context& ctx, const journal::Entry& entry) override {
    return engine_->ProcessStreamEvent(ctx, entry);
  }
  Status ProcessHintEvent(const base::Context& ctx, const journal::Entry& entry) override {
    return engine_->ProcessHintEvent(ctx, entry);
  }
  CorrelationStats Stats() const override {
    correlation::StatsSnapshot s = engine_->Stats();
    return CorrelationStats{s.Matched, s.Unmatched, s.Conflicts, s.TotalScore};
  }
  void DecideOpenChanges(const base::Context& ctx) override { engine_->DecideOpenChanges(ctx); }
  void Stop() override { engine_->Stop(); }

 private:
  std::shared_ptr<correlation::Engine> engine_;
};

std::shared_ptr<CorrelationEngine> NewAttributionEngine(const CorrelationEngineParams& p) {
  std::vector<correlation::Option> options{correlation::WithProjectRoot(p.ProjectRoot),
                                           correlation::WithClock(p.Clock),
                                           correlation::WithRelabelWindow(p.RelabelWindow)};
  if (p.OnMatch) options.push_back(correlation::WithOnMatch(p.OnMatch));
  return std::make_shared<AttributionEngine>(correlation::NewEngineWithOptions(
      p.Journal, correlation::NewManagerClient(p.CRDT), p.ActiveEpisode, std::move(options)));
}

// The daemon's own client of its socket, for the enrichment service.
class SelfClient final : public SelfRPCClient {
 public:
  explicit SelfClient(const std::string& socket_path)
      : client_(std::make_shared<client::RPCClient>(socket_path)) {}
  Status Connect() override { return client_->Connect(); }
  std::shared_ptr<client::RPCClient> Client() const override { return client_; }

 private:
  std::shared_ptr<client::RPCClient> client_;
};

// The start-up's factories of the git notes writer, the restore helper and
// the RPC server, over the records the manager hands them.
std::shared_ptr<GitMetadataSync> NewGitMetadataSync(const EpisodeRecordParams& params) {
  return std::make_shared<GitMetadataSync>(params.ProjectRoot, params.Journal,
                                           NewGitDocumentReader(params.CRDT), params.ActiveEpisode);
}

std::shared_ptr<RestoreHelper> NewRestoreHelperFromParams(const EpisodeRecordParams& params) {
  return NewRestoreHelper(RestoreHelperOptions{.ProjectRoot = params.ProjectRoot,
                                               .Journal = params.Journal,
                                               .Writer = params.OutboxWriter,
                                               .SkipList = params.SkipList,
                                               .CRDT = params.CRDT,
                                               .ActiveEpisode = params.ActiveEpisode,
                                               .BlobCache = params.BlobCache,
                                               .Clock = nullptr});
}

std::shared_ptr<RPCServer> NewRPCServerFromParams(const RPCServerParams& params) {
  return NewRPCServer(
      RPCServerOptions{.Daemon = params.Manager ? NewManagerRPCDaemon(params.Manager) : nullptr,
                       .SocketPath = params.SocketPath,
                       .CRDT = params.CRDT,
                       .GitMetadata = params.GitMetadata});
}

// The session thread poster as the "slack" subscriber calls it.
class SlackPosterHandler final : public SlackSessionHandler {
 public:
  explicit SlackPosterHandler(std::shared_ptr<slack::Poster> poster) : poster_(std::move(poster)) {}
  Status HandleSessionUpdate(const base::Context& ctx, const outbox::Message& message) override {
    return poster_->HandleSessionUpdate(ctx, message.Payload);
  }

 private:
  std::shared_ptr<slack::Poster> poster_;
};

Result<std::shared_ptr<SlackSessionHandler>> NewSlackPoster(const SlackPosterParams& p) {
  QUIRN_ASSIGN_OR_RETURN(
      std::shared_ptr<slack::Poster> poster,
      slack::NewPoster(p.Journal, p.Sessions, p.Token, p.Channel, p.PostExchangeDetails,
                       slack::PosterSettings{.APIBase = p.APIBase}));
  return std::make_shared<SlackPosterHandler>(std::move(poster));
}

// The document manager as the document threads ask it: only the paths.
class CRDTExchangeFiles final : public slack::ExchangeFileSource {
 public:
  explicit CRDTExchangeFiles(std::shared_ptr<crdt::Manager> crdt) : crdt_(std::move(crdt)) {}
  Result<std::vector<std::string>> GetExchangeFiles(const std::string& episode,
                                                    const std::string& exchange_id) override {
    QUIRN_ASSIGN_OR_RETURN(std::vector<crdt::FileChange> changes,
                           crdt_->GetExchangeFiles(episode, exchange_id));
    std::vector<std::string> paths;
    paths.reserve(changes.size());
    for (crdt::FileChange& change : changes) paths.push_back(std::move(change.FilePath));
    return paths;
  }

 private:
  std::shared_ptr<crdt::Manager> crdt_;
};

// The document threads as the "slack-doc-sync" subscriber calls them.
class SlackDocSyncSubscriber final : public SlackSessionHandler {
 public:
  explicit SlackDocSyncSubscriber(std::shared_ptr<slack::DocSyncHandler> handler)
      : handler_(std::move(handler)) {}
  Status HandleSessionUpdate(const base::Context& ctx, const outbox::Message& message) override {
    return handler_->HandleSessionUpdate(ctx, message.Payload);
  }

 private:
  std::shared_ptr<slack::DocSyncHandler> handler_;
};

Result<std::shared_ptr<SlackSessionHandler>> NewSlackDocSync(const SlackDocSyncParams& p) {
  std::shared_ptr<slack::ExchangeFileSource> files;
  if (p.CRDT) files = std::make_shared<CRDTExchangeFiles>(p.CRDT);
  QUIRN_ASSIGN_OR_RETURN(
      std::shared_ptr<slack::DocSyncHandler> handler,
      slack::NewDocSyncHandler(p.Journal, std::move(files), p.ProjectRoot, p.WatchedDirs, p.Token,
                               p.Channel, slack::PosterSettings{.APIBase = p.APIBase}));
  return std::make_shared<SlackDocSyncSubscriber>(std::move(handler));
}

}  // namespace

// Each package that provides one of these components installs its factory
// here; the start-up never changes for it.
ServiceFactories DefaultFactories() {
  ServiceFactories factories;
  factories.Catchup = NewTreeCatchup;
  factories.FileWatcher = NewWorkingTreeWatcher;
  factories.Correlation = NewAttributionEngine;
  factories.GitMetadata = NewGitMetadataSync;
  factories.SideDatabase = [](const std::string& folder) -> Result<std::shared_ptr<AmbrelDB>> {
    QUIRN_ASSIGN_OR_RETURN(std::shared_ptr<SQLiteAmbrelDB> db, OpenAmbrelDB(folder));
    return std::shared_ptr<AmbrelDB>(std::move(db));
  };
  factories.Restore = NewRestoreHelperFromParams;
  factories.Timeline = [](const EpisodeRecordParams& p) {
    return std::make_shared<TimelineService>(p.CRDT, p.Journal, nullptr, p.ActiveEpisode);
  };
  factories.RPC = NewRPCServerFromParams;
  factories.Remote = DefaultRemoteSyncFactories();
  factories.Slack = SlackFactories{.Poster = NewSlackPoster, .DocSync = NewSlackDocSync};
  factories.SelfClient = [](const std::string& socket_path) -> std::shared_ptr<SelfRPCClient> {
    return std::make_shared<SelfClient>(socket_path);
  };
  return factories;
}

}  // namespace quirn::service
