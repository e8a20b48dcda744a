/*
 * Turns one exchange id into a stored decision card. EnrichDecision claims the id, and run then
 * either stores the journal's existing card again or builds a request from the timeline, asks the
 * enricher and stores the answer. Both ways meet in storeEnrichment, which appends to the journal
 * first and goes on to the session document and the announcement after that. The mutex covers the
 * set of claimed ids and the replaceable outbox, document manager and episode; these are copied
 * out under the lock and used after it is let go.
 */
#include "pkg/enrichment/service.h"

#include <chrono>
#include <exception>
#include <set>
#include <utility>

#include "pkg/analytics/analytics.h"
#include "pkg/base/json_record.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/client/rpc_client.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/entry.h"
#include "pkg/log/log.h"

namespace quirn::enrichment {
namespace {

using base::json::Json;
using base::json::OrderedJson;

// Counts timeline positions looked at, not results: when the exchange itself is among the first
// three entries, the request carries two recent decisions.
constexpr size_t kRecentDecisions = 3;

log::Logger EnrichmentLog() { return log::Default().With("component", "enrichment"); }

// The number of characters (code points) of a UTF-8 text.
int64_t Chars(std::string_view text) {
  int64_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes of UTF-8 have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 and
    // they are passed over. An e with acute accent, the bytes C3 A9, counts once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Each unit is cut down, not rounded: 59 minutes 59 seconds is "59m ago", 23 hours 59 minutes is
// "23h ago", and 49 hours is 49 / 24 = "2d ago".
std::string TimeSince(base::Time now, base::Time then) {
  const auto age = now - then;
  using std::chrono::duration_cast;
  if (age < std::chrono::hours(1)) {
    return fmt::format("{}m ago", duration_cast<std::chrono::minutes>(age).count());
  }
  if (age >= std::chrono::hours(24)) {
    return fmt::format("{}d ago", duration_cast<std::chrono::hours>(age).count() / 24);
  }
  return fmt::format("{}h ago", duration_cast<std::chrono::hours>(age).count());
}

// The document's record has a plain list of tags, so an unset list and an empty one both arrive
// there as empty. The journal payload keeps the two apart.
crdt::ExchangeEnrichment ToCRDT(const DecisionEnrichment& card) {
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

class RPCTimeline final : public TimelineSource {
 public:
  explicit RPCTimeline(std::shared_ptr<client::RPCClient> client) : client_(std::move(client)) {}
  Result<client::TimelineResponse> GetDecisionTimeline(
      const base::Context& ctx, const client::TimelineRequest& request) override {
    return client_->GetDecisionTimeline(ctx, request);
  }
  Result<std::optional<client::Exchange>> GetExchange(const base::Context& ctx,
                                                      const std::string& exchange_id) override {
    // A failed call is returned as an error and a successful one as a filled optional, so this
    // source does not answer nullopt. buildEnrichmentRequest treats both the same and keeps the
    // timeline's text.
    QUIRN_ASSIGN_OR_RETURN(client::ExchangeResponse r, client_->GetExchange(ctx, exchange_id));
    return std::optional<client::Exchange>(std::move(r.Exchange));
  }

 private:
  std::shared_ptr<client::RPCClient> client_;
};

// Narrows the document manager to the one call the service makes, so that another CRDTManager can
// take its place. It shares ownership, which keeps the manager alive while a run still holds this
// adapter.
class ManagerDocuments final : public CRDTManager {
 public:
  explicit ManagerDocuments(std::shared_ptr<crdt::Manager> m) : m_(std::move(m)) {}
  Status UpdateExchangeEnrichmentMetadata(const base::Context& ctx, const std::string& episode,
                                          const std::string& session_id,
                                          const std::string& exchange_id,
                                          const crdt::ExchangeEnrichment& enrichment) override {
    return m_->UpdateExchangeEnrichmentMetadata(ctx, episode, session_id, exchange_id, enrichment);
  }

 private:
  std::shared_ptr<crdt::Manager> m_;
};

}  // namespace

// The client must not be null. The service's own null check sees the wrapper, which is never null,
// and the calls go straight through the inner pointer.
std::shared_ptr<TimelineSource> TimelineFromRPCClient(std::shared_ptr<client::RPCClient> client) {
  return std::make_shared<RPCTimeline>(std::move(client));
}

std::shared_ptr<CRDTManager> CRDTFromManager(std::shared_ptr<crdt::Manager> manager) {
  return std::make_shared<ManagerDocuments>(std::move(manager));
}

// The outbox is left null here, so nothing is announced until SetOutboxStore has been called.
Service::Service(std::shared_ptr<ClaudeEnricher> enricher_in,
                 std::shared_ptr<journal::Journal> journal_in,
                 std::shared_ptr<journal::OutboxWriter> writer_in,
                 std::shared_ptr<TimelineSource> client_in, std::shared_ptr<CRDTManager> crdt_in,
                 std::string active_episode)
    : enricher(std::move(enricher_in)),
      journal(std::move(journal_in)),
      writer(std::move(writer_in)),
      client(std::move(client_in)),
      crdt(std::move(crdt_in)),
      activeEpisode(std::move(active_episode)) {}

// Manager and episode change under one lock, and storeEnrichment reads them under one lock, so a
// card is not written through the new manager into the old episode. A run that has already copied
// the pair finishes with it.
void Service::SetCRDT(std::shared_ptr<CRDTManager> manager, std::string episode) {
  std::lock_guard lock(mu_);
  crdt = std::move(manager);
  activeEpisode = std::move(episode);
}

void Service::SetOutboxStore(std::shared_ptr<outbox::Store> store) {
  std::lock_guard lock(mu_);
  outbox = std::move(store);
}

// Hands out a copy of the pointer, which keeps the store alive for an enqueue in progress even if
// SetOutboxStore replaces it meanwhile.
std::shared_ptr<outbox::Store> Service::outboxStore() {
  std::lock_guard lock(mu_);
  return outbox;
}

// Test and mark are one step under the lock: insert reports false for an id already in the set, so
// of two threads asking at once exactly one gets true. Each true must be paired with a release.
bool Service::claim(const std::string& exchange_id) {
  std::lock_guard lock(mu_);
  return in_flight_.insert(exchange_id).second;
}

void Service::release(const std::string& exchange_id) {
  std::lock_guard lock(mu_);
  in_flight_.erase(exchange_id);
}

void Service::EnrichDecision(const base::Context& ctx, const std::string& exchange_id) {
  log::Logger logger = EnrichmentLog();
  // Each matched file of an exchange asks for its card; one run makes it.
  if (!claim(exchange_id)) {
    logger.Debug("Enrichment of exchange already under way", {{"exchangeId", exchange_id}});
    return;
  }
  // Declared outside the try block so that the handlers can log it. It stays empty when the fault
  // comes before run has built the request.
  std::string session_id;
  try {
    run(ctx, exchange_id, session_id);
  } catch (const std::exception& e) {
    logger.Error("Panic while enriching exchange",
                 {{"exchangeId", exchange_id}, {"sessionId", session_id}, {"panic", e.what()}});
  } catch (...) {
    logger.Error(
        "Panic while enriching exchange",
        {{"exchangeId", exchange_id}, {"sessionId", session_id}, {"panic", "unknown exception"}});
  }
  // Reached after a normal return and after either handler. Without it the id would stay claimed
  // and later calls for this exchange would be skipped for the life of the service. The claim
  // lasts until the card is stored, so the next run can find it in the journal.
  release(exchange_id);
}

// Fills session_id as soon as the request is known, for the caller's handlers. Each failure is
// dealt with here by a log line and a return.
void Service::run(const base::Context& ctx, const std::string& exchange_id,
                  std::string& session_id) {
  log::Logger logger = EnrichmentLog();
  const auto start = std::chrono::steady_clock::now();
  // Uses the steady clock, so a change of the system time during a long model call does not
  // distort the duration.
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };

  // Comes before the timeline is read, so an exchange that has since dropped out of the timeline's
  // newest entries can still have its card written again. This branch sends no analytics event,
  // and session_id is still empty in its log line.
  if (std::optional<DecisionEnrichment> stored = storedCard(ctx, exchange_id)) {
    logger.Info("Exchange already enriched; reusing its card", {{"exchangeId", exchange_id}});
    if (Status st = storeEnrichment(ctx, *stored); !st) {
      logger.Error("Failed to store enrichment",
                   {{"exchangeId", exchange_id}, {"sessionId", session_id}, {"error", st.error()}});
    }
    return;
  }

  auto request = buildEnrichmentRequest(ctx, exchange_id);
  if (!request) {
    logger.Error(
        "Failed to build enrichment request",
        {{"exchangeId", exchange_id}, {"sessionId", session_id}, {"error", request.error()}});
    // These properties are put together by hand because there is no request yet to derive the
    // usual ones from.
    analytics::Track(ctx, "ambrel_enrichment_failed",
                     {{"exchange_id", exchange_id},
                      {"error_stage", "build_request"},
                      {"error", enrichmentErrorKind(request.error())},
                      {"duration_ms", elapsed_ms()}});
    return;
  }
  session_id = request->SessionID;
  // Computed once and copied for the closing event, so that the invoked event and the one that
  // ends the run describe the exchange with the same values.
  const AnalyticsProps props = buildEnrichmentAnalyticsProps(*request);
  logger.Info("Starting enrichment", {{"sessionId", session_id}, {"exchangeId", exchange_id}});
  analytics::Track(ctx, "ambrel_enrichment_invoked", props);

  bool used_fallback = false;
  // A missing enricher becomes an ordinary error result and takes the same path as a failed model
  // call, with used_fallback still false.
  auto card = enricher ? enricher->Enrich(ctx, *request, &used_fallback)
                       : Result<DecisionEnrichment>(Fail("no completion providers configured"));
  if (!card) {
    logger.Error(used_fallback ? "Fallback enrichment failed" : "Failed to enrich",
                 {{"exchangeId", exchange_id}, {"sessionId", session_id}, {"error", card.error()}});
    AnalyticsProps failed = props;
    failed["error_stage"] = "enrich";
    failed["error"] = enrichmentErrorKind(card.error());
    failed["duration_ms"] = elapsed_ms();
    failed["used_fallback"] = used_fallback;
    analytics::Track(ctx, "ambrel_enrichment_failed", failed);
    return;
  }
  if (used_fallback) {
    logger.Info(
        "Used fallback enrichment",
        {{"exchangeId", exchange_id}, {"sessionId", session_id}, {"provider", card->GeneratedBy}});
  }
  // Fails when the payload cannot be made or the journal does not take the entry. Trouble with the
  // session document or the outbox does not come back here, so such a run still counts as
  // completed.
  if (Status st = storeEnrichment(ctx, *card); !st) {
    logger.Error("Failed to store enrichment",
                 {{"exchangeId", exchange_id}, {"sessionId", session_id}, {"error", st.error()}});
    AnalyticsProps failed = props;
    failed["error_stage"] = "store";
    failed["error"] = enrichmentErrorKind(st.error());
    failed["duration_ms"] = elapsed_ms();
    failed["used_fallback"] = used_fallback;
    analytics::Track(ctx, "ambrel_enrichment_failed", failed);
    return;
  }
  AnalyticsProps completed = props;
  completed["duration_ms"] = elapsed_ms();
  completed["used_fallback"] = used_fallback;
  completed["generated_by"] = card->GeneratedBy;
  completed["tags_count"] = static_cast<int64_t>(card->Tags ? card->Tags->size() : 0);
  completed["title_length"] = Chars(card->Title);
  completed["complexity"] = card->Complexity;
  analytics::Track(ctx, "ambrel_enrichment_completed", completed);
  logger.Info("Successfully enriched exchange",
              {{"exchangeId", exchange_id}, {"sessionId", session_id}, {"title", card->Title}});
}

std::optional<DecisionEnrichment> Service::storedCard(const base::Context& ctx,
                                                      const std::string& exchange_id) {
  if (!journal) return std::nullopt;
  journal::Filter filter;
  // Looks up the entry by its own id, for example "enrich_sess-1:2", because the exchange's file
  // changes carry the same exchange id and would match a search by that field.
  filter.IDs = {"enrich_" + exchange_id};
  filter.Limit = 1;
  auto entries = journal->Query(ctx, filter);
  // A failed query is treated like a missing card: the run goes on and asks the model.
  if (!entries || entries->empty()) return std::nullopt;
  auto payload = base::json::Parse(entries->front().Payload);
  // A payload that does not parse leaves a null pointer here, as does one without the member. Both
  // end in the warning below and in a new model call.
  const Json* enrichment = payload ? base::json::Find(*payload, "enrichment") : nullptr;
  auto card = enrichment != nullptr ? DecodeDecisionEnrichment(*enrichment)
                                    : Result<DecisionEnrichment>(Fail("no enrichment member"));
  if (!card) {
    EnrichmentLog().Warn("Stored enrichment unreadable; enriching again",
                         {{"exchangeId", exchange_id}, {"error", card.error()}});
    return std::nullopt;
  }
  // The payload holds the exchange id beside the "enrichment" object, not in it, so the decoded
  // card lacks it. storeEnrichment builds the entry id from this field and needs it filled.
  card->ExchangeID = exchange_id;
  return std::move(*card);
}

// Joins three sources: the matching timeline entry gives session, agent and file changes, the
// whole exchange may replace prompt and reply, and the remaining entries give recent decisions and
// project figures. Fails without a client, when the timeline call fails, or when the exchange is
// not in the answer.
Result<EnrichmentRequest> Service::buildEnrichmentRequest(const base::Context& ctx,
                                                          const std::string& exchange_id) {
  if (!client) return Fail("failed to get timeline: no RPC client");
  client::TimelineRequest query;
  query.Limit = kTimelineLimit;
  query.IncludeManual = true;
  query.ViewMode = "flat";
  auto timeline = client->GetDecisionTimeline(ctx, query);
  if (!timeline) return Fail(Wrap(timeline.error(), "failed to get timeline"));
  const std::vector<client::TimelineEntry>& entries = timeline->Entries;
  // Points into the timeline's entries, so it is valid just as long as timeline is alive and its
  // vector unchanged. With several entries for one exchange the first wins.
  const client::TimelineEntry* match = nullptr;
  for (const client::TimelineEntry& e : entries) {
    if (e.ExchangeID == exchange_id) {
      match = &e;
      break;
    }
  }
  if (match == nullptr) return Failf("exchange {} not found in timeline", exchange_id);

  EnrichmentRequest r;
  r.ExchangeID = exchange_id;
  r.SessionID = match->SessionID;
  r.UserPrompt = match->UserPrompt;
  r.AgentReply = match->AgentReply;
  r.AgentType = match->AgentType;
  // The closing answer, when the daemon has it: a card is written once the
  // exchange is complete, and should describe how it ended.
  if (auto whole = client->GetExchange(ctx, exchange_id); whole && *whole) {
    // An empty text does not replace what the timeline gave. If the lookup fails, prompt and reply
    // stay as they were and the request is still built.
    if (!(*whole)->AgentReply.empty()) r.AgentReply = (*whole)->AgentReply;
    if (!(*whole)->UserPrompt.empty()) r.UserPrompt = (*whole)->UserPrompt;
  }
  for (const client::TimelineFileChange& f : match->FileChanges) {
    r.FileChanges.push_back(FileChange{.FilePath = f.FilePath,
                                       .ChangeType = f.ChangeType,
                                       .LinesAdded = f.LinesAdded,
                                       .LinesRemoved = f.LinesRemoved,
                                       .TopDiff = ""});
  }
  // Read once, so that the ages of all recent decisions are measured from the same moment.
  const base::Time now = base::Now();
  for (size_t i = 0; i < entries.size() && i < kRecentDecisions; ++i) {
    const client::TimelineEntry& e = entries[i];
    // The exchange's own entry uses up its position; no fourth entry is taken in its place.
    if (e.ExchangeID == exchange_id) continue;
    r.RecentDecisions.push_back(
        RecentDecision{.Timestamp = e.Timestamp,
                       .Description = e.UserPrompt.empty() ? e.InferredIntent : e.UserPrompt,
                       .TimeSince = TimeSince(now, e.Timestamp)});
  }
  // A set, so a path changed in several exchanges counts once in TotalFiles. RelatedFiles below
  // counts change records instead: an exchange that lists up.py twice adds two there.
  std::set<std::string> paths;
  for (const client::TimelineEntry& e : entries) {
    for (const client::TimelineFileChange& f : e.FileChanges) paths.insert(f.FilePath);
  }
  r.ProjectContext.TechStack = detectTechStack(entries);
  r.ProjectContext.TotalFiles = static_cast<int64_t>(paths.size());
  r.ProjectContext.RelatedFiles = static_cast<int64_t>(match->FileChanges.size());
  return r;
}

// Collects the extensions of all changed files first, then walks the label table, so the result
// follows the table's order and not that of the entries. Extensions are compared with case:
// "app.TS" yields "TS" and matches nothing.
std::vector<std::string> Service::detectTechStack(
    const std::vector<client::TimelineEntry>& entries) {
  std::set<std::string> extensions;
  for (const client::TimelineEntry& e : entries) {
    for (const client::TimelineFileChange& f : e.FileChanges) {
      std::string_view name = f.FilePath;
      while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
      // Cuts at either kind of separator, so "a\b\main.rs" gives "main.rs" on every platform.
      // Cutting first also keeps a dot in a directory name from being taken for an extension.
      const size_t sep = name.find_last_of("/\\");
      if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
      const size_t dot = name.rfind('.');
      // A dot in first place marks a hidden file, not an extension: "dir/.go" does not count as
      // Go.
      if (dot != std::string_view::npos && dot > 0) {
        extensions.insert(std::string(name.substr(dot + 1)));
      }
    }
  }
  const std::pair<std::vector<const char*>, const char*> labels[] = {
      {{"go"}, "Go"},     {{"js", "ts"}, "JavaScript/TypeScript"},
      {{"py"}, "Python"}, {{"java"}, "Java"},
      {{"rs"}, "Rust"},
  };
  std::vector<std::string> stack;
  for (const auto& [exts, label] : labels) {
    for (const char* ext : exts) {
      if (extensions.contains(ext)) {
        stack.emplace_back(label);
        // One hit is enough for the label; otherwise a project with both js and ts files would
        // list it twice.
        break;
      }
    }
  }
  return stack;
}

// Prompt and reply enter as lengths and a flag, not as text, which keeps their content out of
// analytics. The keys keep the order in which they are set here.
AnalyticsProps Service::buildEnrichmentAnalyticsProps(const EnrichmentRequest& r) {
  AnalyticsProps p = AnalyticsProps::object();
  p["exchange_id"] = r.ExchangeID;
  p["agent_type"] = r.AgentType;
  p["file_change_count"] = static_cast<int64_t>(r.FileChanges.size());
  p["recent_decision_count"] = static_cast<int64_t>(r.RecentDecisions.size());
  p["project_total_files"] = r.ProjectContext.TotalFiles;
  p["project_related_files"] = r.ProjectContext.RelatedFiles;
  p["tech_stack_count"] = static_cast<int64_t>(r.ProjectContext.TechStack.size());
  // A reply of nothing but white space counts as none here, although agent_reply_length still
  // counts its characters.
  p["has_agent_reply"] = !base::TrimSpace(r.AgentReply).empty();
  p["user_prompt_length"] = Chars(r.UserPrompt);
  p["agent_reply_length"] = Chars(r.AgentReply);
  return p;
}

// Walks from the outermost error inwards and stops at the first one with a kind, so the text added
// by Wrap, which may have no kind of its own, does not hide the kind beneath.
std::string Service::enrichmentErrorKind(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() != nullptr) return e->kind()->message();
  }
  return "unclassified";
}

