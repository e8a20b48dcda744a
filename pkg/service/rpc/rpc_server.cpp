/*
 * Serves JSON requests over a Unix socket to processes of the daemon's own user. An accept loop
 * gives each connection a reader, which decodes requests and hands each to a task, and a writer,
 * which sends the replies that the tasks queue. Core holds the handler table, the connections and
 * the thread bookkeeping, and tasks share ownership of it because their threads are detached. Stop
 * ends accepting and shuts the connections down without waiting; the destructor also cancels the
 * handlers' context and waits for the last task.
 */
#include "pkg/service/rpc/rpc_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/base/channel.h"
#include "pkg/base/latch.h"
#include "pkg/base/path.h"
#include "pkg/base/socket.h"
#include "pkg/service/rpc/rpc_server_internal.h"

namespace quirn::service {

using base::json::OrderedJson;

namespace rpc_internal {

// Carries the request's id back. Requests of one connection run side by side and may finish in a
// different order, so the id is how a client pairs a reply with its request.
RPCResponse Reply(const RPCRequest& request, OrderedJson result) {
  return RPCResponse{.Result = std::move(result), .Error = std::nullopt, .ID = request.ID};
}

// Sets the error and leaves the result unset; Reply does the reverse. EncodeRPCResponse writes
// whichever is there.
RPCResponse ReplyError(const RPCRequest& request, int code, std::string message) {
  return RPCResponse{
      .Result = std::nullopt, .Error = RPCError{code, std::move(message)}, .ID = request.ID};
}

// Refuses a request without params or with params that are not an object. An explicit null passes
// and then reads as an empty object. The returned reader points into the request, so the request
// must outlive it.
std::optional<Params> RequiredParams(const RPCRequest& request) {
  if (!request.Params) return std::nullopt;
  Params p(&*request.Params);
  if (!p.ok()) return std::nullopt;
  return p;
}

// Differs from RequiredParams only when params are missing: here that gives a reader in which each
// member is absent.
std::optional<Params> OptionalParams(const RPCRequest& request) {
  Params p(request.Params ? &*request.Params : nullptr);
  if (!p.ok()) return std::nullopt;
  return p;
}

RPCResponse InvalidParams(const RPCRequest& request) {
  return ReplyError(request, kRPCInvalidParams, "Invalid params");
}

// The daemon's answer wins over the store's; with neither, the name is empty.
std::string Episode(RPCServerImpl::Core& core) {
  if (core.options.Daemon) return core.options.Daemon->ActiveEpisode();
  return core.options.CRDT ? core.options.CRDT->GetActiveEpisode() : "";
}

std::string ProjectRoot(RPCServerImpl::Core& core) {
  return core.options.Daemon ? core.options.Daemon->ProjectRoot() : "";
}

// Keeps the pointer and does not copy the value. A null pointer and a JSON null both count as no
// parameters; an array, string, number or boolean fails the reader at once.
Params::Params(const OrderedJson* params) : params_(params) {
  if (params_ && !params_->is_object() && !params_->is_null()) {
    ok_ = false;
    error_ = fmt::format("cannot decode {} into the parameter object", params_->type_name());
  }
}

// Keeps the message of the first failure, while later ones leave it as it is. A handler can
// therefore read its members in a row and test ok() once at the end.
void Params::Bad(std::string_view key, std::string_view want) {
  if (ok_) error_ = fmt::format("parameter \"{}\" is not {}", key, want);
  ok_ = false;
}

// Treats a member set to null like one that is missing, so the readers below need no null case of
// their own.
const OrderedJson* Params::Member(std::string_view key) const {
  if (!params_ || !params_->is_object()) return nullptr;
  const OrderedJson* m = base::json::Find(*params_, key);
  return (m && !m->is_null()) ? m : nullptr;
}

// An absent member and one of the wrong type both give an empty string; only ok() tells them
// apart.
std::string Params::String(std::string_view key) {
  const OrderedJson* m = Member(key);
  if (!m) return "";
  if (!m->is_string()) {
    Bad(key, "a string");
    return "";
  }
  return m->get<std::string>();
}

std::optional<int64_t> Params::OptInt(std::string_view key) {
  const OrderedJson* m = Member(key);
  if (!m) return std::nullopt;
  if (m->is_number_integer()) {
    // Values above the signed maximum are refused instead of wrapping to a negative number:
    // 9223372036854775807 passes and 9223372036854775808 does not.
    if (m->is_number_unsigned() &&
        m->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      Bad(key, "a 64-bit integer");
      return std::nullopt;
    }
    return m->get<int64_t>();
  }
  if (m->is_number_float()) {
    double d = m->get<double>();
    // Accepts a whole number written as a float: 5.0 gives 5, while 5.5 is refused. The bounds lie
    // just inside the 64-bit range, since casting a double beyond it is undefined; 1e19 is refused
    // for that reason.
    if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
  }
  Bad(key, "an integer");
  return std::nullopt;
}

std::optional<bool> Params::OptBool(std::string_view key) {
  const OrderedJson* m = Member(key);
  if (!m) return std::nullopt;
  if (!m->is_boolean()) {
    Bad(key, "a boolean");
    return std::nullopt;
  }
  return m->get<bool>();
}

// A missing list reads as empty without failing.
std::vector<std::string> Params::Strings(std::string_view key) {
  const OrderedJson* m = Member(key);
  std::vector<std::string> out;
  if (!m) return out;
  if (!m->is_array()) {
    Bad(key, "a list of strings");
    return out;
  }
  for (const OrderedJson& item : *m) {
    // A null item becomes an empty string and keeps its place: ["a",null] gives two items. An item
    // of another type fails the reader and drops the items gathered so far.
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      Bad(key, "a list of strings");
      return {};
    }
  }
  return out;
}

std::map<std::string, std::string> Params::StringMap(std::string_view key) {
  const OrderedJson* m = Member(key);
  std::map<std::string, std::string> out;
  if (!m) return out;
  if (!m->is_object()) {
    Bad(key, "an object of strings");
    return out;
  }
  // Null values become empty strings here too, and one value of another type discards the whole
  // map.
  for (const auto& [name, value] : m->items()) {
    if (value.is_null()) {
      out[name] = "";
    } else if (value.is_string()) {
      out[name] = value.get<std::string>();
    } else {
      Bad(key, "an object of strings");
      return {};
    }
  }
  return out;
}

log::Logger RPCLog() { return log::Default().With({{"component", "rpc"}}); }

}  // namespace rpc_internal

