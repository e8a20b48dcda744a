/*
 * Uploads cached blobs, downloads the ones the cache lacks, and writes received blob documents
 * into the project folder. Each transfer asks the API for a URL through postJSON, then moves the
 * bytes with putBlob or getBlob. Refs that Upload cannot send wait in a queue mirrored to a JSON
 * file, which the constructor loads and DrainQueue works off. handleBlobDocument carries a
 * document from path checks to the finished file and hands failed downloads to a timer. mu_ guards
 * the queue, the retries, the token provider, the active episode and the materializer flag, and is
 * not held during requests.
 */
#include "pkg/remote/blob_sync.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "internal/buildinfo/buildinfo.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/hash.h"
#include "pkg/base/path.h"
#include "pkg/httpclient/url.h"
#include "pkg/log/log.h"
#include "pkg/remote/remote_url.h"
#include "pkg/remote/sync.h"
#include "pkg/remote/version_check.h"
#include "pkg/treefs/workspace_fs.h"

namespace quirn::remote {
namespace {

using automerge::ValueMap;
using base::json::Json;
using base::json::OrderedJson;

// Counts the first try too, so a request is sent at most three times.
constexpr int kAttempts = 3;
// How much of a download is hashed and written at a time.
constexpr size_t kSliceBytes = 256 * 1024;

log::Logger BlobLog() { return log::Default().With("component", "blob_sync"); }

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// RealClock hands out a reference to an object this class does not own, so the pointer around it
// gets a deleter that does nothing.
std::shared_ptr<base::Clock> ClockOrReal(std::shared_ptr<base::Clock> clock) {
  if (clock) return clock;
  return std::shared_ptr<base::Clock>(&base::RealClock(), [](base::Clock*) {});
}

// Only the web's own schemes: a URL chosen by the server must never reach a
// local file or another protocol.
Status CheckTransferURL(const std::string& url) {
  auto parsed = httpclient::ParseURL(url);
  // A URL that cannot be parsed leaves the scheme empty and is refused like any foreign one.
  // Lowering first lets "HTTPS" pass.
  const std::string scheme = parsed ? Lower(parsed->Scheme) : std::string();
  if (scheme != "http" && scheme != "https") {
    return Failf("refused blob URL scheme {}", base::Quote(scheme));
  }
  return Ok();
}

// Callers here treat an empty result as a field that is not there.
std::string DocText(const ValueMap& doc, std::string_view key) {
  return automerge::GetText(doc, key);
}

}  // namespace

Result<std::pair<std::string, std::string>> ParseHTTPBaseURL(const std::string& url,
                                                             std::optional<int64_t> port_override) {
  if (!url.starts_with("quirn://") && !url.starts_with("ambrel://")) {
    return Failf("invalid URL scheme: must start with 'quirn://' (got: {})", url);
  }
  auto parsed = httpclient::ParseURL(url);
  if (!parsed) return Fail(Wrap(parsed.error(), "failed to parse URL"));
  const std::string host = parsed->Hostname();
  if (host.empty()) return Fail("URL must specify a host");
  int64_t port = kDefaultPort;
  // An override wins outright: a port in the URL is then not even parsed, so a malformed one goes
  // unnoticed at this point.
  if (port_override) {
    port = *port_override;
  } else if (const std::string p = parsed->Port(); !p.empty()) {
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "80x". Zero and negative numbers parse here and fall to the range check below.
    if (ec != std::errc() || end != p.data() + p.size()) return Failf("invalid port in URL: {}", p);
  }
  if (port < 1 || port > 65535) return Failf("port must be between 1 and 65535 (got: {})", port);
  const bool local =
      host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "::1";
  // The host is compared without brackets ("::1"), but an IPv6 address needs them in front of a
  // port, so they are put back when the URL had them.
  const bool bracketed = parsed->Host.find('[') != std::string::npos;
  const std::string shown_host = bracketed ? "[" + host + "]" : host;
  std::string project = parsed->Path;
  // Only the leading slash is dropped; further slashes stay part of the project ID.
  if (project.starts_with('/')) project.erase(0, 1);
  if (project.empty()) return Fail("URL must include a project ID in the path");
  return std::pair{fmt::format("{}://{}:{}", local ? "http" : "https", shown_host, port), project};
}

// timers_ is built on *clock_, so clock_ has to be initialised before it; members are initialised
// in the order of their declaration, not of this list. The queue is loaded last, when queuePath_
// is set.
BlobSync::BlobSync(std::string httpBaseURL, std::string projectID,
                   std::shared_ptr<blob::Cache> blobCache, std::string configDir,
                   std::function<bool()> isConnected, std::shared_ptr<bridgeClient> bridge,
                   bool disableMaterializer, std::string projectRoot,
                   std::shared_ptr<SkipList> skipList, std::string activeEpisode,
                   BlobSyncOptions options)
    : httpBaseURL_(std::move(httpBaseURL)),
      projectID_(std::move(projectID)),
      blobCache_(std::move(blobCache)),
      isConnected_(std::move(isConnected)),
      httpClient_(httpclient::ClientOptions{.Timeout = options.RequestTimeout}),
      bridge_(std::move(bridge)),
      projectRoot_(std::move(projectRoot)),
      skipList_(std::move(skipList)),
      clock_(ClockOrReal(options.Clock)),
      options_(options),
      queuePath_(base::path::Join(configDir, "blob-upload-queue.json")),
      activeEpisode_(std::move(activeEpisode)),
      disableMaterializer_(disableMaterializer),
      timers_(*clock_) {
  loadQueue();
}

// The constructor has no way to report an error, so the URL is parsed here first and a bad one
// yields no object at all.
Result<std::shared_ptr<BlobSync>> NewBlobSync(
    const std::string& url, std::optional<int64_t> port_override,
    std::shared_ptr<blob::Cache> blobCache, const std::string& configDir,
    std::function<bool()> isConnected, std::shared_ptr<bridgeClient> bridge,
    bool disableMaterializer, const std::string& projectRoot, std::shared_ptr<SkipList> skipList,
    const std::string& activeEpisode, BlobSyncOptions options) {
  auto base = ParseHTTPBaseURL(url, port_override);
  if (!base) return Fail(Wrap(base.error(), "parse HTTP base URL"));
  return std::make_shared<BlobSync>(base->first, base->second, std::move(blobCache), configDir,
                                    std::move(isConnected), std::move(bridge), disableMaterializer,
                                    projectRoot, std::move(skipList), activeEpisode, options);
}

// A request already under way picks up the new provider at its next attempt, because postJSON
// copies it anew each time.
void BlobSync::SetAuthTokenProvider(AuthTokenProvider provider) {
  std::lock_guard lock(mu_);
  getAuthToken_ = std::move(provider);
}

// handleBlobDocument reads this value once per document, so a switch does not affect a document
// that is already past that point.
void BlobSync::SetActiveEpisode(const std::string& episode) {
  std::lock_guard lock(mu_);
  activeEpisode_ = episode;
}

void BlobSync::SetDisableMaterializer(bool disable) {
  std::lock_guard lock(mu_);
  disableMaterializer_ = disable;
}

std::vector<std::string> BlobSync::QueuedForTest() const {
  std::lock_guard lock(mu_);
  return queue_;
}

// ---- the queue

bool BlobSync::enqueue(const std::string& ref) {
  std::lock_guard lock(mu_);
  if (std::find(queue_.begin(), queue_.end(), ref) != queue_.end()) return false;
  queue_.push_back(ref);
  saveQueueLocked();
  return true;
}

// A file that cannot be read, as on a first start, quietly leaves the queue empty. JSON null
// counts as an empty list too.
void BlobSync::loadQueue() {
  auto bytes = base::ReadFile(queuePath_);
  if (!bytes) return;
  auto parsed = base::json::Parse(*bytes);
  std::vector<std::string> refs;
  bool ok = parsed && (parsed->is_null() || parsed->is_array());
  if (ok && parsed->is_array()) {
    for (const Json& e : *parsed) {
      if (!e.is_string()) {
        // One element of the wrong type discards the whole list, so the queue is never filled with
        // just a part of the file.
        ok = false;
        break;
      }
      refs.push_back(e.get<std::string>());
    }
  }
  if (!ok) {
    BlobLog().Warn("Corrupt blob upload queue file, starting fresh",
                   {{"path", queuePath_},
                    {"error", parsed ? std::string("not a JSON array of strings")
                                     : parsed.error().message()}});
    return;
  }
  std::lock_guard lock(mu_);
  queue_ = std::move(refs);
}

// The caller holds mu_, since queue_ is read here. Failures are logged and not returned: the queue
// in memory stays usable, but the file then lags behind until a later save succeeds.
void BlobSync::saveQueueLocked() {
  std::string bytes;
  try {
    bytes = base::json::Encode(Json(queue_));
  } catch (const std::exception& e) {
    BlobLog().Error("Failed to marshal blob upload queue", {{"error", e.what()}});
    return;
  }
  const size_t slash = queuePath_.rfind('/');
  if (slash != std::string::npos) {
    // The configuration directory may not exist yet when the first ref is queued.
    if (Status st = base::MakeDirs(queuePath_.substr(0, slash), 0755); !st) {
      BlobLog().Error("Failed to create directory for blob queue", {{"error", st.error()}});
      return;
    }
  }
  // The atomic write keeps a crash from leaving half a JSON array, which loadQueue would throw
  // away.
  if (Status st = base::WriteFileAtomic(queuePath_, bytes, 0644); !st) {
    BlobLog().Error("Failed to persist blob upload queue", {{"error", st.error()}});
  }
}

// Tries each queued ref once. Refs are not counted as failures here: Upload itself queues a ref
// again when the URL request or the PUT fails, whereas a ref whose content the cache cannot give
// is logged and dropped.
void BlobSync::DrainQueue(const base::Context& ctx) {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(mu_);
    // Taking the list out in one step lets Upload run without the lock and call enqueue, which
    // would otherwise block on mu_ or find the ref still listed as a duplicate.
    taken.swap(queue_);
  }
  if (taken.empty()) return;
  log::Logger logger = BlobLog();
  logger.Info("Draining blob upload queue", {{"count", static_cast<int64_t>(taken.size())}});
  std::vector<std::string> aside;
  for (const std::string& ref : taken) {
    if (ctx.Done()) {
      // Once the context is done, the remaining refs are set aside untried and go back to the
      // queue after the loop.
      aside.push_back(ref);
      continue;
    }
    if (Status st = Upload(ctx, ref); !st) {
      logger.Error("Failed to drain queued blob upload", {{"blobRef", ref}, {"error", st.error()}});
    }
  }
  if (aside.empty()) return;
  std::lock_guard lock(mu_);
  queue_.insert(queue_.end(), aside.begin(), aside.end());
  saveQueueLocked();
}

