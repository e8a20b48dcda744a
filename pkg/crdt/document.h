// Manager: the document manager through which the rest of the system reaches
// a project's CRDT documents. Each typed method becomes one named engine
// operation with a parameter map; results come back as typed records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/automerge/agent_session_mappings.h"
#include "pkg/automerge/engine.h"
#include "pkg/automerge/value.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/latch.h"
#include "pkg/base/time.h"
#include "pkg/crdt/agent_session.h"
#include "pkg/crdt/digest.h"
#include "pkg/crdt/exchange.h"
#include "pkg/crdt/history.h"
#include "pkg/crdt/network.h"
#include "pkg/crdt/session_enrichment.h"
#include "pkg/crdt/snapshot.h"
#include "pkg/outbox/store.h"
#include "pkg/snapshot/service.h"

namespace quirn::crdt {

using automerge::Value;
using automerge::ValueList;
using automerge::ValueMap;

// One file change to record in the file's document.
struct FileChange {
  std::string FilePath;
  std::string OldFilePath;
  std::string ExchangeID;
  std::string ChangeType;
  std::string Content;
  base::Time Timestamp;
  std::string SessionID;
  std::string AgentType;
  std::string AgentModel;
  std::string ActorHost;
  std::string ActorUsername;
  std::string UserPrompt;
  std::string AgentReply;
  std::string Source;
  std::string MessageID;
  std::string BlobRef;
  int64_t BlobSize = 0;
};

// How the manager reaches the engine; parameters and results keep their
// in-memory types.
class BridgeClient {
 public:
  virtual ~BridgeClient() = default;
  virtual Result<ValueMap> Call(std::string_view method, const ValueMap& params) = 0;
  virtual Result<ValueMap> CallContext(const base::Context& ctx, std::string_view method,
                                       const ValueMap& params) = 0;
  virtual Status FlushEpisodeDocuments(const std::string& episode) = 0;
  virtual Status Shutdown() = 0;
};

using SyncCallback = std::function<void(const std::string& episode, const std::string& doc_id)>;
using OutgoingMessageHandler =
    std::function<Status(const std::string& peer_id, const automerge::Bytes& message)>;

// Also the document store of the snapshot service.
class Manager : public snapshot::CRDTManager {
 public:
  // Use NewManagerWithProjectRoot.
  Manager(std::unique_ptr<BridgeClient> bridge, std::shared_ptr<automerge::AutomergeEngine> engine,
          std::string project_root);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- core
  Status SetActiveEpisode(const std::string& episode);
  std::string GetActiveEpisode() const;
  void SetOnFileChangeSync(SyncCallback cb);
  void SetOnSessionChangeSync(SyncCallback cb);
  void SetOutboxStore(std::shared_ptr<outbox::Store> store);
  Status SaveFileChange(const FileChange& change);
  Result<std::string> SaveFileChangeToEpisode(const base::Context& ctx, const std::string& episode,
                                              const FileChange& change);
  // Gives the newest version of the file in the active episode the change's
  // attribution, without a version of its own, when that version is the
  // one attributed to `relabels_exchange_id` at the change's time and holds
  // its content (the path, content and blob as a save takes them). False,
  // with nothing written, when the newest version is another one.
  Result<bool> RelabelFileChange(const FileChange& change, const std::string& relabels_exchange_id);
  Result<std::string> GetDocumentIDForFile(const std::string& file_path);
  Result<std::string> GetDocumentIDForFileInEpisode(const std::string& episode,
                                                    const std::string& file_path);
  Status FlushEpisodeDocuments(const std::string& episode);
  // The engine, or null when the bridge is not the engine.
  std::shared_ptr<automerge::AutomergeEngine> GetBridge() const;
  Status Shutdown();
  // How long one save may take: 45 s, plus 15 s for every started 128 KiB of
  // content, at most 300 s.
  static std::chrono::seconds SaveTimeLimit(size_t content_bytes);
  // ---- core (end)

