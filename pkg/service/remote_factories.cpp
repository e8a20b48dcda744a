// Remote sync as the manager builds it: package remote's sync client,
// post-sync handlers and blob client behind the manager's interfaces, the
// engine and the daemon's skip list behind remote's, and the stored sign-in
// of package auth.
#include <memory>
#include <mutex>
#include <utility>

#include "pkg/auth/auth.h"
#include "pkg/remote/blob_sync.h"
#include "pkg/remote/postsync_file_handler.h"
#include "pkg/remote/postsync_session_handler.h"
#include "pkg/remote/sync.h"
#include "pkg/service/components.h"

namespace quirn::service {
namespace {

// Puts one engine behind three interfaces of package remote, so that the handlers and the blob
// client can use it without knowing its type. The methods hand on their arguments and the engine's
// errors unchanged. The engine must not be null, as no method checks it; the factories below test
// for that before they build a bridge.
class EngineBridge final : public remote::bridgeClient,
                           public remote::documentLister,
                           public remote::diskVersionTracker {
 public:
  explicit EngineBridge(std::shared_ptr<automerge::AutomergeEngine> engine)
      : engine_(std::move(engine)) {}
  Result<automerge::ValueMap> Call(std::string_view method,
                                   const automerge::ValueMap& params) override {
    return engine_->Call(method, params);
  }
  Result<std::vector<std::string>> ListAllDocumentIDs(const std::string& episode) override {
    return engine_->ListAllDocumentIDs(episode);
  }
  Result<std::string> GetDocumentType(const std::string& episode,
                                      const std::string& document_id) override {
    return engine_->GetDocumentType(episode, document_id);
  }
  Result<std::optional<Merge>> MergeLocalEdit(const std::string& episode,
                                              const std::string& document_id,
                                              const std::string& disk) override {
    QUIRN_ASSIGN_OR_RETURN(auto merged, engine_->MergeLocalEdit(episode, document_id, disk));
    // Three outcomes stay distinct for the caller: an error, no merge at all, and a merge with its
    // text and conflicts.
    if (!merged) return std::nullopt;
    // The engine's result is repacked into remote's own type. The text can be moved out because
    // `merged` is a local that is not used again.
    return Merge{std::move(merged->Text), merged->Conflicts};
  }
  void MarkDiskVersion(const std::string& episode, const std::string& document_id) override {
    engine_->MarkDiskVersion(episode, document_id);
  }

 private:
  // Shared ownership keeps the engine alive for as long as a remote component holds the bridge.
  std::shared_ptr<automerge::AutomergeEngine> engine_;
};

// Lets remote code add paths to the daemon's skip list. The optional content is passed on as
// given, so an absent content stays different from an empty one.
class DaemonSkipList final : public remote::SkipList {
 public:
  // The namespace must be spelled out: inside this class a bare SkipList names the remote base
  // class, not the daemon's list.
  explicit DaemonSkipList(std::shared_ptr<service::SkipList> skip) : skip_(std::move(skip)) {}
  void Add(const std::string& path, std::optional<std::string_view> content) override {
    skip_->Add(path, content);
  }

 private:
  std::shared_ptr<service::SkipList> skip_;
};

std::shared_ptr<remote::SkipList> RemoteSkipList(std::shared_ptr<service::SkipList> skip) {
  // A null list stays null. Wrapped, it would look present to remote, and the first Add would
  // dereference null.
  if (!skip) return nullptr;
  return std::make_shared<DaemonSkipList>(std::move(skip));
}

// Wraps remote's session handler in the manager's interface. SyncClient takes the wrapped handler
// out again through inner(), since the sync client accepts only remote's own type.
class SessionHandler final : public PostSyncSessionHandler {
 public:
  explicit SessionHandler(std::shared_ptr<remote::PostSyncSessionHandler> inner)
      : inner_(std::move(inner)) {}
  void SetOnMappingUpdate(
      std::function<void(const std::string&, const std::string&, const std::string&)> callback)
      override {
    inner_->SetOnMappingUpdate(std::move(callback));
  }
  void SetActiveEpisode(const std::string& episode) override { inner_->SetActiveEpisode(episode); }
  void SetMappingWriter(remote::SessionMappingWriter writer) override {
    inner_->SetMappingWriter(std::move(writer));
  }
  // Returns a reference to the member, so a caller that outlives this wrapper must copy the
  // pointer.
  const std::shared_ptr<remote::PostSyncSessionHandler>& inner() const { return inner_; }