// Walks the local documents of an episode and queues the blobs they name, without sending
// anything. Only a failure to list the documents is returned as an error; a single unreadable
// document is logged and passed over so that the others still get queued. An empty argument stands
// for the active episode.
Result<int> BlobSync::EnqueueLocalBlobUploads(const std::string& episode_arg) {
  // Listing is an optional ability of the bridge, hence the cast. On a null bridge the cast gives
  // null, so it may stand before the null check.
  auto* lister = dynamic_cast<documentLister*>(bridge_.get());
  if (!bridge_ || !blobCache_) return 0;
  std::string episode = episode_arg;
  if (episode.empty()) {
    std::lock_guard lock(mu_);
    episode = activeEpisode_;
  }
  if (episode.empty() || lister == nullptr) return 0;
  auto ids = lister->ListAllDocumentIDs(episode);
  if (!ids) return Fail(Wrap(ids.error(), "list local documents"));
  log::Logger logger = BlobLog();
  int count = 0;
  for (const std::string& id : *ids) {
    auto type = lister->GetDocumentType(episode, id);
    if (!type) {
      logger.Warn("Failed to inspect local document type for blob upload",
                  {{"episode", episode}, {"documentId", id}, {"error", type.error()}});
      continue;
    }
    if (*type != "blob") continue;
    auto result =
        bridge_->Call("get_document_by_id", ValueMap{{"episodeName", episode}, {"documentId", id}});
    if (!result) {
      logger.Warn("Failed to read local blob document for upload",
                  {{"episode", episode}, {"documentId", id}, {"error", result.error()}});
      continue;
    }
    const automerge::Value* doc = automerge::FindValue(*result, "document");
    // A monostate value is a null in the document store and is treated like an absent document.
    if (doc == nullptr || doc->get_if<std::monostate>() != nullptr) {
      logger.Warn("Skipping local blob upload for missing document",
                  {{"episode", episode}, {"documentId", id}});
      continue;
    }
    const ValueMap* fields = doc->get_if<ValueMap>();
    if (fields == nullptr) {
      logger.Warn("Skipping local blob upload for invalid document",
                  {{"episode", episode}, {"documentId", id}});
      continue;
    }
    // A deleted document no longer needs its content on the server.
    if (DocText(*fields, "lastChangeType") == "delete") continue;
    const std::string ref = DocText(*fields, "blobRef");
    if (ref.empty()) {
      logger.Warn("Skipping local blob upload with missing blobRef",
                  {{"episode", episode}, {"documentId", id}});
      continue;
    }
    // Upload reads from the cache, so queueing a ref without cached content would only produce a
    // failure later.
    if (!blobCache_->Has(ref)) {
      logger.Warn("Skipping local blob upload because blob cache is missing content",
                  {{"episode", episode}, {"documentId", id}, {"blobRef", ref}});
      continue;
    }
    // Two documents with the same content share a ref, which is queued and counted once.
    if (enqueue(ref)) ++count;
  }
  if (count > 0) logger.Info("Queued local blob uploads", {{"episode", episode}, {"count", count}});
  return count;
}

