// The Ask service's records, episode state, client, caches, traces, usage
// reports and the handling of one question.
#include "pkg/service/ask/ask_service.h"

#include <thread>
#include <unordered_map>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/uuid.h"
#include "pkg/log/log.h"
#include "pkg/service/ask/conventions.h"

namespace quirn::service {
namespace {

using base::json::Json;

// The `claude` tool's client when the program was not found: every call
// says why it cannot answer, and the mode is empty, as with no client, so
// nobody is told that the tool answers.
class MissingCLIClaudeClient final : public ClaudeClient {
 public:
  Result<std::string> Complete(const base::Context&, const std::string&) override {
    return Fail("claude client not initialised");
  }
  std::string Mode() const override { return ""; }
};

// Lets SetClaudeClient accept a null client: its mode is then the empty string, the same as when
// no client was ever set.
std::string ModeOf(const ClaudeClient* client) { return client == nullptr ? "" : client->Mode(); }

// A blank or all-space model name becomes kDefaultAskModel; any other name is returned without its
// outer white space.
std::string ModelOrDefault(std::string_view model) {
  std::string_view trimmed = base::TrimSpace(model);
  return trimmed.empty() ? std::string(kDefaultAskModel) : std::string(trimmed);
}

std::string EpisodeOrMain(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  return trimmed.empty() ? std::string(kAskDefaultEpisode) : std::string(name);
}

// Characters (code points) of a text.
int64_t CodePoints(std::string_view text) {
  int64_t n = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
    // points: "é" is the two bytes C3 A9 and adds one, not two.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Uses the steady clock, so a change of the system time during a question cannot distort the
// duration. Part milliseconds are dropped.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

log::Logger AskLog() { return log::Default().With("component", "ask"); }

}  // namespace

// ---- sessions

void askSession::addMessage(std::string_view role, std::string_view content) {
  // The trimming and the blank check need no lock, as they touch only the caller's text; the lock
  // covers just the history.
  std::string_view trimmed = base::TrimSpace(content);
  if (trimmed.empty()) return;
  std::lock_guard lock(mu_);
  history_.push_back(askMessage{std::string(role), std::string(trimmed)});
  if (history_.size() > kAskHistoryBound) {
    // Drops the oldest messages so that exactly kAskHistoryBound remain: with 13 stored, the range
    // is begin to end - 12, which is one message. The size check above keeps that iterator inside
    // the vector.
    history_.erase(history_.begin(),
                   history_.end() - static_cast<std::ptrdiff_t>(kAskHistoryBound));
  }
}

std::vector<askMessage> askSession::snapshot() const {
  // The copy is made under the lock, so the caller can read it while other questions add messages
  // to the same session.
  std::lock_guard lock(mu_);
  return history_;
}

// ---- construction, client and episode state

AskServiceImpl::AskServiceImpl(std::shared_ptr<crdt::Manager> crdt,
                               std::shared_ptr<journal::Journal> journal,
                               std::shared_ptr<types::Timeline> timeline, AskServiceOptions options)
    : crdt_(std::move(crdt)),
      journal_(std::move(journal)),
      timeline_(std::move(timeline)),
      options_(std::move(options)) {}

// Builds the service in a fixed order: the active episode and its state, then the client, then the
// tool registry. Query refuses to run without a registry, so the registry has to be in place
// before the service is handed out.
std::shared_ptr<AskServiceImpl> NewAskService(std::shared_ptr<crdt::Manager> crdt,
                                              std::shared_ptr<journal::Journal> journal,
                                              std::shared_ptr<types::Timeline> timeline,
                                              std::shared_ptr<ClaudeClient> client,
                                              const std::string& model, const std::string& episode,
                                              AskServiceOptions options) {
  auto service = std::make_shared<AskServiceImpl>(crdt, journal, timeline, std::move(options));
  const std::string model_name = ModelOrDefault(model);
  const std::string episode_name = EpisodeOrMain(episode);
  {
    std::unique_lock lock(service->episode_mu_);
    service->active_episode_ = episode_name;
    service->states_[episode_name] = std::make_shared<askEpisodeState>();
  }
  // This needs the finished service, because newCLIClient reads the factory from options_ and the
  // time-out from llm_timeout_.
  if (!client) client = service->newCLIClient(model_name);
  service->SetClaudeClient(std::move(client), model_name);

  // The tools reach the service's caches through a weak reference: the
  // service owns the registry that owns them.
  std::weak_ptr<AskServiceImpl> weak = service;
  auto context = std::make_shared<ask::ToolContext>();
  context->Timeline = timeline;
  context->Journal = journal;
  // Null when the journal is of another kind, so a tool that needs SQLite must check this pointer
  // before using it.
  context->SQLiteJournal = std::dynamic_pointer_cast<journal::SQLiteJournal>(journal);
  context->CRDT = crdt;
  context->ActiveEpisode = episode_name;
  context->GetCachedTimeline =
      [weak](const base::Context& ctx,
             const types::TimelineRequest& r) -> Result<types::TimelineResponse> {
    auto s = weak.lock();
    if (!s) return Fail("ask service stopped");
    return s->getTimelineWithCache(ctx, r);
  };
  context->GetFileContents = [weak](const base::Context& ctx,
                                    const std::vector<crdt::FileContentRequest>& r)
      -> Result<std::vector<crdt::FileContent>> {
    auto s = weak.lock();
    if (!s) return Fail("ask service stopped");
    return s->fetchFileContents(ctx, r);
  };
  service->registry_ = ask::NewRegistry(std::move(context));
  return service;
}

std::shared_ptr<ClaudeClient> AskServiceImpl::newCLIClient(const std::string& model) const {
  std::shared_ptr<ClaudeClient> client =
      options_.NewCLIClaudeClient ? options_.NewCLIClaudeClient("claude", model, llm_timeout_)
                                  : nullptr;
  if (!client) client = std::make_shared<MissingCLIClaudeClient>();
  return client;
}

void AskServiceImpl::SetClaudeClient(std::shared_ptr<ClaudeClient> client,
                                     const std::string& model) {
  // The mode is read once, before the lock is taken and before the client is moved away. Keeping
  // it in mode_ lets Status answer without calling the client.
  std::string mode = ModeOf(client.get());
  std::unique_lock lock(client_mu_);
  client_ = std::move(client);
  // Client, model and mode change under one exclusive lock. The getters take the lock separately,
  // though, so two getter calls in a row may see values from before and after a change.
  model_ = ModelOrDefault(model);
  mode_ = std::move(mode);
}

void AskServiceImpl::SetCreditsClient(std::shared_ptr<CreditsClient> client) {
  std::unique_lock lock(client_mu_);
  credits_ = std::move(client);
}

std::shared_ptr<CreditsClient> AskServiceImpl::GetCreditsClient() const {
  std::shared_lock lock(client_mu_);
  return credits_;
}

std::shared_ptr<ClaudeClient> AskServiceImpl::getClaudeClient() const {
  // Returns a shared pointer, so a call already running on the old client can finish after
  // SetClaudeClient has replaced it.
  std::shared_lock lock(client_mu_);
  return client_;
}

std::string AskServiceImpl::currentClaudeModel() const {
  std::shared_lock lock(client_mu_);
  // The default is applied on reading too, so the result is usable even while model_ is still
  // empty.
  return ModelOrDefault(model_);
}

std::string AskServiceImpl::currentClientMode() const {
  std::shared_lock lock(client_mu_);
  return mode_;
}

AskStatus AskServiceImpl::Status() {
  return AskStatus{.Episode = ActiveEpisode(), .Mode = currentClientMode()};
}

// Forgets all sessions, traces and caches by replacing the whole map. Code that already holds a
// shared pointer to an old state may go on using it, but later lookups no longer find it.
void AskServiceImpl::ResetForEpisode(const std::string& episode) {
  const std::string name = EpisodeOrMain(episode);
  std::map<std::string, std::shared_ptr<askEpisodeState>> fresh;
  // The new state is built before the lock is taken, so readers wait only for the swap and two
  // assignments.
  fresh[name] = std::make_shared<askEpisodeState>();
  std::map<std::string, std::shared_ptr<askEpisodeState>> old;
  {
    std::unique_lock lock(episode_mu_);
    // The map and the active name must change under the same lock, or a reader could look up the
    // new name in the old map.
    old.swap(states_);
    states_ = std::move(fresh);
    active_episode_ = name;
  }
  // `old` goes here, outside the lock.
}

std::string AskServiceImpl::ActiveEpisode() const {
  std::shared_lock lock(episode_mu_);
  return active_episode_;
}

// Looks up under the shared lock first, as the state normally exists, and takes the exclusive lock
// only to create one. A shared_mutex cannot be upgraded, so the shared lock is released in
// between.
std::shared_ptr<askEpisodeState> AskServiceImpl::currentEpisodeState() {
  {
    std::shared_lock lock(episode_mu_);
    auto it = states_.find(active_episode_);
    if (it != states_.end()) return it->second;
  }
  std::unique_lock lock(episode_mu_);
  // The active name is read again here because it may have changed between the two locks. For the
  // same reason the entry may exist by now, hence the null check before a state is made.
  const std::string key =
      active_episode_.empty() ? std::string(kAskDefaultEpisode) : active_episode_;
  auto& state = states_[key];
  if (!state) state = std::make_shared<askEpisodeState>();
  return state;
}

// A blank name means the active episode. A name with no state yet gets an empty one, so the result
// is never null.
std::shared_ptr<askEpisodeState> AskServiceImpl::stateForEpisode(const std::string& name) {
  {
    std::shared_lock lock(episode_mu_);
    if (base::TrimSpace(name).empty() || name == active_episode_) {
      // currentEpisodeState locks episode_mu_ itself, and locking a shared_mutex twice on one
      // thread is undefined behaviour, so this lock must be released first.
      lock.unlock();
      return currentEpisodeState();
    }
    auto it = states_.find(name);
    if (it != states_.end()) return it->second;
  }
  std::unique_lock lock(episode_mu_);
  auto& state = states_[name];
  if (!state) state = std::make_shared<askEpisodeState>();
  return state;
}

// Finds or creates the session in the active episode. Two callers with the same id get the same
// object, so they share one history; after ResetForEpisode the same id starts an empty one.
std::shared_ptr<askSession> AskServiceImpl::ensureSession(const std::string& id) {
  std::shared_ptr<askEpisodeState> state = currentEpisodeState();
  std::lock_guard lock(state->mu);
  // operator[] inserts a null pointer for a new id, which the next line fills while the lock is
  // still held.
  auto& session = state->sessions[id];
  if (!session) session = std::make_shared<askSession>(id);
  return session;
}

// ---- the timeline cache

types::TimelineResponse filterCachedTimeline(const types::TimelineResponse& cached,
                                             const types::TimelineRequest& request) {
  types::TimelineResponse out;
  // Makes the entry list present but empty, so a request that matches nothing gives an empty list
  // and not an absent one.
  out.Entries.emplace();
  const std::vector<types::TimelineEntry>& all = ask::EntriesOf(cached);
  for (const types::TimelineEntry& e : all) {
    // A limit of zero or less means no limit. The check comes before the filters, so the walk
    // stops as soon as enough entries have been kept, in the cached order.
    if (request.Limit > 0 && static_cast<int64_t>(out.Entries->size()) >= request.Limit) break;
    // Both bounds are inclusive: an entry stamped exactly at Since or Until is kept. A zero time
    // switches that bound off.
    if (!base::IsZero(request.Since) && e.Timestamp < request.Since) continue;
    if (!base::IsZero(request.Until) && e.Timestamp > request.Until) continue;
    if (!request.AgentType.empty() && e.AgentType != request.AgentType) continue;
    out.Entries->push_back(e);
  }
  // Counts the entries returned, not those cached: with 50 cached and 10 kept, TotalCount is 10
  // and HasMore is true, whether the limit or a filter left out the other 40.
  out.TotalCount = static_cast<int64_t>(out.Entries->size());
  out.HasMore = out.Entries->size() < all.size();
  return out;
}

Result<types::TimelineResponse> AskServiceImpl::getTimelineWithCache(
    const base::Context& ctx, const types::TimelineRequest& request) {
  std::shared_ptr<askEpisodeState> state = currentEpisodeState();
  base::Clock& clock = options_.Clock ? *options_.Clock : base::RealClock();
  // Must be called with timeline_mu held, shared or exclusive. The comparison is strict, so a
  // timeline exactly cache_lifetime_ old is loaded again.
  auto fresh = [&] {
    return state->timeline && clock.SteadyNow() - state->filled_at < cache_lifetime_;
  };
  {
    std::shared_lock lock(state->timeline_mu);
    if (fresh()) return filterCachedTimeline(*state->timeline, request);
  }
  std::unique_lock lock(state->timeline_mu);
  // Another thread may have filled the cache while this one waited for the exclusive lock. Without
  // this second check, each waiting thread would load the timeline again.
  if (fresh()) return filterCachedTimeline(*state->timeline, request);
  if (!timeline_) return Fail("timeline service not available");
  // Loads with the default request and not the caller's, since the stored copy has to serve later
  // requests with other filters. The exclusive lock is held during the load, so one episode state
  // has at most one load running.
  auto response = timeline_->GetTimeline(ctx, ask::DefaultTimelineRequest());
  // A failed load leaves the old timeline and its time untouched, so the failure is not cached and
  // the next call tries again.
  if (!response) return Fail(response.error());
  state->timeline = std::move(*response);
  state->filled_at = clock.SteadyNow();
  return filterCachedTimeline(*state->timeline, request);
}

// ---- file contents

Result<std::vector<crdt::FileContent>> AskServiceImpl::fetchFileContents(
    const base::Context&, const std::vector<crdt::FileContentRequest>& requests) {
  std::vector<crdt::FileContent> out;
  if (requests.empty()) return out;
  std::shared_ptr<CacheLayer> cache = currentEpisodeState()->files;
  out.resize(requests.size());
  std::vector<crdt::FileContentRequest> missing;
  // positions[j] is the place in the output of missing[j]. For requests A, B, C with only B
  // cached, missing is A, C and positions is 0, 2.
  std::vector<size_t> positions;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (auto hit = cache->GetFile(requests[i])) {
      out[i] = std::move(*hit);
      continue;
    }
    missing.push_back(requests[i]);
    positions.push_back(i);
  }
  if (missing.empty()) return out;
  // Checked only after the cache lookup, so requests answered wholly from the cache succeed even
  // without a manager.
  if (!crdt_) return Fail("CRDT manager not initialised");
  QUIRN_ASSIGN_OR_RETURN(std::vector<crdt::FileContent> answers,
                         crdt_->GetMultipleFileContents(ActiveEpisode(), missing));
  // Answers are matched by path and exchange, not by position, so the manager may return them in
  // another order or leave some out. If two answers share a key, the later one wins.
  std::unordered_map<std::string, crdt::FileContent> by_key;
  for (crdt::FileContent& a : answers) {
    std::string key = ask::FileContentKey(a.FilePath, a.ExchangeID);
    by_key.insert_or_assign(std::move(key), std::move(a));
  }
  for (size_t j = 0; j < missing.size(); ++j) {
    const crdt::FileContentRequest& req = missing[j];
    auto it = by_key.find(ask::FileContentKey(req.FilePath, req.ExchangeID));
    // Copied and not moved out of the map, because the same version may be requested twice and
    // both places need it. A request without an answer becomes an entry with Found false, so the
    // output keeps one item per request.
    crdt::FileContent content = it != by_key.end() ? it->second
                                                   : crdt::FileContent{.FilePath = req.FilePath,
                                                                       .ExchangeID = req.ExchangeID,
                                                                       .Content = "",
                                                                       .Found = false};
    // Only a found version of a named exchange never changes: the current
    // text (no exchange) and a version not saved yet are asked for again.
    if (!content.FilePath.empty() && !content.ExchangeID.empty() && content.Found &&
        content.Content.size() <= kAskCachedFileLimit) {
      cache->SetFile(content);
    }
    out[positions[j]] = std::move(content);
  }
  return out;
}

// ---- traces

void AskServiceImpl::resetTraceLog(const std::string& session_id) {
  std::shared_ptr<askEpisodeState> state = currentEpisodeState();
  std::lock_guard lock(state->mu);
  state->trace_logs[session_id].clear();
}

void AskServiceImpl::recordTrace(const std::string& session_id, const ToolTrace& trace) {
  std::shared_ptr<askEpisodeState> state = currentEpisodeState();
  std::lock_guard lock(state->mu);
  state->trace_logs[session_id].push_back(trace);
}

// Returns the traces from the given offset on: with 5 recorded, offset 3 gives the last two. A
// caller that passes the number it already has gets only the new ones.
std::vector<ToolTrace> AskServiceImpl::tracesSince(const std::string& episode,
                                                   const std::string& session_id, int64_t offset) {
  std::shared_ptr<askEpisodeState> state = stateForEpisode(episode);
  std::lock_guard lock(state->mu);
  // A negative offset counts as zero. This must come before the cast below, which would turn it
  // into a huge number and give an empty result.
  if (offset < 0) offset = 0;
  auto it = state->trace_logs.find(session_id);
  if (it == state->trace_logs.end()) return {};
  const std::vector<ToolTrace>& traces = it->second;
  if (static_cast<uint64_t>(offset) >= traces.size()) return {};
  // Copies the tail while the lock is held, because a later recordTrace may reallocate the vector.
  return {traces.begin() + offset, traces.end()};
}

// ---- usage

void AskServiceImpl::recordUsageAsync(const TokenUsage& usage, const std::string& access_token) {
  // The task holds what it uses, never the service.
  std::shared_ptr<CreditsClient> credits = GetCreditsClient();
  if (!credits) return;
  // Everything is captured by value, since the thread is detached and may outlive both the
  // caller's arguments and the service.
  std::thread([usage, access_token, credits, analytics = options_.ProductAnalytics] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUsageReportDeadline);
    UsageRecord record;
    record.ResourceType = "llm_ask";
    record.AmbrelFlow = "ask";
    record.LLMProvider = usage.Provider;
    record.LLMModel = usage.Model;
    record.PromptTokens = usage.PromptTokens;
    record.CompletionTokens = usage.CompletionTokens;
    record.TotalTokens = usage.TotalTokens;
    record.HeliconeRequestID = usage.HeliconeRequestID;
    record.StartedAt = usage.StartedAt;
    record.CompletedAt = usage.CompletedAt;
    record.TotalCostUSD = 0;
    // The qualified name is needed: inside this class, plain Status finds the member function. A
    // failure is logged and tracked but cannot reach the caller, who has long since moved on.
    if (quirn::Status st = credits->RecordUsageAndDeduct(ctx, access_token, record); !st) {
      AskLog().Warn("Failed to record ask usage", {{"error", st.error()}, {"model", usage.Model}});
      if (analytics) {
        analytics->Track(ctx, "credits_recording_failed",
                         {{"error", st.error().message()},
                          {"helicone_id", usage.HeliconeRequestID},
                          {"model", usage.Model},
                          {"tokens", usage.TotalTokens}});
      }
    } else if (analytics) {
      analytics->Track(ctx, "credits_recorded",
                       {{"helicone_id", usage.HeliconeRequestID},
                        {"model", usage.Model},
                        {"tokens", usage.TotalTokens}});
    }
    cancel();
  }).detach();
}