 private:
  std::shared_ptr<remote::PostSyncSessionHandler> inner_;
};

// The blob client in the manager's interface, with the same unwrapping through inner() as the
// session handler. Calls go straight to the wrapped client, which must not be null.
class Blobs final : public BlobSync {
 public:
  explicit Blobs(std::shared_ptr<remote::BlobSync> inner) : inner_(std::move(inner)) {}
  void SetAuthTokenProvider(
      std::function<Result<std::string>(const base::Context& ctx)> provider) override {
    inner_->SetAuthTokenProvider(std::move(provider));
  }
  void SetActiveEpisode(const std::string& episode) override { inner_->SetActiveEpisode(episode); }
  Result<int> EnqueueLocalBlobUploads(const std::string& episode) override {
    return inner_->EnqueueLocalBlobUploads(episode);
  }
  Status Upload(const base::Context& ctx, const std::string& blob_ref) override {
    return inner_->Upload(ctx, blob_ref);
  }
  Result<std::string> Download(const base::Context& ctx, const std::string& blob_ref) override {
    return inner_->Download(ctx, blob_ref);
  }
  const std::shared_ptr<remote::BlobSync>& inner() const { return inner_; }

 private:
  std::shared_ptr<remote::BlobSync> inner_;
};

// The manager's view of the sync client. Most calls are plain forwards; the setters for the
// session handler and the blob client must first turn the manager's wrapper back into the remote
// object inside it. The file handler needs no wrapper and passes through as it is.
class SyncClient final : public RemoteSync {
 public:
  explicit SyncClient(std::shared_ptr<remote::Sync> sync) : sync_(std::move(sync)) {}
  Status Start(const base::Context& ctx) override { return sync_->Start(ctx); }
  void Stop() override { sync_->Stop(); }
  // The document comes before the episode here, while the engine calls above take the episode
  // first. Both are strings, so the compiler would not notice a swap.
  void SyncDocument(const std::string& document_id, const std::string& episode) override {
    sync_->SyncDocument(document_id, episode);
  }
  void SetOnInitialSyncDone(std::function<void()> callback) override {
    sync_->SetOnInitialSyncDone(std::move(callback));
  }
  void SetActiveEpisode(const std::string& episode) override { sync_->SetActiveEpisode(episode); }
  RemoteStatus GetStatus() const override { return sync_->GetStatus(); }
  Result<std::vector<EpisodeCatalogEntry>> EpisodeCatalog(const base::Context& ctx) override {
    return sync_->EpisodeCatalog(ctx);
  }
  bool IsConnected() const override { return sync_->IsConnected(); }
  Result<std::string> GetAuthToken(const base::Context& ctx) override {
    return sync_->GetAuthToken(ctx);
  }
  void SetPostSyncFileHandler(std::shared_ptr<PostSyncFileHandler> handler) override {
    sync_->SetPostSyncFileHandler(handler);
  }
  std::shared_ptr<PostSyncFileHandler> GetPostSyncFileHandler() const override {
    // The client returns remote's handler type, so the cast recovers the manager's type. It gives
    // null when no handler is set or the handler is of another type.
    return std::dynamic_pointer_cast<PostSyncFileHandler>(sync_->GetPostSyncFileHandler());
  }
  void SetPostSyncSessionHandler(std::shared_ptr<PostSyncSessionHandler> handler) override {
    // The cast gives null both for a null handler and for one that is not a SessionHandler, and in
    // either case the sync client is given null.
    auto ours = std::dynamic_pointer_cast<SessionHandler>(handler);
    sync_->SetPostSyncSessionHandler(ours ? ours->inner() : nullptr);
  }
  void SetBlobSync(std::shared_ptr<BlobSync> blob_sync) override {
    auto ours = std::dynamic_pointer_cast<Blobs>(blob_sync);
    sync_->SetBlobSync(ours ? ours->inner() : nullptr);
    // The lock covers only `blobs_`. The call into the sync client is made before it is taken, so
    // no foreign code runs under the mutex.
    std::lock_guard lock(mu_);
    // The wrapper is kept because the sync client holds only the inner object, and GetBlobSync has
    // to return what the manager set.
    blobs_ = std::move(blob_sync);
  }
  std::shared_ptr<BlobSync> GetBlobSync() const override {
    std::lock_guard lock(mu_);
    return blobs_;
  }

