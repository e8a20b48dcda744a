// The daemon as the terminal UI sees it: the few calls its screens make.
// The UI holds this seam, not the RPC client, so every screen runs in tests
// against an in-memory daemon (testing/fake_daemon_client.h). Each screen
// that calls the daemon adds its calls here, to the RPC adapter and to the
// fake.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/client/records.h"
#include "pkg/client/rpc_client.h"

namespace quirn::tui {

class DaemonClient {
 public:
  virtual ~DaemonClient() = default;

  // A file's versions, newest first (file histories, show).
  virtual Result<client::HistoryResponse> GetHistory(const base::Context& ctx,
                                                     const std::string& file_path) = 0;
  // One version's content; the index counts from 0 for the oldest (show).
  virtual Result<client::DocumentResponse> GetDocumentAtVersion(const base::Context& ctx,
                                                                const std::string& file_path,
                                                                int64_t version_index) = 0;
  // Two versions and the patches between them; indices from 0 (diff).
  virtual Result<client::DiffResponse> GetDiff(const base::Context& ctx,
                                               const std::string& file_path, int64_t base_index,
                                               int64_t target_index) = 0;
  // The newest change of every tracked file, newest first, at most `limit`
  // (global history browser).
  virtual Result<client::GlobalHistoryResponse> GetGlobalHistory(
      const base::Context& ctx, int64_t limit, std::optional<base::Time> since) = 0;
  // A page of it: files after the first `Offset` whose path holds the
  // filter in any case, and how many match in all (global history browser).
  virtual Result<client::GlobalHistoryResponse> GetGlobalHistoryPage(
      const base::Context& ctx, const client::GlobalHistoryQuery& query) = 0;
  // The daemon's report on itself (service status).
  virtual Result<base::json::Json> GetStatus(const base::Context& ctx) = 0;
  // Writes a version (index from 0) back to the working tree; an empty
  // target is the file's own path (restore).
  virtual Result<client::RestoreFileResponse> RestoreFile(const base::Context& ctx,
                                                          const std::string& file_path,
                                                          int64_t version_index,
                                                          const std::string& target_path) = 0;
  // The newest exchanges, at most the filter's limit (exchange browser).
  virtual Result<client::ExchangeListResponse> ListExchanges(
      const base::Context& ctx, const client::ExchangeFilter& filter) = 0;
  // One exchange; an id the daemon does not know answers one without an id.
  virtual Result<client::ExchangeResponse> GetExchange(const base::Context& ctx,
                                                       const std::string& exchange_id) = 0;
  // The files an exchange changed (exchange detail).
  virtual Result<client::ExchangeFilesResponse> GetExchangeFiles(
      const base::Context& ctx, const std::string& exchange_id) = 0;
  // Writes an exchange's files back; no files: every file it changed.
  virtual Result<client::RestoreExchangeResponse> RestoreExchange(
      const base::Context& ctx, const client::RestoreExchangeRequest& request) = 0;
  // The decision timeline (timeline.get).
  virtual Result<client::TimelineResponse> GetDecisionTimeline(
      const base::Context& ctx, const client::TimelineRequest& request) = 0;
  // One stored snapshot (snapshot detail).
  virtual Result<client::SnapshotGetResponse> GetSnapshot(const base::Context& ctx,
                                                          const std::string& snapshot_id) = 0;
  // Every file of the project as it stood at the exchange (time travel).
  virtual Result<client::ProjectStateResponse> GetProjectStateAtExchange(
      const base::Context& ctx, const std::string& exchange_id) = 0;
  // The project as it stood at a moment, answered under `exchange_id`
  // (time travel to a hand edit).
  virtual Result<client::ProjectStateResponse> GetProjectStateAtTime(
      const base::Context& ctx, const std::string& exchange_id, base::Time at) = 0;

