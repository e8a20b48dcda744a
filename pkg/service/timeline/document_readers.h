// What the service manager reads out of the CRDT documents for other
// components: the fill of the side trace database, the session of an
// exchange, and an exchange's title for its snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/crdt/document.h"
#include "pkg/service/provenance/ambrel_db.h"

namespace quirn::service {

// Sessions are read in pages of this many.
inline constexpr int64_t kSessionPageSize = 50;

using SessionLister = std::function<Result<crdt::SessionPage>(
    const base::Context& ctx, const std::string& episode, int64_t limit, int64_t offset)>;

// Writes every session and exchange of the episode's session documents into
// the side database; failures are logged and the fill goes on (a failed
// listing ends it). `clock` stamps sessions whose start does not parse.
void PopulateAmbrelDB(const base::Context& ctx, AmbrelDB& db, const SessionLister& list,
                      const std::string& episode, base::Clock& clock);

struct ExchangeSession {
  std::string SessionID{};
  std::string AgentType{};
};

// The session and agent of the exchange, from the first file (in listing
// order) whose history names it.
Result<ExchangeSession> FindExchangeSession(crdt::Manager& crdt, const std::string& episode,
                                            const std::string& exchange_id);

// The session's title for the exchange, else its prompt cut to 60 bytes;
// empty when neither is found. Errors are never reported.
std::string ExchangeTitle(const base::Context& ctx, crdt::Manager& crdt, const std::string& episode,
                          const std::string& exchange_id, const std::string& session_id);

// `text` trimmed; when longer than `max` bytes, cut at its last space within
// the first `max` bytes if that lies past the middle, else at `max` (never
// inside a character), followed by "...".
std::string truncatePrompt(std::string_view text, size_t max);

}  // namespace quirn::service
