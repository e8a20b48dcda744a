// The connection half of the sync client: tokens, dials with their
// fallback, the connection manager and its states, and the status record.
#include "pkg/remote/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "internal/buildinfo/buildinfo.h"
#include "pkg/base/format.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/url.h"
#include "pkg/log/log.h"
#include "pkg/remote/remote_url.h"

namespace quirn::remote {
namespace {

using base::json::Json;
using base::json::OrderedJson;

// Covers a whole dialWebSocket call, so a slow token request leaves less time for the handshake.
constexpr auto kDialLimit = std::chrono::seconds(10);
constexpr auto kTokenRequestLimit = std::chrono::seconds(10);
constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kMaxBackoff = std::chrono::seconds(60);
// Counted in bytes of the server's text, before escaping makes it longer.
constexpr size_t kServerTextLimit = 512;

// The real clock is not owned here, hence the deleter that does nothing: dropping the last pointer
// must not delete it.
std::shared_ptr<base::Clock> ClockOrReal(std::shared_ptr<base::Clock> clock) {
  if (clock) return clock;
  return std::shared_ptr<base::Clock>(&base::RealClock(), [](base::Clock*) {});
}

// The same four names decide PrimaryTLS in ParseRemoteEndpoint; keep the two lists equal. The
// match is on exact text without brackets, so ::1 is local and [::1] is not.
bool IsLocalHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "::1";
}

// Length of the UTF-8 sequence at the front of `s`, 0 when it is not one.
size_t RuneLength(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty.
  const auto b = static_cast<unsigned char>(s[0]);
  // The high bits of the first byte give the length: 0xC3 >> 5 is 0x6, so two bytes; 0xE2 >> 4 is
  // 0xE, so three. A stray continuation byte such as 0x80 matches nothing and gives 0, as does a
  // sequence cut off by the end of the text.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

std::string Redact(std::string text, std::string_view secret) {
  // An empty string is found at every position, so without this return the loop would insert text
  // forever.
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

}  // namespace

// Makes text from a server fit for one line of a log or an error: control characters and bytes
// that are not UTF-8 become visible escapes, other characters pass unchanged. A newline, for
// example, comes out as the four characters \x0a.
std::string SafeServerText(std::string_view text) {
  std::string out;
  size_t used = 0;
  while (used < text.size()) {
    std::string_view rest = text.substr(used);
    size_t n = RuneLength(rest);
    // Stops before a character that would cross the limit rather than splitting it: with 511 bytes
    // used, a two-byte character would make 513 and is dropped. An invalid byte has length 0 and
    // counts as one.
    if (used + std::max<size_t>(n, 1) > kServerTextLimit) break;
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(rest[0]));
      used += 1;
      continue;
    }
    const auto b = static_cast<unsigned char>(rest[0]);
    if (n == 1 && (b < 0x20 || b == 0x7f)) {
      // A C1 control is 0xC2 followed by 0x80 to 0x9F, and that second byte equals the code point,
      // which is why the next branch can print it directly. From 0xA0 on the characters are
      // printable and kept.
      out += fmt::format("\\x{:02x}", b);
    } else if (n == 2 && b == 0xC2 && static_cast<unsigned char>(rest[1]) < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(rest[1]));  // a C1 control
    } else {
      out.append(rest.substr(0, n));
    }
    used += n;
  }
  return out;
}

// Empty url, state and error are left out of the object, while enabled, connected and
// lastConnectAt are written even when false or unset, so a reader can count on those three.
OrderedJson ToJson(const RemoteStatus& status) {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = status.Enabled;
  if (!status.URL.empty()) j["url"] = status.URL;
  if (!status.State.empty()) j["state"] = status.State;
  j["connected"] = status.Connected;
  j["lastConnectAt"] = base::FormatRFC3339NanoLocal(status.LastConnectAt);
  if (!status.Error.empty()) j["error"] = status.Error;
  return j;
}

const log::Logger& Sync::syncLogger() {
  // Built once: it follows whatever handler is installed when it logs.
  static const auto* logger = new log::Logger(log::Default().With("component", "remote_sync"));
  return *logger;
}

