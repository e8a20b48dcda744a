// The components of an episode's services that other packages provide, as
// the service manager sees them: one small interface each, with exactly the
// operations the manager and its neighbours call, and a factory that the
// providing package installs (see DefaultFactories). A component without a
// factory stays off, and the start-up takes the path it takes for a component
// that is switched off or failed to build.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/actor/actor.h"
#include "pkg/automerge/engine.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/blob/blob.h"
#include "pkg/crdt/document.h"
#include "pkg/enrichment/records.h"
#include "pkg/episode/manager.h"
#include "pkg/journal/entry.h"
#include "pkg/journal/journal.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/outbox/store.h"
#include "pkg/remote/postsync_file_handler.h"
#include "pkg/remote/postsync_session_handler.h"
#include "pkg/remote/sync.h"
#include "pkg/service/config.h"
#include "pkg/service/provenance/ambrel_db.h"
#include "pkg/service/watcher/file_watcher.h"
#include "pkg/service/watcher/ignore_manager.h"
#include "pkg/service/watcher/skip_list.h"

namespace quirn::client {
class RPCClient;
}

namespace quirn::service {

class Manager;
class SlackSessionHandler;

// ---------------------------------------------------------------------------
// Catch-up: the stored snapshot of the project tree and the run that records
// the changes made while no daemon ran.

struct CatchupBootstrapResult {
  bool AlreadyReady = false;
  int64_t FileCount = 0;
  std::string ManifestHash;
  bool Rebuilt = false;
  std::chrono::nanoseconds Duration{0};
};

struct CatchupRunOptions {
  std::string Reason;
  std::string Hostname;
  std::string Username;
  base::Time OfflineStart = base::kZeroTime;  // zero when unknown
  base::Time OfflineEnd = base::kZeroTime;
};

struct CatchupOperation {
  std::string Type;  // "create", "modify", "delete" or "rename"
  std::string Path;  // relative; the new path of a rename
  std::string PrevPath;
  std::string ContentHash;
  int64_t Size = 0;
  uint32_t Mode = 0;
  base::Time Timestamp = base::kZeroTime;
  std::string Content;  // bytes; empty for rename and delete
};

struct CatchupRunResult {
  journal::CatchupSession Session;  // zero when there was nothing to record
  std::vector<CatchupOperation> Ops;
  std::string Manifest;
};

// The whole catch-up component; the file watcher sees only its snapshot
// calls (CatchupManager).
class CatchupService : public CatchupManager {
 public:
  // The first snapshot of the tree, unless one is complete.
  virtual Result<CatchupBootstrapResult> Bootstrap(const base::Context& ctx) = 0;
  // Whether Bootstrap will take the baseline now, which no catch-up run
  // then follows; by default, no.
  virtual Result<bool> BaselineDue(const base::Context& ctx) {
    (void)ctx;
    return false;
  }
  // Whether an update of the stored snapshot did not finish.
  virtual Result<bool> IsDirty() = 0;
  // Rescans the tree and replaces the snapshot; the new manifest hash.
  virtual Result<std::string> RefreshSnapshot(const base::Context& ctx) = 0;
  // Whether the record holds the path (relative) with this content hash as
  // its newest version; an empty hash asks whether it holds the path absent.
  using RecordedTest =
      std::function<bool(const std::string& relative_path, const std::string& content_hash)>;
  // The same rescan, taking from the tree only what the record holds; a
  // change the record lacks keeps its stored row for the next run to find.
  virtual Result<std::string> RefreshSnapshotFromRecord(const base::Context& ctx,
                                                        const RecordedTest& recorded) = 0;
  virtual Result<CatchupRunResult> Run(const base::Context& ctx,
                                       const CatchupRunOptions& options) = 0;
};

// A test of an absolute path against the ignore rules.
using PathTest = std::function<bool(const std::string& absolute_path)>;

struct CatchupManagerParams {
  std::string ProjectRoot;
  std::shared_ptr<journal::Journal> Journal;
  std::shared_ptr<journal::OutboxWriter> OutboxWriter;  // may be null
  PathTest IgnoreFile;
  PathTest IgnoreDir;
  PathTest TraverseIgnoredDir;
  // Where the run keeps offline changes that are not text; may be null.
  std::shared_ptr<blob::Cache> BlobCache;
};

using CatchupManagerFactory =
    std::function<Result<std::shared_ptr<CatchupService>>(const CatchupManagerParams&)>;

// ---------------------------------------------------------------------------
// Correlation engine: ties each file change to the exchange that caused it.

struct CorrelationStats {
  int64_t Matched = 0;
  int64_t Unmatched = 0;
  int64_t Conflicts = 0;
  int64_t TotalScore = 0;
};

class CorrelationEngine {
 public:
  virtual ~CorrelationEngine() = default;
  virtual void SetOutboxStore(std::shared_ptr<outbox::Store> store) = 0;
  virtual void SetPollInterval(std::chrono::nanoseconds interval) = 0;
  // Polls until the context ends.
  virtual void Run(const base::Context& ctx) = 0;
  virtual Status ProcessStreamEvent(const base::Context& ctx, const journal::Entry& entry) = 0;
  virtual Status ProcessHintEvent(const base::Context& ctx, const journal::Entry& entry) = 0;
  virtual CorrelationStats Stats() const = 0;
  // Decides every change still waiting for attribution (a known hint wins,
  // else manual), within the context's time; before a stop.
  virtual void DecideOpenChanges(const base::Context& ctx) { (void)ctx; }
  // Ends the engine's own background work when it is replaced.
  virtual void Stop() {}
};

struct CorrelationEngineParams {
  std::shared_ptr<journal::Journal> Journal;
  std::shared_ptr<crdt::Manager> CRDT;
  std::string ActiveEpisode;
  std::string ProjectRoot;  // the WithProjectRoot option
  // The WithOnMatch option: called with the exchange id of each match; empty
  // when not given.
  std::function<void(const std::string& exchange_id)> OnMatch;
  std::shared_ptr<base::Clock> Clock;  // null: the real clock
  // The WithRelabelWindow option; not positive keeps the engine's own.
  std::chrono::nanoseconds RelabelWindow{0};
};

using CorrelationEngineFactory =
    std::function<std::shared_ptr<CorrelationEngine>(const CorrelationEngineParams&)>;

// ---------------------------------------------------------------------------
// Git notes writer, restores and the decision timeline: built by the manager
// at every start and handed to the RPC methods; the manager calls nothing on
// them itself.

class GitMetadataSync;
class RestoreHelper;
class TimelineService;

struct EpisodeRecordParams {
  std::string ProjectRoot;
  std::shared_ptr<journal::Journal> Journal;
  std::shared_ptr<journal::OutboxWriter> OutboxWriter;  // may be null
  std::shared_ptr<service::SkipList> SkipList;
  std::shared_ptr<crdt::Manager> CRDT;
  std::string ActiveEpisode;
  std::shared_ptr<blob::Cache> BlobCache;  // may be null
};

using GitMetadataSyncFactory =
    std::function<std::shared_ptr<GitMetadataSync>(const EpisodeRecordParams&)>;
using RestoreHelperFactory =
    std::function<std::shared_ptr<RestoreHelper>(const EpisodeRecordParams&)>;
using TimelineServiceFactory =
    std::function<std::shared_ptr<TimelineService>(const EpisodeRecordParams&)>;

// ---------------------------------------------------------------------------
// The side trace database <root>/.quirn/ambrel.db (AmbrelDB and its rows
// are declared in ambrel_db.h).

// Opens (creating the folder and schema) ambrel.db in `folder`.
using AmbrelDBFactory = std::function<Result<std::shared_ptr<AmbrelDB>>(const std::string& folder)>;

// ---------------------------------------------------------------------------
// The daemon's RPC socket and the daemon's own client of it.

class RPCServer {
 public:
  virtual ~RPCServer() = default;
  // Listens on the socket and accepts connections.
  virtual Status Start() = 0;
  // Closes the listener and every connection.
  virtual Status Stop() = 0;
  // From Hold until Release, requests other than the status wait: the
  // socket opens before the start-up has built what they need.
  virtual void HoldRequests() {}
  virtual void ReleaseRequests() {}
};

struct RPCServerParams {
  service::Manager* Manager = nullptr;  // outlives the server
  std::string SocketPath;
  std::shared_ptr<crdt::Manager> CRDT;
  std::shared_ptr<service::GitMetadataSync> GitMetadata;  // may be null
};

using RPCServerFactory = std::function<std::shared_ptr<RPCServer>(const RPCServerParams&)>;

class SelfRPCClient {
 public:
  virtual ~SelfRPCClient() = default;
  // Dials the socket and starts reading replies.
  virtual Status Connect() = 0;
  // The connected client, for the components that read the daemon's own
  // methods (the decision cards' timeline); null when there is none.
  virtual std::shared_ptr<client::RPCClient> Client() const { return nullptr; }
};

using SelfRPCClientFactory =
    std::function<std::shared_ptr<SelfRPCClient>(const std::string& socket_path)>;

// ---------------------------------------------------------------------------
// Remote sync with a sync server. The status record, the catalog entry and
// the file handler are remote sync's own.

using RemoteStatus = remote::RemoteStatus;
using EpisodeCatalogEntry = remote::EpisodeCatalogEntry;
// Writes synced file documents into the working tree; the manager only
// builds it and hands it over.
using PostSyncFileHandler = remote::PostSyncFileHandler;

// Blob transfer beside the document sync.
class BlobSync {
 public:
  virtual ~BlobSync() = default;
  virtual void SetAuthTokenProvider(
      std::function<Result<std::string>(const base::Context& ctx)> provider) = 0;
  virtual void SetActiveEpisode(const std::string& episode) = 0;
  // Queues every cached blob of the episode; how many were newly queued.
  virtual Result<int> EnqueueLocalBlobUploads(const std::string& episode) = 0;
  virtual Status Upload(const base::Context& ctx, const std::string& blob_ref) = 0;
  virtual Result<std::string> Download(const base::Context& ctx, const std::string& blob_ref) = 0;
};

struct BlobSyncParams {
  std::string URL;
  std::optional<int64_t> Port;
  std::shared_ptr<blob::Cache> Cache;
  std::string ConfigDir;  // <root>/.quirn
  std::function<bool()> IsConnected;
  std::shared_ptr<automerge::AutomergeEngine> Engine;
  bool DisableMaterializer = false;
  std::string ProjectRoot;
  std::shared_ptr<service::SkipList> SkipList;
  std::string Episode;
};

class PostSyncSessionHandler {
 public:
  virtual ~PostSyncSessionHandler() = default;
  // Called with (episode, session id, document id) after a synced session's
  // mapping was written to disk.
  virtual void SetOnMappingUpdate(
      std::function<void(const std::string& episode, const std::string& session_id,
                         const std::string& document_id)>
          callback) = 0;
  virtual void SetActiveEpisode(const std::string& episode) = 0;
  // The locked merge of the document manager's own mappings, through which
  // the handler then writes the mapping file.
  virtual void SetMappingWriter(remote::SessionMappingWriter writer) { (void)writer; }
};

class RemoteSync {
 public:
  virtual ~RemoteSync() = default;
  // Starts the connection task once; later calls do nothing.
  virtual Status Start(const base::Context& ctx) = 0;
  virtual void Stop() = 0;
  virtual void SyncDocument(const std::string& document_id, const std::string& episode) = 0;
  virtual void SetOnInitialSyncDone(std::function<void()> callback) = 0;
  virtual void SetActiveEpisode(const std::string& episode) = 0;
  virtual RemoteStatus GetStatus() const = 0;
  virtual Result<std::vector<EpisodeCatalogEntry>> EpisodeCatalog(const base::Context& ctx) = 0;
  virtual bool IsConnected() const = 0;
  virtual Result<std::string> GetAuthToken(const base::Context& ctx) = 0;
  virtual void SetPostSyncFileHandler(std::shared_ptr<PostSyncFileHandler> handler) = 0;
  virtual std::shared_ptr<PostSyncFileHandler> GetPostSyncFileHandler() const = 0;
  virtual void SetPostSyncSessionHandler(std::shared_ptr<PostSyncSessionHandler> handler) = 0;
  virtual void SetBlobSync(std::shared_ptr<BlobSync> blob_sync) = 0;
  virtual std::shared_ptr<BlobSync> GetBlobSync() const = 0;
};

struct RemoteSyncParams {
  std::string URL;
  std::optional<int64_t> Port;
  std::shared_ptr<automerge::AutomergeEngine> Engine;  // may be null
  std::shared_ptr<episode::Manager> EpisodeManager;
  std::string ActiveEpisode;
  bool AllowInsecureFallback = false;  // the project's remote.allowInsecureFallback
};

struct PostSyncFileHandlerParams {
  std::string ProjectRoot;
  std::shared_ptr<service::SkipList> SkipList;
  std::shared_ptr<automerge::AutomergeEngine> Engine;
  std::string ActiveEpisode;
  bool DisableMaterializer = false;
};

struct PostSyncSessionHandlerParams {
  std::string ConfigDir;  // <root>/.quirn
  std::shared_ptr<automerge::AutomergeEngine> Engine;
  std::string ActiveEpisode;
};

struct RemoteSyncFactories {
  // Fails for a URL it cannot parse ("invalid remote URL: ...").
  std::function<Result<std::shared_ptr<RemoteSync>>(const RemoteSyncParams&)> NewSync;
  std::function<std::shared_ptr<PostSyncFileHandler>(const PostSyncFileHandlerParams&)>
      NewPostSyncFileHandler;
  std::function<std::shared_ptr<PostSyncSessionHandler>(const PostSyncSessionHandlerParams&)>
      NewPostSyncSessionHandler;
  // Fails for a URL it cannot parse ("parse HTTP base URL: ...").
  std::function<Result<std::shared_ptr<BlobSync>>(const BlobSyncParams&)> NewBlobSync;
};

// ---------------------------------------------------------------------------
// The working-tree watcher of the episode.

class EpisodeFileWatcher {
 public:
  virtual ~EpisodeFileWatcher() = default;
  // The "rename" settings; each window is applied only when above zero.
  virtual void ApplyRenameConfig(const RenameConfig& config) = 0;
  // Puts the watches in place before the start-up's catch-up scan; what
  // changes from then on is handled once Start runs.
  virtual Status Arm() { return Ok(); }
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  // What the start-up's catch-up run recorded for a path while the watcher
  // was armed (an empty hash: recorded as gone), so that a notification
  // still waiting records it no second time.
  virtual void NoteRecorded(const std::string& path, const std::string& content_hash) {
    (void)path;
    (void)content_hash;
  }
  // Lets reconciliation of missed deletes run.
  virtual void MarkInitialSyncDone() = 0;
  virtual WatcherStats GetStats() const { return {}; }
  // Called with the reference of each binary content stored in the blob cache.
  virtual void SetOnBlobUpload(std::function<void(const std::string& blob_ref)> callback) {
    (void)callback;
  }
};

struct FileWatcherParams {
  std::string ProjectRoot;
  std::shared_ptr<IgnoreManager> Ignore;
  std::shared_ptr<journal::Journal> Journal;
  std::shared_ptr<journal::OutboxWriter> OutboxWriter;  // may be null
  std::shared_ptr<service::SkipList> SkipList;
  std::shared_ptr<CatchupService> Catchup;  // may be null
  std::shared_ptr<actor::Resolver> Actor;
  std::shared_ptr<blob::Cache> BlobCache;  // may be null
  std::shared_ptr<base::Clock> Clock;      // null: the real clock
};

using FileWatcherFactory =
    std::function<Result<std::shared_ptr<EpisodeFileWatcher>>(const FileWatcherParams&)>;

// ---------------------------------------------------------------------------
// Slack: the thread of each agent session, and the threads of the watched
// documents.

struct SlackPosterParams {
  std::shared_ptr<journal::Journal> Journal;
  std::shared_ptr<enrichment::SessionHistoryReader> Sessions;
  std::string Token;
  std::string Channel;
  bool PostExchangeDetails = false;
  // Checked by the caller: https, or http to a loopback address.
  std::string APIBase;
};

// Fails with the poster's own argument errors.
using SlackPosterFactory =
    std::function<Result<std::shared_ptr<SlackSessionHandler>>(const SlackPosterParams&)>;

struct SlackDocSyncParams {
  std::shared_ptr<journal::Journal> Journal;
  std::shared_ptr<crdt::Manager> CRDT;
  std::string ProjectRoot;
  std::vector<std::string> WatchedDirs;
  std::string Token;
  std::string Channel;
  // Checked by the caller, as for the poster.
  std::string APIBase;
};

// Fails with the handler's own argument errors.
using SlackDocSyncFactory =
    std::function<Result<std::shared_ptr<SlackSessionHandler>>(const SlackDocSyncParams&)>;

struct SlackFactories {
  SlackPosterFactory Poster;
  SlackDocSyncFactory DocSync;
};

// ---------------------------------------------------------------------------

struct ServiceFactories {
  CatchupManagerFactory Catchup;
  CorrelationEngineFactory Correlation;
  GitMetadataSyncFactory GitMetadata;
  RestoreHelperFactory Restore;
  TimelineServiceFactory Timeline;
  AmbrelDBFactory SideDatabase;
  RPCServerFactory RPC;
  SelfRPCClientFactory SelfClient;
  RemoteSyncFactories Remote;
  FileWatcherFactory FileWatcher;
  SlackFactories Slack;
};

// The factories of the components built into this program.
ServiceFactories DefaultFactories();
// Remote sync's part of them: the sync client, both post-sync handlers and
// the blob client, over the stored sign-in of package auth.
RemoteSyncFactories DefaultRemoteSyncFactories();

}  // namespace quirn::service
