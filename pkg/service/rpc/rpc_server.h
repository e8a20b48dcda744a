// The daemon's JSON-RPC 2.0 server on the project's Unix socket.
//
// Framing: a stream of JSON values in, one object plus "\n" per reply out.
// Per connection one reader, one writer with a queue of 10 replies and one
// task per request, without a limit, so a long poll holds up nothing else.
// Replies leave in the order their requests finish.
//
// Access: the socket's folder is made 0700 and the socket 0600 before it
// listens, and a connection whose peer is another user is closed before any
// byte of it is read: the methods restore files and commit to git.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/crdt/digest_analyzer.h"
#include "pkg/crdt/document.h"
#include "pkg/enrichment/records.h"
#include "pkg/episode/manager.h"
#include "pkg/journal/journal.h"
#include "pkg/journal/rebuild.h"
#include "pkg/service/components.h"
#include "pkg/service/rpc/git_methods.h"
#include "pkg/service/timeline/project_state.h"
#include "pkg/service/types/timeline.h"
#include "pkg/service/workspace/baseline_population.h"
#include "pkg/service/workspace/workspace.h"

namespace quirn::service {

class AskService;
class LLMClientFactory;

inline constexpr int kRPCInvalidRequest = -32600;
inline constexpr int kRPCMethodNotFound = -32601;
inline constexpr int kRPCInvalidParams = -32602;
inline constexpr int kRPCInternalError = -32603;
inline constexpr int kRPCServerError = -32000;

struct RPCError {
  int Code = 0;
  std::string Message;
};

// A request as the server read it. Keys of the envelope match without
// regard to case.
struct RPCRequest {
  std::string JSONRPC;
  std::string Method;
  std::optional<base::json::OrderedJson> Params;  // absent when not sent
  base::json::OrderedJson ID;                     // null when not sent
};

struct RPCResponse {
  std::optional<base::json::OrderedJson> Result;  // left out when absent
  std::optional<RPCError> Error;
  base::json::OrderedJson ID;
};

// Decodes one framed value into a request: an object or null. Any other
// value, or a member of the wrong JSON type, ends the connection.
Result<RPCRequest> DecodeRPCRequest(const base::json::OrderedJson& value);
// The reply as written on the wire, without the newline.
std::string EncodeRPCResponse(const RPCResponse& response);

// What the correlation statistics report.
struct CorrelationStatsSnapshot {
  int64_t Matched = 0;
  int64_t Unmatched = 0;
  int64_t Conflicts = 0;
  int64_t TotalScore = 0;
  double AverageScore = 0;
  int64_t Backlog = 0;
  bool EngineAvailable = false;
};

// What the methods read of the daemon. The daemon's own form wraps the
// service manager; tests give one over a temporary journal.
class RPCDaemon {
 public:
  virtual ~RPCDaemon() = default;
  virtual std::string ActiveEpisode() = 0;
  // The active episode's journal; null when there is none.
  virtual std::shared_ptr<journal::Journal> Journal() = 0;
  virtual Result<std::unique_ptr<journal::RebuildRun>> RebuildCRDT(
      const base::Context& ctx, const journal::RebuildOptions& options) = 0;
  virtual base::json::OrderedJson GetStatus() = 0;
  virtual Result<CorrelationStatsSnapshot> CorrelationStats(const base::Context& ctx) = 0;
  virtual Result<RemoteStatus> GetRemoteStatus() = 0;
  virtual Status EnableRemoteSync(const std::string& url, std::optional<int64_t> port) = 0;
  virtual Status DisableRemoteSync() = 0;
  // The episode records; null when episodes are not enabled, and then the
  // three operations below are never called.
  virtual std::shared_ptr<episode::Manager> EpisodeManager() { return nullptr; }
  virtual Status SetActiveEpisode(const base::Context&, const std::string&) {
    return Fail("episodes not enabled");
  }
  virtual Status CreateEpisode(const base::Context&, const std::string&, const std::string&,
                               const std::string&) {
    return Fail("episodes not enabled");
  }
  virtual Status ArchiveEpisode(const base::Context&, const std::string&) {
    return Fail("episodes not enabled");
  }
  // The canonical project root, the journal and the notes builder the git
  // methods use; the default has none, so git.sync answers that it cannot.
  virtual GitMethodDeps GitDeps() { return {}; }
  // The running episode's restore component; null when there is none.
  virtual std::shared_ptr<RestoreHelper> Restore() { return nullptr; }
  // The decision timeline of the active episode; null when there is none.
  virtual std::shared_ptr<types::Timeline> Timeline() { return nullptr; }
  // What baseline population reads; members are null when absent.
  virtual BaselineDeps Baseline() { return {}; }
  // After an integration into the running episode: writes the files it
  // changed where the tree still holds their content from before; the
  // default has no tree to write.
  virtual std::vector<AppliedTreeWrite> MaterializeAfterIntegrate(
      const std::string& /*episode*/, const std::vector<AppliedTreeChange>& /*changes*/) {
    return {};
  }
  // What the same integration would overwrite or remove in the tree of the
  // running episode; the default has no tree.
  virtual TreePreview PreviewIntegrateTree(const std::string& /*episode*/,
                                           const std::vector<AppliedTreeChange>& /*changes*/) {
    return {};
  }
  // What a switch to the episode would overwrite or remove in the tree.
  virtual Result<TreePreview> PreviewSwitch(const base::Context&, const std::string&) {
    return Fail("episodes not enabled");
  }
  // The project configuration's disableMaterializer.
  virtual bool MaterializerDisabled() { return false; }
  // The project root; empty when the daemon has none.
  virtual std::string ProjectRoot() { return ""; }
  // The project as it stood at an exchange, and a new episode seeded with
  // it; the defaults have no manager to ask.
  virtual Result<ProjectState> GetProjectStateAtExchange(const base::Context&, const std::string&) {
    return Fail("project state not available");
  }
  // The project as it stood at a moment (a hand edit has no exchange of
  // its own to name it).
  virtual Result<ProjectState> GetProjectStateAtTime(const base::Context&, base::Time) {
    return Fail("project state not available");
  }
  virtual Status CreateEpisodeFromExchange(const base::Context&, const std::string&,
                                           const std::string&, const std::string&) {
    return Fail("episodes not enabled");
  }
  // The Ask service; null until one is provided.
  virtual std::shared_ptr<AskService> Ask() { return nullptr; }
  // The LLM client factory, built on first use when the daemon has none;
  // null when no LLM can be reached.
  virtual std::shared_ptr<LLMClientFactory> LLMFactory() { return nullptr; }
  // The project configuration's llm.anthropicModel.
  virtual std::string ProjectAnthropicModel() { return ""; }
  // The session summaries (also read by the digests); null until the session
  // enricher is built.
  virtual std::shared_ptr<enrichment::SessionHistoryReader> Sessions() { return nullptr; }
  // The side trace database, which every session update keeps current.
  virtual std::shared_ptr<AmbrelDB> SideDatabase() { return nullptr; }
  // The digest analyzer; null while no LLM is configured.
  virtual std::shared_ptr<digest::Analyzer> DigestAnalyzer() { return nullptr; }
};

// A method handler: the request in, a complete reply out.
using RPCHandler = std::function<RPCResponse(const base::Context& ctx, const RPCRequest& request)>;

class RPCServerImpl;

struct RPCServerOptions {
  std::shared_ptr<RPCDaemon> Daemon;  // null: no service manager
  std::string SocketPath;
  std::shared_ptr<crdt::Manager> CRDT;  // may be null
  std::shared_ptr<GitMetadataSync> GitMetadata;
};

// Builds a server; it listens from Start on.
std::shared_ptr<RPCServerImpl> NewRPCServer(RPCServerOptions options);

// The 60 method names of the method table, in table order. The two preview
// methods ("episode.switch.preview", "episode.integrate.preview") are
// registered beside them by their handlers' files.
const std::vector<std::string_view>& RPCMethodNames();

class RPCServerImpl final : public RPCServer {
 public:
  explicit RPCServerImpl(RPCServerOptions options);
  // Ends what Stop left running: cancels the requests still waiting (a long
  // poll) and waits for every task, since they use the daemon.
  ~RPCServerImpl() override;
  RPCServerImpl(const RPCServerImpl&) = delete;
  RPCServerImpl& operator=(const RPCServerImpl&) = delete;

  Status Start() override;
  Status Stop() override;
  void HoldRequests() override;
  void ReleaseRequests() override;

  // The reply to one request; never fails.
  RPCResponse HandleRequest(const RPCRequest& request);
  // For tests: serve `method` with `handler` instead of its own.
  void SetHandlerForTest(std::string method, RPCHandler handler);
  // For tests: starts the server's threads instead of std::thread; a
  // starter that returns false is a thread that could not be made.
  using ThreadStarter = std::function<bool(std::function<void()> body)>;
  void SetThreadStarterForTest(ThreadStarter starter);

  // What one local client may hold of the daemon. Beyond them a connection
  // waits (its next request is read once a reply has gone out), is refused
  // (one connection too many) or is closed (a request too large).
  static constexpr int64_t kMaxInFlightPerConnection = 16;
  static constexpr size_t kMaxConnections = 64;
  static constexpr size_t kMaxRequestBytes = size_t{32} << 20;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quirn::service
