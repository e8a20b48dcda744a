// Switching remote sync on and off while the daemon runs, its status, the
// blob transfer beside it, and the save of the project settings.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pkg/base/path.h"
#include "pkg/log/log.h"
#include "pkg/service/manager.h"

namespace quirn::service {
namespace {

log::Logger RemoteLog() { return log::Default().With("component", "remote_sync"); }

}  // namespace

bool IsRemoteSyncURL(std::string_view url) {
  return url.starts_with("quirn://") || url.starts_with("ambrel://");
}

// The shared lock lets readers run together but waits out a switch in progress. The setting
// decides first; enabled without a client means that creating it failed or was put off, and reads
// "not_initialized".
RemoteStatus Manager::GetRemoteStatus() {
  std::shared_lock lock(mu_);
  if (!config_.Remote.Enabled) return RemoteStatus{};
  if (auto sync = remote_sync_.Get()) return sync->GetStatus();
  RemoteStatus status;
  status.Enabled = true;
  status.State = "not_initialized";
  return status;
}

// The returned function may outlive the manager, so it holds a weak pointer and does nothing once
// the manager is gone. It looks up the blob client on each call and so follows later switches of
// remote sync.
std::function<void(const std::string&, const std::string&)> Manager::BaselineBlobUploader() {
  std::weak_ptr<Manager> self = weak_from_this();
  return [self](const std::string& path, const std::string& blob_ref) {
    auto m = self.lock();
    if (!m) return;
    std::shared_ptr<RemoteSync> sync = m->remote_sync_.Get();
    std::shared_ptr<BlobSync> blobs = sync ? sync->GetBlobSync() : nullptr;
    if (!blobs) return;
    // The task shares ownership of the client, so the client outlives a switch-off until the
    // upload ends. The path serves the error log alone.
    m->blob_uploads_->Spawn([blobs, path, blob_ref](const base::Context&) {
      if (Status st = blobs->Upload(base::Context::Background(), blob_ref); !st) {
        log::Default()
            .With("component", "rpc")
            .Error("Baseline population blob upload failed",
                   {{"path", path}, {"blobRef", blob_ref}, {"error", st.error()}});
      }
    });
  };
}

// Stops the connection task before the client it works with. Take empties both slots, so a
// repeated call finds nothing to stop, and the message is logged only if there was a task.
void Manager::stopRemoteConnection(std::string_view message) {
  auto task = remote_sync_task_.Take();
  if (task) {
    if (!message.empty()) RemoteLog().Info(message);
    task->Stop();
  }
  if (auto sync = remote_sync_.Take()) sync->Stop();
}

// Saves first and connects second. A failed save returns an error and leaves the old connection
// running; after the save, a client that cannot be created is logged and the call still succeeds,
// with the setting left on.
Status Manager::EnableRemoteSync(const std::string& url, std::optional<int64_t> port) {
  log::Logger logger = RemoteLog();
  if (!IsRemoteSyncURL(url)) return Fail("invalid URL scheme: must start with 'quirn://'");
  std::unique_lock lock(mu_);
  if (Status st = saveConfig(RemoteConfig{.Enabled = true, .URL = url, .Port = port}); !st) {
    return Fail(Wrap(st.error(), "failed to save config"));
  }
  stopRemoteConnection("Stopping existing remote sync connection");
  // There is nothing to sync yet, but the setting is already saved, and the status reads
  // "not_initialized" meanwhile.
  if (!crdt_manager_.Get()) {
    logger.Info("CRDT manager not initialized; deferring connection");
    return Ok();
  }
  if (Status st = connectRemoteSync(url, port, RunningEpisode(), true); !st) {
    logger.Error("Failed to create sync client", {{"error", st.error()}});
    return Ok();
  }
  // Runs once the new client is in place, so that the outbox gains its remote subscriber.
  refreshOutboxHandlers();
  logger.Info("Remote sync enabled", {{"url", url}});
  return Ok();
}

// Saving an empty section clears address and port as well. Handlers are refreshed after the
// connection is gone, which removes the remote subscriber.
Status Manager::DisableRemoteSync() {
  std::unique_lock lock(mu_);
  if (Status st = saveConfig(RemoteConfig{}); !st) {
    return Fail(Wrap(st.error(), "failed to save config"));
  }
  stopRemoteConnection("Stopping remote sync connection");
  refreshOutboxHandlers();
  RemoteLog().Info("Remote sync disabled");
  return Ok();
}

// Callers hold mu_ exclusively, as config_ changes here. If loading or saving fails, the copy in
// memory stays as it was.
Status Manager::saveConfig(const RemoteConfig& remote) {
  // The file, not the copy loaded at start: the user may have edited it since,
  // and the copy carries the user-wide actor, which is no project setting.
  QUIRN_ASSIGN_OR_RETURN(Config on_disk, LoadConfig(project_root_));
  // A new address keeps the user's choice about plain fallbacks.
  const bool allow_insecure = remote.Enabled && on_disk.Remote.AllowInsecureFallback;
  on_disk.Remote = remote;
  // The flag was read before the section was replaced. If the file has it set, enabling with a new
  // address keeps it set; disabling with an empty section clears it.
  on_disk.Remote.AllowInsecureFallback = allow_insecure || remote.AllowInsecureFallback;
  QUIRN_RETURN_IF_ERROR(SaveConfig(project_root_, on_disk));
  // Just this section is copied back: the merged actor stays in memory, and other edits found in
  // the file are not taken over here.
  config_.Remote = on_disk.Remote;
  if (auto factory = llm_factory_.Get()) factory->UpdateConfig(&config_);
  refreshAnalytics(base::Context::Background());
  refreshAskClaudeClient();
  return Ok();
}

void Manager::configureBlobSync(const std::shared_ptr<RemoteSync>& sync, const std::string& url,
                                std::optional<int64_t> port, const std::string& episode) {
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  std::shared_ptr<blob::Cache> cache = blob_cache_.Get();
  if (!sync || !crdt || !cache) return;
  log::Logger logger = RemoteLog();
  const std::string ep = episode.empty() ? RunningEpisode() : episode;
  const RemoteSyncFactories& factories = options_.Factories.Remote;
  // Starts as a failure, so a program without a blob factory ends in the same error branch as a
  // factory that fails.
  Result<std::shared_ptr<BlobSync>> built = Fail("blob sync is not built into this program");
  if (factories.NewBlobSync) {
    // The sync client is handed the blob client further down, so a strong pointer back from the
    // callbacks could keep both alive for good.
    std::weak_ptr<RemoteSync> weak_sync = sync;
    built =
        factories.NewBlobSync(BlobSyncParams{.URL = url,
                                             .Port = port,
                                             .Cache = cache,
                                             .ConfigDir = base::path::Join(project_root_, ".quirn"),
                                             .IsConnected =
                                                 [weak_sync] {
                                                   auto s = weak_sync.lock();
                                                   return s && s->IsConnected();
                                                 },
                                             .Engine = crdt->GetBridge(),
                                             .DisableMaterializer = config_.DisableMaterializer,
                                             .ProjectRoot = project_root_,
                                             .SkipList = skip_list_.Get(),
                                             .Episode = ep});
  }
  // Covers an error and a success holding a null pointer. Remote sync itself goes on without
  // blobs.
  if (!built || !*built) {
    logger.Error("Failed to initialize blob sync",
                 {{"error", built ? Error("no blob client") : built.error()}});
    return;
  }
  std::shared_ptr<BlobSync> blobs = *built;
  std::weak_ptr<RemoteSync> weak_sync = sync;
  blobs->SetAuthTokenProvider([weak_sync](const base::Context& ctx) -> Result<std::string> {
    auto s = weak_sync.lock();
    if (!s) return Fail("remote sync stopped");
    return s->GetAuthToken(ctx);
  });
  // From here on BaselineBlobUploader finds the client through the sync connection.
  sync->SetBlobSync(blobs);

  if (auto watcher = watcher_.Get()) {
    // The watcher calls this inside its event pipeline: each upload runs on
    // a task of its own, so a slow network never holds file events.
    std::weak_ptr<BlobSync> weak_blobs = blobs;
    std::weak_ptr<base::TaskGroup> weak_uploads = blob_uploads_;
    // The hook stays on the watcher after remote sync is switched off. Once the client or the task
    // group is gone, a weak pointer fails to lock and the call does nothing.
    watcher->SetOnBlobUpload([weak_blobs, weak_uploads](const std::string& blob_ref) {
      auto uploads = weak_uploads.lock();
      auto client = weak_blobs.lock();
      if (!uploads || !client) return;
      uploads->Spawn([client, blob_ref](const base::Context&) {
        if (Status st = client->Upload(base::Context::Background(), blob_ref); !st) {
          RemoteLog().Error("Blob upload failed", {{"blobRef", blob_ref}, {"error", st.error()}});
        }
      });
    });
  }
  // A failure here is just a warning: the client stays in use for later uploads and downloads.
  if (auto queued = blobs->EnqueueLocalBlobUploads(ep); !queued) {
    logger.Warn("Failed to queue local blob uploads", {{"error", queued.error()}});
  }
  if (auto materializer = materializer_impl_.Get()) {
    std::weak_ptr<BlobSync> weak_blobs = blobs;
    // Weak for the same reason as the hook: the materializer may keep this function longer than
    // the client lives, and then gets an error instead of a download.
    materializer->SetBlobDownloader(
        [weak_blobs](const base::Context& ctx, const std::string& blob_ref) -> Result<std::string> {
          auto client = weak_blobs.lock();
          if (!client) return Fail("blob sync stopped");
          return client->Download(ctx, blob_ref);
        });
  }
}

}  // namespace quirn::service