  // The Ask service (ask screen): one question; the steps of a session's
  // running question from an offset; the service's mode and episode.
  virtual Result<client::AskResponse> Ask(const base::Context& ctx,
                                          const client::AskRequest& request) = 0;
  virtual client::RPCClient::AskTracesResult GetAskTraces(const base::Context& ctx,
                                                          const std::string& session_id,
                                                          int64_t offset) = 0;
  virtual Result<client::AskStatus> GetAskStatus(const base::Context& ctx) = 0;
  // The digest screen: session summaries for its picker, and the digests.
  virtual Result<client::SessionListResponse> ListSessionEnrichments(
      const base::Context& ctx, const client::SessionFilter& filter) = 0;
  virtual Result<client::DigestCreateResponse> CreateDigest(
      const base::Context& ctx, const std::string& title, const std::string& description,
      const std::optional<std::vector<std::string>>& session_ids) = 0;
  virtual Result<client::DigestCreateResponse> CreateDigestWithOptions(
      const base::Context& ctx, const client::DigestCreateOptions& options) = 0;
  // An empty status lists every status.
  virtual Result<client::DigestListResponse> ListDigests(const base::Context& ctx, int64_t limit,
                                                         const std::string& status) = 0;
  virtual Result<client::DigestGetResponse> GetDigest(const base::Context& ctx,
                                                      const std::string& digest_id) = 0;
  virtual Status UpdateDigest(const base::Context& ctx, const std::string& digest_id,
                              const base::json::Json& updates) = 0;
  // The episode workspaces.
  virtual Result<client::EpisodeListResponse> EpisodeList(const base::Context& ctx,
                                                          bool include_archived) = 0;
  virtual Result<episode::EpisodeSnapshot> EpisodeSnapshot(const base::Context& ctx,
                                                           const std::string& episode,
                                                           bool include_content,
                                                           const std::string& file) = 0;
  // An empty target is the daemon's active episode.
  virtual Result<episode::EpisodeDiff> EpisodeDiff(const base::Context& ctx,
                                                   const std::string& source,
                                                   const std::string& target,
                                                   const std::string& file) = 0;
  virtual Status EpisodeSwitch(const base::Context& ctx, const std::string& episode) = 0;
  virtual Result<episode::ApplyReport> EpisodeIntegrateApply(
      const base::Context& ctx, const std::string& source, const std::string& target,
      const std::string& mode, const std::map<std::string, episode::ApplyDecision>& decisions) = 0;
  // What a switch or an integration would overwrite or remove on disk,
  // asked before the question; nothing is changed.
  virtual Result<client::EpisodePreview> EpisodeSwitchPreview(const base::Context& ctx,
                                                              const std::string& episode) = 0;
  virtual Result<client::EpisodePreview> EpisodeIntegratePreview(
      const base::Context& ctx, const std::string& source, const std::string& target,
      const std::string& mode, const std::map<std::string, episode::ApplyDecision>& decisions) = 0;
};

// The seam over a connected RPC client, which it does not own.
class RPCDaemonClient final : public DaemonClient {
 public:
  explicit RPCDaemonClient(client::RPCClient& client) : client_(client) {}

  Result<client::HistoryResponse> GetHistory(const base::Context& ctx,
                                             const std::string& file_path) override {
    return client_.GetHistory(ctx, file_path);
  }
  Result<client::DocumentResponse> GetDocumentAtVersion(const base::Context& ctx,
                                                        const std::string& file_path,
                                                        int64_t version_index) override {
    return client_.GetDocumentAtVersion(ctx, file_path, version_index);
  }
  Result<client::DiffResponse> GetDiff(const base::Context& ctx, const std::string& file_path,
                                       int64_t base_index, int64_t target_index) override {
    return client_.GetDiff(ctx, file_path, base_index, target_index);
  }
  Result<client::GlobalHistoryResponse> GetGlobalHistory(const base::Context& ctx, int64_t limit,
                                                         std::optional<base::Time> since) override {
    return client_.GetGlobalHistory(ctx, limit, since);
  }
  Result<client::GlobalHistoryResponse> GetGlobalHistoryPage(
      const base::Context& ctx, const client::GlobalHistoryQuery& query) override {
    return client_.GetGlobalHistoryPage(ctx, query);
  }
  Result<base::json::Json> GetStatus(const base::Context& ctx) override {
    return client_.GetStatus(ctx);
  }
  Result<client::RestoreFileResponse> RestoreFile(const base::Context& ctx,
                                                  const std::string& file_path,
                                                  int64_t version_index,
                                                  const std::string& target_path) override {
    return client_.RestoreFile(ctx, file_path, version_index, target_path);
  }
  Result<client::ExchangeListResponse> ListExchanges(
      const base::Context& ctx, const client::ExchangeFilter& filter) override {
    return client_.ListExchanges(ctx, filter);
  }
  Result<client::ExchangeResponse> GetExchange(const base::Context& ctx,
                                               const std::string& exchange_id) override {
    return client_.GetExchange(ctx, exchange_id);
  }
  Result<client::ExchangeFilesResponse> GetExchangeFiles(const base::Context& ctx,
                                                         const std::string& exchange_id) override {
    return client_.GetExchangeFiles(ctx, exchange_id);
  }
  Result<client::RestoreExchangeResponse> RestoreExchange(
      const base::Context& ctx, const client::RestoreExchangeRequest& request) override {
    return client_.RestoreExchange(ctx, request);
  }
  Result<client::TimelineResponse> GetDecisionTimeline(
      const base::Context& ctx, const client::TimelineRequest& request) override {
    return client_.GetDecisionTimeline(ctx, request);
  }
  Result<client::SnapshotGetResponse> GetSnapshot(const base::Context& ctx,
                                                  const std::string& snapshot_id) override {
    return client_.GetSnapshot(ctx, snapshot_id);
  }
  Result<client::ProjectStateResponse> GetProjectStateAtExchange(
      const base::Context& ctx, const std::string& exchange_id) override {
    return client_.GetProjectStateAtExchange(ctx, exchange_id);
  }
  Result<client::ProjectStateResponse> GetProjectStateAtTime(const base::Context& ctx,
                                                             const std::string& exchange_id,
                                                             base::Time at) override {
    return client_.GetProjectStateAtTime(ctx, exchange_id, at);
  }