using namespace rpc_internal;

namespace {

// Replies that may wait for one connection's writer before a task that pushes another has to wait
// as well.
constexpr size_t kReplyQueue = 10;
// How often a held request looks whether the server stopped.
constexpr auto kHeldCheck = std::chrono::milliseconds(100);

// A numeric id comes back by its value: 1.0 is echoed as 1.
OrderedJson NormaliseID(const OrderedJson& id) {
  if (id.is_number_float()) {
    double d = id.get<double>();
    // Below this bound a double holds each whole number exactly, so the cast cannot change the id.
    // An id such as 1.5 or a larger one is returned as it came.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15) {
      return OrderedJson(static_cast<int64_t>(d));
    }
  }
  return id;
}

std::string ModeText(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// The socket's folder holds the daemon's data and its socket: only its
// owner may enter it.
void TightenSocketFolder(const std::string& socket_path) {
  std::string dir = std::filesystem::path(socket_path).parent_path().string();
  // A bare file name has no parent part, and the current folder is left alone.
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Includes the set-id and sticky bits, so a folder at 01700 is also brought to 0700.
  mode_t mode = st.st_mode & 07777;
  if (mode == 0700) return;
  if (::chmod(dir.c_str(), 0700) != 0) {
    RPCLog().Warn("Failed to restrict data folder permissions",
                  {{"path", dir}, {"error", std::string(std::strerror(errno))}});
    return;
  }
  // Warns only when the group or others had access. For 0755 the masked part is 055 and the change
  // is logged; for 0500 it is 0 and the change is silent.
  if ((mode & 077) != 0) {
    RPCLog().Warn("Restricted data folder permissions",
                  {{"path", dir}, {"oldMode", ModeText(mode)}, {"newMode", "0700"}});
  }
}

}  // namespace

