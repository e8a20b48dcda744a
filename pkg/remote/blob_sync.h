// Blob transfer beside the document sync: binary contents move between the
// local blob cache and the sync server's object store through the signed
// URLs the server hands out, a persistent queue keeps the uploads made
// while offline, and received blob documents are written into the working
// tree.
//
// Signed URLs come from the server: only http and https are followed, so a
// "file://" URL never makes a transfer touch a local file. Downloads are
// checked against their SHA-256 before the cache takes them and refused
// beyond the watcher's 1 GiB limit. Files are written through
// "<target>.quirn-tmp" and a rename under the project-path rule, and a
// local binary file the daemon never recorded is copied to .quirn/backups
// before it is replaced. The queue file is replaced whole, so a crash leaves
// the old or the new list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/timer.h"
#include "pkg/blob/blob.h"
#include "pkg/httpclient/client.h"
#include "pkg/remote/handlers.h"
#include "pkg/remote/project_path.h"

namespace quirn::remote {

// The file watcher's limit for binary files, which no download may pass.
inline constexpr int64_t kMaxBlobBytes = int64_t{1} << 30;

// The two engine operations the blob client uses when the engine offers
// them (the bridge is asked for this interface at run time).
class documentLister {
 public:
  virtual ~documentLister() = default;
  virtual Result<std::vector<std::string>> ListAllDocumentIDs(const std::string& episode) = 0;
  virtual Result<std::string> GetDocumentType(const std::string& episode,
                                              const std::string& document_id) = 0;
};

using AuthTokenProvider = std::function<Result<std::string>(const base::Context& ctx)>;

struct BlobSyncOptions {
  std::shared_ptr<base::Clock> Clock;  // null: the real clock (retry waits, backup names)
  std::chrono::nanoseconds RequestTimeout = std::chrono::seconds(60);
  int64_t MaxBlobBytes = kMaxBlobBytes;
};

// (base URL, project id): "http" for the local hosts, "https" otherwise,
// "%s://%s:%d" with IPv6 brackets kept, the project id the path without its
// first "/".
Result<std::pair<std::string, std::string>> ParseHTTPBaseURL(
    const std::string& url, std::optional<int64_t> port_override = std::nullopt);

class BlobSync : public BlobDocumentHandler {
 public:
  // Use NewBlobSync.
  BlobSync(std::string httpBaseURL, std::string projectID, std::shared_ptr<blob::Cache> blobCache,
           std::string configDir, std::function<bool()> isConnected,
           std::shared_ptr<bridgeClient> bridge, bool disableMaterializer, std::string projectRoot,
           std::shared_ptr<SkipList> skipList, std::string activeEpisode, BlobSyncOptions options);

  void SetAuthTokenProvider(AuthTokenProvider provider);
  void SetActiveEpisode(const std::string& episode);
  void SetDisableMaterializer(bool disable);

  // Queues every cached blob of the episode's blob documents (empty: the
  // active episode); how many were newly queued. Uploads nothing.
  Result<int> EnqueueLocalBlobUploads(const std::string& episode);
  // Uploads a cached blob, or queues it while disconnected or when the
  // transfer fails.
  Status Upload(const base::Context& ctx, const std::string& blobRef);
  // Fetches, verifies and caches a blob.
  Result<std::string> Download(const base::Context& ctx, const std::string& blobRef);

  Status HandleBlobDocument(const base::Context& ctx, const std::string& documentId,
                            const std::string& episode, bool changed) override;
  void DrainQueue(const base::Context& ctx) override;

  std::vector<std::string> QueuedForTest() const;
  const std::string& HTTPBaseURL() const { return httpBaseURL_; }
  const std::string& ProjectID() const { return projectID_; }

 private:
  bool enqueue(const std::string& ref);
  void loadQueue();
  void saveQueueLocked();
  Result<base::json::Json> postJSON(const base::Context& ctx, const std::string& path,
                                    const base::json::OrderedJson& body);
  Status putBlob(const base::Context& ctx, const std::string& url, const std::string& bytes);
  // The bytes of a signed GET, hashed (and, with a cache, written to the
  // blob's pending file) as they arrive.
  struct fetchedBlob;
  // `expected` is the size the server announced (room is made for it).
  Result<fetchedBlob> getBlob(const base::Context& ctx, const std::string& url,
                              const std::string& blobRef, int64_t expected);
  // Waits before attempt `attempt` (1 s, then 2 s); the context's error
  // when it ends first.
  Status waitBeforeAttempt(const base::Context& ctx, int attempt);
  Status updateBlobFileMapping(const std::string& filePath, const std::string& documentId,
                               const std::string& oldEpisode, const std::string& newEpisode);
  Result<std::string> mappedDocumentIDForBlobPath(const std::string& filePath,
                                                  const std::string& episode);
  // (matches, exists)
  Result<std::pair<bool, bool>> blobFileMatchesRef(const ProjectPath& path, const std::string& ref);
  // A blob document whose bytes could not be fetched (the server may not
  // have them yet: the document often comes before its upload ends) is
  // handled again after 2 s, 4 s ... 5 min; a new arrival of the document
  // handles it at once and starts the waits again.
  Status handleBlobDocument(const base::Context& ctx, const std::string& documentId,
                            const std::string& episode, bool changed);
  void scheduleRetry(const base::Context& ctx, const std::string& documentId,
                     const std::string& episode);
  void clearRetry(const std::string& documentId, const std::string& episode);

  const std::string httpBaseURL_;
  const std::string projectID_;
  const std::shared_ptr<blob::Cache> blobCache_;
  const std::function<bool()> isConnected_;
  const httpclient::Client httpClient_;
  const std::shared_ptr<bridgeClient> bridge_;
  const std::string projectRoot_;
  const std::shared_ptr<SkipList> skipList_;
  const std::shared_ptr<base::Clock> clock_;
  const BlobSyncOptions options_;
  const std::string queuePath_;

  mutable std::mutex mu_;
  AuthTokenProvider getAuthToken_;
  std::string activeEpisode_;
  bool disableMaterializer_ = false;
  std::vector<std::string> queue_;
  struct downloadRetry {
    int attempts = 0;
    base::Timer timer;
  };
  std::map<std::pair<std::string, std::string>, downloadRetry> retries_;  // (episode, id)
  // Last: stopped first when the client goes, so no retry outlives it.
  base::TimerService timers_;
};

Result<std::shared_ptr<BlobSync>> NewBlobSync(
    const std::string& url, std::optional<int64_t> port_override,
    std::shared_ptr<blob::Cache> blobCache, const std::string& configDir,
    std::function<bool()> isConnected, std::shared_ptr<bridgeClient> bridge,
    bool disableMaterializer, const std::string& projectRoot, std::shared_ptr<SkipList> skipList,
    const std::string& activeEpisode, BlobSyncOptions options = {});

}  // namespace quirn::remote