  // ---- history, versions and diffs (begin)
  // Versions of a document in the active episode, oldest first.
  Result<std::vector<History>> GetDocumentHistory(const std::string& document_id);
  // The file's newest `limit` versions (all when limit < 1), newest first.
  Result<std::vector<History>> GetFileHistory(const std::string& episode,
                                              const std::string& file_path, int64_t limit);
  Result<FileHistoryResult> GetFileHistoryPaginated(const std::string& episode,
                                                    const std::string& file_path, int64_t limit);
  // Every file's newest version, in the order ListDocumentPaths lists the
  // paths, as GetFileHistoryPaginated with limit 1 gives it for each path;
  // paths without a version are left out. The engine answers in one pass
  // that reads only the documents stored since the last; another bridge is
  // asked path by path.
  Result<std::vector<LatestFileVersion>> GetLatestFileVersions(const std::string& episode);
  // The same list newest first by time (ties in that order), shared: while
  // no file changed, the same list comes back without any work.
  Result<std::shared_ptr<const std::vector<LatestFileVersion>>> GetLatestFileVersionsNewestFirst(
      const std::string& episode);
  // `version` names a version by its hash or its index; empty means the
  // newest.
  Result<ValueMap> GetDocumentAtVersion(const std::string& document_id, const std::string& version);
  // Index 0 is the oldest version, -1 the newest.
  Result<ValueMap> GetDocumentAtVersionIndex(const std::string& episode,
                                             const std::string& file_path, int64_t version_index);
  Result<DiffResponse> GetDiff(const std::string& episode, const std::string& file_path,
                               int64_t base_version_index, int64_t target_version_index);
  Result<DiffWithProvenanceResponse> GetDiffWithProvenance(
      const std::string& episode, const std::string& document_id,
      const std::vector<std::string>& base_heads, const std::vector<std::string>& target_heads);
  // ---- history, versions and diffs (end)

  // ---- queries, renames and exchanges (begin)
  // The document's root values: "documentId", "content" (its text) and every
  // root text or integer.
  Result<ValueMap> GetDocumentByID(const std::string& episode, const std::string& document_id);
  Result<std::vector<std::string>> ListDocumentIDs(const std::string& episode);
  // The paths of the episode's file documents, deleted files included.
  Result<std::vector<std::string>> ListDocumentPaths(const std::string& episode);
  // How many paths ListDocumentPaths gives, without building them.
  Result<int64_t> CountDocumentPaths(const std::string& episode);
  // Files whose synced and local edits touched the same lines, by path;
  // none when the bridge is not the engine.
  Result<std::vector<automerge::AutomergeEngine::SameLineConflict>> ListSameLineConflicts(
      const std::string& episode);
  // Maps `new_path` to the document (its former path becomes a previous
  // path) and records the new path in the document itself.
  Status UpdateFileMapping(const std::string& episode, const std::string& old_path,
                           const std::string& new_path, const std::string& document_id);
  // The mapping move alone, for a rename whose own save follows and records
  // the move in the document: one version per rename.
  Status MoveFileMapping(const std::string& episode, const std::string& old_path,
                         const std::string& new_path, const std::string& document_id);
  // Nothing, with success, when no version of the episode names the exchange.
  Result<std::optional<Exchange>> GetExchange(const std::string& episode,
                                              const std::string& exchange_id);
  // Each id's exchange as GetExchange gives it, read in one pass; ids that
  // name no exchange are absent.
  Result<std::map<std::string, Exchange>> GetExchanges(
      const std::string& episode, const std::vector<std::string>& exchange_ids);
  // One change per file the exchange changed; only FilePath, ChangeType,
  // ExchangeID and Timestamp are filled.
  Result<std::vector<FileChange>> GetExchangeFiles(const std::string& episode,
                                                   const std::string& exchange_id);
  // One answer per request, in the engine's order.
  Result<std::vector<FileContent>> GetMultipleFileContents(
      const std::string& episode, const std::vector<FileContentRequest>& requests);
  // ---- queries, renames and exchanges (end)