// ---- HTTP

Status BlobSync::waitBeforeAttempt(const base::Context& ctx, int attempt) {
  if (attempt == 0) return Ok();
  const auto wait = std::chrono::seconds(int64_t{1} << (attempt - 1));
  return clock_->SleepFor(ctx, wait);
}

// Sends one API request and returns the decoded object. Transport failures and statuses from 500
// up are tried again; a 4xx answer, a failing token provider or an undecodable body ends the call
// at once. The body is encoded once, before the loop, so the attempts send the same bytes.
Result<Json> BlobSync::postJSON(const base::Context& ctx, const std::string& path,
                                const OrderedJson& body) {
  std::string bytes;
  try {
    bytes = base::json::Encode(body);
  } catch (const std::exception& e) {
    return Fail(Errorf("marshal request: {}", e.what()));
  }
  Error last("no attempt made");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (Status st = waitBeforeAttempt(ctx, attempt); !st) return Fail(st.error());
    httpclient::Request req{.Method = "POST", .URL = httpBaseURL_ + path, .Body = bytes};
    req.Headers.Add("Content-Type", "application/json");
    req.Headers.Add("Accept", "application/json");
    req.Headers.Add("User-Agent", ClientUserAgent());
    req.Headers.Add("X-Ambrel-Client", "cli");
    req.Headers.Add("X-Client-Version", buildinfo::Version());
    AuthTokenProvider provider;
    {
      std::lock_guard lock(mu_);
      // The provider is copied under the lock and called outside it, so a slow token fetch holds
      // up nobody who needs mu_. Asking on each attempt also allows for a token that changed
      // during the wait.
      provider = getAuthToken_;
    }
    std::string token;
    if (provider) {
      auto got = provider(ctx);
      if (!got) return Fail(Wrap(got.error(), "get auth token"));
      token = *got;
      if (!token.empty()) req.Headers.Add("Authorization", "Bearer " + token);
    }
    auto resp = httpClient_.Do(ctx, req);
    if (!resp) {
      last = resp.error();
      continue;
    }
    // This text is meant for error messages; decoding below works on the untouched body.
    std::string text = SafeServerText(resp->Body);
    // The empty check is needed because searching for an empty string matches at every position,
    // and the replacing would not end.
    if (!token.empty()) {
      for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
        text.replace(at, token.size(), "[redacted]");
      }
    }
    if (resp->StatusCode >= 500) {
      last = Errorf("server error: {} {}", resp->StatusCode, text);
      continue;
    }
    if (resp->StatusCode >= 400) return Fail(Errorf("client error: {} {}", resp->StatusCode, text));
    auto decoded = base::json::Parse(resp->Body);
    if (!decoded) return Fail(Wrap(decoded.error(), "decode response"));
    // Callers look up fields by name, so an array or a bare value is reported as a decoding error.
    if (!decoded->is_object()) return Fail(Wrap(Error("not a JSON object"), "decode response"));
    return std::move(*decoded);
  }
  return Fail(Wrap(last, "all retries exhausted"));
}