// Members are initialised in the order the class declares them, whatever the order here. clock_
// has to come before options_, because it reads options.Clock before `options` is moved from, and
// before timers_, which is built on *clock_.
Sync::Sync(std::string url, std::string primary, std::string fallback,
           std::shared_ptr<automerge::AutomergeEngine> engine,
           std::shared_ptr<episode::Manager> episodes, std::string active_episode,
           AuthLoader get_auth_data, AuthSaver save_auth_data, SyncOptions options)
    : originalURL_(std::move(url)),
      primaryURL_(std::move(primary)),
      fallbackURL_(std::move(fallback)),
      clock_(ClockOrReal(options.Clock)),
      options_(std::move(options)),
      bridge_(std::move(engine)),
      episodeMgr_(std::move(episodes)),
      activeEpisode_(std::move(active_episode)),
      getAuthData_(std::move(get_auth_data)),
      saveAuthData_(std::move(save_auth_data)),
      agentToken_([] {
        const char* v = std::getenv("QUIRN_AGENT_TOKEN");
        return v == nullptr ? std::string() : std::string(v);
      }()),
      timers_(*clock_) {}

// Stop comes first so that the connection loop has been told to end before the timers and tasks it
// shares the object with are shut down. Wait then holds destruction back until the cancelled tasks
// have finished.
Sync::~Sync() {
  Stop();
  timers_.Stop();
  tasks_.Cancel();
  tasks_.Wait();
}

// Only builds the client; nothing is dialled until Start. The port override goes into the two
// addresses but not into the stored original URL, so the status shows the URL as it was given.
Result<std::shared_ptr<Sync>> NewSync(const std::string& url, std::optional<int64_t> port_override,
                                      std::shared_ptr<automerge::AutomergeEngine> engine,
                                      std::shared_ptr<episode::Manager> episode_manager,
                                      const std::string& active_episode, AuthLoader get_auth_data,
                                      AuthSaver save_auth_data, SyncOptions options) {
  auto urls = ParseRemoteURL(url, port_override);
  if (!urls) return Fail(Wrap(urls.error(), "invalid remote URL"));
  return std::make_shared<Sync>(
      url, urls->Primary, urls->Fallback, std::move(engine), std::move(episode_manager),
      active_episode, std::move(get_auth_data), std::move(save_auth_data), std::move(options));
}

// ---- setters and getters

void Sync::SetPostSyncFileHandler(std::shared_ptr<FileDocumentHandler> handler) {
  std::unique_lock lock(mu_);
  postSyncFileHandler_ = std::move(handler);
}

// Returns its own shared pointer, so the handler stays alive for the caller even if another one is
// set right after the lock is released.
std::shared_ptr<FileDocumentHandler> Sync::GetPostSyncFileHandler() const {
  std::shared_lock lock(mu_);
  return postSyncFileHandler_;
}

void Sync::SetPostSyncSessionHandler(std::shared_ptr<SessionDocumentHandler> handler) {
  std::unique_lock lock(mu_);
  postSyncSessionHandler_ = std::move(handler);
}

void Sync::SetBlobSync(std::shared_ptr<BlobDocumentHandler> blob_sync) {
  std::unique_lock lock(mu_);
  blobSync_ = std::move(blob_sync);
}

std::shared_ptr<BlobDocumentHandler> Sync::GetBlobSync() const {
  std::shared_lock lock(mu_);
  return blobSync_;
}

void Sync::SetActiveEpisode(const std::string& episode) {
  std::unique_lock lock(mu_);
  activeEpisode_ = episode;
}

void Sync::SetOnInitialSyncDone(std::function<void()> callback) {
  std::unique_lock lock(mu_);
  onInitialSyncDone_ = std::move(callback);
}

bool Sync::IsConnected() const {
  std::shared_lock lock(mu_);
  return connected_;
}

// All fields are read under one lock, so State, Connected and Error belong to the same moment.
// Error holds what block stored; an attempt that fails and is retried does not change it.
RemoteStatus Sync::GetStatus() const {
  std::shared_lock lock(mu_);
  return RemoteStatus{.Enabled = true,
                      .URL = originalURL_,
                      .State = std::string(state_),
                      .Connected = connected_,
                      .LastConnectAt = lastConnectAt_,
                      .Error = blockedError_};
}

