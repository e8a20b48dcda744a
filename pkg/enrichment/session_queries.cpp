// The read side of the session summaries: one session's current summary,
// its stored versions, and the episode's sessions.
#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/json_record.h"
#include "pkg/base/strings.h"
#include "pkg/crdt/document.h"
#include "pkg/enrichment/session_enricher.h"
#include "pkg/log/log.h"

namespace quirn::enrichment {
namespace {

using base::json::Json;

// The title limit counts bytes but the id limit counts characters. The prefix is shared by
// FallbackTitle, which writes it, and HasRealTitle, which recognizes it; both have to use the same
// text.
constexpr size_t kTitleBytes = 80;
constexpr size_t kSessionIDChars = 8;
constexpr std::string_view kFallbackTitlePrefix = "Session ";

log::Logger SessionLog() { return log::Default().With("component", "session_enrichment"); }

// An RFC 3339 text as a time; zero when empty or unreadable.
base::Time ReadTime(const std::string& text) {
  if (text.empty()) return base::kZeroTime;
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::kZeroTime;
}

// The first `n` characters of a UTF-8 text (all of it when shorter).
std::string_view FirstChars(std::string_view text, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the top bits 10, so only bytes that begin a character are
    // counted, and the count rises after the comparison. For "aéb" and n = 2, "a" and "é" raise it
    // to 2, then "b" at byte 3 matches and the first three bytes are returned.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == n) {
      return text.substr(0, i);
    }
  }
  return text;
}

// A listing title for a session document without a summary: its first
// prompt, cut to 80 bytes at a character boundary, else the session id's
// first eight characters.
std::string FallbackTitle(const crdt::Session& s) {
  // Only the first exchange is asked. If its prompt is empty, the id is used even when later
  // exchanges have prompts.
  if (!s.Exchanges.empty() && !s.Exchanges.front().UserPrompt.empty()) {
    const std::string& prompt = s.Exchanges.front().UserPrompt;
    if (prompt.size() <= kTitleBytes) return prompt;
    return std::string(base::CutAtCharBoundary(prompt, kTitleBytes)) + "...";
  }
  return std::string(kFallbackTitlePrefix) + std::string(FirstChars(s.SessionID, kSessionIDChars));
}

// Tells a usable title from an empty one or one made from a session id. A title that FallbackTitle
// took from a prompt counts as real unless the prompt itself begins with the prefix.
bool HasRealTitle(const SessionEnrichment& s) {
  return !s.Title.empty() && !s.Title.starts_with(kFallbackTitlePrefix);
}

// The version payload of a journal entry: its summary, or nothing when it
// carries none.
Result<std::optional<SessionEnrichment>> DecodeVersionPayload(std::string_view payload) {
  // There are three outcomes: an error for unreadable payloads, nothing for a null payload or one
  // without an enrichment member, and the summary. Callers must test both layers before using the
  // value, and they treat "nothing" differently: the single lookup reports not found, the history
  // skips it.
  QUIRN_ASSIGN_OR_RETURN(Json value, base::json::Parse(payload));
  if (value.is_null()) return std::optional<SessionEnrichment>{};
  if (!value.is_object())
    return Failf("cannot unmarshal {} into a session version", value.type_name());
  base::json::RecordReader r(value);
  // These three values are dropped after the check below; reading them lets an error recorded by
  // the reader fail the payload before the summary is decoded.
  std::string session_id, episode_id;
  int64_t version = 0;
  r.Text("sessionId", session_id);
  r.Text("episodeId", episode_id);
  r.Int("version", version);
  if (r.error()) return Fail(*r.error());
  const Json* enrichment = r.Member("enrichment");
  if (enrichment == nullptr) return std::optional<SessionEnrichment>{};
  QUIRN_ASSIGN_OR_RETURN(SessionEnrichment summary, DecodeSessionEnrichment(*enrichment));
  return std::optional<SessionEnrichment>{std::move(summary)};
}

// The descending order matters to both users: the lookup of the current summary takes only the
// first entry, and the history hands its list on in this order.
journal::Filter SessionVersions(const std::string& session_id) {
  journal::Filter f;
  f.Type = std::string(journal::kTypeSessionEnrichment);
  f.SessionID = session_id;
  f.OrderBy = "timestamp DESC";
  return f;
}

// Newest start first; equal starts keep their order.
void SortByStart(std::vector<SessionEnrichment>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const SessionEnrichment& a, const SessionEnrichment& b) {
                     return a.StartedAt > b.StartedAt;
                   });
}

void CutTo(std::vector<SessionEnrichment>& list, int64_t limit) {
  // A limit of zero or less means no limit. The size test keeps resize from growing the list: a
  // limit of 5 on three summaries must not add two empty ones.
  if (limit > 0 && static_cast<size_t>(limit) < list.size()) list.resize(limit);
}

}  // namespace