Result<std::string> Service::cardPayload(const DecisionEnrichment& card) {
  Json enrichment = Json::object();
  enrichment["approach"] = card.Approach;
  enrichment["complexity"] = card.Complexity;
  enrichment["generatedAt"] = base::FormatRFC3339Local(card.GeneratedAt);
  enrichment["generatedBy"] = card.GeneratedBy;
  enrichment["impact"] = card.Impact;
  enrichment["intent"] = card.Intent;
  enrichment["phase"] = card.Phase;
  // Unset tags are written as null and an empty list as [], so the difference survives in the
  // journal.
  enrichment["tags"] = card.Tags ? Json(*card.Tags) : Json(nullptr);
  enrichment["title"] = card.Title;
  return base::json::Encode(Json{{"enrichment", enrichment}, {"exchangeId", card.ExchangeID}});
}

// Takes each field from the first entry that has it, so the four may come from different entries:
// with a host in the first entry and a session id just in the second, the result has both. Without
// a journal, or when the query fails, the fields stay empty.
ExchangeMetadata Service::getExchangeMetadata(const base::Context& ctx,
                                              const std::string& exchange_id) {
  ExchangeMetadata m;
  if (!journal) return m;
  journal::Filter filter;
  filter.ExchangeID = exchange_id;
  // Looks at ten entries at most; a field that none of them holds stays empty.
  filter.Limit = 10;
  auto entries = journal->Query(ctx, filter);
  if (!entries) return m;
  for (const journal::Entry& e : *entries) {
    if (m.ActorHost.empty()) m.ActorHost = e.ActorHost;
    if (m.ActorUsername.empty()) m.ActorUsername = e.ActorUsername;
    if (m.SessionID.empty()) m.SessionID = e.SessionID;
    if (m.AgentType.empty()) m.AgentType = e.AgentType;
    if (!m.ActorHost.empty() && !m.ActorUsername.empty() && !m.SessionID.empty() &&
        !m.AgentType.empty()) {
      break;
    }
  }
  return m;
}