// Checks the shape of the request, not its meaning: version and method are judged later by
// Dispatch. A null gives a default request. On a failure ServeConnection ends the connection
// without a reply.
Result<RPCRequest> DecodeRPCRequest(const OrderedJson& value) {
  RPCRequest request;
  if (value.is_null()) return request;
  if (!value.is_object()) return Fail("request is not an object");
  auto text = [&](std::string_view key, std::string& out) -> Status {
    const OrderedJson* m = base::json::Find(value, key);
    // A missing or null member leaves the default in place and is not an error.
    if (!m || m->is_null()) return Ok();
    if (!m->is_string()) return Failf("request member {} is not a string", key);
    out = m->get<std::string>();
    return Ok();
  };
  QUIRN_RETURN_IF_ERROR(text("jsonrpc", request.JSONRPC));
  QUIRN_RETURN_IF_ERROR(text("method", request.Method));
  // An explicit null is stored as a present value, which is how RequiredParams can tell it from
  // missing params.
  if (const OrderedJson* p = base::json::Find(value, "params")) request.Params = *p;
  if (const OrderedJson* id = base::json::Find(value, "id")) request.ID = NormaliseID(*id);
  return request;
}

std::string EncodeRPCResponse(const RPCResponse& response) {
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  // Tests whether a result is set, not what it holds, so a handler that returns JSON null still
  // produces a "result" member.
  if (response.Result) out["result"] = *response.Result;
  if (response.Error) {
    OrderedJson err = OrderedJson::object();
    err["code"] = response.Error->Code;
    err["message"] = response.Error->Message;
    out["error"] = std::move(err);
  }
  // Written in each response, as null if the request's id was null.
  out["id"] = response.ID;
  return base::json::Encode(out);
}

// The Core constructor seeds the handler table with these names before the Register functions fill
// it. A name that none of them fills is answered as not found.
const std::vector<std::string_view>& RPCMethodNames() {
  static const std::vector<std::string_view> names = {
      "getHistory",
      "getDocument",
      "getDocumentAtVersion",
      "getDiff",
      "listDocuments",
      "getStatus",
      "getGlobalHistory",
      "journal.list",
      "journal.follow",
      "journal.get",
      "rebuild.crdt",
      "correlation.stats",
      "remote.status",
      "remote.enable",
      "remote.disable",
      "getExchange",
      "getExchangeFiles",
      "listExchanges",
      "exportExchange",
      "listSessionEnrichments",
      "getSessionEnrichment",
      "exportSession",
      "timeline.get",
      "session.list",
      "session.get",
      "session.markdown",
      "session.history",
      "ask.query",
      "ask.traces",
      "ask.status",
      "restoreFile",
      "restore.exchange",
      "populateBaseline",
      "episode.list",
      "episode.snapshot",
      "episode.diff",
      "episode.switch",
      "episode.create",
      "episode.current",
      "episode.archive",
      "episode.integrate.analyze",
      "episode.integrate.apply",
      "episode.timeline",
      "git.sync",
      "git.provenance",
      "git.annotations",
      "episode.createFromExchange",
      "snapshot.create",
      "snapshot.list",
      "snapshot.get",
      "snapshot.getDocument",
      "snapshot.diff",
      "digest.create",
      "digest.list",
      "digest.get",
      "digest.update",
      "digest.delete",
      "digest.analyze",
      "trace.exchange",
      "getProjectStateAtExchange",
  };
  return names;
}

// ---------------------------------------------------------------------------
// One accepted connection.

struct RPCConnection {
  // One WithCancel call yields both the context and its cancel function. Passing the pair to a
  // second constructor lets each half initialise its own member.
  explicit RPCConnection(int f) : RPCConnection(f, base::WithCancel(base::Context::Background())) {}
  RPCConnection(int f, std::pair<base::Context, base::CancelFunc> writer)
      : fd(f),
        queue(std::make_shared<base::Channel<RPCResponse>>(kReplyQueue)),
        push_ctx(std::move(writer.first)),
        writer_stopped(std::move(writer.second)) {}
  // Runs when the last task lets go of the connection. Closing earlier could let the system reuse
  // the number while a task still reads or writes through it.
  ~RPCConnection() {
    if (fd >= 0) ::close(fd);
  }
  // Wakes the reader and the writer; the descriptor is closed by the
  // connection's own task.
  void Shut() { ::shutdown(fd, SHUT_RDWR); }

  int fd;
  std::shared_ptr<base::Channel<RPCResponse>> queue;
  // Done once the writer stopped: requests then drop their replies.
  base::Context push_ctx;
  // Cancels push_ctx, which frees tasks waiting to push into a full queue that nobody empties any
  // more.
  base::CancelFunc writer_stopped;
  base::Latch writer_done;
  std::mutex inflight_mu;
  std::condition_variable inflight_cv;
  // Requests taken by the reader whose reply is not yet queued or dropped; guarded by inflight_mu.
  int64_t inflight = 0;
};