// The read methods test the journal and the document manager before use, so either may be null.
// Inside the members, `journal` is the pointer while `journal::` still finds the namespace,
// because lookup before `::` passes over variables.
SessionEnricher::SessionEnricher(std::shared_ptr<ClaudeEnricher> enricher_in,
                                 std::shared_ptr<journal::Journal> journal_in,
                                 std::shared_ptr<journal::OutboxWriter> writer_in,
                                 std::shared_ptr<crdt::Manager> crdt_in, std::string episode_id,
                                 std::shared_ptr<outbox::Store> outbox_in)
    : enricher(std::move(enricher_in)),
      journal(std::move(journal_in)),
      writer(std::move(writer_in)),
      crdt(std::move(crdt_in)),
      episodeID(std::move(episode_id)),
      outbox(std::move(outbox_in)) {}

// The store can be replaced while the object is in use, so both this and outboxStore take the same
// mutex.
void SessionEnricher::SetOutboxStore(std::shared_ptr<outbox::Store> store) {
  std::lock_guard lock(outbox_mu_);
  outbox = std::move(store);
}

// Returns a copy of the pointer made under the lock. The caller's copy keeps the store alive even
// if SetOutboxStore replaces it right afterwards, so the lock need not be held while the store is
// used.
std::shared_ptr<outbox::Store> SessionEnricher::outboxStore() {
  std::lock_guard lock(outbox_mu_);
  return outbox;
}

// Tries the sources in a fixed order and stops at the first that gives a time: the stored start,
// the first exchange, the last exchange's time, then the summary's. Unreadable text counts as zero
// and so passes on to the next. A zero result means that none had a time, and the listing drops
// such sessions.
base::Time SessionEnricher::sessionStartTime(const crdt::Session& s) {
  base::Time start = ReadTime(s.StartedAt);
  if (base::IsZero(start) && !s.Exchanges.empty()) start = s.Exchanges.front().Timestamp;
  if (base::IsZero(start)) start = ReadTime(s.LastExchangeAt);
  if (base::IsZero(start) && s.Enrichment) start = ReadTime(s.Enrichment->EnrichedAt);
  return start;
}

// Copies what the document holds. Impact, GeneratedBy and GeneratedAt are not set here;
// withStoredVersionFields fills them from the journal afterwards, so callers run the two in that
// order.
SessionEnrichment SessionEnricher::convertSessionToEnrichment(const crdt::Session& s) {
  SessionEnrichment out;
  out.SessionID = s.SessionID;
  out.EpisodeID = s.EpisodeID;
  out.StartedAt = sessionStartTime(s);
  out.LastExchangeAt = ReadTime(s.LastExchangeAt);
  std::vector<std::string> ids;
  ids.reserve(s.Exchanges.size());
  for (const crdt::SessionExchange& x : s.Exchanges) ids.push_back(x.ExchangeID);
  // The count has to be taken before the next line moves the ids away.
  out.ExchangeCount = static_cast<int64_t>(ids.size());
  out.ExchangeIDs = std::move(ids);
  if (s.Enrichment) {
    const crdt::SessionEnrichment& e = *s.Enrichment;
    out.Version = e.Version;
    out.Title = e.Title;
    out.Intent = e.Intent;
    out.Approach = e.Approach;
    out.Scope = e.Scope;
    out.Technologies = e.Technologies;
    out.KeyDecisions = e.KeyDecisions;
    out.Challenges = e.Challenges;
    // The document's one enrichment time serves for both fields.
    out.UpdatedAt = ReadTime(e.EnrichedAt);
    out.LastEnrichedAt = out.UpdatedAt;
  }
  // The session's agent and actor are those of its first exchange; later exchanges by others do
  // not change them.
  if (!s.Exchanges.empty()) {
    const crdt::SessionExchange& first = s.Exchanges.front();
    out.AgentType = first.AgentType;
    out.AgentModel = first.AgentModel;
    out.ActorHost = first.ActorHost;
    out.ActorUsername = first.ActorUsername;
  }
  return out;
}

Result<SessionEnrichment> SessionEnricher::GetSessionEnrichment(const base::Context& ctx,
                                                                const std::string& session_id) {
  if (crdt) {
    // A document that cannot be read leaves the journal to answer.
    auto doc = crdt->GetSessionEnrichment(ctx, episodeID, session_id);
    // Needs both a successful call and a document; otherwise the journal answers below. A document
    // without a summary still answers, with its exchanges and times only.
    if (doc && *doc) {
      // Wrapped in a list of one because withStoredVersionFields works on lists, which lets it
      // serve the listing too.
      std::vector<SessionEnrichment> one{convertSessionToEnrichment(**doc)};
      withStoredVersionFields(ctx, session_id, one);
      return std::move(one.front());
    }
  }
  return getSessionEnrichmentFromJournal(ctx, session_id);
}

