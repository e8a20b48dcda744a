/*
 * Copies an episode's sessions from a paged listing into the side database. Each session row is
 * written before its exchanges, and its agent and actor come from its first exchange. A failed
 * write is logged and skipped, while a failed listing stops the loop; either way the closing log
 * line gives the counts of successful writes. As the writes are upserts, the fill can be repeated
 * over the same data.
 */
#include "pkg/service/provenance/ambrel_db_populate.h"

#include "pkg/base/time.h"
#include "pkg/log/log.h"

namespace quirn::service {
namespace {

// Falls back to the clock for an empty or unparsable start. The upsert overwrites started_at, so
// such a session gets a new start time at each fill.
base::Time StartedAt(const std::string& text, base::Clock& clock) {
  if (!text.empty()) {
    if (auto parsed = base::ParseRFC3339(text)) return *parsed;
  }
  return clock.Now();
}

}  // namespace

void PopulateAmbrelDB(const base::Context& ctx, AmbrelDB& db, const SessionLister& list,
                      const std::string& episode, base::Clock& clock) {
  log::Logger logger = log::Default().With("component", "ambreldb");
  logger.Info("Starting AmbrelDB population from CRDTs", {{"episode", episode}});
  int64_t sessions = 0;
  int64_t exchanges = 0;
  // The offset grows by the page size, not by the number of sessions received, so the lister has
  // to fill every page but the last.
  for (int64_t offset = 0;; offset += kSessionPageSize) {
    auto page = list(ctx, episode, kSessionPageSize, offset);
    if (!page) {
      logger.Error("Failed to list sessions from CRDT",
                   {{"error", page.error()}, {"offset", offset}});
      break;
    }
    for (const crdt::Session& session : page->Sessions) {
      DBSession row;
      row.SessionID = session.SessionID;
      row.StartedAt = StartedAt(session.StartedAt, clock);
      // A session without exchanges is still stored, with these three fields left empty.
      if (!session.Exchanges.empty()) {
        const crdt::SessionExchange& first = session.Exchanges.front();
        row.AgentType = first.AgentType;
        row.ActorHost = first.ActorHost;
        row.ActorUsername = first.ActorUsername;
      }
      if (Status st = db.UpsertSession(row); !st) {
        logger.Error("Failed to upsert session",
                     {{"sessionId", session.SessionID}, {"error", st.error()}});
        // Skips the session's exchanges as well, so none is written for a session whose row
        // failed.
        continue;
      }
      ++sessions;
      for (size_t i = 0; i < session.Exchanges.size(); ++i) {
        const crdt::SessionExchange& ex = session.Exchanges[i];
        DBExchange exchange{.ExchangeID = ex.ExchangeID,
                            .SessionID = session.SessionID,
                            .Index = static_cast<int64_t>(i),
                            .Timestamp = ex.Timestamp,
                            .AgentType = ex.AgentType,
                            .AgentModel = ex.AgentModel,
                            .ActorHost = ex.ActorHost,
                            .ActorUsername = ex.ActorUsername,
                            .UserPrompt = ex.UserPrompt,
                            .AgentReply = ex.AgentReply};
        if (Status st = db.UpsertExchange(exchange); !st) {
          logger.Error("Failed to upsert exchange",
                       {{"exchangeId", ex.ExchangeID}, {"error", st.error()}});
          continue;
        }
        ++exchanges;
      }
    }
    if (!page->HasMore) break;
  }
  logger.Info("AmbrelDB population complete",
              {{"sessions", sessions}, {"exchanges", exchanges}, {"episode", episode}});
}

}  // namespace quirn::service