// Sends the bytes to the storage URL without the headers postJSON adds, so the bearer token does
// not travel there. A 4xx answer is final; statuses outside 2xx and 4xx, such as 503, are tried
// again.
Status BlobSync::putBlob(const base::Context& ctx, const std::string& url,
                         const std::string& bytes) {
  QUIRN_RETURN_IF_ERROR(CheckTransferURL(url));
  Error last("no attempt made");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (Status st = waitBeforeAttempt(ctx, attempt); !st) return Fail(st.error());
    httpclient::Request req{.Method = "PUT", .URL = url, .Body = bytes};
    auto resp = httpClient_.Do(ctx, req);
    if (!resp) {
      last = resp.error();
      continue;
    }
    if (resp->StatusCode >= 200 && resp->StatusCode <= 299) return Ok();
    last = Errorf("S3 PUT failed: {}", resp->StatusCode);
    if (resp->StatusCode >= 400 && resp->StatusCode <= 499) return Fail(last);
  }
  return Fail(Wrap(last, "all retries exhausted"));
}

// What getBlob hands to Download. The digest is computed from the received bytes but not yet
// compared with the ref, so the content must not be used or committed before that check. The
// unique_ptr makes the type movable but not copyable.
struct BlobSync::fetchedBlob {
  std::string Bytes;
  std::string Digest;
  // Uncommitted; null without a cache.
  std::unique_ptr<blob::PendingBlob> Pending;
};