RPCServerImpl::Core::Core(RPCServerOptions opts)
    : Core(std::move(opts), base::WithCancel(base::Context::Background())) {}

// Registration needs no handlers_mu because no other thread can see the core before its
// constructor ends.
RPCServerImpl::Core::Core(RPCServerOptions opts, std::pair<base::Context, base::CancelFunc> life)
    : options(std::move(opts)), ctx(std::move(life.first)), cancel(std::move(life.second)) {
  for (std::string_view name : RPCMethodNames()) {
    handlers.emplace(std::string(name), nullptr);
  }
  RegisterDocumentMethods(*this);
  RegisterJournalMethods(*this);
  RegisterGitMethods(*this);
  RegisterRestoreMethods(*this);
  RegisterEpisodeMethods(*this);
  RegisterIntegrationMethods(*this);
  RegisterSnapshotMethods(*this);
  RegisterDigestMethods(*this);
  RegisterExchangeStateMethods(*this);
  RegisterExchangeMethods(*this);
  RegisterTimelineMethods(*this);
}

// Threads are kept a while after their task, so a burst of requests does
// not pay for a thread start each; there is no cap on how many run. A task
// goes straight to one idle thread, never into a shared queue, so it never
// waits behind another task.
struct RPCServerImpl::Core::IdleThread {
  // Lives on the stack of its thread in Work and is listed in idle while that thread waits. Its
  // task is set and taken under tasks_mu.
  std::condition_variable cv;
  std::function<void()> task;
};

// Runs fn on an idle thread or on a new one. On false fn will not run, so the caller must undo
// whatever it set up for the task.
bool RPCServerImpl::Core::Spawn(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu);
  if (!idle.empty()) {
    // Takes the thread that went idle last, so those idle longest can reach their time limit. It
    // is already counted in tasks, hence no increment on this path.
    IdleThread* t = idle.back();
    idle.pop_back();
    t->task = std::move(fn);
    t->cv.notify_one();
    return true;
  }
  // Counted before the thread starts, so WaitTasks cannot see zero while one is on its way. A
  // failed start takes the count back below.
  ++tasks;
  // The thread's own reference keeps the core alive for as long as Work runs.
  auto body = [self = shared_from_this(), fn = std::move(fn)]() mutable {
    self->Work(std::move(fn));
  };
  // A process at its thread limit gets an error here, never an exception
  // out of the server.
  bool started = false;
  if (starter) {
    started = starter(std::move(body));
  } else {
    try {
      std::thread(std::move(body)).detach();
      started = true;
    } catch (const std::system_error& e) {
      RPCLog().Error("Failed to start RPC thread", {{"error", e.what()}});
    }
  }
  if (!started && --tasks == 0) tasks_cv.notify_all();
  return started;
}

// Body of one pooled thread: runs its task, offers itself for another and ends after 30 idle
// seconds or once the core is closing.
void RPCServerImpl::Core::Work(std::function<void()> fn) {
  constexpr auto kIdleLife = std::chrono::seconds(30);
  IdleThread me;
  std::unique_lock lock(tasks_mu, std::defer_lock);
  while (true) {
    // Runs without tasks_mu, so a task may itself call Spawn, as ServeConnection does.
    fn();
    fn = nullptr;  // what the task held goes before the thread waits
    lock.lock();
    if (closing) break;
    idle.push_back(&me);
    me.cv.wait_for(lock, kIdleLife, [&] { return me.task != nullptr || closing; });
    // Looked at before the time limit and closing: Spawn may hand over a task just as the wait
    // ends, and that task must still run.
    if (me.task) {
      fn = std::move(me.task);
      me.task = nullptr;
      lock.unlock();
      continue;
    }
    // Nobody took this thread, so it is still listed. It must leave the list before returning, or
    // Spawn would reach into a stack frame that is gone.
    std::erase(idle, &me);
    break;
  }
  if (--tasks == 0) tasks_cv.notify_all();
}

// Blocks until each counted thread has ended. It must not be called from a task, which would wait
// for itself, and connections have to be shut down first or their readers stay in read.
void RPCServerImpl::Core::WaitTasks() {
  std::unique_lock lock(tasks_mu);
  closing = true;
  for (IdleThread* t : idle) t->cv.notify_one();
  tasks_cv.wait(lock, [&] { return tasks == 0; });
}