  // ---- agent-session transcripts (begin)
  // Makes `markdown` (the whole rendered session) the transcript of the
  // session, creating its document on first use; then tells the session-change
  // callback.
  Status AppendAgentSessionMarkdown(const base::Context& ctx, const std::string& episode,
                                    const std::string& session, const std::string& markdown);
  // The transcript, or nullopt when the session has no readable document.
  Result<std::optional<std::string>> GetAgentSessionMarkdown(const base::Context& ctx,
                                                             const std::string& episode,
                                                             const std::string& session);
  std::vector<AgentSessionInfo> ListAgentSessions(const std::string& episode);
  // Empty when the session has no document.
  std::string GetAgentSessionDocumentID(const std::string& episode, const std::string& session);
  // Records a mapping that the remote sync has already written to the file.
  void UpdateAgentSessionMappingInMemory(const std::string& episode, const std::string& session,
                                         const std::string& document);
  // Remote sync's write of a mapping, under the mappings' own lock (see
  // AgentSessionMappings::MergeIntoFile).
  Result<automerge::AgentSessionMappings::MergeResult> MergeAgentSessionMapping(
      const std::string& episode, const std::string& session, const std::string& document);
  // A root property of any document; nullopt when it has none.
  Result<std::optional<Value>> GetDocumentProperty(const base::Context& ctx,
                                                   const std::string& episode,
                                                   const std::string& document,
                                                   const std::string& property);
  // ---- agent-session transcripts (end)

  // ---- session enrichment (begin)
  // Each method works in DefaultEpisode(episode). The writers queue a
  // "crdt.document"/"changed" event after a successful write.
  Status SaveSessionEnrichmentExchange(const base::Context& ctx, const std::string& episode,
                                       const std::string& session_id,
                                       const SessionExchange& exchange);
  // Adds the files whose paths the exchange does not list yet; returns how
  // many were added.
  Result<int64_t> AddFilesToSessionEnrichmentExchange(const base::Context& ctx,
                                                      const std::string& episode,
                                                      const std::string& session_id,
                                                      const std::string& exchange_id,
                                                      const std::vector<SessionFileChange>& files);
  Result<bool> IsExchangeInSessionEnrichment(const base::Context& ctx, const std::string& episode,
                                             const std::string& session_id,
                                             const std::string& exchange_id);
  Status UpdateSessionEnrichmentMetadata(const base::Context& ctx, const std::string& episode,
                                         const std::string& session_id,
                                         const SessionEnrichment& enrichment);
  Status UpdateExchangeEnrichmentMetadata(const base::Context& ctx, const std::string& episode,
                                          const std::string& session_id,
                                          const std::string& exchange_id,
                                          const ExchangeEnrichment& enrichment);
  // nullopt when the session has no readable document.
  Result<std::optional<Session>> GetSessionEnrichment(const base::Context& ctx,
                                                      const std::string& episode,
                                                      const std::string& session_id);
  // A limit below 1 returns every session document of the episode.
  Result<SessionPage> ListSessionEnrichments(const base::Context& ctx, const std::string& episode,
                                             int64_t limit, int64_t offset);
  // ---- session enrichment (end)

  // ---- digests (begin)
  // Each takes the episode or, when empty, the active one, else "main".
  Status CreateDigest(const base::Context& ctx, const std::string& episode,
                      const digest::Digest& d);
  // None when the digest is not stored.
  Result<std::optional<digest::Digest>> GetDigest(const base::Context& ctx,
                                                  const std::string& episode,
                                                  const std::string& digest_id);
  Result<DigestPage> ListDigests(const base::Context& ctx, const std::string& episode,
                                 const digest::ListDigestOpts& opts);
  // Merges the changed fields into the stored digest.
  Status UpdateDigest(const base::Context& ctx, const std::string& episode,
                      const std::string& digest_id, const ValueMap& updates);
  // Archives the digest, or removes it for good with `hard_delete`.
  Status DeleteDigest(const base::Context& ctx, const std::string& episode,
                      const std::string& digest_id, bool hard_delete);
  // ---- digests (end)

