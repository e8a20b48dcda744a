/*
 * Speaks JSON-RPC 2.0 with the daemon over a Unix stream socket, so that several calls can wait on
 * one connection. A call files a one-slot box under a new id in pending_, writes its request and
 * waits on the box, while a single reading thread hands each reply to the box with its id. When
 * that thread ends, it marks the connection closed and fails the calls still waiting; a later call
 * may then dial again if reconnecting is enabled. Where both locks are needed, mu_ is taken before
 * write_mu_.
 */
#include "pkg/client/rpc_client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "pkg/base/path.h"
#include "pkg/base/socket.h"

namespace quirn::client {

using base::json::Json;

namespace {

// Bounds the wait for a reply in call(); callContext instead waits as long as its caller's context
// allows.
constexpr auto kCallTimeout = std::chrono::seconds(5);

// A reply: an object whose members have the types of the envelope.
Result<RPCResponse> DecodeResponse(const Json& value) {
  RPCResponse r;
  // A bare null gives an empty response whose id matches no call, so the reader skips it. Other
  // values that are not objects are errors and end the reader.
  if (value.is_null()) return r;
  if (!value.is_object()) return Fail("reply is not an object");
  if (const Json* v = base::json::Find(value, "jsonrpc"); v && !v->is_null()) {
    if (!v->is_string()) return Fail("jsonrpc is not a string");
    r.JSONRPC = v->get<std::string>();
  }
  // The result is kept as text for the caller to parse. A null result becomes "null" and a missing
  // one stays empty; Call treats both as an empty object.
  if (const Json* v = base::json::Find(value, "result"); v && !v->is_null()) {
    r.Result = base::json::Encode(*v);
  } else if (v) {
    r.Result = "null";
  }
  if (const Json* v = base::json::Find(value, "error"); v && !v->is_null()) {
    if (!v->is_object()) return Fail("error is not an object");
    RPCError e;
    if (const Json* c = base::json::Find(*v, "code"); c && !c->is_null()) {
      if (!c->is_number_integer()) return Fail("error code is not an integer");
      e.Code = c->get<int>();
    }
    if (const Json* m = base::json::Find(*v, "message"); m && !m->is_null()) {
      if (!m->is_string()) return Fail("error message is not a string");
      e.Message = m->get<std::string>();
    }
    r.Error = std::move(e);
  }
  if (const Json* v = base::json::Find(value, "id")) r.ID = *v;
  return r;
}

// The waiting call a reply belongs to, by the id's numeric value.
std::optional<uint64_t> NumericID(const Json& id) {
  if (id.is_number_unsigned()) return id.get<uint64_t>();
  if (id.is_number_integer() && id.get<int64_t>() >= 0)
    return static_cast<uint64_t>(id.get<int64_t>());
  // An id may come back as a float: 7.0 matches call 7, while 7.5 matches none. The bound 1.8e19
  // lies just below 2^64, which keeps the cast to uint64_t defined.
  if (id.is_number_float()) {
    double d = id.get<double>();
    if (d >= 0 && d < 1.8e19 && static_cast<double>(static_cast<uint64_t>(d)) == d) {
      return static_cast<uint64_t>(d);
    }
  }
  return std::nullopt;
}

}  // namespace

Error ReplyError(const RPCResponse& response) {
  return Error("RPC error: " + (response.Error ? response.Error->Message : std::string()));
}

RPCClient::RPCClient(std::string socket_path) : sock_path_(std::move(socket_path)) {}

// The order matters: shutdown wakes the reader from its blocking read, join waits until it has let
// go of fd_, and only then is the number closed. Closing first could let the system reuse the
// number while the reader still reads from it.
RPCClient::~RPCClient() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

namespace {

Result<base::UniqueFd> Dial(const std::string& sock_path) {
  auto addr = base::UnixAddress(sock_path);
  if (!addr) {
    return Fail(
        fmt::format("failed to connect to daemon: dial unix {}: socket path too long", sock_path));
  }
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0)
    return Fail(fmt::format("failed to connect to daemon: socket: {}", std::strerror(errno)));
  while (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    if (errno == EINTR) continue;
    return Fail(fmt::format("failed to connect to daemon: dial unix {}: connect: {}", sock_path,
                            std::strerror(errno)));
  }
  return sock;
}

}  // namespace

// fd_ is set before the thread starts, since the reader uses it at once. Call this once per
// client: assigning over a std::thread that is still joinable terminates the process.
Status RPCClient::Connect() {
  QUIRN_ASSIGN_OR_RETURN(base::UniqueFd sock, Dial(sock_path_));
  const int fd = sock.Release();
  fd_ = fd;
  reader_ = std::thread([this] { readResponses(); });
  return Ok();
}

// The connection closes as sock goes out of scope; no reader starts and nothing is sent.
Status RPCClient::Probe(const std::string& socket_path) {
  QUIRN_ASSIGN_OR_RETURN(base::UniqueFd sock, Dial(socket_path));
  return Ok();
}

// Keeps a pointer to the clock, which must therefore live until Close or the end of the client.
// Clearing the backoff lets the next call dial at once.
void RPCClient::EnableReconnect(const base::Clock& clock) {
  std::lock_guard lock(mu_);
  reconnect_clock_ = &clock;
  next_dial_ = {};
  dial_backoff_ = {};
}

// True does not mean the next call must fail: with reconnecting enabled, callContext dials again
// first.
bool RPCClient::Closed() const {
  std::lock_guard lock(mu_);
  return closed_ || fd_ < 0;
}

