#include "pkg/service/timeline/document_readers.h"

#include <utility>

#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/log/log.h"

namespace quirn::service {
namespace {

constexpr size_t kTitlePromptBytes = 60;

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
      if (!session.Exchanges.empty()) {
        const crdt::SessionExchange& first = session.Exchanges.front();
        row.AgentType = first.AgentType;
        row.ActorHost = first.ActorHost;
        row.ActorUsername = first.ActorUsername;
      }
      if (Status st = db.UpsertSession(row); !st) {
        logger.Error("Failed to upsert session",
                     {{"sessionId", session.SessionID}, {"error", st.error()}});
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

Result<ExchangeSession> FindExchangeSession(crdt::Manager& crdt, const std::string& episode,
                                            const std::string& exchange_id) {
  auto paths = crdt.ListDocumentPaths(episode);
  if (!paths) return Fail(Wrap(paths.error(), "failed to list documents"));
  for (const std::string& path : *paths) {
    auto history = crdt.GetFileHistoryPaginated(episode, path, 0);
    if (!history) continue;
    for (const crdt::History& entry : history->History) {  // newest first
      if (entry.ExchangeID == exchange_id) return ExchangeSession{entry.SessionID, entry.AgentType};
    }
  }
  return Failf("exchange {} not found in CRDT", exchange_id);
}

std::string ExchangeTitle(const base::Context& ctx, crdt::Manager& crdt, const std::string& episode,
                          const std::string& exchange_id, const std::string& session_id) {
  if (!session_id.empty()) {
    auto session = crdt.GetSessionEnrichment(ctx, episode, session_id);
    if (session && *session) {
      auto it = (*session)->ExchangeEnrichments.find(exchange_id);
      if (it != (*session)->ExchangeEnrichments.end() && !it->second.Title.empty()) {
        return it->second.Title;
      }
    }
  }
  auto exchange = crdt.GetExchange(episode, exchange_id);
  if (exchange && *exchange && !(*exchange)->UserPrompt.empty()) {
    return truncatePrompt((*exchange)->UserPrompt, kTitlePromptBytes);
  }
  return "";
}

std::string truncatePrompt(std::string_view text, size_t max) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.size() <= max) return std::string(trimmed);
  const std::string_view head = trimmed.substr(0, max);
  const size_t space = head.rfind(' ');
  if (space != std::string_view::npos && space > max / 2) {
    return std::string(head.substr(0, space)) + "...";
  }
  // A byte cut may fall inside a character; the title must stay text.
  return std::string(base::CutAtCharBoundary(trimmed, max)) + "...";
}

}  // namespace quirn::service
