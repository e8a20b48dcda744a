// Converting a Cursor CLI session's records, in conversation order, into the
// shared session schema: user turns open exchanges, the agent's replies and
// every tool call become agent messages, tool results are merged into the
// call they answer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store.h"
#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace tarnwick::cursorcli {

inline constexpr const char* kProviderID = "cursor";
inline constexpr const char* kProviderName = "Cursor CLI";
inline constexpr const char* kProviderVersion = "unknown";

// The time each message was first seen, for stores that keep no times of
// their own. Message ids ("row-7", ...) come from row ids and repeat from
// one session's store to the next, so entries are keyed by session too.
class MessageTimestampCache {
 public:
  explicit MessageTimestampCache(quirn::base::Clock& clock = quirn::base::RealClock())
      : clock_(clock) {}

  // The time stored for the message; one seen for the first time is stored
  // with the clock's current time.
  quirn::base::Time Stamp(std::string_view session_id, std::string_view message_id);

 private:
  quirn::base::Clock& clock_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, quirn::base::Time, std::less<>> first_seen_;
};

// The SessionData of the records; `cache` may be null (no times are set
// then). Fails with "no blob records to process" for no records.
quirn::Result<std::shared_ptr<schema::SessionData>> GenerateAgentSession(
    const std::vector<BlobRecord>& records, std::string_view workspace_root,
    std::string_view session_id, std::string_view created_at, std::string_view slug,
    MessageTimestampCache* cache);

// Steps of the conversion, exposed for tests.
std::vector<schema::Exchange> buildExchangesFromBlobs(const std::vector<BlobRecord>& records,
                                                      std::string_view workspace_root);
std::vector<std::string> extractCursorPathHints(const nlohmann::json& args,
                                                std::string_view workspace_root);
// The ToolInfo Type of a Cursor tool name.
std::string CursorToolType(std::string_view tool_name);
void assignTimestamps(schema::SessionData& session, MessageTimestampCache* cache);

}  // namespace tarnwick::cursorcli