// The caller holds mu_. Failed dials set waits of 250, 500, 1000 and then 2000 ms, and a call that
// comes before the wait is over fails without dialing.
bool RPCClient::redialLocked() {
  constexpr auto kFirstBackoff = std::chrono::milliseconds(250);
  constexpr auto kMaxBackoff = std::chrono::seconds(2);
  if (reconnect_clock_ == nullptr) return false;
  const auto now = reconnect_clock_->SteadyNow();
  if (now < next_dial_) return false;
  Result<base::UniqueFd> sock = Dial(sock_path_);
  if (!sock) {
    dial_backoff_ = dial_backoff_ == base::Clock::Duration{}
                        ? std::chrono::duration_cast<base::Clock::Duration>(kFirstBackoff)
                        : std::min<base::Clock::Duration>(dial_backoff_ * 2, kMaxBackoff);
    next_dial_ = now + dial_backoff_;
    return false;
  }
  dial_backoff_ = {};
  next_dial_ = {};
  // The old reader has ended (it closed the connection on its way out);
  // the descriptor is swapped while no request is on the wire.
  if (reader_.joinable()) reader_.join();
  std::lock_guard write(write_mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = sock->Release();
  closed_ = false;
  reader_ = std::thread([this] { readResponses(); });
  return true;
}

Status RPCClient::Close() {
  {
    std::lock_guard lock(mu_);
    // Cleared first, so that a call made after Close cannot open the connection again.
    reconnect_clock_ = nullptr;
  }
  if (fd_ < 0) return Ok();
  // The descriptor itself is released with the client, after the reading
  // task has let go of it.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return Fail(std::string(std::strerror(errno)));
  }
  return Ok();
}

void RPCClient::failPending() {
  std::map<uint64_t, std::shared_ptr<Box>> waiting;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that empties pending_: a call either got in before and is failed
    // below, or comes later and sees closed_. The reader does not need mu_ after this block, which
    // is why redialLocked can join it while holding mu_.
    closed_ = true;
    waiting.swap(pending_);
  }
  for (auto& [id, box] : waiting) (void)box->TryPush(Fail(ErrConnectionClosed));
}

void RPCClient::readResponses() {
  base::json::Decoder decoder;
  std::vector<char> buf(64 * 1024);
  bool eof = false;
  while (true) {
    Result<std::optional<Json>> value = decoder.Next();
    if (!value) break;
    if (!*value) {
      if (eof) break;
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // End of stream and read errors are handled alike. After Finish the loop asks the decoder
        // once more, for a last value that only the end of input completes.
        decoder.Finish();
        eof = true;
        continue;
      }
      decoder.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
      continue;
    }
    Result<RPCResponse> reply = DecodeResponse(**value);
    if (!reply) break;
    std::optional<uint64_t> id = NumericID(reply->ID);
    if (!id) continue;
    std::shared_ptr<Box> box;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(*id);
      if (it == pending_.end()) continue;  // given up already, or never sent
      box = it->second;
      pending_.erase(it);
    }
    (void)box->TryPush(std::move(*reply));
  }
  // Nobody else would wake the calls still waiting.
  failPending();
}

Result<RPCResponse> RPCClient::callContext(const base::Context& ctx, const std::string& method,
                                           std::optional<Json> params) {
  const uint64_t id = ++id_counter_;
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  if (params) request["params"] = std::move(*params);
  request["id"] = id;
  std::string line = base::json::Encode(request);
  line.push_back('\n');

  // One slot is enough, as a call gets one reply or one failure, and the push does not wait for a
  // receiver that has given up.
  auto box = std::make_shared<Box>(1);
  {
    std::lock_guard lock(mu_);
    if ((closed_ || fd_ < 0) && !redialLocked()) {
      return Fail(Wrap(Error(ErrConnectionClosed), "failed to send request"));
    }
    // Registered before the request is written; otherwise a quick reply could arrive first, find
    // no entry and be dropped.
    pending_[id] = box;
  }
  Status written = [&] {
    // Held for the whole line, so that requests from different threads do not mix on the wire.
    std::lock_guard lock(write_mu_);
    return base::SendAll(fd_, line);
  }();
  if (!written) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return Fail(Wrap(written.error(), "failed to send request"));
  }
  Result<Result<RPCResponse>> got = box->Receive(ctx);
  if (!got) {
    std::lock_guard lock(mu_);
    // A reply that comes after this finds no entry and is ignored by the reader.
    pending_.erase(id);
    return Fail(ctx.Err().error());
  }
  return std::move(*got);
}

Result<RPCResponse> RPCClient::call(const std::string& method, std::optional<Json> params) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCallTimeout);
  Result<RPCResponse> r = callContext(ctx, method, std::move(params));
  // Only an expired deadline becomes ErrRequestTimeout; other failures go back unchanged.
  const bool expired = !r && r.error().Is(base::ErrDeadlineExceeded);
  cancel();
  if (expired) return Fail(ErrRequestTimeout);
  return r;
}

Result<Json> RPCClient::Call(const std::string& method, std::optional<Json> params) {
  QUIRN_ASSIGN_OR_RETURN(RPCResponse reply, call(method, std::move(params)));
  if (reply.Error) return Fail(ReplyError(reply));
  if (reply.Result.empty() || reply.Result == "null") return Json::object();
  auto parsed = base::json::Parse(reply.Result);
  if (!parsed || !parsed->is_object()) {
    return Fail(Wrap(parsed ? Error("result is not an object") : parsed.error(),
                     "failed to unmarshal response"));
  }
  return std::move(*parsed);
}

Result<std::shared_ptr<RPCClient>> NewRPCClient(const std::string& project_root) {
  auto c = std::make_shared<RPCClient>(base::path::Join(project_root, ".quirn/daemon.sock"));
  QUIRN_RETURN_IF_ERROR(c->Connect());
  return c;
}

}  // namespace quirn::client