// ---- one question

std::string truncateForAnalytics(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  int64_t count = 0;
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of the 257th character, so the cut never splits a UTF-8 sequence.
    // With 300 two-byte characters i is 512 here; a text of exactly 256 characters is returned
    // whole.
    if (count == 256) return std::string(trimmed.substr(0, i));
    ++count;
  }
  return std::string(trimmed);
}

void AskServiceImpl::track(const base::Context& ctx, const std::string& event,
                           const AnalyticsProperties& properties) const {
  if (options_.ProductAnalytics) options_.ProductAnalytics->Track(ctx, event, properties);
}

// Sends the question's length and the number of filters, not their text. The limit is the one in
// effect, after the default was applied.
AnalyticsProperties AskServiceImpl::buildAskAnalyticsProps(const AskRequest& request,
                                                           const std::string& episode,
                                                           const std::string& mode,
                                                           int64_t limit) const {
  return AnalyticsProperties{
      {"episode", episode},
      {"mode", mode},
      {"limit", limit},
      {"query_length", CodePoints(request.Query)},
      {"has_session", !base::TrimSpace(request.SessionID).empty()},
      {"filters_tags", request.Filters.Tags.size()},
      {"filters_authors", request.Filters.Authors.size()},
      {"filters_agent_types", request.Filters.AgentTypes.size()},
      {"filters_since_applied", !base::IsZero(request.Filters.Since)},
      {"filters_until_applied", !base::IsZero(request.Filters.Until)},
      {"filters_include_manual", request.Filters.IncludeManual},
  };
}