Result<std::string> Sync::GetAuthToken(const base::Context& ctx) { return getAuthToken(ctx); }

// ---- tokens

Result<std::string> Sync::getAuthToken(const base::Context& ctx) {
  // The agent token from the environment wins and is sent as it is, with no request to the account
  // service. Without both auth callbacks the result is an empty token, which dialWebSocket takes
  // as "send no Authorization header". With the callbacks but no access token it is an authError,
  // which makes connect try a refresh.
  if (!agentToken_.empty()) return agentToken_;
  if (!getAuthData_ || !saveAuthData_) return std::string();
  std::string access;
  if (options_.Account.GetAccessToken) {
    access = options_.Account.GetAccessToken(getAuthData_, saveAuthData_);
  }
  if (access.empty()) return Fail(Error(authError, "missing cloud access token"));
  return fetchAmbrelServerToken(ctx, access);
}

// Trades the account's access token for the token the WebSocket handshake carries. The kind of
// error matters to connect: an authError leads to a token refresh, a plain error to the fallback
// address and later to another attempt.
Result<std::string> Sync::fetchAmbrelServerToken(const base::Context& ctx,
                                                 const std::string& access_token) {
  std::string base = options_.Account.BaseURL ? options_.Account.BaseURL() : std::string();
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) {
    return Fail(Wrap(Error(auth::ErrNotConfigured), "create websocket-token request"));
  }
  const std::string url = base + "/api/v1/websocket-token";
  auto parsed = httpclient::ParseURL(url);
  if (!parsed) return Fail(Wrap(parsed.error(), "create websocket-token request"));
  std::string scheme = parsed->Scheme;
  // Lower-cased so that HTTPS and https pass alike, and so that the comparison with the final URL
  // below is not upset by case.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") {
    return Fail(Errorf("create websocket-token request: unsupported protocol scheme {}",
                       base::Quote(scheme)));
  }
  httpclient::Request req{.Method = "GET", .URL = url};
  req.Headers.Set("Authorization", "Bearer " + access_token);
  req.Headers.Set("Accept", "application/json");
  req.Headers.Set("User-Agent", ClientUserAgent());
  req.Headers.Set("X-Client-Version", buildinfo::Version());
  req.Headers.Set("X-Ambrel-Client", "cli");
  static const httpclient::Client client({.Timeout = kTokenRequestLimit});
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "request websocket token"));
  // resp->URL is where the request ended after redirects. An answer that came over another scheme,
  // such as http after starting on https, is refused before its status or body is used.
  if (auto final_url = httpclient::ParseURL(resp->URL); final_url) {
    std::string final_scheme = final_url->Scheme;
    std::transform(final_scheme.begin(), final_scheme.end(), final_scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!final_scheme.empty() && final_scheme != scheme) {
      return Fail(
          Errorf("request websocket token: redirect from {} to {} refused", scheme, final_scheme));
    }
  }
  const int status = resp->StatusCode;
  if (status == 401 || status == 403) {
    return Fail(
        Error(authError, fmt::format("ambrel-server token request failed with status {}", status)));
  }
  if (status >= 200 && status <= 299) {
    auto body = base::json::Parse(resp->Body);
    if (!body) return Fail(Wrap(body.error(), "decode websocket-token response"));
    if (!body->is_object()) {
      return Fail(Wrap(Error("not a JSON object"), "decode websocket-token response"));
    }
    std::string token;
    if (auto it = body->find("token"); it != body->end()) {
      if (!it->is_string()) {
        return Fail(Wrap(Error("token is not a string"), "decode websocket-token response"));
      }
      token = it->get<std::string>();
    }
    // A missing "token" and an empty one end here alike; returned as a success, an empty token
    // would mean a dial without authorization.
    if (token.empty()) return Fail("websocket-token response missing token");
    return token;
  }
  // Redact runs before SafeServerText. The other way round, a token cut at the length limit would
  // no longer match and its first part would stay in the message.
  return Fail(Errorf("ambrel-server token request failed with status {}: {}", status,
                     SafeServerText(Redact(resp->Body, access_token))));
}