// Fetches a blob while hashing it and, with a cache, writing it to a pending entry. It retries
// like putBlob. The size limit is applied to the bytes that really arrive, whatever size was
// announced.
Result<BlobSync::fetchedBlob> BlobSync::getBlob(const base::Context& ctx, const std::string& url,
                                                const std::string& blobRef, int64_t expected) {
  QUIRN_RETURN_IF_ERROR(CheckTransferURL(url));
  Error last("no attempt made");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (Status st = waitBeforeAttempt(ctx, attempt); !st) return Fail(st.error());
    httpclient::Request req{.Method = "GET", .URL = url};
    // Made anew for each attempt, so the bytes and the pending entry of a broken transfer do not
    // mix with the next one.
    fetchedBlob got;
    // The expected size comes from the server, so it only steers the allocation when it is
    // positive and within the limit.
    if (expected > 0 && expected <= options_.MaxBlobBytes)
      got.Bytes.reserve(static_cast<size_t>(expected));
    // The body is hashed and written in slices while they are still in the
    // processor's cache, rather than in passes over the whole afterwards;
    // slices, as libcurl hands over 16 KiB at a time.
    if (blobCache_) got.Pending = blobCache_->BeginStore(blobRef);
    base::Sha256Stream hash;
    // Number of leading bytes already hashed or written; the rest of Bytes is the next slice.
    size_t handed = 0;
    auto hand_on = [&] {
      // The view is built on each call because appending may move the string's storage.
      const std::string_view slice = std::string_view(got.Bytes).substr(handed);
      handed = got.Bytes.size();
      // A failed write is kept for Commit, which reports it once the
      // content is known to be the blob.
      if (got.Pending) {
        (void)got.Pending->Write(slice);
      } else {
        // With a pending entry the digest comes from there, so the separate hash runs only when
        // there is no cache.
        hash.Update(slice);
      }
    };
    bool too_large = false;
    auto resp = httpClient_.Stream(
        ctx, req, [&](const httpclient::Response& head, std::string_view data) -> Result<bool> {
          // The body of an error answer is read past without being kept, so an error page never
          // reaches the digest or the cache.
          if (head.StatusCode < 200 || head.StatusCode > 299) return true;
          // Checked before appending, so Bytes never grows beyond MaxBlobBytes.
          if (static_cast<int64_t>(got.Bytes.size() + data.size()) > options_.MaxBlobBytes) {
            too_large = true;
            return false;
          }
          got.Bytes.append(data);
          // With 16 KiB pieces, the sixteenth brings the backlog to 256 KiB and triggers a slice.
          if (got.Bytes.size() - handed >= kSliceBytes) hand_on();
          return true;
        });
    // Tested ahead of resp so that a transfer stopped on purpose ends here and is not retried as a
    // network failure.
    if (too_large) {
      return Fail(Errorf("blob {} too large ({} bytes)", blobRef, got.Bytes.size()));
    }
    if (!resp) {
      last = Wrap(resp.error(), "read response body");
      continue;
    }
    if (resp->StatusCode >= 200 && resp->StatusCode <= 299) {
      // Hands on the remainder below the slice size. Without it the digest would miss the end of
      // the blob.
      hand_on();
      got.Digest = got.Pending ? got.Pending->Digest() : hash.FinishHex();
      return got;
    }
    last = Errorf("S3 GET failed: {}", resp->StatusCode);
    if (resp->StatusCode >= 400 && resp->StatusCode <= 499) return Fail(last);
  }
  return Fail(Wrap(last, "all retries exhausted"));
}

// ---- transfers

Status BlobSync::Upload(const base::Context& ctx, const std::string& blobRef) {
  log::Logger logger = BlobLog();
  // An unset callback counts as offline, since calling an empty std::function would throw.
  if (!isConnected_ || !isConnected_()) {
    enqueue(blobRef);
    return Ok();
  }
  if (!blobCache_) return Fail("read blob from cache: no blob cache");
  // Content missing from the cache is not queued again, because another try would have nothing to
  // send.
  auto data = blobCache_->Get(blobRef);
  if (!data) return Fail(Wrap(data.error(), "read blob from cache"));
  OrderedJson body = OrderedJson::object();
  body["hash"] = blobRef;
  body["size"] = static_cast<int64_t>(data->size());
  auto answer = postJSON(ctx, fmt::format("/api/{}/blobs/upload-url", projectID_), body);
  if (!answer) {
    logger.Error("Failed to get upload URL", {{"blobRef", blobRef}, {"error", answer.error()}});
    enqueue(blobRef);
    return Fail(Wrap(answer.error(), "get upload URL"));
  }
  // The server already holds this hash, so there is nothing to transfer.
  if (base::json::GetBool(*answer, "exists")) {
    logger.Info("Blob already exists on server (dedup)", {{"blobRef", blobRef}});
    return Ok();
  }
  if (Status st = putBlob(ctx, base::json::GetString(*answer, "uploadUrl"), *data); !st) {
    logger.Error("Failed to upload blob to S3", {{"blobRef", blobRef}, {"error", st.error()}});
    enqueue(blobRef);
    return Fail(Wrap(st.error(), "upload blob"));
  }
  logger.Info("Uploaded blob to S3",
              {{"blobRef", blobRef}, {"size", static_cast<int64_t>(data->size())}});
  return Ok();
}