// Runs one request to its end on the calling thread and turns each failure into a reply. The
// version and method are checked before the hold, so an unknown method is refused at once even
// while requests are held.
RPCResponse RPCServerImpl::Core::Dispatch(const RPCRequest& request) {
  if (log::Enabled(log::Level::kDebug)) {
    RPCLog().Debug("Received request",
                   {{"method", request.Method}, {"id", base::json::Encode(request.ID)}});
  }
  if (request.JSONRPC != "2.0") return ReplyError(request, kRPCInvalidRequest, "Invalid Request");
  RPCHandler handler;
  {
    std::lock_guard lock(handlers_mu);
    auto it = handlers.find(request.Method);
    // The handler is copied out so that it runs without the lock; a slow one then blocks neither
    // other lookups nor a replacement.
    if (it != handlers.end()) handler = it->second;
  }
  // A known name whose handler is not part of this program yet answers as
  // an unknown one.
  if (!handler) return ReplyError(request, kRPCMethodNotFound, "Method not found");
  if (!WaitWhileHeld(request.Method)) {
    return ReplyError(request, kRPCInternalError, "daemon is stopping");
  }
  // A fault inside a handler must not leave its caller waiting.
  try {
    return handler(ctx, request);
  } catch (const std::exception& e) {
    RPCLog().Error("RPC handler failed", {{"method", request.Method}, {"error", e.what()}});
    return ReplyError(request, kRPCInternalError, e.what());
  } catch (...) {
    RPCLog().Error("RPC handler failed", {{"method", request.Method}});
    return ReplyError(request, kRPCInternalError, "internal error");
  }
}

// Returns false when the server stops during the hold, and the request is then answered without
// reaching its handler.
bool RPCServerImpl::Core::WaitWhileHeld(std::string_view method) {
  // The status answers at once: it is how a launcher sees the daemon up.
  if (method == "getStatus") return true;
  std::unique_lock lock(held_mu);
  while (held) {
    if (!running.load() || ctx.Done()) return false;
    // The time limit matters because Stop notifies without taking held_mu, so its signal can fall
    // between the check and the wait. The next look at running then comes within 100 ms.
    held_cv.wait_for(lock, kHeldCheck);
  }
  return true;
}

void RPCServerImpl::HoldRequests() {
  std::lock_guard lock(core_->held_mu);
  core_->held = true;
}

void RPCServerImpl::ReleaseRequests() {
  {
    // Changed under the lock, so a waiter cannot miss it between testing held and going to sleep.
    std::lock_guard lock(core_->held_mu);
    core_->held = false;
  }
  core_->held_cv.notify_all();
}

// Owns listen_fd and closes it on the way out. A refused or failed connection does not end the
// loop; a stop does.
void RPCServerImpl::Core::AcceptLoop(int listen_fd, base::Context wake_ctx) {
  const uid_t own_uid = ::getuid();
  while (running.load()) {
    // The second descriptor is how Stop reaches a poll that has no time limit; clearing running
    // alone would not wake it.
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_ctx.Fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (!running.load() || wake_ctx.Done()) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      RPCLog().Error("Failed to accept connection", {{"error", std::string(std::strerror(errno))}});
      continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A client can vanish between poll and accept, and a signal can interrupt the call; neither
      // is worth a log line.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (!running.load()) break;
      RPCLog().Error("Failed to accept connection", {{"error", std::string(std::strerror(errno))}});
      continue;
    }
    // Only the daemon's own user may talk to it; nothing of another peer
    // is read.
    std::optional<ucred> peer = base::PeerCredentials(fd);
    // A peer whose credentials cannot be read is refused like a foreign user, and is logged with
    // uid 0 and pid 0.
    if (!peer || peer->uid != own_uid) {
      const ucred cred = peer.value_or(ucred{});
      RPCLog().Warn(
          "Rejected RPC connection from another user",
          {{"uid", static_cast<int64_t>(cred.uid)}, {"pid", static_cast<int64_t>(cred.pid)}});
      ::close(fd);
      continue;
    }
    // From here the connection object owns the descriptor, so the exits below close it by dropping
    // conn.
    auto conn = std::make_shared<RPCConnection>(fd);
    {
      std::lock_guard lock(mu);
      // Stop clears `running` before its sweep under `mu`: a connection
      // accepted as it ran is closed here rather than missed by the sweep.
      if (!running.load()) break;
      // Each connection holds a reader and a writer: their number is bounded
      // so no local client can run the daemon out of threads. One line per
      // run of refusals.
      if (clients.size() >= RPCServerImpl::kMaxConnections) {
        if (!refusing) {
          RPCLog().Warn("Refusing RPC connection: too many open",
                        {{"limit", static_cast<int64_t>(RPCServerImpl::kMaxConnections)}});
        }
        refusing = true;
        continue;  // `conn` closes the descriptor
      }
      refusing = false;
      clients.insert(conn);
    }
    // Without a reader the connection is of no use. It is taken out of clients, and the last
    // reference to it then closes the descriptor.
    if (!Spawn([self = shared_from_this(), conn] { self->ServeConnection(conn); })) {
      std::lock_guard lock(mu);
      clients.erase(conn);
    }
  }
  ::close(listen_fd);
}