  // ---- snapshots (begin)
  // Each takes the episode or, when empty, the active one, else "main".
  // The current heads of every document of the episode; the caller fills in
  // the id, trigger and texts before storing it.
  Result<snapshot::Snapshot> SnapshotEpisodeState(const base::Context& ctx,
                                                  const std::string& episode) override;
  Status CreateSnapshot(const base::Context& ctx, const std::string& episode,
                        const snapshot::Snapshot& s) override;
  // None when the snapshot is not stored.
  Result<std::optional<snapshot::Snapshot>> GetSnapshot(const base::Context& ctx,
                                                        const std::string& episode,
                                                        const std::string& snapshot_id) override;
  // A limit of 0 or less means 50.
  Result<SnapshotPage> ListSnapshots(const base::Context& ctx, const std::string& episode,
                                     int64_t limit, int64_t offset) override;
  // The file as it stood at the snapshot; a file the snapshot does not hold
  // is an error.
  Result<snapshot::FileState> GetDocumentAtSnapshot(const base::Context& ctx,
                                                    const std::string& episode,
                                                    const std::string& snapshot_id,
                                                    const std::string& file_path) override;
  // ---- snapshots (end)

  // ---- peer sync and network hooks (begin)
  // Network hooks: bookkeeping in the engine, and a task that hands queued
  // outgoing messages to the outgoing-message handler every 100 ms while the
  // network is enabled.
  Status PeerConnected(const std::string& peer_id);
  Status PeerDisconnected(const std::string& peer_id);
  Status HandleNetworkMessage(const std::string& peer_id, const automerge::Bytes& message);
  Status SendNetworkMessage(const std::string& peer_id, const automerge::Bytes& message);
  // Starts the message polling, replacing a running one.
  Status EnableNetwork(const std::string& server_url);
  // Stops the message polling; no poll runs once this returns.
  Status DisableNetwork();
  Status EnableRelay(const std::string& server_url, const std::string& api_key);
  Status DisableRelay();
  Result<ValueMap> GetNetworkDebugStatus();
  Result<ValueMap> PollDocumentChanges();
  void SetOutgoingMessageHandler(OutgoingMessageHandler handler);
  // ---- peer sync and network hooks (end)

  // Queues one event on the outbox store, when one is set; failures are
  // logged, never returned.
  void EnqueueOutbox(const std::string& topic, const std::string& type, const ValueMap& payload);
  struct OutboxEvent {
    std::string topic;
    std::string type;
    ValueMap payload;
  };
  // Queues several events in one commit, in order: a save's announcements
  // cost one transaction instead of one each. Failures are logged per event.
  void EnqueueOutbox(const std::vector<OutboxEvent>& events);
  // The episode argument when non-empty, else the active episode, else "main".
  std::string DefaultEpisode(const std::string& episode) const;

 private:
  // ---- private members: core
  Result<std::string> SaveFileChangeNow(const base::Context& ctx, const std::string& episode,
                                        const FileChange& change);
  // Tells the sync callback that the document changed.
  void TriggerFileSync(const std::string& episode, const std::string& document_id,
                       const FileChange& change);

  std::unique_ptr<BridgeClient> bridge_;
  std::shared_ptr<automerge::AutomergeEngine> engine_;
  const std::string project_root_;
  mutable std::shared_mutex active_episode_mu_;
  std::string active_episode_;
  mutable std::mutex network_mu_;
  bool network_enabled_ = false;
  // Bumped by every enable and disable, see EnableNetwork.
  uint64_t network_generation_ = 0;
  std::shared_ptr<base::Latch> stop_polling_;
  OutgoingMessageHandler outgoing_msg_handler_;
  SyncCallback on_file_change_sync_;
  SyncCallback on_session_change_sync_;
  std::shared_ptr<outbox::Store> outbox_store_;
  std::shared_ptr<automerge::AgentSessionMappings> agent_session_mappings_;
  // ---- private members: core (end)

