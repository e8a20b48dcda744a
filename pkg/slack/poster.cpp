/*
 * Keeps one Slack thread per session in step with the session's summary. An update message
 * supplies only a session id; the summary is fetched, the journal is asked for the session's
 * thread, and the header is then posted or edited, with replies for new exchanges if these are
 * switched on. The version stored with the thread decides whether an update still has work to do.
 * A lock per session covers the steps from lookup to record, and headers whose post timed out are
 * remembered in memory until the next attempt.
 */
#include "pkg/slack/poster.h"

#include <algorithm>
#include <set>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/log/log.h"
#include "pkg/slack/formatter.h"

namespace quirn::slack {
namespace {

namespace json = base::json;

// The limit is exclusive: a session whose last exchange was exactly five minutes ago still counts
// as active.
constexpr auto kIdleAfter = std::chrono::minutes(5);
// How far before a timed-out post the channel's history is searched for it:
// Slack's clock and ours need not agree.
constexpr auto kLookBack = std::chrono::minutes(5);
// One of these three is always handed to the formatter as the status, so it does not derive one of
// its own for messages sent from here.
constexpr char kActive[] = "\U0001F7E1";  // 🟡
constexpr char kIdle[] = "\u26AA";        // ⚪
constexpr char kDone[] = "\u2705";        // ✅

log::Logger Log() { return log::Default().With("component", "poster"); }

// More than five minutes since `last`; an unset time is long ago.
bool Idle(base::Time now, base::Time last) {
  return base::IsZero(last) || now - last > kIdleAfter;
}

// The members of the message; only the session id is acted on, the rest is
// read afresh from the session enricher.
Result<std::string> DecodeSessionID(std::string_view payload) {
  // Text that does not parse returns its error from here.
  QUIRN_ASSIGN_OR_RETURN(json::Json object, json::Parse(payload));
  if (!object.is_object()) return Fail("payload is not a JSON object");
  const json::Json* id = json::Find(object, "sessionId");
  // A missing or null id is not an error: it becomes an empty id, which the caller looks up like
  // any other.
  if (id == nullptr || id->is_null()) return std::string();
  if (!id->is_string()) return Fail("sessionId is not a string");
  return id->get<std::string>();
}

// At most ten sessions of the enricher's episode started since `since`.
enrichment::SessionFilter NewerSessions(base::Time since) {
  enrichment::SessionFilter filter;
  filter.Since = since;
  filter.Limit = 10;
  return filter;
}

// The exchange's entries of one type, oldest first.
journal::Filter ExchangeFilter(std::string_view type, const std::string& exchange_id) {
  journal::Filter filter;
  filter.Type = std::string(type);
  filter.ExchangeID = exchange_id;
  return filter;
}

}  // namespace

Poster::Poster(Client client, std::shared_ptr<journal::Journal> journal,
               std::shared_ptr<enrichment::SessionHistoryReader> sessions,
               bool post_exchange_details, std::shared_ptr<base::Clock> clock)
    : client_(std::move(client)),
      journal_(std::move(journal)),
      sessions_(std::move(sessions)),
      post_exchange_details_(post_exchange_details),
      clock_(std::move(clock)) {}

Result<std::shared_ptr<Poster>> NewPoster(std::shared_ptr<journal::Journal> journal,
                                          std::shared_ptr<enrichment::SessionHistoryReader> sessions,
                                          const std::string& token, const std::string& channel,
                                          bool post_exchange_details, PosterSettings settings) {
  if (token.empty()) return Fail("slack oauth token is required");
  if (channel.empty()) return Fail("slack channel is required");
  if (!journal) return Fail("journal is required");
  if (!sessions) return Fail("session enricher is required");
  std::shared_ptr<base::Clock> clock = settings.Clock;
  // The real clock is a shared object that this pointer does not own, so the deleter does nothing;
  // the default one would try to delete it.
  if (!clock) clock = std::shared_ptr<base::Clock>(&base::RealClock(), [](base::Clock*) {});
  Client client(ClientOptions{.Token = token,
                              .Channel = channel,
                              .APIBase = std::move(settings.APIBase),
                              .Timeout = settings.Timeout,
                              .PostTimeout = settings.PostTimeout});
  return std::make_shared<Poster>(std::move(client), std::move(journal), std::move(sessions),
                                  post_exchange_details, std::move(clock));
}

// Each path returns Ok, including bad payloads and failed lookups, which are only logged. A caller
// therefore cannot tell from the result whether Slack was changed.
Status Poster::HandleSessionUpdate(const base::Context& ctx, std::string_view payload) {
  Result<std::string> session_id = DecodeSessionID(payload);
  if (!session_id) {
    Log().Error("Failed to parse session enrichment payload", {{"error", session_id.error()}});
    return Ok();
  }
  const std::string& id = *session_id;
  Result<enrichment::SessionEnrichment> summary = sessions_->GetSessionEnrichment(ctx, id);
  if (!summary) {
    if (summary.error().Is(enrichment::ErrSessionNotFound)) {
      Log().Info("No enrichment found for session", {{"sessionId", id}});
    } else {
      Log().Error("Failed to fetch session enrichment",
                  {{"sessionId", id}, {"error", summary.error()}});
    }
    return Ok();
  }

  // The lock must be held before the thread is looked up: two updates that both found no thread
  // would each post a header. It is keyed by session, so other sessions go on meanwhile. The
  // summary was read before the lock, but one that has become stale by now fails the version test
  // below.
  KeyedMutex::Lock lock(session_locks_, id);
  Result<journal::SlackThread> thread = journal_->GetSlackThread(ctx, id);
  if (!thread) {
    // Only a definite "not found" leads to a new thread. After any other error a thread may well
    // exist, and posting could give the session a second header.
    if (thread.error().Is(journal::ErrEntryNotFound)) {
      createSessionThread(ctx, *summary);
    } else {
      Log().Warn("Failed to lookup Slack thread", {{"sessionId", id}, {"error", thread.error()}});
    }
    return Ok();
  }
  // A repeated or late message carries a version no higher than the stored one and is skipped:
  // with version 3 applied, 3 and 2 do nothing and 4 edits the header.
  if (thread->LastVersion < summary->Version) {
    updateSessionThread(ctx, *summary, *thread);
    return Ok();
  }
  Log().Info("Skipping Slack session post (version already applied)",
             {{"sessionId", id}, {"version", summary->Version}, {"lastVersion", thread->LastVersion}});
  return Ok();
}

// Picks the status emoji. A session is done once another one, started since this one's start, has
// a later last exchange, even if this one was active a minute ago. Otherwise it is active for up
// to five minutes after its last exchange and idle from then on.
std::string Poster::getSessionStatus(const base::Context& ctx,
                                     const enrichment::SessionEnrichment& summary) const {
  const base::Time now = clock_->Now();
  Result<std::vector<enrichment::SessionEnrichment>> newer =
      sessions_->ListSessions(ctx, NewerSessions(summary.StartedAt));
  if (!newer) {
    Log().Warn("Failed to get newer sessions for status check", {{"error", newer.error()}});
    // Without the list nobody can say whether another session took over, so silence alone decides,
    // and an idle session is shown as done.
    return Idle(now, summary.LastExchangeAt) ? kDone : kActive;
  }
  for (const auto& other : *newer) {
    // The session itself may be in the list, since the filter starts at its own start time, so it
    // is passed over by id.
    if (other.SessionID != summary.SessionID && other.LastExchangeAt > summary.LastExchangeAt) {
      return kDone;
    }
  }
  return Idle(now, summary.LastExchangeAt) ? kIdle : kActive;
}

// Looks for a header by its exact text, which is why the text of a timed-out post is kept. Empty
// means either that no such message was found or that the search failed; callers treat both alike.
std::optional<PostedMessage> Poster::findHeader(const base::Context& ctx,
                                                const std::string& session_id,
                                                const UnconfirmedHeader& header) const {
  Result<std::optional<PostedMessage>> found =
      client_.FindPostedMessage(ctx, header.Text, header.PostedAt - kLookBack);
  if (!found) {
    // Nothing to tell either way: posting again risks a second header, not
    // posting risks none at all; the session keeps its thread.
    Log().Warn("Failed to look for a timed-out Slack session message",
               {{"sessionId", session_id}, {"error", found.error()}});
    return std::nullopt;
  }
  return *found;
}

// Expects the caller to hold the session's lock. It first tries to adopt an earlier header whose
// post timed out, posts a new one only if none is found, and then records the thread.
void Poster::createSessionThread(const base::Context& ctx,
                                 const enrichment::SessionEnrichment& summary) {
  const FormattedMessage message = FormatSessionEnrichment(summary, getSessionStatus(ctx, summary));
  std::optional<UnconfirmedHeader> earlier;
  {
    // The session lock does not protect this map, which all sessions share, so it has its own
    // mutex. That one is held only for the map access and not during calls to Slack. The record is
    // taken out here; if the new post times out too, a fresh one replaces it.
    std::lock_guard lock(unconfirmed_mu_);
    if (auto it = unconfirmed_.find(summary.SessionID); it != unconfirmed_.end()) {
      earlier = it->second;
      unconfirmed_.erase(it);
    }
  }
  // An earlier post that timed out may have landed: that one is the header.
  std::optional<PostedMessage> posted;
  int64_t posted_version = summary.Version;
  if (earlier) {
    posted = findHeader(ctx, summary.SessionID, *earlier);
    // A header found this way shows the version it was posted with, not the current one. Recording
    // the older number is what triggers the edit at the end.
    posted_version = earlier->Version;
  }
  if (!posted) {
    posted_version = summary.Version;
    const base::Time started = clock_->Now();
    Result<PostedMessage> sent = client_.PostMessage(ctx, message.Text, message.Blocks);
    if (sent) {
      posted = *sent;
    } else if (sent.error().Is(httpclient::ErrTimeout)) {
      // Slack keeps a post it answers late: look for it now, and again
      // before the next post for this session.
      UnconfirmedHeader header{
          .Text = message.Text, .PostedAt = started, .Version = summary.Version};
      // If the search finds the post, it carries this summary's text, so the version set above
      // stays right and the flow goes on as if the post had succeeded.
      posted = findHeader(ctx, summary.SessionID, header);
      if (!posted) {
        std::lock_guard lock(unconfirmed_mu_);
        unconfirmed_[summary.SessionID] = std::move(header);
      }
    }
    if (!posted) {
      // Reading the error is valid here: a successful post would have set `posted`, so reaching
      // this line means that `sent` failed.
      Log().Error("Failed to post Slack session message",
                  {{"sessionId", summary.SessionID}, {"error", sent.error()}});
      return;
    }
  }
  const base::Time now = clock_->Now();
  journal::SlackThread thread{.SessionID = summary.SessionID,
                              .ThreadTS = posted->ThreadTS,
                              .HeaderMessageTS = posted->MessageTS,
                              .ChannelID = posted->ChannelID,
                              .LastVersion = posted_version,
                              .FirstPostedAt = now,
                              .LastUpdatedAt = now};
  if (Status st = journal_->CreateSlackThread(ctx, thread); !st) {
    Log().Error("Failed to store thread mapping",
                {{"sessionId", summary.SessionID}, {"error", st.error()}});
    return;
  }
  Log().Info(
      "Created Slack thread for session",
      {{"sessionId", summary.SessionID}, {"version", posted_version}, {"title", summary.Title}});
  // The header found is an earlier version's: bring it up to this one.
  if (posted_version < summary.Version) updateSessionThread(ctx, summary, thread);
}

void Poster::updateSessionThread(const base::Context& ctx,
                                 const enrichment::SessionEnrichment& summary,
                                 const journal::SlackThread& thread) {
  const FormattedMessage message = FormatSessionEnrichment(summary, getSessionStatus(ctx, summary));
  // The edit comes before the version is recorded. If it fails, the stored version stays behind,
  // and the next update for the session passes the version test and tries again.
  if (Status st = client_.EditMessage(ctx, thread.ChannelID, thread.HeaderMessageTS, message.Text,
                                      message.Blocks);
      !st) {
    Log().Error("Failed to edit Slack message",
                {{"sessionId", summary.SessionID}, {"error", st.error()}});
    return;
  }
  if (post_exchange_details_) postNewExchangeReplies(ctx, summary, thread);
  if (Status st = journal_->UpdateSlackThread(ctx, summary.SessionID, summary.Version,
                                              thread.HeaderMessageTS);
      !st) {
    Log().Error("Failed to update thread metadata",
                {{"sessionId", summary.SessionID}, {"error", st.error()}});
    return;
  }
  Log().Info("Updated Slack session thread", {{"sessionId", summary.SessionID},
                                              {"previousVersion", thread.LastVersion},
                                              {"newVersion", summary.Version}});
}

// Finds the exchanges added since the version last applied to the thread by comparing the id lists
// of the two versions, and posts a reply for each.
void Poster::postNewExchangeReplies(const base::Context& ctx,
                                    const enrichment::SessionEnrichment& summary,
                                    const journal::SlackThread& thread) {
  std::vector<std::string> previous;
  Result<std::vector<enrichment::SessionEnrichment>> history =
      sessions_->GetSessionEnrichmentHistory(ctx, summary.SessionID);
  if (!history) {
    Log().Warn("Failed to get session enrichment history", {{"error", history.error()}});
  } else {
    for (const auto& version : *history) {
      // The baseline is the version the thread last showed, which can be several versions back
      // when updates were missed. If the history cannot be read, or that version is absent or has
      // no ids, the baseline stays empty and every current exchange counts as new.
      if (version.Version != thread.LastVersion) continue;
      if (version.ExchangeIDs) previous = *version.ExchangeIDs;
      break;
    }
  }
  const std::vector<std::string> current =
      summary.ExchangeIDs ? *summary.ExchangeIDs : std::vector<std::string>{};
  std::vector<std::string> fresh;
  if (previous.empty()) {
    fresh = current;
  } else {
    const std::set<std::string> seen(previous.begin(), previous.end());
    for (const auto& id : current) {
      if (!seen.contains(id)) fresh.push_back(id);
    }
  }
  if (fresh.empty()) return;
  Log().Info("Posting new exchange replies",
             {{"sessionId", summary.SessionID}, {"count", fresh.size()}});
  // Numbers continue after the exchanges already known: with a, b known and a, b, c, d current,
  // two are new and the first gets 4 - 2 + 1 = 3. This matches the place in the session as long as
  // new ids come last in the list.
  postExchanges(ctx, fresh, thread.ThreadTS, static_cast<int>(current.size() - fresh.size()) + 1);
}

void Poster::postExchanges(const base::Context& ctx, const std::vector<std::string>& exchange_ids,
                           const std::string& thread_ts, int first_number) {
  for (size_t i = 0; i < exchange_ids.size(); ++i) {
    const std::string& exchange_id = exchange_ids[i];
    // The number comes from the position, not from the replies sent, so a skipped exchange leaves
    // a gap and the later ones keep their numbers.
    const int number = first_number + static_cast<int>(i);

    std::optional<enrichment::DecisionEnrichment> card;
    Result<std::vector<journal::Entry>> cards =
        journal_->Query(ctx, ExchangeFilter(journal::kTypeDecisionEnrichment, exchange_id));
    if (cards && !cards->empty()) {
      // The macro returns from the enclosing function on failure. Inside the lambda that ends only
      // the decoding, so one unreadable card does not stop the remaining replies.
      Result<enrichment::DecisionEnrichment> decoded = [&]() -> Result<enrichment::DecisionEnrichment> {
        QUIRN_ASSIGN_OR_RETURN(json::Json payload, json::Parse(cards->front().Payload));
        const json::Json* member = json::Find(payload, "enrichment");
        return enrichment::DecodeDecisionEnrichment(member != nullptr ? *member : json::Json());
      }();
      if (decoded) {
        card = std::move(*decoded);
      } else {
        Log().Warn("Failed to unmarshal enrichment",
                   {{"exchangeId", exchange_id}, {"error", decoded.error()}});
      }
    }
    // A failed query, an empty result and a card that did not decode all end here, and the loop
    // moves on to the next exchange.
    if (!card) {
      Log().Warn("No enrichment found for exchange", {{"exchangeId", exchange_id}});
      continue;
    }

    // One line per path, the latest change type winning.
    std::vector<enrichment::FileChange> changes;
    Result<std::vector<journal::Entry>> files =
        journal_->Query(ctx, ExchangeFilter(journal::kTypeFileChange, exchange_id));
    // A failed query leaves the list empty, and the reply is still posted without its file line.
    if (files) {
      for (const journal::Entry& e : *files) {
        if (e.FilePath.empty()) continue;
        auto it = std::find_if(changes.begin(), changes.end(),
                               [&](const auto& c) { return c.FilePath == e.FilePath; });
        if (it != changes.end()) {
          // Entries arrive oldest first, so overwriting keeps the latest type while the path stays
          // where it was first seen. Create a, modify b, delete a gives a deleted, then b
          // modified.
          it->ChangeType = e.ChangeType;
        } else {
          changes.push_back(enrichment::FileChange{.FilePath = e.FilePath, .ChangeType = e.ChangeType});
        }
      }
    }

    const FormattedMessage reply = FormatExchangeEnrichment(*card, number, changes);
    Result<std::string> ts = client_.PostReply(ctx, thread_ts, reply.Text, reply.Blocks);
    if (!ts) {
      Log().Error("Failed to post exchange reply",
                  {{"exchangeId", exchange_id}, {"error", ts.error()}});
      continue;
    }
    Log().Info("Posted exchange threaded reply",
               {{"exchangeNumber", number}, {"exchangeId", exchange_id}, {"messageTs", *ts}});
  }
}

}  // namespace quirn::slack