// Reads one connection until it ends. The closing order matters: wait for the running requests,
// close the queue, let the writer finish, then shut the socket. Closing the queue sooner would
// lose replies still being worked out.
void RPCServerImpl::Core::ServeConnection(const std::shared_ptr<RPCConnection>& conn) {
  // The writer: the only task that writes to this connection.
  const bool writing = Spawn([conn] {
    while (true) {
      Result<RPCResponse> next = conn->queue->Receive(base::Context::Background());
      // Receive fails once the queue is closed, which is the writer's normal end.
      if (!next) break;
      std::string line = EncodeRPCResponse(*next);
      line.push_back('\n');
      if (Status st = base::SendAll(conn->fd, line); !st) {
        RPCLog().Error("Failed to send RPC response",
                       {{"requestId", base::json::Encode(next->ID)}, {"error", st.error()}});
        break;
      }
    }
    // Reached after a failed send as well. Without it, tasks pushing into the full queue would
    // wait for good and the reader would never see inflight reach 0.
    conn->writer_stopped();
    conn->writer_done.Set();
  });
  if (!writing) {
    // No reply could ever go out: the connection ends before anything is read.
    conn->writer_stopped();
    conn->writer_done.Set();
  }

  base::json::OrderedDecoder decoder;
  std::vector<char> buf(64 * 1024);
  bool done = !writing;
  bool eof = false;
  while (!done) {
    // Hand out every complete value before reading more.
    while (true) {
      Result<std::optional<OrderedJson>> value = decoder.Next();
      // Malformed input ends the connection without a reply. After the end of input the loop
      // passes here again to take what the decoder still yields, and stops when there is nothing
      // left.
      if (!value || (!*value && eof)) {
        done = true;
        break;
      }
      if (!*value) break;
      Result<RPCRequest> request = DecodeRPCRequest(**value);
      if (!request) {
        done = true;
        break;
      }
      // A client that sends and never reads stops being read here: its
      // replies wait in the queue and behind it, and the next request is
      // taken once one of them has gone out (or the writer has given up).
      {
        std::unique_lock lock(conn->inflight_mu);
        // The reader is the only one to raise the count and does so under the same lock, so the
        // limit cannot be overshot.
        conn->inflight_cv.wait(
            lock, [&] { return conn->inflight < RPCServerImpl::kMaxInFlightPerConnection; });
        ++conn->inflight;
      }
      auto finished = [conn] {
        std::lock_guard lock(conn->inflight_mu);
        --conn->inflight;
        conn->inflight_cv.notify_all();
      };
      // Holds its own copy of the request, because the reader moves on at once. The original is
      // still there for the busy reply if no thread can be had.
      auto run = [self = shared_from_this(), conn, finished, req = *request] {
        RPCResponse response = self->Dispatch(req);
        (void)conn->queue->Push(conn->push_ctx, std::move(response));
        // Comes after the push, so a request counts as in flight until its reply is queued or
        // dropped. The queue is closed on the strength of that.
        finished();
      };
      if (!Spawn(std::move(run))) {
        // Answered, not lost: the client learns the daemon could not take it.
        (void)conn->queue->Push(
            conn->push_ctx, ReplyError(*request, kRPCInternalError,
                                       "Server busy: could not start a thread for the request"));
        finished();
      }
    }
    if (done) break;
    // Only the value being received is held; one that outgrows any request
    // a client sends ends the connection instead of the daemon's memory.
    if (decoder.Pending() > RPCServerImpl::kMaxRequestBytes) {
      RPCLog().Warn("Closing RPC connection: request too large",
                    {{"limitBytes", static_cast<int64_t>(RPCServerImpl::kMaxRequestBytes)}});
      break;
    }
    ssize_t n = ::read(conn->fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error is treated like the end of input. Shut also leads here, and so Stop gets a
    // reader out of read.
    if (n <= 0) {
      decoder.Finish();
      eof = true;
      continue;
    }
    decoder.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  }

  {
    std::unique_lock lock(conn->inflight_mu);
    conn->inflight_cv.wait(lock, [&] { return conn->inflight == 0; });
  }
  conn->queue->Close();
  (void)conn->writer_done.Wait(base::Context::Background());
  // Other holders may keep the object, and with it the descriptor, open a little longer; the
  // shutdown lets the client see the end now.
  conn->Shut();
  std::lock_guard lock(mu);
  // Harmless when Stop has already moved the connection out of the set.
  clients.erase(conn);
}

// ---------------------------------------------------------------------------

RPCServerImpl::RPCServerImpl(RPCServerOptions options)
    : core_(std::make_shared<Core>(std::move(options))) {}

// Stop shuts the sockets, the cancel reaches handlers through their context, and only then is it
// useful to wait for the tasks. The threads are detached, so this count is the one thing that
// joins them.
RPCServerImpl::~RPCServerImpl() {
  (void)Stop();
  core_->cancel();
  core_->WaitTasks();
}

Status RPCServerImpl::Start() {
  const std::string& path = core_->options.SocketPath;
  // Done before the socket exists, so it is not created in a folder that is still open to others.
  TightenSocketFolder(path);
  Result<base::UniqueFd> fd = base::ListenUnix(path, 0600);
  if (!fd) return Fail(Wrap(fd.error(), "failed to create unix socket"));
  auto [wake_ctx, wake] = base::WithCancel(base::Context::Background());
  core_->stop_accept = wake;
  // Set before the accept loop is spawned, since the loop tests it first and would otherwise end
  // at once.
  core_->running.store(true);
  // The accept loop takes over the descriptor. If that task cannot start, it has to be closed by
  // hand below, along with removing the path.
  const int listen_fd = fd->Release();
  if (!core_->Spawn(
          [core = core_, listen_fd, wake_ctx] { core->AcceptLoop(listen_fd, wake_ctx); })) {
    core_->running.store(false);
    ::close(listen_fd);
    ::unlink(path.c_str());
    return Fail("failed to create unix socket: could not start the accept thread");
  }
  RPCLog().Info("RPC server listening", {{"socket", path}});
  return Ok();
}

Status RPCServerImpl::Stop() {
  // The exchange lets one caller do the work; a second Stop, or one without a start, returns at
  // once.
  if (!core_->running.exchange(false)) return Ok();
  core_->held_cv.notify_all();
  // The accept loop closes the listener when it ends; removing the path
  // here is what closing a path listener does.
  if (core_->stop_accept) core_->stop_accept();
  ::unlink(core_->options.SocketPath.c_str());
  std::set<std::shared_ptr<RPCConnection>> clients;
  {
    std::lock_guard lock(core_->mu);
    // Taken out under the lock and shut down after it is released, so connection tasks can take mu
    // to remove themselves meanwhile.
    clients.swap(core_->clients);
  }
  // Running handlers are not interrupted by this; they finish, and their replies can no longer be
  // sent.
  for (const auto& conn : clients) conn->Shut();
  return Ok();
}

// Takes the same path as a request from the socket, but on the caller's thread, so it waits here
// while requests are held.
RPCResponse RPCServerImpl::HandleRequest(const RPCRequest& request) {
  return core_->Dispatch(request);
}

void RPCServerImpl::SetHandlerForTest(std::string method, RPCHandler handler) {
  std::lock_guard lock(core_->handlers_mu);
  // Replaces a registered handler or adds a new name. A request already dispatched keeps the copy
  // it took.
  core_->handlers[std::move(method)] = std::move(handler);
}

// Asked only when no idle thread can take the task. It is called with tasks_mu held and must not
// run the body in place, since Work takes the same lock. If it returns true without running the
// body, the count stays up and WaitTasks does not return.
void RPCServerImpl::SetThreadStarterForTest(ThreadStarter starter) {
  std::lock_guard lock(core_->tasks_mu);
  core_->starter = std::move(starter);
}

std::shared_ptr<RPCServerImpl> NewRPCServer(RPCServerOptions options) {
  return std::make_shared<RPCServerImpl>(std::move(options));
}

}  // namespace quirn::service