// The journal entry comes first because later runs look there for the card. An error is returned
// for the payload or the append alone.
Status Service::storeEnrichment(const base::Context& ctx, const DecisionEnrichment& card) {
  auto payload = cardPayload(card);
  if (!payload) return Fail(Wrap(payload.error(), "failed to marshal enrichment payload"));
  const ExchangeMetadata meta = getExchangeMetadata(ctx, card.ExchangeID);
  journal::Entry entry;
  // Derived from the exchange id, not generated, so that storedCard can find the entry and a
  // second store of the same exchange meets the same id.
  entry.ID = "enrich_" + card.ExchangeID;
  entry.Timestamp = card.GeneratedAt;
  entry.Source = std::string(journal::kSourceEnrichmentService);
  entry.Type = std::string(journal::kTypeDecisionEnrichment);
  entry.ExchangeID = card.ExchangeID;
  entry.SessionID = meta.SessionID;
  entry.AgentType = meta.AgentType;
  // Names the model that wrote the card, while AgentType above is that of the agent whose exchange
  // is described.
  entry.AgentModel = card.GeneratedBy;
  entry.ActorHost = meta.ActorHost;
  entry.ActorUsername = meta.ActorUsername;
  entry.Payload = std::move(*payload);
  if (!journal) return Fail("journal not initialised");
  // A failed append ends the call here, so no document or announcement speaks of a card the
  // journal did not take.
  QUIRN_RETURN_IF_ERROR(journal::AppendWithOutbox(ctx, writer.get(), *journal, entry));

  if (!meta.SessionID.empty()) {
    std::shared_ptr<CRDTManager> documents;
    std::string episode;
    {
      // Just the copies are made under the lock. The document write runs without it, so it does
      // not hold up SetCRDT or the claims of other runs, and the shared pointer keeps the manager
      // alive.
      std::lock_guard lock(mu_);
      documents = crdt;
      episode = activeEpisode;
    }
    if (documents) {
      log::Logger logger = EnrichmentLog();
      Status st = documents->UpdateExchangeEnrichmentMetadata(ctx, episode, meta.SessionID,
                                                              card.ExchangeID, ToCRDT(card));
      if (!st) {
        logger.Error("Failed to write exchange enrichment to session CRDT",
                     {{"error", st.error()},
                      {"exchangeId", card.ExchangeID},
                      {"sessionId", meta.SessionID}});
      } else {
        logger.Info("Wrote exchange enrichment to session CRDT",
                    {{"exchangeId", card.ExchangeID}, {"sessionId", meta.SessionID}});
      }
    }
  }
  // Runs whether or not the document was written, also for a card without a session id.
  emitEnrichmentEvent(ctx, &card);
  return Ok();
}

void Service::emitEnrichmentEvent(const base::Context& ctx, const DecisionEnrichment* card) {
  std::shared_ptr<outbox::Store> store = outboxStore();
  if (!store || card == nullptr) return;
  const Json payload = {{"exchangeId", card->ExchangeID},
                        {"generatedAt", base::FormatRFC3339NanoLocal(card->GeneratedAt)},
                        {"intent", card->Intent},
                        {"tags", card->Tags ? Json(*card->Tags) : Json(nullptr)},
                        {"title", card->Title}};
  // Bounds the wait for the queue, so a slow outbox cannot hold the run, and with it the
  // exchange's claim, for long. cancel runs before the result is looked at, on success and failure
  // alike.
  auto [limited, cancel] = base::WithTimeout(ctx, kEnqueueLimit);
  auto queued =
      store->Enqueue(limited, outbox::EnqueueParams{.Topic = "enrichment",
                                                    .Type = "completed",
                                                    .Payload = base::json::Encode(payload),
                                                    .Metadata = {}});
  cancel();
  if (!queued) {
    EnrichmentLog().Error("Failed to enqueue enrichment event", {{"error", queued.error()}});
  }
}

}  // namespace quirn::enrichment
