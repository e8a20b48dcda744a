// RPCClient: one connection to one project daemon's socket. Any number of
// calls may wait on it at once, from any thread; each reply finds its call
// by id. Once the daemon closed the connection, waiting calls fail at once
// and later calls fail without writing, unless reconnecting was enabled:
// then a later call dials the socket again first (a daemon restarted, an
// episode switch that restarts the socket), no more often than a short
// back-off allows.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/base/channel.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/client/records.h"

namespace quirn::client {

inline const ErrorKind ErrConnectionClosed{"daemon connection closed"};
inline const ErrorKind ErrRequestTimeout{"request timeout"};

struct RPCError {
  int Code = 0;
  std::string Message;
};

// A reply as the client reads it; `Result` is the raw JSON text, empty
// when the member was absent.
struct RPCResponse {
  std::string JSONRPC;
  std::string Result;
  std::optional<RPCError> Error;
  base::json::Json ID;
};

class RPCClient {
 public:
  // A client for a known socket path; not connected.
  explicit RPCClient(std::string socket_path);
  ~RPCClient();
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // Dials the socket and starts reading replies.
  Status Connect();
  // Closes the connection; the reading task ends with it, and no call
  // reconnects from then on.
  Status Close();
  // Lets calls made after the connection closed dial again: the first at
  // once, then after 250 ms, doubling up to 2 s while dials fail. `clock`
  // (steady time) paces the dials and must outlive the client.
  void EnableReconnect(const base::Clock& clock);
  // Whether the connection is closed (and not yet dialled again).
  bool Closed() const;
  // Whether something accepts connections on `socket_path`: a dial and a
  // close, with no reading task, as Connect would fail.
  static Status Probe(const std::string& socket_path);

  // The generic call, with a 5 s deadline of its own: the result as an
  // object (null gives an empty one).
  Result<base::json::Json> Call(const std::string& method,
                                std::optional<base::json::Json> params = std::nullopt);
  // One request under a fixed 5 s deadline, whatever the caller's context.
  Result<RPCResponse> call(const std::string& method, std::optional<base::json::Json> params);
  // One request under the caller's context.
  Result<RPCResponse> callContext(const base::Context& ctx, const std::string& method,
                                  std::optional<base::json::Json> params);

