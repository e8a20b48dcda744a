// The remote sync client: one WebSocket connection to the sync server per
// client, kept open for as long as the daemon runs, over which the CRDT
// documents of the project are synchronised.
//
//   auto sync = remote::NewSync(url, port, engine, episodes, "main", load, save, options);
//   (*sync)->SetOnInitialSyncDone(...);
//   (*sync)->Start(ctx);      // the connection manager runs on its own thread
//   (*sync)->SyncDocument(id, "main");
//   (*sync)->Stop();
//
// Connection (sync.cpp): the primary address, then the fallback; a bearer
// token from QUIRN_AGENT_TOKEN or, through the account service, from the
// stored sign-in; waits of 1, 2, 4 ... 60 s between failed attempts and 1 s
// after a session ended; a version block or refused credentials end the
// client in "blocked". A plain ws:// fallback to a host that is not local is
// dialled only with allowInsecureFallback, since a broken TLS handshake would
// otherwise send the bearer token and every document in the clear.
//
// Protocol (sync_protocol.cpp): the session opening ("episode-catalog",
// "sync-request", the blob queue drain), the message loop, sync batches and
// rounds on 16 workers, and the routing of received documents by type.
// Documents are keyed by (episode, document id) everywhere: an episode made
// from another holds copies under the same ids.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/auth/auth.h"
#include "pkg/automerge/engine.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/task_group.h"
#include "pkg/base/time.h"
#include "pkg/base/timer.h"
#include "pkg/episode/manager.h"
#include "pkg/log/log.h"
#include "pkg/remote/handlers.h"
#include "pkg/remote/sync_worker_pool.h"
#include "pkg/remote/version_check.h"
#include "pkg/websocket/conn.h"

namespace quirn::remote {

// The server refused this client's version (HTTP 426 on the upgrade).
inline const ErrorKind& versionBlockedError = ErrVersionBlocked;
// The server or the account service refused the credentials, or there are
// none.
inline const ErrorKind authError{"remote sync credentials refused"};

using ConnectionState = std::string_view;
inline constexpr ConnectionState kStateNotInitialized = "not_initialized";
inline constexpr ConnectionState kStateDisconnected = "disconnected";
inline constexpr ConnectionState kStateConnecting = "connecting";
inline constexpr ConnectionState kStateConnected = "connected";
inline constexpr ConnectionState kStateReconnecting = "reconnecting";
inline constexpr ConnectionState kStateBlocked = "blocked";

// The largest frame read from the server: the engine refuses sync messages
// over 256 MiB and base64 adds a third.
inline constexpr uint64_t kMaxIncomingFrameBytes = uint64_t{384} << 20;
inline constexpr int kSyncWorkers = 16;
inline constexpr std::chrono::milliseconds kDefaultKeepAlive{60000};

struct RemoteStatus {
  bool Enabled = false;
  std::string URL;
  std::string State;
  bool Connected = false;
  base::Time LastConnectAt = base::kZeroTime;
  std::string Error;

  bool operator==(const RemoteStatus&) const = default;
};

// {"enabled", "url" (when set), "state" (when set), "connected",
// "lastConnectAt", "error" (when set)} in that order; the time in RFC 3339
// with the local offset, the zero time as 0001-01-01T00:00:00Z.
base::json::OrderedJson ToJson(const RemoteStatus& status);

struct EpisodeCatalogEntry {
  std::string Name{};
  std::string ParentEpisode{};  // left out of the JSON form when empty
  std::string Status{};         // likewise

  bool operator==(const EpisodeCatalogEntry&) const = default;
};

struct SyncRequestMessage {
  std::string Type = "sync-request";
};
struct EpisodeCatalogMessage {
  std::string Type = "episode-catalog";
  std::vector<EpisodeCatalogEntry> Episodes;
};
base::json::OrderedJson ToJson(const EpisodeCatalogEntry& entry);
base::json::OrderedJson ToJson(const SyncRequestMessage& message);
base::json::OrderedJson ToJson(const EpisodeCatalogMessage& message);

// One entry of a sync batch.
struct serverDoc {
  std::string documentID;
  std::string episodeName;
};

using AuthLoader = std::function<Result<std::optional<auth::AuthData>>()>;
using AuthSaver = std::function<Status(const auth::AuthData&)>;

// The account service as the sync client uses it; the daemon passes the
// functions of package auth. A missing member counts as a service that
// gives nothing.
struct AccountService {
  std::function<std::string(const AuthLoader&, const AuthSaver&)> GetAccessToken;
  std::function<Result<auth::AuthData>(const std::optional<auth::AuthData>&)> RefreshAccessToken;
  // The base URL the token endpoint is appended to.
  std::function<std::string()> BaseURL;
};

struct SyncOptions {
  std::shared_ptr<base::Clock> Clock;  // null: the real clock
  // The project's remote.allowInsecureFallback.
  bool AllowInsecureFallback = false;
  uint64_t MaxIncomingFrameBytes = kMaxIncomingFrameBytes;
  AccountService Account;
  // How long the close in Stop may wait for the server's answer.
  std::chrono::milliseconds StopCloseLimit{2000};
  // A ping goes out after half of it without a frame from the server; the
  // session ends (and the client reconnects) when nothing, not even the
  // pong, arrives for all of it.
  std::chrono::milliseconds KeepAlive{kDefaultKeepAlive};
};

class Sync : public std::enable_shared_from_this<Sync> {
 public:
  // Use NewSync.
  Sync(std::string url, std::string primary, std::string fallback,
       std::shared_ptr<automerge::AutomergeEngine> engine,
       std::shared_ptr<episode::Manager> episodes, std::string active_episode,
       AuthLoader get_auth_data, AuthSaver save_auth_data, SyncOptions options);
  // Stops the client.
  ~Sync();
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  void SetPostSyncFileHandler(std::shared_ptr<FileDocumentHandler> handler);
  std::shared_ptr<FileDocumentHandler> GetPostSyncFileHandler() const;
  void SetPostSyncSessionHandler(std::shared_ptr<SessionDocumentHandler> handler);
  void SetBlobSync(std::shared_ptr<BlobDocumentHandler> blob_sync);
  std::shared_ptr<BlobDocumentHandler> GetBlobSync() const;
  void SetActiveEpisode(const std::string& episode);
  void SetOnInitialSyncDone(std::function<void()> callback);

