// The session summaries' view of one exchange, and the forms in which one
// version of a summary is stored and announced: its journal entry and
// payload, its two "crdt.session" events and the session document's records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/crdt/session_enrichment.h"
#include "pkg/enrichment/prompt_builder.h"
#include "pkg/enrichment/records.h"
#include "pkg/journal/entry.h"

namespace quirn::enrichment {

// One exchange of a session as its file histories give it.
struct ExchangeWithEnrichment {
  std::string ExchangeID{};
  std::string SessionID{};
  base::Time Timestamp = base::kZeroTime;  // whole seconds
  std::string UserPrompt{};                // the preview kept with the commit
  std::string AgentReply{};
  std::string AgentType{};
  // One per history entry of the exchange (a file changed twice is listed
  // twice); never empty for a gathered exchange.
  std::vector<FileChange> Files{};
  std::optional<DecisionEnrichment> Enrichment{};  // the stored card, if any
};

inline constexpr std::string_view kTopicSession = "crdt.session";
inline constexpr std::string_view kTypeExchangeAdded = "exchange_added";
inline constexpr std::string_view kTypeEnrichmentUpdated = "enrichment_updated";

// "ses_enrich_<session>_v<version>".
std::string SessionEnrichmentEntryID(const std::string& session_id, int64_t version);
// {"enrichment": <the summary>, "episodeId", "sessionId", "version"}: keys
// in alphabetical order, the last three repeating the summary's.
std::string SessionVersionPayload(const SessionEnrichment& summary);
// The journal entry of one version: type "session_enrichment", source
// "enrichment_service", timestamp the summary's generatedAt, the summary's
// session, agent and actor fields, and the version payload.
journal::Entry SessionEnrichmentEntry(const SessionEnrichment& summary);
// The "exchange_added" payload: how many exchanges were written and the
// newest of them (the last of the list).
std::string ExchangeAddedPayload(const std::string& episode_id, const std::string& session_id,
                                 const std::vector<ExchangeWithEnrichment>& written);
// The "enrichment_updated" payload.
std::string EnrichmentUpdatedPayload(const SessionEnrichment& summary);
// The session document's record of one exchange.
crdt::SessionExchange ToSessionExchange(const ExchangeWithEnrichment& exchange,
                                        const std::string& agent_model,
                                        const std::string& actor_host,
                                        const std::string& actor_username);
// The session document's summary: the model's fields, status and time left
// empty.
crdt::SessionEnrichment ToCRDTSessionEnrichment(const SessionEnrichment& summary);
// The session document's copy of a decision card.
crdt::ExchangeEnrichment ToCRDTExchangeEnrichment(const DecisionEnrichment& card);

}  // namespace quirn::enrichment