  // ---- private members: history (begin)
  // The newest versions last parsed, by the engine entry each was parsed
  // from (held, so its address is not reused): the engine hands an
  // unchanged document's entry back as the same object. And the lists made
  // of the engine's last answer (held likewise), by episode.
  struct ParsedLatest {
    std::shared_ptr<const ValueMap> entry;
    std::shared_ptr<const History> parsed;
  };
  struct LatestLists {
    std::shared_ptr<const void> from;  // the engine's answer
    std::shared_ptr<const std::vector<LatestFileVersion>> listed;
    std::shared_ptr<const std::vector<LatestFileVersion>> newest_first;
    std::unordered_map<const ValueMap*, ParsedLatest> parsed;
  };
  // What the lists are made of; a copy without the parsed entries.
  struct LatestAnswer {
    std::shared_ptr<const std::vector<LatestFileVersion>> listed;
    std::shared_ptr<const std::vector<LatestFileVersion>> newest_first;
  };
  Result<LatestAnswer> LatestFromEngine(const std::string& episode);
  std::mutex latest_parsed_mu_;
  std::map<std::string, LatestLists> latest_lists_;  // by episode
  // ---- private members: history (end)
  // ---- private members: queries (begin)
  Result<std::optional<Exchange>> GetExchangeFromBridge(const std::string& episode,
                                                        const std::string& exchange_id);
  Result<std::map<std::string, Exchange>> RebuildExchangesFromHistory(
      const std::string& episode, const std::set<std::string>& exchange_ids);
  Result<std::vector<FileChange>> RebuildExchangeFilesFromHistory(const std::string& episode,
                                                                  const std::string& exchange_id);
  // ---- private members: queries (end)
  // ---- private members: agent-session transcripts (begin)
  // Loads an episode's mappings file once before its table is first used, so
  // a write for an episode that was never active keeps the file's entries.
  void EnsureAgentSessionMappingsLoaded(const std::string& episode);
  struct MappingsLoad {
    std::mutex mu;
    bool done = false;
  };
  std::mutex loaded_mappings_mu_;
  std::map<std::string, std::shared_ptr<MappingsLoad>> loaded_mapping_episodes_;
  // Makes a first append's check for a concurrent one and its mapping one step.
  std::mutex agent_session_create_mu_;
  // ---- private members: agent-session transcripts (end)
  // ---- private members: session enrichment (begin)
  // Queues the "crdt.document"/"changed" event of a session document.
  void EmitSessionChanged(const std::string& episode, const std::string& document_id,
                          const std::string& session_id, ValueMap extra);
  // ---- private members: session enrichment (end)
  // ---- private members: digests (begin)
  // ---- private members: digests (end)
  // ---- private members: snapshots (begin)
  // ---- private members: snapshots (end)
  // ---- private members: network (begin)
  std::unique_ptr<PollingTask> RunMessagePolling(std::shared_ptr<base::Latch> stop);
  void PollOutgoingMessages();
  // Stops and joins the polling task (unless called from it).
  void StopPolling();
  // The running polling task, guarded by network_mu_. Declared last so that
  // it stops before anything it uses goes.
  std::unique_ptr<PollingTask> polling_task_;
  // ---- private members: network (end)
};

// Builds a manager with a fresh engine over <storage_path> (the daemon passes
// "<project root>/.quirn"). Never fails.
Result<std::shared_ptr<Manager>> NewManagerWithProjectRoot(const std::string& project_root,
                                                           const std::string& storage_path);

}  // namespace quirn::crdt