namespace {

// Separate from kAttempts: each of these retries runs the whole download again, with its own short
// attempts inside.
constexpr int kMaxDownloadRetries = 10;
constexpr auto kFirstRetryWait = std::chrono::seconds(2);
constexpr auto kLongestRetryWait = std::chrono::minutes(5);

// Accepts exactly 64 hexadecimal digits, the length of a SHA-256 in hex. Capitals are allowed,
// which is why comparisons with a computed digest go through Lower.
bool IsBlobRef(std::string_view ref) {
  return ref.size() == 64 && std::all_of(ref.begin(), ref.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// Fetches one blob, proves it against its ref and only then commits it to the cache. The ref is
// checked before anything is sent, since it can come from a received document, and its text is
// cleaned and quoted for the error message.
Result<std::string> BlobSync::Download(const base::Context& ctx, const std::string& blobRef) {
  if (!IsBlobRef(blobRef)) {
    return Fail(Errorf("invalid blobRef {}", base::Quote(SafeServerText(blobRef))));
  }
  OrderedJson body = OrderedJson::object();
  body["hash"] = blobRef;
  auto answer = postJSON(ctx, fmt::format("/api/{}/blobs/download-url", projectID_), body);
  if (!answer) return Fail(Wrap(answer.error(), "get download URL"));
  const int64_t announced = base::json::GetInt(*answer, "size");
  // Refuses an oversized blob before any transfer starts; getBlob still counts the actual bytes,
  // as the announced number may be wrong.
  if (announced > options_.MaxBlobBytes) {
    return Fail(Errorf("blob {} too large ({} bytes)", blobRef, announced));
  }
  auto got = getBlob(ctx, base::json::GetString(*answer, "downloadUrl"), blobRef, announced);
  if (!got) return Fail(Wrap(got.error(), "download blob"));
  // A mismatch drops the pending file: the cache stays without the blob.
  if (got->Digest != Lower(blobRef)) {
    return Fail(Errorf("blob hash mismatch: expected {}, got {}", blobRef, got->Digest));
  }
  if (got->Pending) {
    // This also brings up a write that failed during the transfer. The call then fails although
    // the bytes are in memory.
    if (Status st = got->Pending->Commit(); !st) {
      return Fail(Wrap(st.error(), "store blob in cache"));
    }
  }
  BlobLog().Info("Downloaded blob from S3",
                 {{"blobRef", blobRef}, {"size", static_cast<int64_t>(got->Bytes.size())}});
  return std::move(got->Bytes);
}

// ---- received blob documents

Status BlobSync::updateBlobFileMapping(const std::string& filePath, const std::string& documentId,
                                       const std::string& oldEpisode,
                                       const std::string& newEpisode) {
  auto result = bridge_->Call("update_file_mapping", ValueMap{{"oldPath", filePath},
                                                              {"newPath", filePath},
                                                              {"documentId", documentId},
                                                              {"episodeName", newEpisode},
                                                              {"oldEpisodeName", oldEpisode},
                                                              {"newEpisodeName", newEpisode}});
  if (!result) return Fail(result.error());
  return Ok();
}

// An empty ID means that no document currently owns the path; an error means the lookup itself
// failed. The delete branch leaves the file alone in both cases but logs them differently.
Result<std::string> BlobSync::mappedDocumentIDForBlobPath(const std::string& filePath,
                                                          const std::string& episode) {
  auto result = bridge_->Call("get_document_id_for_file",
                              ValueMap{{"episodeName", episode}, {"filePath", filePath}});
  if (!result) return Fail(result.error());
  return automerge::GetText(*result, "documentId");
}

// The first value tells whether the content matches the ref, the second whether the file exists.
// Something other than a regular file is an error, which the caller answers by going on to the
// write.
Result<std::pair<bool, bool>> BlobSync::blobFileMatchesRef(const ProjectPath& path,
                                                           const std::string& ref) {
  QUIRN_ASSIGN_OR_RETURN(ExistingFile existing, ReadExisting(path));
  if (!existing.Exists) return std::pair{false, false};
  if (!existing.Regular) return Fail(Errorf("{} is not a regular file", path.Absolute));
  return std::pair{base::Sha256Hex(existing.Content) == Lower(ref), true};
}

// Arranges the next try of a failed download. The waits are 2, 4, 8 seconds and so on up to 256
// for the eighth; the ninth would be 512 and is capped at 300, as is the tenth. The eleventh
// failure gives up.
void BlobSync::scheduleRetry(const base::Context& ctx, const std::string& documentId,
                             const std::string& episode) {
  std::lock_guard lock(mu_);
  // The key is episode first, then document, the reverse of the parameter order. Both are strings,
  // so the compiler would not notice a swap. A missing entry is created with its count at the
  // start.
  downloadRetry& retry = retries_[{episode, documentId}];
  retry.timer.Stop();
  if (++retry.attempts > kMaxDownloadRetries) {
    BlobLog().Warn("Giving up blob download until the document arrives again",
                   {{"documentId", documentId}, {"attempts", kMaxDownloadRetries}});
    // Erasing the entry also forgets the count, so a new arrival starts again with the short wait.
    retries_.erase({episode, documentId});
    return;
  }
  const auto wait = std::min<std::chrono::nanoseconds>(
      kFirstRetryWait * (1 << (retry.attempts - 1)), kLongestRetryWait);
  BlobLog().Info("Blob download will be retried",
                 {{"documentId", documentId}, {"attempt", retry.attempts}, {"wait", wait}});
  retry.timer = timers_.After(wait, [this, ctx, documentId, episode] {
    // The retry calls the inner function, because HandleBlobDocument would clear the count and the
    // waits would never grow. Passing true for changed skips the comparison with the file on disk.
    if (ctx.Done()) return;  // the client stopped; its next start routes the document again
    (void)handleBlobDocument(ctx, documentId, episode, true);
  });
}

void BlobSync::clearRetry(const std::string& documentId, const std::string& episode) {
  std::lock_guard lock(mu_);
  auto it = retries_.find({episode, documentId});
  if (it == retries_.end()) return;
  it->second.timer.Stop();
  retries_.erase(it);
}

Status BlobSync::HandleBlobDocument(const base::Context& ctx, const std::string& documentId,
                                    const std::string& episode, bool changed) {
  // A new arrival of the document is handled now, and its waits start anew.
  clearRetry(documentId, episode);
  return handleBlobDocument(ctx, documentId, episode, changed);
}

// Brings the project file in line with one blob document. The order matters: the path limits come
// before the mapping or the disk is touched, and the episode and materializer checks come before
// any download. Errors are returned to the caller, but only a failed download schedules a retry.
Status BlobSync::handleBlobDocument(const base::Context& ctx, const std::string& documentId,
                                    const std::string& episode, bool changed) {
  log::Logger logger = BlobLog();
  if (!bridge_) return Fail("bridge not initialized");
  auto result = bridge_->Call("get_document_by_id",
                              ValueMap{{"episodeName", episode}, {"documentId", documentId}});
  if (!result) return Fail(Wrapf(result.error(), "get document {}", documentId));
  const automerge::Value* doc = automerge::FindValue(*result, "document");
  if (doc == nullptr || doc->get_if<std::monostate>() != nullptr) {
    return Failf("document {} not found", documentId);
  }
  const ValueMap* fields = doc->get_if<ValueMap>();
  if (fields == nullptr) return Failf("invalid document format for {}", documentId);
  if (fields->empty()) return Failf("document {} not found", documentId);
  const std::string file_path = DocText(*fields, "filePath");
  std::string change_type = DocText(*fields, "lastChangeType");
  const std::string blob_ref = DocText(*fields, "blobRef");
  if (file_path.empty()) return Failf("blob document {} missing filePath", documentId);
  QUIRN_RETURN_IF_ERROR(CheckReceivedPathLimits(projectRoot_, file_path, logger));
  if (change_type.empty()) change_type = "modify";
  std::string doc_episode = DocText(*fields, "episodeName");
  // A document that names no episode belongs to the one it arrived under.
  if (doc_episode.empty()) doc_episode = episode;

  // The mapping is updated even when the file will not be written, as for another episode. A
  // delete must leave it alone: claiming the path first would make the ownership check below pass
  // for a stale delete.
  if (change_type != "delete") {
    if (Status st = updateBlobFileMapping(file_path, documentId, episode, doc_episode); !st) {
      logger.Warn("Failed to update file mapping for blob",
                  {{"path", file_path}, {"error", st.error()}});
    }
  }
  std::string active;
  bool disabled;
  {
    // Both values are copied in one locked step, so the decisions below rest on a consistent pair.
    std::lock_guard lock(mu_);
    active = activeEpisode_;
    disabled = disableMaterializer_;
  }
  if (doc_episode != active) {
    logger.Info("Skipping blob materialization for non-active episode",
                {{"documentEpisode", doc_episode}, {"activeEpisode", active}});
    return Ok();
  }
  if (disabled) {
    logger.Debug("Skipping blob write - materializer disabled (git-mode)",
                 {{"path", file_path}, {"documentId", documentId}});
    return Ok();
  }

  if (change_type == "delete") {
    // Only the document that owns the path now may delete its file. If document A at "img.png" was
    // replaced by document B, a late delete of A finds B in the mapping and leaves the file alone.
    // When ownership cannot be established, the file is kept as well.
    auto mapped = mappedDocumentIDForBlobPath(file_path, doc_episode);
    if (!mapped) {
      logger.Warn("Failed to look up current blob mapping, skipping delete",
                  {{"path", file_path},
                   {"documentId", documentId},
                   {"episodeName", doc_episode},
                   {"error", mapped.error()}});
      return Ok();
    }
    if (mapped->empty()) {
      logger.Info("Skipping blob delete with no current mapping",
                  {{"path", file_path}, {"documentId", documentId}, {"episodeName", doc_episode}});
      return Ok();
    }
    if (*mapped != documentId) {
      logger.Info("Skipping stale blob delete", {{"path", file_path},
                                                 {"documentId", documentId},
                                                 {"mappedDocumentId", *mapped},
                                                 {"episodeName", doc_episode}});
      return Ok();
    }
    QUIRN_ASSIGN_OR_RETURN(ProjectPath target,
                           ResolveProjectPath(projectRoot_, file_path, change_type, logger));
    // Entered before the file disappears, so that the entry is already there when the change shows
    // up. nullopt stands where a write gives its content.
    if (skipList_) skipList_->Add(target.Absolute, std::nullopt);
    auto removed = treefs::RemoveWorkspaceFileBeneath(target.RealRoot, target.Relative, nullptr);
    if (!removed) return Fail(Wrapf(removed.error(), "delete blob file {}", target.Absolute));
    logger.Info("Deleted blob file during sync", {{"path", file_path}});
    return Ok();
  }

  if (blob_ref.empty()) {
    return Failf("blob document {} missing blobRef for non-delete change", documentId);
  }
  if (!IsBlobRef(blob_ref)) {
    return Failf("blob document {} has an invalid blobRef {}", documentId,
                 base::Quote(SafeServerText(blob_ref)));
  }
  QUIRN_ASSIGN_OR_RETURN(ProjectPath target,
                         ResolveProjectPath(projectRoot_, file_path, change_type, logger));
  // An unchanged document may be the echo of a local edit, so the file is compared first and left
  // alone if it already holds the blob. If it differs or cannot be read, the write goes ahead.
  if (!changed) {
    auto matches = blobFileMatchesRef(target, blob_ref);
    if (!matches) {
      logger.Warn("Failed to read existing blob for reconciliation, forcing write",
                  {{"path", file_path}, {"documentId", documentId}, {"error", matches.error()}});
    } else if (matches->first) {
      logger.Debug("Skipping blob write - document unchanged (own echo)",
                   {{"path", file_path}, {"documentId", documentId}});
      return Ok();
    } else {
      logger.Info(
          "Blob reconciliation: filesystem differs from CRDT, forcing write",
          {{"path", file_path}, {"documentId", documentId}, {"fileExists", matches->second}});
    }
  }
  std::string content;
  if (blobCache_ && blobCache_->Has(blob_ref)) {
    auto cached = blobCache_->Get(blob_ref);
    if (!cached) return Fail(Wrapf(cached.error(), "read cached blob {}", blob_ref));
    content = std::move(*cached);
  } else {
    logger.Info("Blob not in local cache, downloading", {{"blobRef", blob_ref}});
    auto downloaded = Download(ctx, blob_ref);
    if (!downloaded) {
      // No retry is set once the context is done, since its timer callback would return without
      // doing anything.
      if (!ctx.Done()) scheduleRetry(ctx, documentId, episode);
      return Fail(Wrapf(downloaded.error(), "download blob {}", blob_ref));
    }
    content = std::move(*downloaded);
  }
  // The content is at hand, so a pending timer is dropped and the count forgotten; a later failure
  // begins again at 2 seconds.
  clearRetry(documentId, episode);

  const std::string temp = target.Absolute + std::string(treefs::kWorkspaceTempSuffix);
  if (skipList_) {
    // Both names are registered before the disk changes, because the write goes through the
    // temporary name as well as the final one.
    skipList_->Add(temp, content);
    skipList_->Add(target.Absolute, content);
  }
  auto existing = ReadExisting(target);
  if (existing && existing->Regular) {
    const std::string digest = base::Sha256Hex(existing->Content);
    // A copy is kept only when overwriting would lose something. A file that already equals the
    // new blob, or an older version the cache still holds, needs none; a local edit whose digest
    // the cache does not know is backed up. If the backup fails, the function returns before the
    // file is touched.
    if (digest != Lower(blob_ref) && !(blobCache_ && blobCache_->Has(digest))) {
      auto backup = WriteBackup(projectRoot_, target.Relative, existing->Content, existing->Mode,
                                clock_->Now());
      if (!backup) return Fail(Wrapf(backup.error(), "write blob temp file {}", temp));
      logger.Warn("Kept local file before PostSync overwrite",
                  {{"path", file_path}, {"backupPath", *backup}});
    }
  }
  // A leftover entry under the temporary name is removed, never opened: a
  // link there must not carry the write elsewhere.
  const std::string real_temp = base::path::Join(target.RealRoot, target.Relative) +
                                std::string(treefs::kWorkspaceTempSuffix);
  struct stat st {};
  // lstat sees a link itself, not what it points to. Regular files and directories are left for
  // the write below to deal with. ENOENT after the check means the entry vanished in the meantime,
  // which is just as good.
  if (::lstat(real_temp.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    if (::unlink(real_temp.c_str()) != 0 && errno != ENOENT) {
      return Fail(
          Wrapf(base::PathError("remove", real_temp, errno), "write blob temp file {}", temp));
    }
  }
  Status written = treefs::WriteWorkspaceFileBeneath(target.RealRoot, target.Relative, content,
                                                     nullptr, "rename");
  if (!written) {
    const Error& err = written.error();
    // The inner error is used when there is one, so the writer's own step prefix does not appear
    // twice in the new message.
    const Error& cause = err.cause() != nullptr ? *err.cause() : err;
    // The failed step is recognised by the start of the message, so these strings must match the
    // wording of WriteWorkspaceFileBeneath. If that wording changes, the error falls through to
    // the general message at the end.
    if (err.message().starts_with("ensure directory: ")) {
      return Fail(Wrapf(cause, "create directory for blob {}", target.Absolute));
    }
    if (err.message().starts_with("rename: ")) {
      return Fail(Wrapf(cause, "rename blob temp file {}", target.Absolute));
    }
    return Fail(Wrapf(cause, "write blob temp file {}", temp));
  }
  logger.Info("Applied blob change during sync", {{"changeType", change_type},
                                                  {"path", file_path},
                                                  {"blobRef", blob_ref},
                                                  {"size", static_cast<int64_t>(content.size())}});
  return Ok();
}

}  // namespace quirn::remote
