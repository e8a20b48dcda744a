/*
 * Serves JSON-RPC on a Unix socket and passes the requests on to the Controller. One thread polls
 * the listener together with an eventfd and starts a task per accepted connection, which decodes
 * requests, calls dispatch and writes the replies in order. Stop depends on its sequence: end the
 * accept thread, wake the connections, wait for them, then remove the socket file. The set of open
 * descriptors is shared between these threads under mu_.
 */
#include "pkg/mpd/control_plane.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "pkg/base/socket.h"
#include "pkg/log/log.h"
#include "pkg/mpd/controller.h"
#include "pkg/service/rpc/rpc_server.h"

namespace quirn::mpd {

namespace {

using OJson = nlohmann::ordered_json;

// Neither reply builder sets an id; dispatch adds it last. The ordered JSON type keeps insertion
// order, so the members always come out as jsonrpc, error or result, id.
OJson ErrorReply(int code, std::string message) {
  OJson reply;
  reply["jsonrpc"] = "2.0";
  reply["error"] = OJson{{"code", code}, {"message", std::move(message)}};
  return reply;
}

OJson ResultReply(OJson result) {
  OJson reply;
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return reply;
}

// A request member that must be a string when present (null counts as
// absent); false when it has another type.
bool StringMember(const OJson& request, std::string_view key, std::string* out) {
  const OJson* value = base::json::Find(request, key);
  // `out` keeps its earlier value here, so callers set their default before the call.
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  *out = value->get<std::string>();
  return true;
}

}  // namespace

Status removeSocket(const std::string& path) {
  auto addr = base::UnixAddress(path);
  if (!addr) return Fail(addr.error());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A connection that succeeds proves that some process is listening. A stale socket file left by
  // a dead server refuses it and may be removed.
  if (fd.get() >= 0 &&
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
    return Fail(Error(ErrSocketInUse, fmt::format("socket {} is already in use", path)));
  }
  if (::unlink(path.c_str()) != 0) return Fail(base::PathError("remove", path, errno));
  return Ok();
}

ControlPlaneServer::ControlPlaneServer(Controller* controller, std::string sock_path)
    : controller_(controller), sockPath_(std::move(sock_path)) {}

// Stop comes first: once it has waited for the connection tasks, none of them can launch another
// shutdown. The thread is then moved out under the lock and joined without it.
ControlPlaneServer::~ControlPlaneServer() {
  Stop();
  std::thread shutdown;
  {
    std::lock_guard lock(shutdown_mu_);
    shutdown = std::move(shutdown_thread_);
  }
  if (shutdown.joinable()) {
    // A thread cannot join itself. This branch is for a destructor that runs on the shutdown
    // thread, as the last step of the controller's own stop.
    if (shutdown.get_id() == std::this_thread::get_id()) {
      shutdown.detach();
    } else {
      shutdown.join();
    }
  }
}

Status ControlPlaneServer::Start() {
  (void)removeSocket(sockPath_);
  auto bind_error = [&](Error err) { return Fail(Wrap(err, "bind control plane socket")); };
  auto fd = base::ListenUnix(sockPath_, 0600);
  if (!fd) return bind_error(fd.error());
  // Made before any member is set, so a failure leaves the server unstarted and only the socket
  // file has to be removed.
  base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop.get() < 0) {
    Error err = base::SysError("eventfd", errno);
    (void)::unlink(sockPath_.c_str());
    return bind_error(err);
  }
  listener_ = std::move(*fd);
  stop_fd_ = std::move(stop);
  // Must be true before the thread starts, or acceptLoop could see false and return at once.
  running_ = true;
  accept_thread_ = std::thread([this] { acceptLoop(); });
  log::Info("Control plane RPC listening", {{"socket", sockPath_}});
  return Ok();
}

void ControlPlaneServer::Stop() {
  // A second caller blocks until the first has finished, so the server is fully stopped for
  // whoever returns from here.
  std::call_once(stop_once_, [this] {
    running_ = false;
    if (stop_fd_.get() >= 0) {
      // An eventfd takes an 8-byte counter. Nobody reads it back, so it stays readable and the
      // accept loop sees it even if it was not yet polling.
      uint64_t one = 1;
      (void)!::write(stop_fd_.get(), &one, sizeof one);
    }
    // After this join no new descriptor can enter clients_, so the sweep below reaches all of
    // them.
    if (accept_thread_.joinable()) accept_thread_.join();
    // Read before Reset clears it. A server that never bound the path must not remove a socket
    // file that may belong to another.
    bool was_listening = listener_.get() >= 0;
    listener_.Reset();
    {
      std::lock_guard lock(mu_);
      // Each task closes its own descriptor; this only wakes its read.
      for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }
    // Waits without mu_, because each task takes that lock to leave clients_; holding it here
    // would deadlock.
    connections_.Wait();
    // The listener is already closed, so the probe in removeSocket is refused and the file goes.
    // With it still open, the server would find itself in use.
    if (was_listening) (void)removeSocket(sockPath_);
  });
}

void ControlPlaneServer::acceptLoop() {
  while (running_) {
    // The wait has no timeout; the second descriptor is what lets Stop end it.
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Error("Control plane accept error", {{"error", base::SysError("poll", errno)}});
      continue;
    }
    if (!running_ || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (!running_) return;
      // Passing conditions: a signal, or a client that gave up before it was accepted. The loop
      // just polls again.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      log::Error("Control plane accept error", {{"error", base::SysError("accept", errno)}});
      // A full descriptor table would otherwise spin.
      ::poll(nullptr, 0, 100);
      continue;
    }
    // A second barrier behind the socket's 0600 mode: the kernel reports the peer's user, and it
    // must equal the daemon's effective one. Missing credentials count as a refusal.
    std::optional<ucred> peer = base::PeerCredentials(fd);
    if (!peer || peer->uid != ::geteuid()) {
      log::Warn("Control plane connection refused: not the daemon's user",
                {{"uid", static_cast<int64_t>(peer.value_or(ucred{}).uid)}});
      ::close(fd);
      continue;
    }
    {
      // Registered before the task starts, or a quick task could erase the descriptor first and
      // leave a stale number behind.
      std::lock_guard lock(mu_);
      clients_.insert(fd);
    }
    connections_.Spawn([this, fd](const base::Context&) { handleConnection(fd); });
  }
}