// Completes summaries made from documents with fields from the journal's stored versions. It is
// best effort: without a journal, or when the query fails, the summaries stay as they are and no
// error is reported.
void SessionEnricher::withStoredVersionFields(const base::Context& ctx,
                                              const std::string& session_id,
                                              std::vector<SessionEnrichment>& summaries) {
  if (!journal) return;
  // Stored versions are matched by number, so if no summary has a positive one, the query could
  // add nothing and is skipped.
  if (std::none_of(summaries.begin(), summaries.end(),
                   [](const SessionEnrichment& s) { return s.Version > 0; })) {
    return;
  }
  journal::Filter filter;
  filter.Type = std::string(journal::kTypeSessionEnrichment);
  filter.SessionID = session_id;
  auto entries = journal->Query(ctx, filter);
  if (!entries) return;
  std::map<std::pair<std::string, int64_t>, SessionEnrichment> stored;
  for (const journal::Entry& e : *entries) {
    auto decoded = DecodeVersionPayload(e.Payload);
    // An entry that cannot be decoded or has no summary is passed over and does not stop the
    // others from being used.
    if (!decoded || !*decoded) continue;
    SessionEnrichment& v = **decoded;
    // A payload without its own session id is filed under its entry's id. The key is a copy, so it
    // stays valid when `v` is moved into the map.
    const std::string key = v.SessionID.empty() ? e.SessionID : v.SessionID;
    stored.insert_or_assign(std::pair{key, v.Version}, std::move(v));
  }
  for (SessionEnrichment& s : summaries) {
    if (s.Version <= 0) continue;
    // Session and version must both match: a summary at version 3 takes nothing from a stored
    // version 2, whose text belongs to an earlier summary.
    auto it = stored.find({s.SessionID, s.Version});
    if (it == stored.end()) continue;
    const SessionEnrichment& v = it->second;
    // Only gaps are filled, so a value that came from the document wins over the stored one.
    if (s.Impact.empty()) s.Impact = v.Impact;
    if (s.GeneratedBy.empty()) s.GeneratedBy = v.GeneratedBy;
    if (base::IsZero(s.GeneratedAt)) s.GeneratedAt = v.GeneratedAt;
    if (base::IsZero(s.UpdatedAt)) s.UpdatedAt = v.UpdatedAt;
    if (base::IsZero(s.LastEnrichedAt)) s.LastEnrichedAt = v.LastEnrichedAt;
  }
}

Result<SessionEnrichment> SessionEnricher::getSessionEnrichmentFromJournal(
    const base::Context& ctx, const std::string& session_id) {
  // Not found is reported for a missing journal, for no entry and for a newest entry without a
  // summary. Failed queries and unreadable payloads return wrapped errors instead, so a caller can
  // tell the two apart.
  if (!journal) return Fail(ErrSessionNotFound);
  journal::Filter filter = SessionVersions(session_id);
  // One entry is enough only because SessionVersions sorts newest first.
  filter.Limit = 1;
  auto entries = journal->Query(ctx, filter);
  if (!entries) return Fail(Wrap(entries.error(), "failed to query journal"));
  if (entries->empty()) return Fail(ErrSessionNotFound);
  // Only the newest counts: an older version is not the current summary.
  auto summary = DecodeVersionPayload(entries->front().Payload);
  if (!summary) return Fail(Wrap(summary.error(), "failed to unmarshal enrichment"));
  if (!*summary) return Fail(ErrSessionNotFound);
  return std::move(**summary);
}

Result<std::vector<SessionEnrichment>> SessionEnricher::GetSessionEnrichmentHistory(
    const base::Context& ctx, const std::string& session_id) {
  std::vector<SessionEnrichment> versions;
  // Without a journal the history is empty and not an error, unlike the lookup of a single
  // summary.
  if (!journal) return versions;
  auto entries = journal->Query(ctx, SessionVersions(session_id));
  if (!entries) return Fail(Wrap(entries.error(), "failed to query journal"));
  for (const journal::Entry& e : *entries) {
    auto summary = DecodeVersionPayload(e.Payload);
    // Unreadable entries and those without a summary are left out without a message, so the list
    // can be shorter than the number of entries.
    if (summary && *summary) versions.push_back(std::move(**summary));
  }
  return versions;
}

