// One Slack thread per agent session: the header follows the session's
// newest summary (posted once, edited in place after), and each exchange new
// since the version last shown gets a threaded reply. Which thread belongs to
// which session, at which version, is the journal's Slack thread record.
//
// Outbox workers call HandleSessionUpdate concurrently. The handling of one
// session is serialised, from the thread lookup to the record write, so two
// workers never post two headers for it; other sessions go on in parallel.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/enrichment/records.h"
#include "pkg/journal/journal.h"
#include "pkg/slack/client.h"
#include "pkg/slack/keyed_mutex.h"

namespace quirn::slack {

struct PosterSettings {
  std::string APIBase = std::string(kDefaultAPIBase);
  std::chrono::nanoseconds Timeout = kDefaultTimeout;
  // The limit of the post that opens a session's thread.
  std::chrono::nanoseconds PostTimeout = kDefaultPostTimeout;
  std::shared_ptr<base::Clock> Clock{};  // null: the real clock
};

class Poster {
 public:
  Poster(Client client, std::shared_ptr<journal::Journal> journal,
         std::shared_ptr<enrichment::SessionHistoryReader> sessions, bool post_exchange_details,
         std::shared_ptr<base::Clock> clock);

  // Handles the payload of one "crdt.session"/"enrichment_updated" message.
  // Every failure is logged; the result is always success, so the outbox
  // never offers a message again because of Slack.
  Status HandleSessionUpdate(const base::Context& ctx, std::string_view payload);

 private:
  std::string getSessionStatus(const base::Context& ctx,
                               const enrichment::SessionEnrichment& summary) const;
  void createSessionThread(const base::Context& ctx, const enrichment::SessionEnrichment& summary);
  // A header whose post timed out: it may be in the channel all the same.
  struct UnconfirmedHeader {
    std::string Text;
    base::Time PostedAt;
    int64_t Version = 0;
  };
  std::optional<PostedMessage> findHeader(const base::Context& ctx, const std::string& session_id,
                                          const UnconfirmedHeader& header) const;
  void updateSessionThread(const base::Context& ctx, const enrichment::SessionEnrichment& summary,
                           const journal::SlackThread& thread);
  void postNewExchangeReplies(const base::Context& ctx,
                              const enrichment::SessionEnrichment& summary,
                              const journal::SlackThread& thread);
  void postExchanges(const base::Context& ctx, const std::vector<std::string>& exchange_ids,
                     const std::string& thread_ts, int first_number);

  Client client_;
  std::shared_ptr<journal::Journal> journal_;
  std::shared_ptr<enrichment::SessionHistoryReader> sessions_;
  bool post_exchange_details_;
  std::shared_ptr<base::Clock> clock_;

  // One lock per session being handled.
  KeyedMutex session_locks_;
  std::mutex unconfirmed_mu_;
  std::map<std::string, UnconfirmedHeader> unconfirmed_;  // by session id
};

// Checks the arguments in this order: token, channel, journal, sessions.
Result<std::shared_ptr<Poster>> NewPoster(std::shared_ptr<journal::Journal> journal,
                                          std::shared_ptr<enrichment::SessionHistoryReader> sessions,
                                          const std::string& token, const std::string& channel,
                                          bool post_exchange_details,
                                          PosterSettings settings = {});

}  // namespace quirn::slack
