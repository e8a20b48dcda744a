// The Codex CLI provider (registry id codex).
#pragma once

#include <memory>
#include <string>

#include "tarnwick-cli/pkg/providers/codexcli/convert.h"
#include "tarnwick-cli/pkg/spi/provider.h"

namespace tarnwick::codexcli {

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
  // Runs Codex CLI in the foreground (exec.h) while WatchForCodexSessions
  // delivers the project's sessions; the watch is stopped and its callback
  // slot cleared before it returns.
  quirn::Status ExecAgentAndWatch(const quirn::base::Context& ctx, const std::string& project_path,
                                  const std::string& custom_command,
                                  const std::string& resume_session_id, bool debug_raw,
                                  spi::SessionCallback callback) override;
  std::string Name() const override { return kProviderName; }
  // Delivers every session of the project at start and each one again when
  // its file changes, until the context ends; then returns the context's
  // error. A missing ~/.codex/sessions is waited for.
  quirn::Status WatchAgent(const quirn::base::Context& ctx, const std::string& project_path,
                           bool debug_raw, spi::SessionCallback callback) override;
};

std::shared_ptr<spi::Provider> NewProvider();

}  // namespace tarnwick::codexcli
