// The Factory Droid CLI provider (registry id droid).
#pragma once

#include <memory>
#include <string>

#include "tarnwick-cli/pkg/providers/droidcli/convert.h"
#include "tarnwick-cli/pkg/spi/provider.h"

namespace tarnwick::droidcli {

class Provider : public spi::Provider {
 public:
  // Whether the agent's program runs and which version it reports (see
  // check.h); never fails as a whole.
  spi::CheckResult Check(const std::string& custom_command) override;
  // Whether the agent's store holds sessions of the project; with
  // `help_output` and none, tells the user where it looked.
  bool DetectAgent(const std::string& project_path, bool help_output) override;
  quirn::Result<std::vector<spi::SessionMetadata>> ListAgentChatSessions(
      const std::string& project_path) override;
  quirn::Result<std::vector<spi::AgentChatSession>> GetAgentChatSessions(
      const std::string& project_path, bool debug_raw, spi::ProgressCallback progress) override;
  quirn::Result<std::optional<spi::AgentChatSession>> GetAgentChatSession(
      const std::string& project_path, const std::string& session_id, bool debug_raw) override;
  // Runs Factory Droid in the foreground (exec.h); with a callback,
  // watchSessions delivers the project's sessions meanwhile in a task of its
  // own, which is cancelled and joined before it returns. Without one the
  // run's result comes back as it is.
  quirn::Status ExecAgentAndWatch(const quirn::base::Context& ctx, const std::string& project_path,
                                  const std::string& custom_command,
                                  const std::string& resume_session_id, bool debug_raw,
                                  spi::SessionCallback callback) override;
  std::string Name() const override { return kProviderName; }
  // Delivers every Droid session of the project at start and each one again
  // when its file changes, until the context ends; then returns the
  // context's error. Without a callback fails at once with "session callback
  // is required".
  quirn::Status WatchAgent(const quirn::base::Context& ctx, const std::string& project_path,
                           bool debug_raw, spi::SessionCallback callback) override;
};

std::shared_ptr<spi::Provider> NewProvider();

// The two help lines when the store holds no session of the project.
void printDetectionHelp();
// The session's title, else its first non-blank user text, as a readable name.
std::string generateDroidSessionName(const fdSession& session);
// The listing row of a session file; none for a session without blocks.
quirn::Result<std::optional<spi::SessionMetadata>> extractDroidSessionMetadata(
    const std::string& path);
// The newest session file named `session_id`, with or without its extension;
// "" when there is none.
quirn::Result<std::string> findSessionFileByID(const std::string& session_id);

}  // namespace tarnwick::droidcli