// Answers one question: it checks the request, runs the tool conversation, and falls back to a
// plain decision search when the conversation fails or yields nothing. Only when the conversation
// and that search both fail does it return an error after the checks.
Result<AskResponse> AskServiceImpl::Query(const base::Context& ctx, const AskRequest& request) {
  if (!registry_) return Fail("ask service not initialised");
  const std::string question = request.Query;
  if (base::TrimSpace(question).empty()) return Fail("query is required");
  if (!timeline_) return Fail("timeline service not available");

  const auto start = std::chrono::steady_clock::now();
  const std::string episode = ActiveEpisode();
  const std::string mode = currentClientMode();
  const std::string requested(base::TrimSpace(request.Episode));
  // A blank request episode accepts whichever is active. The check comes before ensureSession, so
  // a refused request leaves no session or message behind.
  if (!requested.empty() && requested != episode) {
    return Failf("ask service active episode {} does not match request episode {}",
                 base::Quote(episode), base::Quote(requested));
  }
  std::string session_id(base::TrimSpace(request.SessionID));
  // The new id goes back in the response, so the caller can send it with the next question to
  // continue the conversation.
  if (session_id.empty()) session_id = base::NewUuidString();
  std::shared_ptr<askSession> session = ensureSession(session_id);
  // Taken before the question is added, so the history passed on holds only earlier messages; the
  // question itself travels in the request.
  const std::vector<askMessage> history = session->snapshot();
  session->addMessage("user", question);
  const int64_t limit = request.Limit >= 1 ? request.Limit : kAskDefaultLimit;
  const AnalyticsProperties common = buildAskAnalyticsProps(request, episode, mode, limit);
  track(ctx, "ambrel_ask_invoked", common);
  resetTraceLog(session_id);

  askConversation conversation = runToolConversation(ctx, session_id, history, request);
  // Shared by both fallback searches below. Encoding it as JSON escapes quotes and line breaks in
  // the question.
  const std::string search_args = base::json::Encode(Json{{"query", question}, {"limit", limit}});
  auto fallback_trace = [&](std::vector<ToolTrace>& traces) {
    // Numbers the step after those already taken: with three traces it becomes step 4. It is added
    // both to the session's log, for tracesSince, and to the list that the response returns.
    ToolTrace t{.Step = static_cast<int64_t>(traces.size()) + 1,
                .Tool = "fallback",
                .Arguments = "",
                .ResultSummary = "timeline fallback"};
    recordTrace(session_id, t);
    traces.push_back(std::move(t));
  };

  if (conversation.Err) {
    auto found = registry_->Execute(ctx, "search_decisions", search_args);
    if (!found) {
      AnalyticsProperties props = common;
      props["error"] = truncateForAnalytics(conversation.Err->message());
      props["elapsed_ms"] = MillisSince(start);
      props["fallback_attempted"] = true;
      track(ctx, "ambrel_ask_failed", props);
      // Returns the conversation's error, not the search's, as the first one says why the question
      // could not be answered.
      return Fail(*conversation.Err);
    }
    fallback_trace(conversation.Traces);
    std::vector<types::TimelineEntry> entries;
    // The search can succeed without a value; the entries then stay empty and the fallback answer
    // is built from none.
    if (found->has_value()) entries = std::move((*found)->Entries);
    AskResponse fallback =
        fallbackResults(entries, limit, conversation.Err, std::move(conversation.Traces),
                        ActiveEpisode(), currentClientMode());
    session->addMessage("assistant", fallback.Answer);
    fallback.SessionID = session_id;
    fallback.HasMore = false;
    return fallback;
  }

  std::string answer(base::TrimSpace(conversation.Response->Answer));
  // From here on the default text also serves as the mark for "no answer", which the fallback
  // condition below compares against.
  if (answer.empty()) answer = kAskDefaultAnswer;
  session->addMessage("assistant", answer);
  auto [results, has_more] =
      mapToolResults(ctx, *registry_, conversation.Response->Results, conversation.Decisions,
                     conversation.CodeMatches, limit);
  std::vector<ToolTrace> traces = std::move(conversation.Traces);
  bool used_fallback = false;
  // Both conditions are needed: a real answer without cited items stands as it is, and so do
  // results without an answer.
  if (results.empty() && answer == kAskDefaultAnswer) {
    used_fallback = true;
    auto found = registry_->Execute(ctx, "search_decisions", search_args);
    std::vector<types::TimelineEntry> entries;
    // A failed search is not an error here, because the conversation itself succeeded; the
    // fallback simply works with no entries.
    if (found && found->has_value()) entries = std::move((*found)->Entries);
    fallback_trace(traces);
    AskResponse fallback =
        fallbackResults(entries, limit, std::nullopt, std::move(traces), episode, mode);
    // A blank fallback answer is ignored, so the response keeps the default text and is never
    // empty.
    if (!base::TrimSpace(fallback.Answer).empty()) {
      session->addMessage("assistant", fallback.Answer);
      answer = fallback.Answer;
    }
    results = std::move(fallback.Results);
    has_more = fallback.HasMore;
    traces = std::move(fallback.Traces);
  }

  AnalyticsProperties props = common;
  props["result_count"] = results.size();
  props["trace_steps"] = traces.size();
  props["has_more"] = has_more;
  props["duration_ms"] = MillisSince(start);
  props["used_fallback"] = used_fallback;
  props["answer_length"] = CodePoints(answer);
  track(ctx, "ambrel_ask_completed", props);

  AskResponse response;
  response.SessionID = session_id;
  response.Answer = std::move(answer);
  response.Results = std::move(results);
  response.Traces = std::move(traces);
  response.HasMore = has_more;
  response.Episode = episode;
  response.Mode = mode;
  return response;
}

void AskServiceImpl::warn(const std::string& text) const {
  if (options_.Warn) {
    options_.Warn(text);
    return;
  }
  // fputs adds no line break, so the text must bring its own. The flush makes the warning appear
  // at once even when the output is buffered.
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace quirn::service
