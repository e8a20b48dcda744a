// Shared by the RPC server and its method files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/crdt/exchange.h"
#include "pkg/log/log.h"
#include "pkg/service/rpc/rpc_server.h"
#include "pkg/service/types/timeline.h"

namespace quirn::service {

namespace rpc_internal {

using base::json::OrderedJson;

RPCResponse Reply(const RPCRequest& request, OrderedJson result);
RPCResponse ReplyError(const RPCRequest& request, int code, std::string message);

// Reads the members of a parameter record: keys matched as the envelope's,
// unknown keys ignored, null read as the default. A member of the wrong
// JSON type marks the record as not decodable.
class Params {
 public:
  // `params` must be an object or null; anything else does not decode.
  explicit Params(const OrderedJson* params);
  bool ok() const { return ok_; }
  // Why the record does not decode; empty while it does.
  const std::string& error() const { return error_; }

  std::string String(std::string_view key);
  std::optional<int64_t> OptInt(std::string_view key);
  int64_t Int(std::string_view key) { return OptInt(key).value_or(0); }
  std::optional<bool> OptBool(std::string_view key);
  bool Bool(std::string_view key) { return OptBool(key).value_or(false); }
  std::vector<std::string> Strings(std::string_view key);
  // An object of texts; a null value reads as the empty text.
  std::map<std::string, std::string> StringMap(std::string_view key);

 private:
  const OrderedJson* Member(std::string_view key) const;
  void Bad(std::string_view key, std::string_view want);

  const OrderedJson* params_;
  bool ok_ = true;
  std::string error_;
};

log::Logger RPCLog();

// The parameters of a method that must send them; nullopt when they are
// missing or do not decode.
std::optional<Params> RequiredParams(const RPCRequest& request);
// The parameters of a method that may leave them out or send null; nullopt
// when they do not decode.
std::optional<Params> OptionalParams(const RPCRequest& request);
// -32602 "Invalid params".
RPCResponse InvalidParams(const RPCRequest& request);

}  // namespace rpc_internal

struct RPCConnection;

struct RPCServerImpl::Core : std::enable_shared_from_this<Core> {
  explicit Core(RPCServerOptions opts);
  Core(RPCServerOptions opts, std::pair<base::Context, base::CancelFunc> life);

  // Runs `fn` on a thread of its own: an idle one, or a new detached one
  // counted in `tasks`, which the server's destructor waits for. False, with
  // `fn` not run, when no thread could be made.
  [[nodiscard]] bool Spawn(std::function<void()> fn);
  // Ends the idle threads and waits for every thread.
  void WaitTasks();
  void Work(std::function<void()> first);
  struct IdleThread;
  RPCResponse Dispatch(const RPCRequest& request);
  // Closes the listener when it ends.
  void AcceptLoop(int listen_fd, base::Context wake_ctx);
  void ServeConnection(const std::shared_ptr<RPCConnection>& conn);

  RPCServerOptions options;
  // Ended by the server's destructor: requests still waiting give up.
  base::Context ctx;
  base::CancelFunc cancel;

  std::mutex handlers_mu;  // guards handlers (tests replace entries)
  std::map<std::string, RPCHandler, std::less<>> handlers;

  std::mutex mu;  // guards clients
  std::set<std::shared_ptr<RPCConnection>> clients;
  bool refusing = false;  // the last connection was refused as one too many
  std::atomic<bool> running{false};
  base::CancelFunc stop_accept;  // ends the accept loop; set by Start

  // Whether requests but the status wait (HoldRequests); false when
  // released or the server stops.
  bool WaitWhileHeld(std::string_view method);
  std::mutex held_mu;  // guards held
  std::condition_variable held_cv;
  bool held = false;

  std::mutex tasks_mu;                   // guards the four below
  RPCServerImpl::ThreadStarter starter;  // null: std::thread
  std::condition_variable tasks_cv;
  int64_t tasks = 0;              // threads alive
  std::vector<IdleThread*> idle;  // threads waiting for a task
  bool closing = false;
};

// The methods of the documents and status, and of the journal, rebuild,
// statistics and remote.
void RegisterDocumentMethods(RPCServerImpl::Core& core);
void RegisterJournalMethods(RPCServerImpl::Core& core);
// git.sync, git.provenance and git.annotations.
void RegisterGitMethods(RPCServerImpl::Core& core);
// restoreFile, restore.exchange and populateBaseline.
void RegisterRestoreMethods(RPCServerImpl::Core& core);
// The seven episode methods: list, snapshot, diff, switch, create, current
// and archive.
void RegisterEpisodeMethods(RPCServerImpl::Core& core);
// episode.integrate.analyze, episode.integrate.apply and episode.timeline.
void RegisterIntegrationMethods(RPCServerImpl::Core& core);
// The five snapshot methods: create, list, get, getDocument and diff.
void RegisterSnapshotMethods(RPCServerImpl::Core& core);
// The six digest methods: create, list, get, update, delete and analyze.
void RegisterDigestMethods(RPCServerImpl::Core& core);
// trace.exchange, getProjectStateAtExchange and episode.createFromExchange.
void RegisterExchangeStateMethods(RPCServerImpl::Core& core);
// The exchange, session summary, timeline and Ask methods.
void RegisterExchangeMethods(RPCServerImpl::Core& core);
// timeline.get and listExchanges.
void RegisterTimelineMethods(RPCServerImpl::Core& core);
namespace rpc_internal {
// The running episode, read once per call: the daemon's, else the document
// manager's.
std::string Episode(RPCServerImpl::Core& core);
// The project's root; empty without a daemon.
std::string ProjectRoot(RPCServerImpl::Core& core);
// The timeline request of timeline.get and episode.timeline from their
// parameters; a reply when they are refused.
std::variant<types::TimelineRequest, RPCResponse> TimelineRequestFromParams(
    const RPCRequest& request);
// The exchange's prompt and reply as the side database holds them, when it
// holds them: the document versions may carry an earlier, partial reply.
void WithWholeExchange(RPCServerImpl::Core& core, crdt::Exchange& exchange);
}  // namespace rpc_internal
// listSessionEnrichments, getSessionEnrichment, exportSession, session.list,
// session.get and session.history; called by RegisterExchangeMethods.
void RegisterSessionMethods(RPCServerImpl::Core& core);
// ask.query, ask.traces and ask.status; called by RegisterExchangeMethods.
void RegisterAskMethods(RPCServerImpl::Core& core);
// "llm", "review", else "auto"; trimmed and without regard to case.
std::string parseIntegrationMode(std::string_view text);

}  // namespace quirn::service
