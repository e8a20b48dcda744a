// What the service manager reads out of the CRDT documents for other
// components: the session of an exchange, and an exchange's title for its
// snapshot.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/crdt/document.h"

namespace quirn::service {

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