// ---- dialling

Result<std::shared_ptr<websocket::Conn>> Sync::dialWebSocket(const base::Context& ctx,
                                                             const std::string& url) {
  // The one deadline spans the token request and the handshake. Every way out below calls cancel
  // once the context is no longer needed.
  auto [dial_ctx, cancel] = base::WithTimeout(ctx, kDialLimit);
  websocket::DialOptions options;
  options.HandshakeTimeout = kDialLimit;
  options.KeepAlive = options_.KeepAlive;
  options.Headers = {{"X-Client-Version", std::string(buildinfo::Version())},
                     {"User-Agent", ClientUserAgent()}};
  auto token = getAuthToken(dial_ctx);
  if (!token) {
    cancel();
    return Fail(token.error());
  }
  // Empty means that no authorization is set up, not that fetching it failed; failures have
  // already returned.
  if (!token->empty()) {
    options.Headers.emplace_back("Authorization", "Bearer " + *token);
    syncLogger().Debug("Adding Authorization header to WebSocket connection");
  }
  auto parsed = httpclient::ParseURL(url);
  if (!parsed) {
    cancel();
    return Fail(parsed.error());
  }
  websocket::Endpoint endpoint;
  endpoint.TLS = parsed->Scheme == "wss";
  endpoint.Host = parsed->Hostname();
  const std::string port = parsed->Port();
  // The addresses built by ParseRemoteURL always name a port between 1 and 65535, so stoi does not
  // throw and the cast loses nothing. The defaults matter only for a URL without a port.
  endpoint.Port = static_cast<uint16_t>(port.empty() ? (endpoint.TLS ? 443 : 80) : std::stoi(port));
  endpoint.HostHeader = parsed->Host;
  endpoint.Target = httpclient::RequestTarget(parsed->Path);
  auto conn = websocket::Dial(dial_ctx, endpoint, options);
  cancel();
  if (!conn) {
    const websocket::DialError& err = conn.error();
    // Looked at before 401 and 403, so that a server refusing this client version leads to the
    // upgrade message and not to a pointless token refresh.
    if (auto blocked =
            VersionBlockedFromResponse(err.Status, SafeServerText(err.Header("X-Min-Version")))) {
      return Fail(*blocked);
    }
    if (err.Status == 401 || err.Status == 403) {
      syncLogger().Error("WebSocket connection rejected", {{"url", url}, {"status", err.Status}});
      return Fail(Error(
          authError,
          fmt::format("server returned {}: authentication required or token invalid", err.Status)));
    }
    // Passes on only the text, with the token taken out. The error has no special kind, so connect
    // moves on to the fallback address.
    return Fail(Redact(err.Err.message(), *token));
  }
  (*conn)->SetReadLimit(options_.MaxIncomingFrameBytes);
  return *conn;
}

// Makes one attempt to get a working session. The primary address goes first, and its error picks
// the next step: a version block ends the attempt, an auth error leads to a refresh and a second
// try on the same address, and anything else leads to the fallback. Success also needs openSession
// to succeed.
Result<std::shared_ptr<websocket::Conn>> Sync::connect(const base::Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (!bridge_) return Fail("bridge not initialized");
  }
  const log::Logger& logger = syncLogger();
  logger.Info("Attempting primary connection", {{"url", primaryURL_}});
  auto conn = dialWebSocket(ctx, primaryURL_);
  if (conn) {
    logger.Info("Primary connection successful", {{"url", primaryURL_}});
  } else {
    const Error primary_err = conn.error();
    logger.Error("Primary connection failed", {{"url", primaryURL_}, {"error", primary_err}});
    if (primary_err.Is(versionBlockedError)) return Fail(primary_err);
    if (primary_err.Is(authError)) {
      conn = retryWithRefreshedToken(ctx);
      if (!conn) return Fail(conn.error());
    } else {
      logger.Info("Attempting fallback connection", {{"url", fallbackURL_}});
      auto endpoint = ParseRemoteEndpoint(originalURL_, std::nullopt);
      const bool plain_fallback = fallbackURL_.starts_with("ws://");
      const bool local = endpoint && IsLocalHost(endpoint->Host);
      if (plain_fallback && !local && !options_.AllowInsecureFallback) {
        conn = Fail(Errorf(
            "plain WebSocket fallback to {} refused (set remote.allowInsecureFallback to allow it)",
            fallbackURL_));
      } else {
        conn = dialWebSocket(ctx, fallbackURL_);
      }
      if (!conn) {
        logger.Error("Fallback connection failed",
                     {{"url", fallbackURL_}, {"error", conn.error()}});
        // Names only the two addresses; the separate reasons are in the ERROR lines logged above.
        return Fail(Errorf("both connection attempts failed (primary: {}, fallback: {})",
                           primaryURL_, fallbackURL_));
      }
      logger.Info("Fallback connection successful", {{"url", fallbackURL_}});
    }
  }
  QUIRN_RETURN_IF_ERROR(openSession(ctx, *conn));
  return *conn;
}

