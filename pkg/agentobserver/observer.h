// The agent observer: turns every update of an agent's session (the whole
// session as it now stands, from the providers' watch) into
//   - one "provenance_hint" journal entry of source "agent" per file operation
//     of each exchange, appended with its "journal.entry"/"appended" message
//     and dropped when its deterministic id is already journalled;
//   - the session's Markdown as the whole text of its CRDT document;
//   - one "ambrel.session"/"updated" outbox message with every exchange.
// It keeps no memory of earlier updates, and no failure reaches the caller:
// each is logged (component "agent-observer") and the other steps go on.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/actor.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/journal/journal.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/log/log.h"
#include "pkg/outbox/payloads.h"
#include "pkg/outbox/store.h"
#include "tarnwick-cli/pkg/spi/provider.h"
#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace quirn::crdt {
class Manager;
}

namespace quirn::agentobserver {

// What the observer needs of the document manager.
class CrdtManager {
 public:
  virtual ~CrdtManager() = default;
  // Makes `markdown` the whole text of the session's document in `episode`,
  // creating the document on first use.
  virtual Status AppendAgentSessionMarkdown(const base::Context& ctx, const std::string& episode,
                                            const std::string& session_id,
                                            const std::string& markdown) = 0;
  // The active episode's name; empty when none is set.
  virtual std::string GetActiveEpisode() const = 0;
};

// crdt::Manager behind CrdtManager (null gives null).
std::shared_ptr<CrdtManager> AdaptCrdtManager(std::shared_ptr<crdt::Manager> manager);

// One file operation found in an exchange.
struct FileOperation {
  std::string FilePath;    // normalised against the project root
  std::string ChangeType;  // "write", or "delete" for what a shell command removes
  std::string ToolName;
  base::Time Timestamp = base::kZeroTime;  // message time, else exchange start, else zero
  std::string Confidence;                  // "declared" or "inferred"
  std::string MessageID;

  bool operator==(const FileOperation&) const = default;
};

// A point in time with the UTC offset its text carried (seconds east).
struct ZonedTime {
  base::Time Time = base::kZeroTime;
  int OffsetSeconds = 0;

  bool operator==(const ZonedTime&) const = default;
};

// The file operations of one exchange, in order, without repeats.
std::vector<FileOperation> ExtractFileOperations(const tarnwick::schema::Exchange& exchange,
                                                 std::string_view project_root);

// ---- pure inner steps

// An RFC 3339 text (whole or fractional seconds) with its offset; nullopt
// for an empty or unparsable text.
std::optional<ZonedTime> parseTimestamp(std::string_view text);
// RFC 3339 with whole seconds in the time's own offset ("Z" for 0).
std::string FormatRFC3339Zoned(const ZonedTime& time);
// The non-empty texts of the "text" parts of every message of `role`, joined
// with a line feed.
std::string extractTextByRole(const tarnwick::schema::Exchange& exchange, std::string_view role);
// At most one operation from the tool's "file_path" or "path" input, for a
// write tool that has both input and output.
std::optional<FileOperation> extractFromToolInput(const tarnwick::schema::Message& message,
                                                  std::string_view project_root,
                                                  base::Time message_time);
// The name-based UUID (v5, URL namespace) of
// "agent:<session>:<exchange>:<path>:<change type>:<message>:<index>".
std::string buildHintID(std::string_view session_id, std::string_view exchange_id,
                        std::string_view file_path, std::string_view change_type,
                        std::string_view message_id, size_t index);

// The values computed once per exchange that has operations.
struct ExchangeContext {
  std::string ExchangeID;  // with the "ex_<index>_<sessionId>" fallback
  std::string AgentType;
  std::string AgentModel;
  std::string UserText;   // limited to 65536 characters
  std::string AgentText;  // limited to 65536 characters
  int64_t FileOps = 0;    // operations of the exchange
};

class Observer {
 public:
  Observer(std::shared_ptr<journal::Journal> journal,
           std::shared_ptr<journal::OutboxWriter> outbox_writer,
           std::shared_ptr<actor::Resolver> actor_resolver,
           std::shared_ptr<CrdtManager> crdt_manager, std::string project_root);
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Replaces the store of session events; null turns them off.
  void SetOutboxStore(std::shared_ptr<outbox::Store> store);
  // The watch callback (WatchAgents): safe for concurrent use.
  void HandleSessionUpdate(const std::string& provider_id,
                           const tarnwick::spi::AgentChatSession& session);

  // The clock of entry times and of the "current time" fallbacks (tests).
  // Set before use; null restores the real clock.
  void SetClock(std::shared_ptr<base::Clock> clock);

  const std::string& projectRoot() const { return project_root_; }

  // ---- inner steps
  void appendSessionMarkdown(const tarnwick::spi::AgentChatSession& session);
  void emitSessionEvent(const std::string& provider_id,
                        const tarnwick::spi::AgentChatSession& session);
  journal::Entry buildProvenanceEntry(const std::string& session_id,
                                      const ExchangeContext& exchange, const FileOperation& op,
                                      size_t index, const actor::Info& actor) const;
  void appendHint(const journal::Entry& entry);
  // The number of entries with the hint's id.
  Result<int64_t> hintExists(const base::Context& ctx, const std::string& id);
  // The session event payload and its JSON text (keys in fixed order, times
  // in their own offsets, "exchanges" never null).
  std::string buildSessionEventJson(const std::string& provider_id,
                                    const tarnwick::schema::SessionData& data,
                                    const std::string& session_id, const actor::Info& actor,
                                    outbox::SessionUpdatedPayload* payload = nullptr) const;

 private:
  ExchangeContext exchangeContext(const std::string& provider_id, const std::string& session_id,
                                  const tarnwick::schema::Exchange& exchange, size_t index,
                                  size_t file_ops) const;
  actor::Info resolveActor() const;
  base::Time now() const;

  std::shared_ptr<journal::Journal> journal_;
  std::shared_ptr<journal::OutboxWriter> outbox_writer_;  // may be null
  std::shared_ptr<actor::Resolver> actor_resolver_;       // may be null: no actor
  std::shared_ptr<CrdtManager> crdt_manager_;             // may be null: no Markdown
  std::string project_root_;
  log::Logger logger_;
  mutable std::shared_mutex outbox_mu_;
  std::shared_ptr<outbox::Store> outbox_store_;  // guarded by outbox_mu_
  std::shared_ptr<base::Clock> clock_;           // null: the real clock
};

// Canonicalises the root (on failure warns "Failed to canonicalize project
// root" and keeps it); never fails.
std::shared_ptr<Observer> NewObserver(std::shared_ptr<journal::Journal> journal,
                                      std::shared_ptr<journal::OutboxWriter> outbox_writer,
                                      std::shared_ptr<actor::Resolver> actor_resolver,
                                      std::shared_ptr<CrdtManager> crdt_manager,
                                      std::string project_root);

}  // namespace quirn::agentobserver