 private:
  std::shared_ptr<remote::Sync> sync_;
  // Mutable so that the const getter can lock it.
  mutable std::mutex mu_;
  std::shared_ptr<BlobSync> blobs_;
};

}  // namespace

// The factories capture nothing and take all they need from their parameters, so the returned
// struct can be copied and used at any later time.
RemoteSyncFactories DefaultRemoteSyncFactories() {
  RemoteSyncFactories f;
  f.NewSync = [](const RemoteSyncParams& p) -> Result<std::shared_ptr<RemoteSync>> {
    remote::SyncOptions options;
    options.AllowInsecureFallback = p.AllowInsecureFallback;
    // These are functions and not values, so a token is looked up when remote asks for it and not
    // fixed when the client is built.
    options.Account = remote::AccountService{.GetAccessToken = auth::GetAccessToken,
                                             .RefreshAccessToken = auth::RefreshAccessToken,
                                             .BaseURL = auth::GetAPIBaseURL};
    // A failure is returned as it is, before any wrapper exists, so a SyncClient is not built
    // around a failed result.
    QUIRN_ASSIGN_OR_RETURN(
        std::shared_ptr<remote::Sync> sync,
        remote::NewSync(p.URL, p.Port, p.Engine, p.EpisodeManager, p.ActiveEpisode,
                        auth::LoadAuth, auth::SaveAuth, std::move(options)));
    return std::shared_ptr<RemoteSync>(std::make_shared<SyncClient>(std::move(sync)));
  };
  f.NewPostSyncFileHandler =
      [](const PostSyncFileHandlerParams& p) -> std::shared_ptr<PostSyncFileHandler> {
    // Without an engine there is no handler, and callers must expect null. The check has to come
    // first because the bridge would dereference the null engine.
    if (!p.Engine) return nullptr;
    return remote::NewPostSyncFileHandler(p.ProjectRoot, RemoteSkipList(p.SkipList),
                                          std::make_shared<EngineBridge>(p.Engine),
                                          p.ActiveEpisode, p.DisableMaterializer);
  };
  f.NewPostSyncSessionHandler =
      [](const PostSyncSessionHandlerParams& p) -> std::shared_ptr<PostSyncSessionHandler> {
    // The same rule as for the file handler, but this result is wrapped so that SyncClient can
    // recognize and unwrap it.
    if (!p.Engine) return nullptr;
    return std::make_shared<SessionHandler>(remote::NewPostSyncSessionHandler(
        p.ConfigDir, std::make_shared<EngineBridge>(p.Engine), p.ActiveEpisode));
  };
  f.NewBlobSync = [](const BlobSyncParams& p) -> Result<std::shared_ptr<BlobSync>> {
    std::shared_ptr<remote::bridgeClient> bridge;
    // Unlike the two handlers, the blob client is built without an engine too. The bridge is then
    // left null, not wrapped around a null engine.
    if (p.Engine) bridge = std::make_shared<EngineBridge>(p.Engine);
    QUIRN_ASSIGN_OR_RETURN(
        std::shared_ptr<remote::BlobSync> blobs,
        remote::NewBlobSync(p.URL, p.Port, p.Cache, p.ConfigDir, p.IsConnected, std::move(bridge),
                            p.DisableMaterializer, p.ProjectRoot, RemoteSkipList(p.SkipList),
                            p.Episode));
    return std::shared_ptr<BlobSync>(std::make_shared<Blobs>(std::move(blobs)));
  };
  return f;
}

}  // namespace quirn::service