// Runs after the primary address gave an auth error: refreshes the stored login, saves it and
// dials the primary address once more. It dials directly and not through connect, so a second
// rejection cannot start another refresh.
Result<std::shared_ptr<websocket::Conn>> Sync::retryWithRefreshedToken(const base::Context& ctx) {
  // An agent token comes from the environment and there is nothing to refresh it with.
  if (!agentToken_.empty()) return Fail(Error(authError, "agent token rejected by server"));
  const Error not_logged_in(authError, "not logged in — run 'quirn login'");
  if (!getAuthData_ || !saveAuthData_) return Fail(not_logged_in);
  auto stored = getAuthData_();
  if (!stored || !stored->has_value() || !(*stored)->CloudRefresh ||
      (*stored)->CloudRefresh->Token.empty()) {
    return Fail(not_logged_in);
  }
  const log::Logger& logger = syncLogger();
  logger.Info("Auth rejected, refreshing access token and retrying...");
  // Stays in place when no refresh callback is set, so that case is reported as a failed refresh.
  Result<auth::AuthData> refreshed = Fail("no account service");
  if (options_.Account.RefreshAccessToken) refreshed = options_.Account.RefreshAccessToken(*stored);
  if (!refreshed) {
    return Fail(Error(authError, fmt::format("token refresh failed: {} — run 'quirn login'",
                                             refreshed.error().message())));
  }
  // Saved before the dial because dialWebSocket does not receive the new data: it gets its token
  // through getAuthToken, which works from the auth callbacks.
  if (Status saved = saveAuthData_(*refreshed); !saved) {
    logger.Warn("Failed to save refreshed auth data", {{"error", saved.error()}});
  }
  auto conn = dialWebSocket(ctx, primaryURL_);
  if (!conn) {
    // Still an authError, so the connection loop blocks and asks for a login. Other failures keep
    // their own kind and can be retried.
    if (conn.error().Is(authError)) {
      return Fail(
          Error(authError, "authentication failed after token refresh — run 'quirn login'"));
    }
    return Fail(conn.error());
  }
  logger.Info("Reconnected after token refresh", {{"url", primaryURL_}});
  return conn;
}

// ---- the connection manager

void Sync::updateState(const base::Context& ctx, ConnectionState state) {
  // Taken before the context is checked. Stop cancels and sets the disconnected state under the
  // same lock, so a late step cannot see a live context and then overwrite that state.
  std::unique_lock lock(mu_);
  // After Stop the manager's steps no longer speak for the client.
  if (ctx.Done()) return;
  state_ = state;
}

// Records a failure that retrying cannot cure; connectionLoop returns right after it. State and
// reason change under one lock, so GetStatus never shows one without the other. The reason
// outlasts Stop and is cleared by the next Start.
void Sync::block(const Error& err, std::string_view message) {
  // Logged first: whoever sees the blocked state finds its reason logged.
  syncLogger().Error(message, {{"error", err}});
  std::unique_lock lock(mu_);
  state_ = kStateBlocked;
  blockedError_ = err.message();
}

