// One run of the session summaries: gather the session's exchanges, let the
// model write the next version when one of them is new, store it and
// announce it.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/json_reply.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/enrichment/session_enricher.h"
#include "pkg/llmproxy/llmproxy.h"
#include "pkg/log/log.h"

namespace quirn::enrichment {
namespace {

using base::json::Json;

// Turns the file histories of an episode into versioned session summaries. EnrichSession takes the
// session's turn and calls run, which picks the summary to build on, gathers the exchanges and
// compares the two. With something new, the prompt goes to the model, the reply is decoded into a
// summary, and run adds the version, ids, times and actor before storing it. With nothing new, it
// only fills gaps in the session document. The journal entry has to succeed before the document or
// the outbox is touched; failures after that point are logged and do not fail the run.
constexpr std::chrono::milliseconds kEnqueueLimit{500};
constexpr std::string_view kSessionFlow = "session-enrichment";
constexpr std::string_view kManualExchange = "manual-change";
constexpr std::string_view kManualAgent = "manual";

log::Logger SessionLog() { return log::Default().With("component", "session_enrichment"); }

// Copies one text member of the reply. A missing or null member leaves `out` as it was and counts
// as success, so the model may omit a field; a value of another type is an error that names the
// field.
Status ReadText(const Json& reply, const char* key, std::string& out) {
  const Json* value = base::json::Find(reply, key);
  if (value == nullptr || value->is_null()) return Ok();
  if (!value->is_string()) {
    return Failf("cannot unmarshal {} into field {} of type string", value->type_name(), key);
  }
  out = value->get<std::string>();
  return Ok();
}

// Like ReadText, a missing or null member leaves `out` unset, which stays distinct from an empty
// array: that one sets an empty list.
Status ReadList(const Json& reply, const char* key, OptionalStrings& out) {
  const Json* value = base::json::Find(reply, key);
  if (value == nullptr || value->is_null()) return Ok();
  if (!value->is_array()) {
    return Failf("cannot unmarshal {} into field {} of type []string", value->type_name(), key);
  }
  // Collected in a local list first, so a bad item halfway through leaves `out` untouched.
  std::vector<std::string> items;
  for (const Json& item : *value) {
    if (item.is_null()) {
      // A null item becomes an empty string and keeps its place, so ["a", null, "b"] gives three
      // items.
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return Failf("cannot unmarshal {} into field {} of type string", item.type_name(), key);
    }
  }
  out = std::move(items);
  return Ok();
}

// The reply object's eight members; other members are ignored.
Result<SessionEnrichment> DecodeReply(std::string_view json) {
  QUIRN_ASSIGN_OR_RETURN(Json reply, base::json::Parse(json));
  SessionEnrichment s;
  // A bare null decodes to an empty summary here; callSessionEnrichmentLLM then rejects it because
  // its title is empty.
  if (reply.is_null()) return s;
  if (!reply.is_object()) {
    return Failf("cannot unmarshal {} into a session enrichment", reply.type_name());
  }
  QUIRN_RETURN_IF_ERROR(ReadText(reply, "title", s.Title));
  QUIRN_RETURN_IF_ERROR(ReadText(reply, "intent", s.Intent));
  QUIRN_RETURN_IF_ERROR(ReadText(reply, "approach", s.Approach));
  QUIRN_RETURN_IF_ERROR(ReadText(reply, "impact", s.Impact));
  QUIRN_RETURN_IF_ERROR(ReadText(reply, "scope", s.Scope));
  QUIRN_RETURN_IF_ERROR(ReadList(reply, "technologies", s.Technologies));
  QUIRN_RETURN_IF_ERROR(ReadList(reply, "keyDecisions", s.KeyDecisions));
  QUIRN_RETURN_IF_ERROR(ReadList(reply, "challenges", s.Challenges));
  return s;
}

// Falls back from the model to the provider to "unknown", so GeneratedBy is never stored empty.
std::string GeneratedBy(const CompletionResult& result) {
  if (!result.Model.empty()) return result.Model;
  if (!result.Provider.empty()) return result.Provider;
  return "unknown";
}

}  // namespace

// ---- turns: one run of a session at a time

class SessionEnricher::Turn {
 public:
  // Made by takeTurn only after the token has been received and the session's Users raised; the
  // destructor undoes both. It keeps a reference to the enricher, which must therefore outlive it.
  Turn(SessionEnricher& owner, std::string session, std::shared_ptr<base::Channel<bool>> token)
      : owner_(owner), session_(std::move(session)), token_(std::move(token)) {}
  // Puts the token back, which lets one waiting run go on, and drops this run's count. With one
  // run active and one waiting, Users goes from 2 to 1 and the map entry stays; when the second
  // ends it reaches 0 and the entry goes, so the map does not grow with finished sessions.
  ~Turn() {
    std::lock_guard lock(owner_.turns_mu_);
    token_->TryPush(true);
    auto it = owner_.turns_.find(session_);
    if (it != owner_.turns_.end() && --it->second.Users == 0) owner_.turns_.erase(it);
  }
  // A copy would put the token back twice and lower Users twice for one turn.
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  SessionEnricher& owner_;
  const std::string session_;
  const std::shared_ptr<base::Channel<bool>> token_;
};

// Gives a session a one-slot channel holding a single token: whoever receives it has the turn.
// Turns live in this object, so they order the runs made through it. Different sessions use
// different tokens and do not wait for each other.
Result<std::unique_ptr<SessionEnricher::Turn>> SessionEnricher::takeTurn(
    const base::Context& ctx, const std::string& session_id) {
  std::shared_ptr<base::Channel<bool>> token;
  {
    std::lock_guard lock(turns_mu_);
    SessionTurns& turns = turns_[session_id];
    // The first user of a session creates the channel and puts its token in; without that first
    // push every Receive would wait until its context ended.
    if (!turns.Token) {
      turns.Token = std::make_shared<base::Channel<bool>>(1);
      turns.Token->TryPush(true);
    }
    // Counted before waiting, under the same lock as the lookup. Otherwise a finishing run could
    // erase the entry while this one still waits on the old channel, and a third run would create
    // a second token and work alongside it.
    ++turns.Users;
    token = turns.Token;
  }
  // Waits outside turns_mu_; a finishing Turn needs that mutex to put the token back, so waiting
  // with it held would block both.
  auto taken = token->Receive(ctx);
  if (!taken) {
    // The token was not received, so it is not pushed back; only the count is undone.
    std::lock_guard lock(turns_mu_);
    auto it = turns_.find(session_id);
    if (it != turns_.end() && --it->second.Users == 0) turns_.erase(it);
    return Fail(Wrap(taken.error(), "wait for the session's other run"));
  }
  return std::make_unique<Turn>(*this, session_id, std::move(token));
}

// ---- the run

Status SessionEnricher::EnrichSession(const base::Context& ctx, const std::string& session_id) {
  // Declared outside the try block, so the turn is still held while an exception is turned into a
  // status and is given back when the function returns.
  QUIRN_ASSIGN_OR_RETURN(std::unique_ptr<Turn> turn, takeTurn(ctx, session_id));
  try {
    return run(ctx, session_id);
  } catch (const std::exception& e) {
    return Failf("session enrichment failed: {}", e.what());
  }
}

// Expects the caller to hold the session's turn: the version number is computed from what is read
// at the start and written at the end, and two runs overlapping here could both write the same
// number.
Status SessionEnricher::run(const base::Context& ctx, const std::string& session_id) {
  log::Logger logger = SessionLog();
  logger.Info("Starting session enrichment", {{"sessionId", session_id}});

  std::optional<SessionEnrichment> previous = previousSummary(ctx, session_id);
  auto exchanges = getExchangesForSession(ctx, session_id);
  if (!exchanges) return Fail(Wrap(exchanges.error(), "failed to get exchanges for session"));
  if (exchanges->empty()) {
    logger.Info("No exchanges found for session", {{"sessionId", session_id}});
    return Ok();
  }

  // The exchanges the model has not summarised yet. If the previous summary lists e1 and e2 and
  // the histories give e1, e2 and e3, only e3 is fresh. Without a previous summary all of them
  // are.
  std::vector<ExchangeWithEnrichment> fresh;
  if (!previous) {
    fresh = *exchanges;
  } else {
    std::set<std::string> covered;
    // A previous summary without an id list covers nothing, so every gathered exchange counts as
    // new and a new version is written.
    if (previous->ExchangeIDs)
      covered.insert(previous->ExchangeIDs->begin(), previous->ExchangeIDs->end());
    for (const ExchangeWithEnrichment& x : *exchanges) {
      if (!covered.contains(x.ExchangeID)) fresh.push_back(x);
    }
    // This stops repeated runs from calling the model and adding versions when the set of
    // exchanges has not grown. A new file on a known exchange does not count as new; it reaches
    // the document through repairDocument.
    if (fresh.empty()) {
      repairDocument(ctx, session_id, *exchanges, *previous);
      logger.Info("No new exchanges for session; skipping update", {{"sessionId", session_id}});
      return Ok();
    }
  }
  logger.Info("Session enrichment exchange stats",
              {{"sessionId", session_id},
               {"totalExchanges", static_cast<int64_t>(exchanges->size())},
               {"newExchanges", static_cast<int64_t>(fresh.size())}});

  auto generated = generateEnrichment(ctx, session_id, episodeID, previous, *exchanges, fresh);
  if (!generated) return Fail(Wrap(generated.error(), "failed to generate enrichment"));
  SessionEnrichment summary = std::move(*generated);
  // These fields are set here and not taken from the model, whose reply supplies the text fields
  // and lists only.
  summary.SessionID = session_id;
  summary.EpisodeID = episodeID;
  // Version 1 starts a session and each later one adds 1 to the version built on, so a previous
  // version 3 gives 4.
  summary.Version = previous ? previous->Version + 1 : 1;
  std::vector<std::string> ids;
  // Lists all gathered exchanges, not just the fresh ones, because the next run compares against
  // this list alone.
  for (const ExchangeWithEnrichment& x : *exchanges) ids.push_back(x.ExchangeID);
  summary.ExchangeCount = static_cast<int64_t>(ids.size());
  summary.ExchangeIDs = std::move(ids);
  // front() and back() are the earliest and latest exchange because getExchangesForSession sorts
  // by time; the empty list was ruled out above.
  summary.StartedAt = exchanges->front().Timestamp;
  summary.LastExchangeAt = exchanges->back().Timestamp;
  summary.UpdatedAt = base::Now();
  summary.GeneratedAt = base::Now();
  summary.LastEnrichedAt = base::Now();

  // The earliest exchange stands for the session: its agent type, agent model and actor become the
  // summary's.
  const ExchangeWithEnrichment& first = exchanges->front();
  Actor actor = getActorFromCRDT(
      ctx, first.ExchangeID, first.Files.empty() ? std::string() : first.Files.front().FilePath);
  summary.AgentType = first.AgentType;
  // Taken before the fallback below replaces `actor`; the one from the provenance hints carries no
  // agent model and would blank this field.
  summary.AgentModel = actor.AgentModel;
  // The hints are consulted only when both host and user name are missing; if one of them is
  // known, the pair is kept as it is.
  if (actor.Host.empty() && actor.Username.empty()) {
    actor = getActorFromProvenanceHints(ctx, session_id);
  }
  summary.ActorHost = actor.Host;
  summary.ActorUsername = actor.Username;

  if (Status st = storeSessionEnrichment(ctx, summary, *exchanges); !st) {
    return Fail(Wrap(st.error(), "failed to store session enrichment"));
  }
  logger.Info("Session enriched",
              {{"sessionId", session_id}, {"version", summary.Version}, {"title", summary.Title}});
  return Ok();
}

// Returns no value when the model should write a first version. The journal's newest version
// replaces the current one only if its number is higher: with the document at 2 and the journal at
// 3, the run builds on 3 and writes 4.
std::optional<SessionEnrichment> SessionEnricher::previousSummary(const base::Context& ctx,
                                                                  const std::string& session_id) {
  std::optional<SessionEnrichment> current;
  auto read = GetSessionEnrichment(ctx, session_id);
  if (read) {
    current = std::move(*read);
  } else if (!read.error().Is(ErrSessionNotFound)) {
    SessionLog().Warn("Error getting previous enrichment",
                      {{"sessionId", session_id}, {"error", read.error()}});
    return std::nullopt;
  }
  if (!current) return std::nullopt;
  // A document whose summary update failed is behind the journal's newest
  // version; building on the document's would write a version the journal
  // already holds.
  if (auto stored = getSessionEnrichmentFromJournal(ctx, session_id);
      stored && stored->Version > current->Version) {
    current = std::move(*stored);
  }
  // A document with exchanges but no summary yet is no summary to build on.
  if (current->Version == 0) return std::nullopt;
  return current;
}

// Turns histories that are ordered per file into one list per session: entries with the same
// exchange id, found in several files, merge into one exchange with several file changes.
Result<std::vector<ExchangeWithEnrichment>> SessionEnricher::getExchangesForSession(
    const base::Context& ctx, const std::string& session_id) {
  if (!crdt) return Fail("CRDT manager not initialized");
  QUIRN_ASSIGN_OR_RETURN(std::vector<std::string> paths, crdt->ListDocumentPaths(episodeID));
  std::vector<ExchangeWithEnrichment> exchanges;
  // Maps an exchange id to its index in `exchanges`. The indexes hold while the list only grows at
  // its end, so sorting has to wait until all files are read.
  std::map<std::string, size_t> by_id;
  for (const std::string& path : paths) {
    // A cancelled run fails here rather than returning a partial list, which would otherwise look
    // like the session's complete set of exchanges.
    if (ctx.Done()) return Fail(ctx.Err().error());
    auto history = crdt->GetFileHistoryPaginated(episodeID, path, 0);
    if (!history) continue;  // that file contributes nothing
    for (const crdt::History& h : history->History) {
      // Skips other sessions, entries without an exchange id and manual changes, which are
      // recognised by either the exchange id or the agent type.
      if (h.SessionID != session_id || h.ExchangeID.empty() || h.ExchangeID == kManualExchange ||
          h.AgentType == kManualAgent) {
        continue;
      }
      auto [at, fresh] = by_id.try_emplace(h.ExchangeID, exchanges.size());
      // The first entry met for an exchange supplies its prompt, reply, time and agent type; later
      // entries add just their file.
      if (fresh) {
        ExchangeWithEnrichment x;
        x.ExchangeID = h.ExchangeID;
        x.SessionID = h.SessionID;
        x.Timestamp = h.Timestamp;
        x.UserPrompt = h.UserPrompt;
        x.AgentReply = h.AgentReply;
        x.AgentType = h.AgentType;
        exchanges.push_back(std::move(x));
      }
      // Runs for first and repeated entries alike, so each exchange has at least one file. A file
      // with two entries for the same exchange is listed twice.
      exchanges[at->second].Files.push_back(
          FileChange{.FilePath = path, .ChangeType = h.ChangeType});
    }
  }
  // Being stable, it keeps exchanges with equal times in the order in which they were gathered.
  std::stable_sort(exchanges.begin(), exchanges.end(),
                   [](const ExchangeWithEnrichment& a, const ExchangeWithEnrichment& b) {
                     return a.Timestamp < b.Timestamp;
                   });
  for (ExchangeWithEnrichment& x : exchanges) {
    auto card = loadExchangeEnrichment(ctx, x.ExchangeID);
    // Cards are optional: one that fails to load or decode leaves the exchange without a card and
    // does not stop the run.
    if (card && *card) x.Enrichment = std::move(**card);
  }
  return exchanges;
}

// No journal, a failed query, no entry and an entry without an "enrichment" member all give an
// empty result; an error means that an entry was found but could not be decoded.
Result<std::optional<DecisionEnrichment>> SessionEnricher::loadExchangeEnrichment(
    const base::Context& ctx, const std::string& exchange_id) {
  if (!journal) return std::optional<DecisionEnrichment>{};
  journal::Filter filter;
  filter.Type = std::string(journal::kTypeDecisionEnrichment);
  filter.ExchangeID = exchange_id;
  filter.Limit = 1;
  auto entries = journal->Query(ctx, filter);
  if (!entries || entries->empty()) return std::optional<DecisionEnrichment>{};
  QUIRN_ASSIGN_OR_RETURN(Json payload, base::json::Parse(entries->front().Payload));
  if (payload.is_null()) return std::optional<DecisionEnrichment>{};
  if (!payload.is_object())
    return Failf("cannot unmarshal {} into a card payload", payload.type_name());
  const Json* enrichment = base::json::Find(payload, "enrichment");
  if (enrichment == nullptr || enrichment->is_null()) return std::optional<DecisionEnrichment>{};
  QUIRN_ASSIGN_OR_RETURN(DecisionEnrichment card, DecodeDecisionEnrichment(*enrichment));
  // The card payload names its exchange at the top level only.
  card.ExchangeID = exchange_id;
  return std::optional<DecisionEnrichment>{std::move(card)};
}

// Builds the prompt from the previous summary plus both lists, so the model sees the whole session
// as well as what is new in it. Session id, version and exchange fields are left for run to fill.
Result<SessionEnrichment> SessionEnricher::generateEnrichment(
    const base::Context& ctx, const std::string& session_id, const std::string& episode_id,
    const std::optional<SessionEnrichment>& previous,
    const std::vector<ExchangeWithEnrichment>& all,
    const std::vector<ExchangeWithEnrichment>& fresh) {
  SessionEnrichmentRequest request;
  request.SessionID = session_id;
  request.EpisodeID = episode_id;
  request.PreviousEnrichment = previous;
  request.AllExchanges = all;
  request.NewExchanges = fresh;
  const std::string prompt = promptBuilder.BuildSessionPrompt(request);
  SessionLog().Info("Calling LLM for session",
                    {{"sessionId", session_id},
                     {"initial", !previous.has_value()},
                     {"totalExchanges", static_cast<int64_t>(all.size())},
                     {"newExchanges", static_cast<int64_t>(fresh.size())}});
  return callSessionEnrichmentLLM(ctx, prompt);
}

// Goes from prompt to decoded summary in steps that each end with their own error: completion,
// empty text, no JSON found, JSON that does not decode, missing title. Nothing has been stored at
// this point, so a failure leaves the session as it was.
Result<SessionEnrichment> SessionEnricher::callSessionEnrichmentLLM(const base::Context& parent,
                                                                    const std::string& prompt) {
  const base::Context ctx = llmproxy::WithFlow(parent, std::string(kSessionFlow));
  bool used_fallback = false;
  auto result =
      enricher
          ? enricher->RawCompletion(ctx, prompt, &used_fallback)
          : Result<std::optional<CompletionResult>>(Fail("no completion providers configured"));
  if (!result) return Fail(Wrap(result.error(), "LLM completion failed"));
  if (!*result || (*result)->Text.empty()) return Fail("empty completion result");
  const CompletionResult& completion = **result;
  const std::string json = extractJSONFromText(completion.Text);
  if (json.empty()) return Failf("no JSON found in completion: {}", completion.Text);
  auto decoded = DecodeReply(json);
  if (!decoded) {
    return Failf("failed to parse session enrichment JSON: {} (json: {})",
                 decoded.error().message(), json);
  }
  // The title is the one field a reply must have; the other seven may be empty.
  if (decoded->Title.empty()) return Fail("session enrichment missing required field: title");
  decoded->GeneratedAt = base::Now();
  decoded->GeneratedBy = GeneratedBy(completion);
  return std::move(*decoded);
}

std::string SessionEnricher::extractJSONFromText(std::string_view reply) {
  return base::json::ObjectTextOfReply(reply);
}

// Reads the history of one file and takes the first entry with this exchange id. An ended context,
// an empty path, an unreadable history or no match all give an empty Actor, which callers treat as
// unknown.
SessionEnricher::Actor SessionEnricher::getActorFromCRDT(const base::Context& ctx,
                                                         const std::string& exchange_id,
                                                         const std::string& file_path) {
  if (ctx.Done() || !crdt || file_path.empty()) return {};
  auto history = crdt->GetFileHistoryPaginated(episodeID, file_path, 0);
  if (!history) return {};
  for (const crdt::History& h : history->History) {
    if (h.ExchangeID == exchange_id) {
      return Actor{.Host = h.ActorHost, .Username = h.ActorUsername, .AgentModel = h.AgentModel};
    }
  }
  return {};
}

// Ascending time with a limit of 1 asks for the earliest hint. AgentModel stays empty in the
// result.
SessionEnricher::Actor SessionEnricher::getActorFromProvenanceHints(const base::Context& ctx,
                                                                    const std::string& session_id) {
  if (!journal) return {};
  journal::Filter filter;
  filter.Type = std::string(journal::kTypeProvenanceHint);
  filter.SessionID = session_id;
  filter.Limit = 1;
  filter.OrderBy = "timestamp ASC";
  auto entries = journal->Query(ctx, filter);
  if (!entries || entries->empty()) return {};
  return Actor{.Host = entries->front().ActorHost, .Username = entries->front().ActorUsername};
}

// ---- storing and announcing

Status SessionEnricher::storeSessionEnrichment(
    const base::Context& ctx, const SessionEnrichment& summary,
    const std::vector<ExchangeWithEnrichment>& exchanges) {
  if (!journal) return Fail("failed to append to journal: journal not initialised");
  // The journal first: when it refuses the version, the document and the
  // outbox stay as they were and the next run tries again from the same
  // state.
  if (Status st =
          journal::AppendWithOutbox(ctx, writer.get(), *journal, SessionEnrichmentEntry(summary));
      !st) {
    return Fail(Wrap(st.error(), "failed to append to journal"));
  }
  // A failure here is logged and not returned: the version is already in the journal, and a later
  // run completes the document from it. The summary and its event still follow.
  if (Status st = writeExchangesToSessionCRDT(ctx, summary.SessionID, exchanges); !st) {
    SessionLog().Error("Failed to write exchanges to Session CRDT", {{"error", st.error()}});
  }
  // Comes after the exchanges because the session document is created with its first exchanges;
  // for a new session there would be no document to update before that.
  writeSummaryToDocument(ctx, summary);
  emitSessionEnrichmentEvent(ctx, &summary);
  return Ok();
}

void SessionEnricher::writeSummaryToDocument(const base::Context& ctx,
                                             const SessionEnrichment& summary) {
  if (!crdt) return;
  log::Logger logger = SessionLog();
  if (Status st = crdt->UpdateSessionEnrichmentMetadata(ctx, episodeID, summary.SessionID,
                                                        ToCRDTSessionEnrichment(summary));
      !st) {
    logger.Error("Failed to write enrichment to Session CRDT", {{"error", st.error()}});
  } else {
    logger.Info("Wrote enrichment to Session CRDT", {{"sessionId", summary.SessionID}});
  }
}

// Takes a snapshot of what the document holds, so that completeDocument can write just the
// difference. A missing document is no error: it gives the default state, with no exchanges, no
// cards and summary version -1. Requires `crdt` to be set, which both callers check first.
Result<SessionEnricher::DocumentState> SessionEnricher::readDocument(
    const base::Context& ctx, const std::string& session_id) {
  DocumentState state;
  auto doc = crdt->GetSessionEnrichment(ctx, episodeID, session_id);
  if (!doc) return Fail(Wrap(doc.error(), "failed to read session document"));
  if (!*doc) return state;
  state.Exists = true;
  for (const crdt::SessionExchange& x : (*doc)->Exchanges) {
    std::set<std::string>& files = state.Files[x.ExchangeID];
    for (const crdt::SessionFileChange& f : x.Files) files.insert(f.FilePath);
  }
  for (const auto& [exchange, card] : (*doc)->ExchangeEnrichments) state.Cards.insert(exchange);
  if ((*doc)->Enrichment) state.SummaryVersion = (*doc)->Enrichment->Version;
  return state;
}

// Writes exchanges and files in a first pass and cards in a second, since a card belongs to an
// exchange the document must already hold. `held` is not updated on the way. The first failed
// exchange or file write ends the call; exchanges saved before it stay, and the next run finds
// them as held.
Result<size_t> SessionEnricher::completeDocument(
    const base::Context& ctx, const std::string& session_id,
    const std::vector<ExchangeWithEnrichment>& exchanges, const DocumentState& held) {
  size_t saved = 0;
  for (const ExchangeWithEnrichment& x : exchanges) {
    auto known = held.Files.find(x.ExchangeID);
    if (known == held.Files.end()) {
      const Actor actor = getActorFromCRDT(
          ctx, x.ExchangeID, x.Files.empty() ? std::string() : x.Files.front().FilePath);
      if (Status st = crdt->SaveSessionEnrichmentExchange(
              ctx, episodeID, session_id,
              ToSessionExchange(x, actor.AgentModel, actor.Host, actor.Username));
          !st) {
        return Fail(Wrap(st.error(), fmt::format("failed to save exchange {}", x.ExchangeID)));
      }
      ++saved;
      // The exchange was saved together with its files, so the file comparison below does not
      // apply to it.
      continue;
    }
    // A file matched to the exchange after it was saved.
    std::set<std::string> paths = known->second;
    std::vector<crdt::SessionFileChange> lacking;
    // insert() reports whether the path is new, which also drops repeats within the exchange: if
    // the document has a.cc and the exchange lists a.cc, b.cc and b.cc, b.cc is added once.
    for (const FileChange& f : x.Files) {
      if (paths.insert(f.FilePath).second) {
        lacking.push_back(
            crdt::SessionFileChange{.FilePath = f.FilePath, .ChangeType = f.ChangeType});
      }
    }
    if (lacking.empty()) continue;
    if (auto added = crdt->AddFilesToSessionEnrichmentExchange(ctx, episodeID, session_id,
                                                               x.ExchangeID, lacking);
        !added) {
      return Fail(
          Wrap(added.error(), fmt::format("failed to add files to exchange {}", x.ExchangeID)));
    }
  }
  // A card stored before its session document existed could not be written
  // into it; the document gets it now.
  log::Logger logger = SessionLog();
  // Also reaches the exchanges saved just above, as their cards are not in the snapshot. A card
  // that cannot be copied is logged and passed over, so one failure does not hold back the others;
  // it is tried again on the next run that gets here.
  for (const ExchangeWithEnrichment& x : exchanges) {
    if (!x.Enrichment || held.Cards.contains(x.ExchangeID)) continue;
    if (Status st = crdt->UpdateExchangeEnrichmentMetadata(ctx, episodeID, session_id, x.ExchangeID,
                                                           ToCRDTExchangeEnrichment(*x.Enrichment));
        !st) {
      logger.Error(
          "Failed to copy exchange enrichment to Session CRDT",
          {{"exchangeId", x.ExchangeID}, {"sessionId", session_id}, {"error", st.error()}});
    } else {
      logger.Info("Copied exchange enrichment to Session CRDT",
                  {{"exchangeId", x.ExchangeID}, {"sessionId", session_id}});
    }
  }
  return saved;
}

// The event goes out only after both steps succeeded, and it carries the full list even when
// `saved` is 0, so a receiver can see the same exchange more than once.
Status SessionEnricher::writeExchangesToSessionCRDT(
    const base::Context& ctx, const std::string& session_id,
    const std::vector<ExchangeWithEnrichment>& exchanges) {
  if (exchanges.empty()) return Ok();
  if (!crdt) return Fail("CRDT manager not initialized");
  QUIRN_ASSIGN_OR_RETURN(DocumentState held, readDocument(ctx, session_id));
  QUIRN_ASSIGN_OR_RETURN(size_t saved, completeDocument(ctx, session_id, exchanges, held));
  SessionLog().Info("Wrote exchanges to Session CRDT",
                    {{"sessionId", session_id},
                     {"exchangeCount", static_cast<int64_t>(exchanges.size())},
                     {"saved", static_cast<int64_t>(saved)}});
  emitExchangeAddedEvent(ctx, session_id, exchanges);
  return Ok();
}

// Brings the document up to date without a model call, a journal entry or an event. Problems are
// logged and not returned, so a run with nothing new still succeeds.
void SessionEnricher::repairDocument(const base::Context& ctx, const std::string& session_id,
                                     const std::vector<ExchangeWithEnrichment>& exchanges,
                                     const SessionEnrichment& current) {
  if (!crdt) return;
  log::Logger logger = SessionLog();
  auto held = readDocument(ctx, session_id);
  if (!held) {
    logger.Warn("Failed to read session document",
                {{"sessionId", session_id}, {"error", held.error()}});
    return;
  }
  auto saved = completeDocument(ctx, session_id, exchanges, *held);
  if (!saved) {
    logger.Error("Failed to write exchanges to Session CRDT", {{"error", saved.error()}});
    return;
  }
  if (*saved > 0) {
    logger.Info("Wrote exchanges to Session CRDT",
                {{"sessionId", session_id},
                 {"exchangeCount", static_cast<int64_t>(exchanges.size())},
                 {"saved", static_cast<int64_t>(*saved)}});
  }
  // -1 stands for no summary, so a document without one is always written to; one at version 2 is
  // written when the current summary is 3, and one already at 3 is left alone.
  if (held->SummaryVersion < current.Version) writeSummaryToDocument(ctx, current);
}

// Shared last step of both events. The store is fetched once into a local pointer, so
// SetOutboxStore can replace it meanwhile without affecting this call. Failures are logged with
// the caller's text and go no further.
void SessionEnricher::enqueue(const base::Context& ctx, std::string_view type, std::string payload,
                              std::string_view failure) {
  std::shared_ptr<outbox::Store> store = outboxStore();
  if (!store) return;
  // Bounds the wait to 500 ms, or less if the caller's context ends sooner, so a slow outbox
  // cannot hold the session's turn for long.
  auto [limited, cancel] = base::WithTimeout(ctx, kEnqueueLimit);
  auto queued = store->Enqueue(limited, outbox::EnqueueParams{.Topic = std::string(kTopicSession),
                                                              .Type = std::string(type),
                                                              .Payload = std::move(payload),
                                                              .Metadata = {}});
  cancel();
  if (!queued) SessionLog().Error(std::string(failure), {{"error", queued.error()}});
}

void SessionEnricher::emitExchangeAddedEvent(const base::Context& ctx,
                                             const std::string& session_id,
                                             const std::vector<ExchangeWithEnrichment>& exchanges) {
  // Checked before the payload is built, to save that work when events are off. enqueue checks
  // again because the store may be cleared in between.
  if (!outboxStore() || exchanges.empty()) return;
  enqueue(ctx, kTypeExchangeAdded, ExchangeAddedPayload(episodeID, session_id, exchanges),
          "Failed to enqueue exchange_added event");
}

void SessionEnricher::emitSessionEnrichmentEvent(const base::Context& ctx,
                                                 const SessionEnrichment* summary) {
  if (!outboxStore() || summary == nullptr) return;
  enqueue(ctx, kTypeEnrichmentUpdated, EnrichmentUpdatedPayload(*summary),
          "Failed to enqueue session enrichment event");
}

}  // namespace quirn::enrichment
