/*
 * Converts session summaries and exchanges into journal entries, JSON payloads and session
 * document records. SessionEnrichmentEntry joins the entry ID and the versioned payload built by
 * the two functions before it; the others work alone. Nothing here writes to a store or keeps
 * state, so the caller must append or save the result. The ID format and JSON keys end up in
 * stored data, so a change to them also affects reading entries already written.
 */
#include "pkg/enrichment/session_records.h"

#include <fmt/format.h>

#include "pkg/base/json.h"

namespace quirn::enrichment {

using base::json::Json;
using base::json::OrderedJson;

// Session s1 at version 2 gives ses_enrich_s1_v2. The same pair always gives the same ID, so a new
// summary needs a new version number to get an entry of its own.
std::string SessionEnrichmentEntryID(const std::string& session_id, int64_t version) {
  return fmt::format("ses_enrich_{}_v{}", session_id, version);
}

// The episode, session and version are repeated beside the full summary, so they can be read
// without opening it.
std::string SessionVersionPayload(const SessionEnrichment& s) {
  OrderedJson payload = OrderedJson::object();
  payload["enrichment"] = ToJson(s);
  payload["episodeId"] = s.EpisodeID;
  payload["sessionId"] = s.SessionID;
  payload["version"] = s.Version;
  return base::json::Encode(payload);
}

journal::Entry SessionEnrichmentEntry(const SessionEnrichment& s) {
  journal::Entry e;
  e.ID = SessionEnrichmentEntryID(s.SessionID, s.Version);
  // The time is when the summary was generated, not when it is appended, so versions written out
  // of order still rank correctly by time.
  e.Timestamp = s.GeneratedAt;
  e.Source = std::string(journal::kSourceEnrichmentService);
  e.Type = std::string(journal::kTypeSessionEnrichment);
  e.SessionID = s.SessionID;
  e.AgentType = s.AgentType;
  e.AgentModel = s.AgentModel;
  e.ActorHost = s.ActorHost;
  e.ActorUsername = s.ActorUsername;
  e.Payload = SessionVersionPayload(s);
  return e;
}

std::string ExchangeAddedPayload(const std::string& episode_id, const std::string& session_id,
                                 const std::vector<ExchangeWithEnrichment>& written) {
  Json payload = Json::object();
  payload["exchangeCount"] = static_cast<int64_t>(written.size());
  // The last exchange written stands for the batch: after s1:0 and s1:1 the ID is s1:1 and the
  // count 2. An empty batch gives an empty ID and 0.
  payload["exchangeId"] = written.empty() ? std::string() : written.back().ExchangeID;
  payload["episodeId"] = episode_id;
  payload["sessionId"] = session_id;
  return base::json::Encode(payload);
}

std::string EnrichmentUpdatedPayload(const SessionEnrichment& s) {
  Json payload = Json::object();
  payload["episodeId"] = s.EpisodeID;
  payload["exchangeCount"] = s.ExchangeCount;
  // A missing list is sent as null, which stays distinct from an empty one.
  payload["exchangeIds"] = s.ExchangeIDs ? Json(*s.ExchangeIDs) : Json(nullptr);
  payload["intent"] = s.Intent;
  payload["lastExchangeAt"] = base::json::EncodeTime(s.LastExchangeAt);
  payload["sessionId"] = s.SessionID;
  payload["title"] = s.Title;
  payload["updatedAt"] = base::json::EncodeTime(s.UpdatedAt);
  payload["version"] = s.Version;
  return base::json::Encode(payload);
}

// The agent type comes from the exchange itself, but the model and actor are the caller's, so they
// must belong to this exchange.
crdt::SessionExchange ToSessionExchange(const ExchangeWithEnrichment& x,
                                        const std::string& agent_model,
                                        const std::string& actor_host,
                                        const std::string& actor_username) {
  crdt::SessionExchange out;
  out.ExchangeID = x.ExchangeID;
  out.Timestamp = x.Timestamp;
  out.UserPrompt = x.UserPrompt;
  out.AgentReply = x.AgentReply;
  out.AgentType = x.AgentType;
  out.AgentModel = agent_model;
  out.ActorHost = actor_host;
  out.ActorUsername = actor_username;
  for (const FileChange& f : x.Files) {
    out.Files.push_back(
        crdt::SessionFileChange{.FilePath = f.FilePath, .ChangeType = f.ChangeType});
  }
  return out;
}

// Impact and the generation and update times are not carried over, so they can only be recovered
// from the journal entry of the same version.
crdt::SessionEnrichment ToCRDTSessionEnrichment(const SessionEnrichment& s) {
  crdt::SessionEnrichment out;
  out.Version = s.Version;
  out.Title = s.Title;
  out.Intent = s.Intent;
  out.Approach = s.Approach;
  out.Scope = s.Scope;
  // A missing list becomes an empty one, so the document cannot tell the two apart.
  out.Technologies = s.Technologies.value_or(std::vector<std::string>{});
  out.KeyDecisions = s.KeyDecisions.value_or(std::vector<std::string>{});
  out.Challenges = s.Challenges.value_or(std::vector<std::string>{});
  return out;
}

// Unlike the session summary, a card keeps its impact and generation details in the document.
crdt::ExchangeEnrichment ToCRDTExchangeEnrichment(const DecisionEnrichment& card) {
  return crdt::ExchangeEnrichment{.ExchangeID = card.ExchangeID,
                                  .Title = card.Title,
                                  .Intent = card.Intent,
                                  .Approach = card.Approach,
                                  .Impact = card.Impact,
                                  .Tags = card.Tags.value_or(std::vector<std::string>{}),
                                  .Phase = card.Phase,
                                  .Complexity = card.Complexity,
                                  .GeneratedAt = card.GeneratedAt,
                                  .GeneratedBy = card.GeneratedBy};
}

}  // namespace quirn::enrichment