// Body of the manager thread. Each outer round covers one session: the inner loop dials until a
// connection succeeds, runs it until it ends, and then starts a new round. The thread ends when
// the context is cancelled or a failure blocks the client.
void Sync::connectionLoop(base::Context ctx) {
  const log::Logger& logger = syncLogger();
  for (;;) {
    // Set anew for each round, so a session that worked resets the wait to one second.
    auto backoff = std::chrono::duration_cast<base::Clock::Duration>(kFirstBackoff);
    bool session_ended = false;
    while (!session_ended) {
      if (ctx.Done()) {
        logger.Info("Context cancelled, stopping reconnection");
        return;
      }
      updateState(ctx, kStateConnecting);
      auto conn = connect(ctx);
      if (!conn) {
        const Error& err = conn.error();
        // Cancelling makes a running dial fail too. Checked before the kinds of error, so a
        // shutdown is not logged as a failed attempt or turned into a block.
        if (ctx.Done()) {
          logger.Info("Context cancelled, stopping reconnection");
          return;
        }
        if (err.Is(versionBlockedError)) {
          return block(err, "Connection permanently blocked — upgrade required");
        }
        if (err.Is(authError)) return block(err, "Authentication failed — run 'quirn login'");
        logger.Error("Connection attempt failed", {{"error", err}, {"nextBackoff", backoff}});
        if (!clock().SleepFor(ctx, backoff)) return;
        // Successive failures wait 1, 2, 4, 8, 16 and 32 seconds, then 60 each time, since 64 is
        // over the cap.
        backoff = std::min<base::Clock::Duration>(backoff * 2, kMaxBackoff);
        continue;
      }
      updateState(ctx, kStateConnected);
      logger.Info("Connected successfully");
      messageLoop(ctx);
      updateState(ctx, kStateReconnecting);
      logger.Info("Disconnected, scheduling reconnect",
                  {{"backoff", std::chrono::duration_cast<base::Clock::Duration>(kFirstBackoff)}});
      // Waits even after a good session, so a server that accepts and drops connections at once is
      // not dialled in a tight loop.
      if (!clock().SleepFor(ctx, kFirstBackoff)) return;
      session_ended = true;
    }
  }
}

// Starts the manager thread and returns without waiting for a connection; failures show up in the
// status and the log. lifecycle_mu_ keeps Start and Stop from overlapping.
Status Sync::Start(const base::Context& ctx) {
  std::lock_guard life(lifecycle_mu_);
  base::Context loop_ctx = base::Context::Background();
  {
    std::unique_lock lock(mu_);
    // cancel_ marks the client as started, and a second Start does nothing. It stays set after a
    // block as well, so leaving the blocked state takes Stop and then Start.
    if (cancel_) return Ok();
    auto [c, cancel] = base::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    loop_ctx = c;
    state_ = kStateDisconnected;
    blockedError_.clear();
  }
  syncLogger().Info("Starting connection manager", {{"url", originalURL_}});
  // Assigning to a thread that is still joinable would end the process. mu_ is already released
  // here, because a loop that is still finishing needs it in updateState and the join would wait
  // forever.
  if (loop_.joinable()) loop_.join();
  loop_ = std::thread([this, loop_ctx] { connectionLoop(loop_ctx); });
  return Ok();
}

// Works without an earlier Start and more than once, as each step checks whether there is anything
// to end. The order is cancel, close, join: the loop has to be told to finish before it is waited
// for.
void Sync::Stop() {
  std::lock_guard life(lifecycle_mu_);
  std::shared_ptr<websocket::Conn> conn;
  {
    std::unique_lock lock(mu_);
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    // Taken out under the lock, so a second Stop finds no connection and does not close it again.
    conn = std::move(conn_);
    conn_ = nullptr;
    connected_ = false;
    state_ = kStateDisconnected;
  }
  // Closed outside the lock: a peer that never answers holds only Stop.
  if (conn) {
    if (Status st = conn->Close(1000, "client shutting down", options_.StopCloseLimit); !st) {
      syncLogger().Warn("Error closing WebSocket connection", {{"error", st.error()}});
    }
  }
  syncLogger().Info("Remote sync disconnected");
  if (loop_.joinable()) {
    // A thread cannot join itself, so when Stop is called from the loop's own thread that thread
    // is let go and ends by itself on the cancelled context.
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();
    } else {
      loop_.join();
    }
  }
}

}  // namespace quirn::remote