// Next gives an error, nothing yet, or one value. Decoded values are answered before more is read,
// so two and a half requests in one read give two replies, and the rest waits in the decoder for
// more bytes.
void ControlPlaneServer::handleConnection(int fd) {
  base::json::OrderedDecoder decoder;
  char buffer[4096];
  bool open = true;
  while (open) {
    auto next = decoder.Next();
    if (!next) break;  // malformed: the connection ends unanswered
    if (!next->has_value()) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      decoder.Feed(std::string_view(buffer, static_cast<size_t>(n)));
      continue;
    }
    const OJson& request = **next;
    // Any value but an object (or null) does not fit the request shape.
    std::string ignored;
    // Wrong types end the connection here, so dispatch can ignore what StringMember returns.
    if (!(request.is_object() || request.is_null()) ||
        (request.is_object() && (!StringMember(request, "jsonrpc", &ignored) ||
                                 !StringMember(request, "method", &ignored)))) {
      break;
    }
    std::string reply = base::json::Encode(dispatch(request));
    reply += '\n';
    if (Status sent = base::SendAll(fd, reply); !sent) {
      log::Error("Control plane write error", {{"error", sent.error()}});
      open = false;
    }
  }
  // Erasing and closing happen under one lock. Otherwise Stop could shut down a number that was
  // closed and already reused for another file.
  std::lock_guard lock(mu_);
  clients_.erase(fd);
  ::close(fd);
}

// Each request gets a reply, also one without an id, which is answered with a null id. An empty or
// null request has the method "" and is answered as unknown.
OJson ControlPlaneServer::dispatch(const OJson& request) {
  std::string method;
  if (request.is_object()) StringMember(request, "method", &method);
  const OJson* id = request.is_object() ? base::json::Find(request, "id") : nullptr;
  const OJson* params = request.is_object() ? base::json::Find(request, "params") : nullptr;

  OJson reply;
  if (method == "mpd.reload") {
    Status reloaded = controller_->Reload();
    reply = reloaded ? ResultReply("ok")
                     : ErrorReply(service::kRPCServerError, reloaded.error().message());
  } else if (method == "mpd.status") {
    reply = ResultReply(ControllerStatusJSON(controller_->Status()));
  } else if (method == "mpd.shutdown") {
    // Runs on a thread of its own because Stop waits for all connection tasks, this one included.
    // A shutdown from here that led to Stop would wait for itself, and the reply would never be
    // sent.
    launchShutdown();
    reply = ResultReply("shutting down");
  } else if (method == "mpd.projects.list") {
    reply = ResultReply(ControllerStatusJSON(controller_->Status())["projects"]);
  } else if (method == "mpd.projects.enable" || method == "mpd.projects.disable") {
    reply = handleSetEnabled(method == "mpd.projects.enable", params);
  } else {
    reply = ErrorReply(service::kRPCMethodNotFound, "unknown method: " + method);
  }
  reply["id"] = id != nullptr ? *id : OJson(nullptr);
  return reply;
}

OJson ControlPlaneServer::handleSetEnabled(bool enabled, const OJson* params) {
  // Absent params are an error, but an explicit null is accepted and leaves both names empty,
  // which ends in "project / not found".
  if (params == nullptr)
    return ErrorReply(service::kRPCInvalidParams, "invalid params: unexpected end of JSON input");
  std::string team;
  std::string project;
  if (!params->is_null()) {
    if (!params->is_object()) {
      return ErrorReply(service::kRPCInvalidParams,
                        fmt::format("invalid params: cannot decode a JSON {} as an "
                                    "object with team and project",
                                    params->type_name()));
    }
    for (auto [key, out] : {std::pair{"team", &team}, std::pair{"project", &project}}) {
      if (!StringMember(*params, key, out)) {
        return ErrorReply(service::kRPCInvalidParams,
                          fmt::format("invalid params: {} must be a string", key));
      }
    }
  }
  auto found = controller_->SetProjectEnabledAndSave(team, project, enabled);
  // Two different failures: an error means the change could not be carried out, while false means
  // that no such project exists.
  if (!found) return ErrorReply(service::kRPCServerError, found.error().message());
  if (!*found)
    return ErrorReply(service::kRPCServerError,
                      fmt::format("project {}/{} not found", team, project));
  // The flag is already saved at this point and is not rolled back, so the message says that the
  // config was updated.
  if (Status reloaded = controller_->Reload(); !reloaded) {
    return ErrorReply(service::kRPCServerError,
                      "config updated but reload failed: " + reloaded.error().message());
  }
  return ResultReply("ok");
}

void ControlPlaneServer::launchShutdown() {
  std::lock_guard lock(shutdown_mu_);
  // Still joinable means that a shutdown was launched before; repeated requests are answered alike
  // but start no second thread.
  if (shutdown_thread_.joinable()) return;
  // Captures the controller and not `this`, since the thread may be detached and run on while the
  // server is destroyed.
  shutdown_thread_ = std::thread([c = controller_] { c->Stop(); });
}

}  // namespace quirn::mpd