Result<std::vector<SessionEnrichment>> SessionEnricher::ListSessions(const base::Context& ctx,
                                                                     const SessionFilter& filter) {
  const std::string& episode = filter.EpisodeID.empty() ? episodeID : filter.EpisodeID;
  if (crdt) {
    auto page = crdt->ListSessionEnrichments(ctx, episode, 0, 0);
    // Documents present answer alone, even when the filter leaves none.
    if (page && !page->Sessions.empty()) {
      // The filter and its limit are applied in this call, so the journal lookup that follows only
      // has to complete the summaries that remain.
      std::vector<SessionEnrichment> list = convertCRDTSessions(page->Sessions, filter);
      withStoredVersionFields(ctx, "", list);
      return list;
    }
  }
  return listSessionsFromJournal(ctx, filter);
}

std::vector<SessionEnrichment> SessionEnricher::convertCRDTSessions(
    const std::vector<crdt::Session>& sessions, const SessionFilter& filter) {
  log::Logger logger = SessionLog();
  std::vector<SessionEnrichment> kept;
  std::map<std::string, size_t> by_session;
  for (const crdt::Session& s : sessions) {
    const base::Time start = sessionStartTime(s);
    if (base::IsZero(start)) {
      logger.Debug("Skipping session with no timestamp data",
                   {{"sessionId", s.SessionID},
                    {"hasExchanges", !s.Exchanges.empty()},
                    {"hasEnrichment", s.Enrichment.has_value()}});
      continue;
    }
    // A session that starts exactly at `Since` stays in.
    if (!base::IsZero(filter.Since) && start < filter.Since) continue;
    // The agent is read from the first exchange, so a session without exchanges has none to
    // compare and passes the filter.
    if (!filter.AgentType.empty() && !s.Exchanges.empty() &&
        s.Exchanges.front().AgentType != filter.AgentType) {
      continue;
    }
    SessionEnrichment summary = convertSessionToEnrichment(s);
    // Must follow the conversion, which leaves the title unset without a summary. A document that
    // has a summary keeps that summary's title, even an empty one.
    if (!s.Enrichment) summary.Title = FallbackTitle(s);

    // Maps each session id to its index in `kept`. An index stays right when push_back moves the
    // elements to new storage, where a pointer would not; it holds only until the sort below,
    // after which the map is not used.
    auto [at, fresh] = by_session.try_emplace(summary.SessionID, kept.size());
    if (fresh) {
      kept.push_back(std::move(summary));
      continue;
    }
    SessionEnrichment& held = kept[at->second];
    // Of two documents for one session, the later one replaces the held one if it has more
    // exchanges or brings the first real title. With 4 exchanges and "Session ab12" held, a
    // document with 2 exchanges and "Upload retries" takes over.
    if (held.ExchangeCount < summary.ExchangeCount ||
        (HasRealTitle(summary) && !HasRealTitle(held))) {
      held = std::move(summary);
    }
  }
  // Sorting before cutting makes the limit keep the sessions with the newest starts.
  SortByStart(kept);
  CutTo(kept, filter.Limit);
  return kept;
}

Result<std::vector<SessionEnrichment>> SessionEnricher::listSessionsFromJournal(
    const base::Context& ctx, const SessionFilter& filter) {
  std::vector<SessionEnrichment> list;
  if (!journal) return list;
  journal::Filter query;
  query.Type = std::string(journal::kTypeSessionEnrichment);
  query.AgentType = filter.AgentType;
  // The time bound goes to the journal query here, whereas the document path compares it with the
  // session's start.
  if (!base::IsZero(filter.Since)) query.TimeRange = journal::TimeRange{.Start = filter.Since};
  // No limit here: the newest version of each session has to be found
  // before the list is cut.
  auto entries = journal->Query(ctx, query);
  if (!entries) return Fail(Wrap(entries.error(), "failed to query journal for sessions"));

  std::map<std::string, size_t> by_session;
  for (const journal::Entry& e : *entries) {
    auto decoded = DecodeVersionPayload(e.Payload);
    if (!decoded) {
      // One unreadable entry costs only itself: it is logged and the rest of the list is still
      // built.
      SessionLog().Warn("Failed to parse session enrichment", {{"error", decoded.error()}});
      continue;
    }
    SessionEnrichment summary = decoded->value_or(SessionEnrichment{});
    // Versions are grouped by the summary's session id, or the entry's when the summary has none.
    const std::string key = summary.SessionID.empty() ? e.SessionID : summary.SessionID;
    auto [at, fresh] = by_session.try_emplace(key, list.size());
    if (fresh) {
      list.push_back(std::move(summary));
      continue;
    }
    SessionEnrichment& held = list[at->second];
    // The highest version wins, and between equal versions the later GeneratedAt, so the outcome
    // does not hang on the order of the entries: versions 2, 3, 2 leave 3. On a full tie the one
    // held first stays.
    if (summary.Version > held.Version ||
        (summary.Version == held.Version && summary.GeneratedAt > held.GeneratedAt)) {
      held = std::move(summary);
    }
  }
  SortByStart(list);
  CutTo(list, filter.Limit);
  return list;
}

}  // namespace quirn::enrichment