  bool IsConnected() const;
  // The bearer token of the next dial; the blob client's token provider.
  Result<std::string> GetAuthToken(const base::Context& ctx);

  // Starts the connection manager once; later calls do nothing until Stop.
  Status Start(const base::Context& ctx);
  // Ends the connection manager and closes the connection (the close waits
  // at most StopCloseLimit for the server); status readers are never held
  // while it waits.
  void Stop();
  RemoteStatus GetStatus() const;

  // Queues a sync round for the document while a session is open; does
  // nothing otherwise (the next session's batch covers it).
  void SyncDocument(const std::string& document_id, const std::string& episode);
  // Every episode of the episode manager, newest first; empty without one.
  Result<std::vector<EpisodeCatalogEntry>> EpisodeCatalog(const base::Context& ctx);

 private:
  using DocKey = std::pair<std::string, std::string>;  // (episode, document id)

  static const log::Logger& syncLogger();

  // Connection (sync.cpp).
  Result<std::string> getAuthToken(const base::Context& ctx);
  Result<std::string> fetchAmbrelServerToken(const base::Context& ctx,
                                             const std::string& access_token);
  Result<std::shared_ptr<websocket::Conn>> dialWebSocket(const base::Context& ctx,
                                                         const std::string& url);
  Result<std::shared_ptr<websocket::Conn>> connect(const base::Context& ctx);
  Result<std::shared_ptr<websocket::Conn>> retryWithRefreshedToken(const base::Context& ctx);
  void connectionLoop(base::Context ctx);
  void updateState(const base::Context& ctx, ConnectionState state);
  void block(const Error& err, std::string_view message);

  // Protocol (sync_protocol.cpp).
  Status openSession(const base::Context& ctx, std::shared_ptr<websocket::Conn> conn);
  Status sendMessage(const base::json::Json& message);
  Status sendMessage(const base::json::OrderedJson& message);
  Status sendText(const std::string& text);
  Status sendEpisodeCatalog(const base::Context& ctx);
  void messageLoop(const base::Context& ctx);
  void closeSession();
  void handleSyncResponse(const base::Context& ctx, const base::json::Json& message);
  void syncDocument(const std::string& document_id, const std::string& episode);
  void handleAutomergeSync(const base::Context& ctx, const base::json::Json& message);
  void routeDocument(const base::Context& ctx, const std::string& document_id,
                     const std::string& episode, bool changed);
  std::vector<std::string> batchEpisodes(const base::Context& ctx);

  base::Clock& clock() const { return *clock_; }

  const std::string originalURL_;
  const std::string primaryURL_;
  const std::string fallbackURL_;
  const std::shared_ptr<base::Clock> clock_;
  const SyncOptions options_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<websocket::Conn> conn_;
  bool connected_ = false;
  std::shared_ptr<automerge::AutomergeEngine> bridge_;
  std::shared_ptr<episode::Manager> episodeMgr_;
  std::string activeEpisode_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::Time lastConnectAt_ = base::kZeroTime;
  ConnectionState state_ = kStateNotInitialized;
  std::shared_ptr<FileDocumentHandler> postSyncFileHandler_;
  std::shared_ptr<SessionDocumentHandler> postSyncSessionHandler_;
  std::shared_ptr<BlobDocumentHandler> blobSync_;
  std::function<void()> onInitialSyncDone_;
  bool initialSyncFired_ = false;
  std::shared_ptr<syncWorkerPool> workerPool_;
  std::string blockedError_;
  const AuthLoader getAuthData_;
  const AuthSaver saveAuthData_;
  const std::string agentToken_;

  // The three per-document tables, under their own lock (never held across
  // a call out).
  std::mutex maps_mu_;
  std::map<DocKey, base::Clock::SteadyTime> syncStartTimes_;
  std::map<DocKey, int> noChangeRounds_;
  std::map<DocKey, bool> resyncPending_;
  // Fresh starts made by the stuck-round breaker in this session.
  std::map<DocKey, int> breakerResets_;

  // Start and Stop, one at a time; the connection manager's thread.
  std::mutex lifecycle_mu_;
  std::thread loop_;
  // The 200 ms re-sync timers; the initial-sync waits and blob drains.
  base::TimerService timers_;
  base::TaskGroup tasks_;
};

// Parses the URL ("invalid remote URL: %w") and builds the client in the
// state "not_initialized"; QUIRN_AGENT_TOKEN is read here, once. Nothing is
// dialled.
Result<std::shared_ptr<Sync>> NewSync(const std::string& url, std::optional<int64_t> port_override,
                                      std::shared_ptr<automerge::AutomergeEngine> engine,
                                      std::shared_ptr<episode::Manager> episode_manager,
                                      const std::string& active_episode, AuthLoader get_auth_data,
                                      AuthSaver save_auth_data, SyncOptions options = {});

// A server's text as it may appear in an error or a log record: at most
// 512 bytes, cut at a character boundary, control characters and bytes that
// are not UTF-8 escaped.
std::string SafeServerText(std::string_view text);

}  // namespace quirn::remote