  // ---- typed calls (methods.cpp) ----
  // Each follows one pattern: transport errors unchanged, "RPC error: %s"
  // for an error reply, "failed to unmarshal response: %w" (or the call's
  // own text) for a result that does not decode. The deadline each waits
  // under is noted: 5 s (its own, whatever the caller's context), caller, or
  // caller capped at 30 s.
  Result<HistoryResponse> GetHistory(const base::Context& ctx,
                                     const std::string& file_path);  // 5 s
  // The newest `limit` versions (every one for 0) and the count of all.
  Result<HistoryResponse> GetHistoryPage(const base::Context& ctx, const std::string& file_path,
                                         int64_t limit);  // 5 s
  Result<DocumentResponse> GetDocument(const base::Context& ctx, const std::string& document_id,
                                       const std::string& version);  // 5 s
  Result<DocumentResponse> GetDocumentAtVersion(const base::Context& ctx,
                                                const std::string& file_path,
                                                int64_t version_index);  // 5 s
  Result<DiffResponse> GetDiff(const base::Context& ctx, const std::string& file_path,
                               int64_t base_version_index, int64_t target_version_index);
  Result<Json> GetStatus(const base::Context& ctx);  // 5 s
  // `since` goes out only when given, to the second.
  Result<GlobalHistoryResponse> GetGlobalHistory(const base::Context& ctx, int64_t limit,
                                                 std::optional<base::Time> since);
  Result<GlobalHistoryResponse> GetGlobalHistoryPage(const base::Context& ctx,
                                                     const GlobalHistoryQuery& query);  // 30 s
  Result<JournalListResult> ListJournalEntries(const base::Context& ctx,
                                               const JournalListRequest& request);  // 5 s
  Result<JournalEntryDetail> GetJournalEntry(const base::Context& ctx, const std::string& id,
                                             bool include_payload);  // 5 s
  Result<RebuildCRDTResponse> RebuildCRDT(const base::Context& ctx,
                                          const RebuildCRDTRequest& request);
  Result<CorrelationStats> GetCorrelationStats(const base::Context& ctx);  // 5 s
  Result<ExchangeResponse> GetExchange(const base::Context& ctx,
                                       const std::string& exchange_id);  // 5 s
  Result<ExchangeFilesResponse> GetExchangeFiles(const base::Context& ctx,
                                                 const std::string& exchange_id);  // 5 s
  Result<ExchangeListResponse> ListExchanges(const base::Context& ctx,
                                             const ExchangeFilter& filter);  // 5 s
  Result<ExchangeExportResponse> ExportExchange(const base::Context& ctx,
                                                const std::string& exchange_id,
                                                const std::string& format);  // 5 s
  Result<SessionListResponse> ListSessionEnrichments(const base::Context& ctx,
                                                     const SessionFilter& filter);  // 5 s
  Result<SessionResponse> GetSessionEnrichment(const base::Context& ctx,
                                               const std::string& session_id);  // 5 s
  Result<SessionExportResponse> ExportSession(const base::Context& ctx,
                                              const std::string& session_id,
                                              const std::string& format);  // 5 s
  Result<TimelineResponse> GetDecisionTimeline(const base::Context& ctx,
                                               const TimelineRequest& request);
  Result<SessionMarkdownResponse> GetSessionMarkdown(const base::Context& ctx,
                                                     const std::string& session_id);  // 5 s
  Result<AskResponse> Ask(const base::Context& ctx, const AskRequest& request);
  // On any failure: no traces, the offset it was given, and the error.
  struct AskTracesResult {
    std::vector<AskTrace> Traces;
    int64_t NextOffset = 0;
    Status Err;
  };
  AskTracesResult GetAskTraces(const base::Context& ctx, const std::string& session_id,
                               int64_t offset);
  // A reply without a result is an empty status, not an error.
  Result<AskStatus> GetAskStatus(const base::Context& ctx);
  // The caller's context, capped at 60 s.
  Result<RestoreFileResponse> RestoreFile(const base::Context& ctx, const std::string& file_path,
                                          int64_t version, const std::string& target_path);
  Result<RestoreExchangeResponse> RestoreExchange(const base::Context& ctx,
                                                  const RestoreExchangeRequest& request);
  Result<PopulateBaselineResult> PopulateBaseline(const base::Context& ctx);
  Result<EpisodeListResponse> EpisodeList(const base::Context& ctx, bool include_archived);
  Result<episode::EpisodeSnapshot> EpisodeSnapshot(const base::Context& ctx,
                                                   const std::string& episode, bool include_content,
                                                   const std::string& file);
  Result<episode::EpisodeDiff> EpisodeDiff(const base::Context& ctx, const std::string& source,
                                           const std::string& target, const std::string& file);
  Status EpisodeSwitch(const base::Context& ctx, const std::string& episode);
  Status EpisodeCreate(const base::Context& ctx, const std::string& name, const std::string& from,
                       const std::string& description);
  Result<std::string> EpisodeCurrent(const base::Context& ctx);
  Status EpisodeArchive(const base::Context& ctx, const std::string& name);
  Result<episode::IntegrationResult> EpisodeIntegrateAnalyze(const base::Context& ctx,
                                                             const std::string& source,
                                                             const std::string& target,
                                                             const std::string& mode);
  // What a switch to `episode` would overwrite or remove on disk; nothing
  // is switched.
  Result<EpisodePreview> EpisodeSwitchPreview(const base::Context& ctx, const std::string& episode);
  // What the same apply would write and skip, and what the tree would lose;
  // nothing is written.
  Result<EpisodePreview> EpisodeIntegratePreview(
      const base::Context& ctx, const std::string& source, const std::string& target,
      const std::string& mode, const std::map<std::string, episode::ApplyDecision>& decisions);
  Result<episode::ApplyReport> EpisodeIntegrateApply(
      const base::Context& ctx, const std::string& source, const std::string& target,
      const std::string& mode, const std::map<std::string, episode::ApplyDecision>& decisions);
  // Without a request `params` goes out as null.
  Result<SyncToGitResponse> SyncToGit(const base::Context& ctx,
                                      const std::optional<SyncToGitRequest>& request);
  // Under the caller's context: the daemon replays history up to the
  // exchange, which takes as long as the project is large.
  Status CreateEpisodeFromExchange(const base::Context& ctx, const std::string& exchange_id,
                                   const std::string& episode_name, const std::string& description);
  Result<SnapshotCreateResponse> CreateSnapshot(const base::Context& ctx, const std::string& title);
  Result<SnapshotListResponse> ListSnapshots(const base::Context& ctx, int64_t limit);
  Result<SnapshotGetResponse> GetSnapshot(const base::Context& ctx, const std::string& snapshot_id);
  Result<SnapshotFileState> GetSnapshotDocument(const base::Context& ctx,
                                                const std::string& snapshot_id,
                                                const std::string& file_path);
  Result<SnapshotDiffResponse> DiffSnapshots(const base::Context& ctx,
                                             const std::string& base_snapshot_id,
                                             const std::string& target_snapshot_id);
  // No list (nullopt) sends `sessionIds` null.
  Result<DigestCreateResponse> CreateDigest(
      const base::Context& ctx, const std::string& title, const std::string& description,
      const std::optional<std::vector<std::string>>& session_ids);
  Result<DigestCreateResponse> CreateDigestWithOptions(const base::Context& ctx,
                                                       const DigestCreateOptions& options);
  Result<DigestListResponse> ListDigests(const base::Context& ctx, int64_t limit,
                                         const std::string& status);
  Result<DigestGetResponse> GetDigest(const base::Context& ctx, const std::string& digest_id);
  Status UpdateDigest(const base::Context& ctx, const std::string& digest_id, const Json& updates);
  Status DeleteDigest(const base::Context& ctx, const std::string& digest_id, bool hard_delete);
  Status TriggerDigestAnalysis(const base::Context& ctx, const std::string& digest_id);
  Result<TraceResult> TraceExchange(const base::Context& ctx, const std::string& exchange_id);
  Result<ProjectStateResponse> GetProjectStateAtExchange(const base::Context& ctx,
                                                         const std::string& exchange_id);
  // The project as it stood at `at`, answered under `exchange_id`.
  Result<ProjectStateResponse> GetProjectStateAtTime(const base::Context& ctx,
                                                     const std::string& exchange_id, base::Time at);

  const std::string& SocketPath() const { return sock_path_; }

 private:
  using Box = base::Channel<Result<RPCResponse>>;
  void readResponses();
  // Ends every waiting call with "daemon connection closed".
  void failPending();
  // With mu_ held and the connection closed: dials again when reconnecting
  // is on and the back-off allows; whether the client is connected now.
  bool redialLocked();

  const std::string sock_path_;
  int fd_ = -1;
  std::mutex write_mu_;    // one request at a time on the wire; fd_ changes under it too
  mutable std::mutex mu_;  // guards pending_, closed_ and the reconnect state
  std::map<uint64_t, std::shared_ptr<Box>> pending_;
  bool closed_ = false;  // the reading loop ended
  const base::Clock* reconnect_clock_ = nullptr;  // reconnecting is on
  base::Clock::SteadyTime next_dial_{};
  base::Clock::Duration dial_backoff_{};
  std::atomic<uint64_t> id_counter_{0};
  std::thread reader_;
};

// Builds a client for <project_root>/.quirn/daemon.sock and connects it.
Result<std::shared_ptr<RPCClient>> NewRPCClient(const std::string& project_root);

// Error replies reach callers as "RPC error: <message>".
Error ReplyError(const RPCResponse& response);

}  // namespace quirn::client
