// The Cursor CLI provider (registry id cursor): reads the project's session
// stores under ~/.cursor/chats and watches them by polling.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick-cli/pkg/providers/cursorcli/watcher.h"
#include "tarnwick-cli/pkg/spi/provider.h"

namespace tarnwick::cursorcli {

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
  explicit Provider(WatchOptions options = {}) : options_(options) {}

  // Delivers the project's existing sessions (from up to 10 workers), then
  // runs Cursor CLI in the foreground (exec.h) while a CursorWatcher polls
  // for sessions that appear or grow; the poller is stopped, after one last
  // check, before it returns.
  quirn::Status ExecAgentAndWatch(const quirn::base::Context& ctx, const std::string& project_path,
                                  const std::string& custom_command,
                                  const std::string& resume_session_id, bool debug_raw,
                                  spi::SessionCallback callback) override;
  std::string Name() const override { return kProviderName; }

  // Reads and converts one session; none when its folder has no store.db.
  quirn::Result<std::optional<spi::AgentChatSession>> GetAgentChatSession(
      const std::string& project_path, const std::string& session_id, bool debug_raw) override;
  // Every session of the project that can be read, in folder-name order; a
  // project without Cursor chats gives an empty list.
  quirn::Result<std::vector<spi::AgentChatSession>> GetAgentChatSessions(
      const std::string& project_path, bool debug_raw, spi::ProgressCallback progress) override;

  // Sessions present at the start are delivered once they grow; new ones at
  // their first check with content.
  quirn::Status WatchAgent(const quirn::base::Context& ctx, const std::string& project_path,
                           bool debug_raw, spi::SessionCallback callback) override;

 private:
  WatchOptions options_;
};

std::shared_ptr<spi::Provider> NewProvider(WatchOptions options = {});

}  // namespace tarnwick::cursorcli
