// Manager: the document manager through which the rest of the system reaches
// a project's CRDT documents. Each typed method becomes one named engine
// operation with a parameter map; results come back as typed records.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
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

class Manager {
 public:
  // Use NewManagerWithProjectRoot.
  Manager(std::unique_ptr<BridgeClient> bridge, std::shared_ptr<automerge::AutomergeEngine> engine,
          std::string project_root);
  ~Manager();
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
  Result<std::string> GetDocumentIDForFile(const std::string& file_path);
  Result<std::string> GetDocumentIDForFileInEpisode(const std::string& episode,
                                                    const std::string& file_path);
  Status FlushEpisodeDocuments(const std::string& episode);
  // The engine, or null when the bridge is not the engine.
  std::shared_ptr<automerge::AutomergeEngine> GetBridge() const;
  Status Shutdown();
  // ---- core (end)

  // ---- history, versions and diffs (begin)
  Result<FileHistoryResult> GetFileHistoryPaginated(const std::string& episode,
                                                    const std::string& file_path, int64_t limit);
  // ---- history, versions and diffs (end)

  // ---- queries, renames and exchanges (begin)
  Status UpdateFileMapping(const std::string& episode, const std::string& old_path,
                           const std::string& new_path, const std::string& document_id);
  // ---- queries, renames and exchanges (end)

  // ---- agent-session transcripts (begin)
  // ---- agent-session transcripts (end)

  // ---- session enrichment (begin)
  // ---- session enrichment (end)

  // ---- digests (begin)
  // ---- digests (end)

  // ---- snapshots (begin)
  // ---- snapshots (end)

  // ---- peer sync and network hooks (begin)
  // ---- peer sync and network hooks (end)

  // Queues one event on the outbox store, when one is set; failures are
  // logged, never returned.
  void EnqueueOutbox(const std::string& topic, const std::string& type, const ValueMap& payload);
  // The episode argument when non-empty, else the active episode, else "main".
  std::string DefaultEpisode(const std::string& episode) const;

 private:
  // ---- private members: core
  Result<std::string> SaveFileChangeNow(const base::Context& ctx, const std::string& episode,
                                        const FileChange& change);

  std::unique_ptr<BridgeClient> bridge_;
  std::shared_ptr<automerge::AutomergeEngine> engine_;
  const std::string project_root_;
  mutable std::shared_mutex active_episode_mu_;
  std::string active_episode_;
  mutable std::mutex network_mu_;
  bool network_enabled_ = false;
  std::shared_ptr<base::Latch> stop_polling_;
  OutgoingMessageHandler outgoing_msg_handler_;
  SyncCallback on_file_change_sync_;
  SyncCallback on_session_change_sync_;
  std::shared_ptr<outbox::Store> outbox_store_;
  std::shared_ptr<automerge::AgentSessionMappings> agent_session_mappings_;
  // ---- private members: core (end)

  // ---- private members: history (begin)
  // ---- private members: history (end)
  // ---- private members: queries (begin)
  // ---- private members: queries (end)
  // ---- private members: agent-session transcripts (begin)
  // ---- private members: agent-session transcripts (end)
  // ---- private members: session enrichment (begin)
  // ---- private members: session enrichment (end)
  // ---- private members: digests (begin)
  // ---- private members: digests (end)
  // ---- private members: snapshots (begin)
  // ---- private members: snapshots (end)
  // ---- private members: network (begin)
  // ---- private members: network (end)
};

// Builds a manager with a fresh engine over <storage_path> (the daemon passes
// "<project root>/.quirn"). Never fails.
Result<std::shared_ptr<Manager>> NewManagerWithProjectRoot(const std::string& project_root,
                                                           const std::string& storage_path);

}  // namespace quirn::crdt