  Result<client::AskResponse> Ask(const base::Context& ctx,
                                  const client::AskRequest& request) override {
    return client_.Ask(ctx, request);
  }
  client::RPCClient::AskTracesResult GetAskTraces(const base::Context& ctx,
                                                  const std::string& session_id,
                                                  int64_t offset) override {
    return client_.GetAskTraces(ctx, session_id, offset);
  }
  Result<client::AskStatus> GetAskStatus(const base::Context& ctx) override {
    return client_.GetAskStatus(ctx);
  }
  Result<client::SessionListResponse> ListSessionEnrichments(
      const base::Context& ctx, const client::SessionFilter& filter) override {
    return client_.ListSessionEnrichments(ctx, filter);
  }
  Result<client::DigestCreateResponse> CreateDigest(
      const base::Context& ctx, const std::string& title, const std::string& description,
      const std::optional<std::vector<std::string>>& session_ids) override {
    return client_.CreateDigest(ctx, title, description, session_ids);
  }
  Result<client::DigestCreateResponse> CreateDigestWithOptions(
      const base::Context& ctx, const client::DigestCreateOptions& options) override {
    return client_.CreateDigestWithOptions(ctx, options);
  }
  Result<client::DigestListResponse> ListDigests(const base::Context& ctx, int64_t limit,
                                                 const std::string& status) override {
    return client_.ListDigests(ctx, limit, status);
  }
  Result<client::DigestGetResponse> GetDigest(const base::Context& ctx,
                                              const std::string& digest_id) override {
    return client_.GetDigest(ctx, digest_id);
  }
  Status UpdateDigest(const base::Context& ctx, const std::string& digest_id,
                      const base::json::Json& updates) override {
    return client_.UpdateDigest(ctx, digest_id, updates);
  }
  Result<client::EpisodeListResponse> EpisodeList(const base::Context& ctx,
                                                  bool include_archived) override {
    return client_.EpisodeList(ctx, include_archived);
  }
  Result<episode::EpisodeSnapshot> EpisodeSnapshot(const base::Context& ctx,
                                                   const std::string& episode, bool include_content,
                                                   const std::string& file) override {
    return client_.EpisodeSnapshot(ctx, episode, include_content, file);
  }
  Result<episode::EpisodeDiff> EpisodeDiff(const base::Context& ctx, const std::string& source,
                                           const std::string& target,
                                           const std::string& file) override {
    return client_.EpisodeDiff(ctx, source, target, file);
  }
  Status EpisodeSwitch(const base::Context& ctx, const std::string& episode) override {
    return client_.EpisodeSwitch(ctx, episode);
  }
  Result<episode::ApplyReport> EpisodeIntegrateApply(
      const base::Context& ctx, const std::string& source, const std::string& target,
      const std::string& mode,
      const std::map<std::string, episode::ApplyDecision>& decisions) override {
    return client_.EpisodeIntegrateApply(ctx, source, target, mode, decisions);
  }
  Result<client::EpisodePreview> EpisodeSwitchPreview(const base::Context& ctx,
                                                      const std::string& episode) override {
    return client_.EpisodeSwitchPreview(ctx, episode);
  }
  Result<client::EpisodePreview> EpisodeIntegratePreview(
      const base::Context& ctx, const std::string& source, const std::string& target,
      const std::string& mode,
      const std::map<std::string, episode::ApplyDecision>& decisions) override {
    return client_.EpisodeIntegratePreview(ctx, source, target, mode, decisions);
  }

 private:
  client::RPCClient& client_;
};

}  // namespace quirn::tui
