// The contract between the agent providers and their users: a Provider finds
// its agent's session store for a project, converts each session into the
// shared schema and hands it over as an AgentChatSession.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace tarnwick::spi {

// What a provider delivers: the whole session as it now stands.
struct AgentChatSession {
  std::string SessionID;
  std::string CreatedAt;
  std::string Slug;  // may be empty
  // Built anew for every delivery; receivers ignore a delivery without it.
  std::shared_ptr<schema::SessionData> SessionData;
  std::string RawData;  // the source records in the agent's own format
};

struct CheckResult {
  bool Success = false;
  std::string Version;
  std::string Location;  // where the agent's tool was found
  std::string ErrorMessage;
};

// A listing row, without conversion.
struct SessionMetadata {
  std::string SessionID;
  std::string CreatedAt;
  std::string Slug;
  std::string Name;
};

// {"session_id", "created_at", "slug", "name"}.
nlohmann::ordered_json ToJson(const SessionMetadata& metadata);

// Called from the provider's own tasks, possibly several at once.
using SessionCallback = std::function<void(const AgentChatSession&)>;
// (sessions handled so far, total), after each session of a bulk load.
using ProgressCallback = std::function<void(int, int)>;

class Provider {
 public:
  virtual ~Provider() = default;

  // Whether the agent's tool runs; `custom_command` empty for its default.
  virtual CheckResult Check(const std::string& custom_command) = 0;
  // Whether the agent has session data for the project; with `verbose` and
  // nothing found, guidance is printed for the user.
  virtual bool DetectAgent(const std::string& project_path, bool verbose) = 0;
  // Runs the agent's own tool and delivers its sessions while it runs.
  virtual quirn::Status ExecAgentAndWatch(const quirn::base::Context& ctx,
                                          const std::string& project_path,
                                          const std::string& custom_command,
                                          const std::string& resume_session_id, bool debug_raw,
                                          SessionCallback callback) = 0;
  // None (and no error) for a session that does not exist.
  virtual quirn::Result<std::optional<AgentChatSession>> GetAgentChatSession(
      const std::string& project_path, const std::string& session_id, bool debug_raw) = 0;
  // `progress` may be empty.
  virtual quirn::Result<std::vector<AgentChatSession>> GetAgentChatSessions(
      const std::string& project_path, bool debug_raw, ProgressCallback progress) = 0;
  virtual quirn::Result<std::vector<SessionMetadata>> ListAgentChatSessions(
      const std::string& project_path) = 0;
  // The display name, e.g. "Claude Code".
  virtual std::string Name() const = 0;
  // Blocks for the whole watch, delivering every new or changed session of
  // the project whole; returns the context's error once it ends, or a set-up
  // error at once.
  virtual quirn::Status WatchAgent(const quirn::base::Context& ctx, const std::string& project_path,
                                   bool debug_raw, SessionCallback callback) = 0;
};

}  // namespace tarnwick::spi
