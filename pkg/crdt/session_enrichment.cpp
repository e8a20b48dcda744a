// Session documents: the exchanges, summary and decision cards of one agent
// session, written by the enrichment services and read back as `Session`.

#include "pkg/crdt/document.h"
#include "pkg/log/log.h"

namespace quirn::crdt {
namespace {

// Used when the caller sets no limit. It changes how many calls a full listing takes, not which
// sessions it returns: with full pages, 120 sessions arrive as 50, 50 and 20.
constexpr int64_t kDefaultPageSize = 50;

using automerge::FindAs;
using automerge::FindValue;
using automerge::GetText;
using automerge::GetTextList;
using automerge::ToValueList;

// A JSON number cut toward zero; 0 for anything else.
int64_t Number(const ValueMap& m, std::string_view key) {
  // Callers cannot tell a missing number from a real zero. For `filesAdded` this means that a
  // reply without the count is treated as nothing added.
  return automerge::GetWholeNumber(m, key).value_or(0);
}

// With `with_files` false, `Files` stays empty, which looks the same as an exchange that touched
// no files.
SessionExchange ExchangeFromMap(const ValueMap& m, bool with_files) {
  SessionExchange e;
  e.ExchangeID = GetText(m, "exchangeId");
  e.Timestamp = automerge::GetTime(m, "timestamp");
  e.UserPrompt = GetText(m, "userPrompt");
  e.AgentReply = GetText(m, "agentReply");
  e.AgentType = GetText(m, "agentType");
  e.AgentModel = GetText(m, "agentModel");
  e.ActorHost = GetText(m, "actorHost");
  e.ActorUsername = GetText(m, "actorUsername");
  if (const auto* files = with_files ? FindAs<ValueList>(m, "files") : nullptr) {
    for (const auto& f : *files) {
      SessionFileChange file;
      if (const auto* fm = f.get_if<ValueMap>()) {
        file.FilePath = GetText(*fm, "filePath");
        file.ChangeType = GetText(*fm, "changeType");
      }
      // An entry that is not a map still adds an empty record, so the number and positions of the
      // files match the stored list.
      e.Files.push_back(std::move(file));
    }
  }
  return e;
}

SessionEnrichment EnrichmentFromMap(const ValueMap& m) {
  SessionEnrichment e;
  e.Version = Number(m, "version");
  e.Title = GetText(m, "title");
  e.Intent = GetText(m, "intent");
  e.Approach = GetText(m, "approach");
  e.Scope = GetText(m, "scope");
  e.Technologies = GetTextList(m, "technologies");
  e.KeyDecisions = GetTextList(m, "keyDecisions");
  e.Challenges = GetTextList(m, "challenges");
  e.Status = GetText(m, "status");
  e.EnrichedAt = GetText(m, "enrichedAt");
  return e;
}

ExchangeEnrichment CardFromMap(const ValueMap& m) {
  ExchangeEnrichment e;
  e.ExchangeID = GetText(m, "exchangeId");
  e.Title = GetText(m, "title");
  e.Intent = GetText(m, "intent");
  e.Approach = GetText(m, "approach");
  e.Impact = GetText(m, "impact");
  e.Tags = GetTextList(m, "tags");
  e.Phase = GetText(m, "phase");
  e.Complexity = GetText(m, "complexity");
  e.GeneratedAt = automerge::GetTime(m, "generatedAt");
  e.GeneratedBy = GetText(m, "generatedBy");
  return e;
}

// `full` also reads each exchange's files and the decision cards, which only
// the single-session read needs.
Session SessionFromMap(const ValueMap& m, bool full) {
  Session s;
  s.SessionID = GetText(m, "sessionId");
  s.EpisodeID = GetText(m, "episodeId");
  s.StartedAt = GetText(m, "startedAt");
  s.LastExchangeAt = GetText(m, "lastExchangeAt");
  if (const auto* exchanges = FindAs<ValueList>(m, "exchanges")) {
    for (const auto& e : *exchanges) {
      const auto* em = e.get_if<ValueMap>();
      // As with files, a malformed exchange becomes an empty one instead of being left out, which
      // keeps the positions of the others.
      s.Exchanges.push_back(em == nullptr ? SessionExchange{} : ExchangeFromMap(*em, full));
    }
  }
  // Without a summary map the optional stays unset, so a session that was not yet summarised
  // differs from one whose summary has empty fields.
  if (const auto* enrichment = FindAs<ValueMap>(m, "enrichment")) {
    s.Enrichment = EnrichmentFromMap(*enrichment);
  }
  if (const auto* cards = full ? FindAs<ValueMap>(m, "exchangeEnrichments") : nullptr) {
    for (const auto& [id, card] : *cards) {
      // Cards are looked up by key, not by position, so a malformed one can be skipped. The key of
      // the stored map is used, not the exchange id inside the card.
      if (const auto* cm = card.get_if<ValueMap>()) s.ExchangeEnrichments[id] = CardFromMap(*cm);
    }
  }
  return s;
}

// A writer's reply counts as success when its status is absent or "ok".
Status CheckStatus(const ValueMap& reply, std::string_view what) {
  const auto* status = FindAs<std::string>(reply, "status");
  if (status == nullptr || *status == "ok") return Ok();
  return Failf("{} failed with status: {}", what, *status);
}

// Change events need a document id even if the reply carries none. It is then built from the
// session id: "s1" gives "session-s1".
std::string ReplyDocumentID(const ValueMap& reply, const std::string& session_id) {
  std::string id = GetText(reply, "documentId");
  return id.empty() ? "session-" + session_id : id;
}

}  // namespace

// Shared last step of the session writers, called once the engine has accepted a change. It
// returns nothing, so a writer's result does not depend on the event.
void Manager::EmitSessionChanged(const std::string& episode, const std::string& document_id,
                                 const std::string& session_id, ValueMap extra) {
  ValueMap payload{{"episode", episode},
                   {"documentId", document_id},
                   {"sessionId", session_id},
                   {"changeType", "session"},
                   {"changedAt", base::FormatRFC3339Nano(base::Now())}};
  // The extra fields go in last, so one with the same name as a standard field replaces it.
  for (auto& [k, v] : extra) payload[k] = std::move(v);
  EnqueueOutbox("crdt.document", "changed", payload);
}

Status Manager::SaveSessionEnrichmentExchange(const base::Context& ctx, const std::string& episode,
                                              const std::string& session_id,
                                              const SessionExchange& exchange) {
  // The episode is resolved once and used for both the request and the event, so listeners see the
  // same name the engine was given.
  std::string ep = DefaultEpisode(episode);
  ValueList files;
  for (const auto& f : exchange.Files) {
    files.push_back(ValueMap{{"filePath", f.FilePath}, {"changeType", f.ChangeType}});
  }
  ValueMap record{
      {"exchangeId", exchange.ExchangeID}, {"timestamp", base::FormatRFC3339(exchange.Timestamp)},
      {"userPrompt", exchange.UserPrompt}, {"agentReply", exchange.AgentReply},
      {"agentType", exchange.AgentType},   {"agentModel", exchange.AgentModel},
      {"actorHost", exchange.ActorHost},   {"actorUsername", exchange.ActorUsername},
      {"files", std::move(files)}};
  auto r = bridge_->CallContext(
      ctx, "save_session_enrichment_exchange",
      {{"episodeName", ep}, {"sessionId", session_id}, {"exchange", std::move(record)}});
  if (!r) return Fail(Wrap(r.error(), "failed to save session exchange"));
  // Two checks come before the event: the call itself must succeed, and its reply must not carry a
  // failing status. Emitting earlier would announce a change that was not stored.
  QUIRN_RETURN_IF_ERROR(CheckStatus(*r, "session exchange save"));
  EmitSessionChanged(ep, ReplyDocumentID(*r, session_id), session_id,
                     {{"exchangeId", exchange.ExchangeID}});
  return Ok();
}

// Returns the number of files the engine reports as added, which may differ from the number passed
// in. The caller gets an error if the call or its status fails.
Result<int64_t> Manager::AddFilesToSessionEnrichmentExchange(
    const base::Context& ctx, const std::string& episode, const std::string& session_id,
    const std::string& exchange_id, const std::vector<SessionFileChange>& files) {
  std::string ep = DefaultEpisode(episode);
  ValueList list;
  for (const auto& f : files) {
    list.push_back(ValueMap{{"filePath", f.FilePath}, {"changeType", f.ChangeType}});
  }
  auto r = bridge_->CallContext(ctx, "add_files_to_session_enrichment_exchange",
                                {{"episodeName", ep},
                                 {"sessionId", session_id},
                                 {"exchangeId", exchange_id},
                                 {"files", std::move(list)}});
  if (!r) return Fail(Wrap(r.error(), "failed to add files to session exchange"));
  QUIRN_RETURN_IF_ERROR(CheckStatus(*r, "add files to session exchange"));
  int64_t added = Number(*r, "filesAdded");
  // When nothing was added the document did not change, so no event goes out, but the call still
  // succeeds with 0.
  if (added > 0) {
    EmitSessionChanged(ep, ReplyDocumentID(*r, session_id), session_id,
                       {{"exchangeId", exchange_id}, {"filesAdded", added}});
  }
  return added;
}

Result<bool> Manager::IsExchangeInSessionEnrichment(const base::Context& ctx,
                                                    const std::string& episode,
                                                    const std::string& session_id,
                                                    const std::string& exchange_id) {
  // Reads the whole session, files and cards included, to look for one id, so checking many
  // exchanges this way is costly. The episode is passed on as given because the called method
  // resolves the default itself.
  QUIRN_ASSIGN_OR_RETURN(auto session, GetSessionEnrichment(ctx, episode, session_id));
  // An unknown session answers false, not an error; errors from the read itself are passed on.
  if (!session) return false;
  for (const auto& e : session->Exchanges) {
    if (e.ExchangeID == exchange_id) return true;
  }
  return false;
}

Status Manager::UpdateSessionEnrichmentMetadata(const base::Context& ctx,
                                                const std::string& episode,
                                                const std::string& session_id,
                                                const SessionEnrichment& enrichment) {
  std::string ep = DefaultEpisode(episode);
  // Each field is sent, empty ones included, so the request does not show whether a caller left a
  // field out or meant to clear it.
  ValueMap map{{"version", enrichment.Version},
               {"title", enrichment.Title},
               {"intent", enrichment.Intent},
               {"approach", enrichment.Approach},
               {"scope", enrichment.Scope},
               {"technologies", ToValueList(enrichment.Technologies)},
               {"keyDecisions", ToValueList(enrichment.KeyDecisions)},
               {"challenges", ToValueList(enrichment.Challenges)},
               {"status", enrichment.Status},
               {"enrichedAt", enrichment.EnrichedAt}};
  auto r = bridge_->CallContext(
      ctx, "update_session_enrichment_metadata",
      {{"episodeName", ep}, {"sessionId", session_id}, {"enrichment", std::move(map)}});
  if (!r) return Fail(Wrap(r.error(), "failed to update session enrichment"));
  QUIRN_RETURN_IF_ERROR(CheckStatus(*r, "session enrichment update"));
  // The version sent is repeated in the event, so a listener can tell which summary it announces
  // without reading the document.
  EmitSessionChanged(ep, ReplyDocumentID(*r, session_id), session_id,
                     {{"enrichmentVersion", enrichment.Version}});
  return Ok();
}

Status Manager::UpdateExchangeEnrichmentMetadata(const base::Context& ctx,
                                                 const std::string& episode,
                                                 const std::string& session_id,
                                                 const std::string& exchange_id,
                                                 const ExchangeEnrichment& enrichment) {
  std::string ep = DefaultEpisode(episode);
  // The engine files a card under its own exchange id; a card that lacks one
  // belongs to the exchange it is written for.
  std::string card_exchange = enrichment.ExchangeID.empty() ? exchange_id : enrichment.ExchangeID;
  ValueMap map{{"exchangeId", card_exchange},
               {"title", enrichment.Title},
               {"intent", enrichment.Intent},
               {"approach", enrichment.Approach},
               {"impact", enrichment.Impact},
               {"tags", ToValueList(enrichment.Tags)},
               {"phase", enrichment.Phase},
               {"complexity", enrichment.Complexity},
               {"generatedAt", base::FormatRFC3339(enrichment.GeneratedAt)},
               {"generatedBy", enrichment.GeneratedBy}};
  // The outer exchange id and the one inside the card can differ. For exchange "e1" and a card
  // that names "e2", the request carries both, while the event below names "e2", the id the card
  // is filed under.
  auto r = bridge_->CallContext(ctx, "update_exchange_enrichment_metadata",
                                {{"episodeName", ep},
                                 {"sessionId", session_id},
                                 {"exchangeId", exchange_id},
                                 {"enrichment", std::move(map)}});
  if (!r) return Fail(Wrap(r.error(), "failed to update exchange enrichment"));
  QUIRN_RETURN_IF_ERROR(CheckStatus(*r, "exchange enrichment update"));
  EmitSessionChanged(ep, ReplyDocumentID(*r, session_id), session_id,
                     {{"exchangeId", card_exchange}});
  return Ok();
}

// Has three outcomes: an error when the call fails or the reply is malformed, an empty optional
// when there is no such session, and otherwise the full session with files and cards.
Result<std::optional<Session>> Manager::GetSessionEnrichment(const base::Context& ctx,
                                                             const std::string& episode,
                                                             const std::string& session_id) {
  std::string ep = DefaultEpisode(episode);
  auto r = bridge_->CallContext(ctx, "get_session_enrichment",
                                {{"episodeName", ep}, {"sessionId", session_id}});
  if (!r) return Fail(Wrap(r.error(), "failed to get session"));
  // Anything but a true `found` counts as no session, including a reply without that field.
  if (automerge::GetBoolean(*r, "found") != true) return std::optional<Session>{};
  const auto* session = FindAs<ValueMap>(*r, "session");
  // The engine said the session exists but sent no map for it. That is reported as an error, so
  // callers do not mistake it for a missing session and create a new one.
  if (session == nullptr) return Fail("invalid session data format");
  return std::optional<Session>{SessionFromMap(*session, true)};
}

// With a positive limit this makes one call and passes on the engine's `hasMore`. Otherwise it
// collects all pages from the caller's offset onward. Listed sessions leave out files and cards,
// so they are not equal to what `GetSessionEnrichment` returns for the same session.
Result<SessionPage> Manager::ListSessionEnrichments(const base::Context& ctx,
                                                    const std::string& episode, int64_t limit,
                                                    int64_t offset) {
  std::string ep = DefaultEpisode(episode);
  // Without a limit the engine is asked page by page until nothing more
  // follows, so the caller gets every session.
  const bool all = limit < 1;
  const int64_t page_size = all ? kDefaultPageSize : limit;
  SessionPage page;
  for (;;) {
    auto r = bridge_->CallContext(ctx, "list_session_enrichments",
                                  {{"episodeName", ep}, {"limit", page_size}, {"offset", offset}});
    // A failure on a later page drops the pages already collected, so the caller does not take a
    // partial list for a complete one.
    if (!r) return Fail(Wrap(r.error(), "failed to list sessions"));
    int64_t received = 0;
    if (const auto* sessions = FindAs<ValueList>(*r, "sessions")) {
      for (const auto& s : *sessions) {
        // Counts malformed entries too, since they take up a place in the engine's list. If 50
        // entries arrive and one is unusable, the next offset must still grow by 50, or the last
        // session would be read twice.
        ++received;
        if (const auto* m = s.get_if<ValueMap>())
          page.Sessions.push_back(SessionFromMap(*m, false));
      }
    }
    page.HasMore = automerge::GetBoolean(*r, "hasMore") == true;
    // An empty page ends the loop even if the engine claims that more follows; the offset would
    // not move and the same request would repeat forever.
    if (!all || !page.HasMore || received == 0) break;
    offset += received;
  }
  // Needed for that empty-page exit, where the flag is still true. A caller without a limit has no
  // next page to ask for.
  if (all) page.HasMore = false;
  return page;
}

}  // namespace quirn::crdt
