// Agent-session transcripts: one document per agent session and episode, found
// through the episode's agent-session mappings.
#include <memory>

#include "pkg/crdt/document.h"
#include "pkg/log/log.h"

namespace quirn::crdt {
namespace {

constexpr std::string_view kComponent = "crdt";

}  // namespace

// Loads an episode's mappings on first use, and does nothing without a mapping table. Failure is
// logged but not returned, so callers go on with what is in memory. Two locks are taken in turn:
// the first just finds or creates the episode's slot, the second covers the load itself.
void Manager::EnsureAgentSessionMappingsLoaded(const std::string& episode) {
  if (!agent_session_mappings_) return;
  // The file is read under the episode's own lock only: a slow read holds up
  // nobody but users of that episode, who wait for it so that one load takes
  // effect (a second load could drop entries set after the first).
  std::shared_ptr<MappingsLoad> load;
  {
    std::lock_guard lock(loaded_mappings_mu_);
    auto& slot = loaded_mapping_episodes_[episode];
    if (!slot) slot = std::make_shared<MappingsLoad>();
    // The shared pointer is copied out so the slot can be used after the lock on the map is
    // released.
    load = slot;
  }
  std::lock_guard lock(load->mu);
  // Tested under the episode's lock, so a caller who waited for another's load finds it done and
  // does not load again.
  if (load->done) return;
  if (auto st = agent_session_mappings_->Load(episode); !st) {
    // Retried on the next use; the table in memory stays as it was.
    log::Warn("Failed to load agent session mappings",
              {{"component", kComponent}, {"episode", episode}, {"error", st.error()}});
    return;
  }
  load->done = true;
}

// Makes `markdown` the session's document text, creating and mapping a document on first use. The
// text is handed over whole: nothing here reads or joins what was there before, so the caller
// passes the full transcript. Any failure returns before the sync callback runs.
Status Manager::AppendAgentSessionMarkdown(const base::Context& ctx, const std::string& episode,
                                           const std::string& session,
                                           const std::string& markdown) {
  EnsureAgentSessionMappingsLoaded(episode);
  // Without a mapping table the session counts as unmapped, so each call creates a document.
  auto [document, mapped] = agent_session_mappings_ ? agent_session_mappings_->Get(episode, session)
                                                    : std::pair<std::string, bool>{"", false};
  if (mapped) {
    auto r = bridge_->CallContext(ctx, "set_document_text",
                                  {{"episodeName", episode},
                                   {"documentId", document},
                                   {"text", markdown},
                                   {"skipProvenance", true}});
    if (!r) return Fail(Wrap(r.error(), "failed to set agent session content"));
  } else {
    ValueMap schema{{"type", "agent_session"}, {"sessionId", session}, {"content", markdown}};
    auto r = bridge_->CallContext(
        ctx, "create_document",
        {{"episodeName", episode}, {"initialSchema", std::move(schema)}, {"skipProvenance", true}});
    if (!r) return Fail(Wrap(r.error(), "failed to create agent session document"));
    document = automerge::GetText(*r, "documentId");
    // An empty id means "no document" to GetAgentSessionMarkdown, so it must not be stored as a
    // mapping.
    if (document.empty()) return Fail("create_document did not return documentId");
    // Another first append may have mapped the session meanwhile: its
    // document stays the session's, and gets this text.
    std::string winner;
    if (agent_session_mappings_) {
      // The lock covers the second look and the store, not the bridge call, so two first appends
      // can each create a document. If A creates d1 and B creates d2, and A stores d1 first, B
      // finds d1 here and leaves d2 unmapped. Without the second look B would replace the mapping
      // and A's text would no longer be found through it.
      std::lock_guard lock(agent_session_create_mu_);
      auto [existing, found] = agent_session_mappings_->Get(episode, session);
      if (found) {
        winner = existing;
      } else if (auto st = agent_session_mappings_->Set(episode, session, document); !st) {
        return Fail(Wrap(st.error(), "failed to save agent session mapping"));
      }
    }
    if (winner.empty()) {
      log::Info("Created new agent session document", {{"component", kComponent},
                                                       {"sessionID", session},
                                                       {"documentID", document},
                                                       {"episodeName", episode}});
    } else {
      // From here on the mapped document is the one in use, so the callback below is told its id
      // and not that of the one just created.
      document = winner;
      auto set = bridge_->CallContext(ctx, "set_document_text",
                                      {{"episodeName", episode},
                                       {"documentId", document},
                                       {"text", markdown},
                                       {"skipProvenance", true}});
      if (!set) return Fail(Wrap(set.error(), "failed to set agent session content"));
    }
  }
  SyncCallback callback;
  {
    std::lock_guard lock(network_mu_);
    // Copied under the lock and called after its release, so a slow callback does not hold up
    // other users of `network_mu_`, and one that takes that lock itself does not deadlock.
    callback = on_session_change_sync_;
  }
  if (callback) callback(episode, document);
  return Ok();
}

// Keeps two outcomes apart: an error when the bridge call fails, and an empty optional when the
// session has no document id, the status is not "ok" or the reply holds no document map.
Result<std::optional<std::string>> Manager::GetAgentSessionMarkdown(const base::Context& ctx,
                                                                    const std::string& episode,
                                                                    const std::string& session) {
  std::string document = GetAgentSessionDocumentID(episode, session);
  if (document.empty()) return std::optional<std::string>{};
  auto r = bridge_->CallContext(ctx, "get_document_by_id",
                                {{"episodeName", episode}, {"documentId", document}});
  if (!r) return Fail(Wrap(r.error(), "failed to get agent session document"));
  if (automerge::GetText(*r, "status") != "ok") return std::optional<std::string>{};
  auto it = r->find("document");
  const auto* doc = it == r->end() ? nullptr : it->second.get_if<ValueMap>();
  if (doc == nullptr) return std::optional<std::string>{};
  return std::optional<std::string>{automerge::GetText(*doc, "content")};
}

std::vector<AgentSessionInfo> Manager::ListAgentSessions(const std::string& episode) {
  std::vector<AgentSessionInfo> out;
  if (!agent_session_mappings_) return out;
  // Needed before listing, or sessions stored in the file but not yet read would be left out.
  EnsureAgentSessionMappingsLoaded(episode);
  for (const auto& [session, document] : agent_session_mappings_->List(episode)) {
    out.push_back({session, document});
  }
  return out;
}

// Returns an empty string without a mapping table, which callers cannot tell from a session that
// has no document.
std::string Manager::GetAgentSessionDocumentID(const std::string& episode,
                                               const std::string& session) {
  if (!agent_session_mappings_) return "";
  EnsureAgentSessionMappingsLoaded(episode);
  return agent_session_mappings_->Get(episode, session).first;
}

void Manager::UpdateAgentSessionMappingInMemory(const std::string& episode,
                                                const std::string& session,
                                                const std::string& document) {
  // With no table the update is dropped silently, unlike in MergeAgentSessionMapping, which has a
  // result to return and reports an error.
  if (!agent_session_mappings_) return;
  // Loaded first, so that a later first load cannot drop this entry.
  EnsureAgentSessionMappingsLoaded(episode);
  agent_session_mappings_->SetInMemory(episode, session, document);
}

Result<automerge::AgentSessionMappings::MergeResult> Manager::MergeAgentSessionMapping(
    const std::string& episode, const std::string& session, const std::string& document) {
  if (!agent_session_mappings_) return Fail("agent session mappings not available");
  // Loaded first, so that a later first load cannot drop this entry.
  EnsureAgentSessionMappingsLoaded(episode);
  return agent_session_mappings_->MergeIntoFile(episode, session, document);
}

// An error means the bridge call failed. An empty optional means the call went through but gave no
// value: the status was not "ok", the property does not exist or the reply has no "value".
Result<std::optional<Value>> Manager::GetDocumentProperty(const base::Context& ctx,
                                                          const std::string& episode,
                                                          const std::string& document,
                                                          const std::string& property) {
  auto r = bridge_->CallContext(
      ctx, "get_document_property",
      {{"episodeName", episode}, {"documentId", document}, {"propertyName", property}});
  if (!r) return Fail(Wrap(r.error(), "failed to get document property"));
  if (automerge::GetText(*r, "status") != "ok") return std::optional<Value>{};
  // Anything but a plain true counts as absent, so a value is not handed out unless the reply
  // confirms that the property exists.
  if (automerge::GetBoolean(*r, "exists") != true) return std::optional<Value>{};
  auto it = r->find("value");
  if (it == r->end()) return std::optional<Value>{};
  return std::optional<Value>{it->second};
}

}  // namespace quirn::crdt
