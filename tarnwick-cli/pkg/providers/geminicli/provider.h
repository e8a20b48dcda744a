// The Gemini CLI provider (registry id gemini).
#pragma once

#include <memory>
#include <string>

#include "tarnwick-cli/pkg/providers/geminicli/convert.h"
#include "tarnwick-cli/pkg/providers/geminicli/discovery.h"
#include "tarnwick-cli/pkg/spi/provider.h"

namespace tarnwick::geminicli {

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
  // Runs Gemini CLI in the foreground (exec.h) while WatchGeminiProject
  // delivers the project's sessions; the watch is stopped before it returns
  // the run's result unchanged.
  quirn::Status ExecAgentAndWatch(const quirn::base::Context& ctx, const std::string& project_path,
                                  const std::string& custom_command,
                                  const std::string& resume_session_id, bool debug_raw,
                                  spi::SessionCallback callback) override;
  std::string Name() const override { return kProviderName; }
  // Delivers the project's sessions at start and each one again when its chat
  // files change, until the context ends; then returns its error.
  quirn::Status WatchAgent(const quirn::base::Context& ctx, const std::string& project_path,
                           bool debug_raw, spi::SessionCallback callback) override;
};

std::shared_ptr<spi::Provider> NewProvider();

// The help for a project folder that could not be resolved, by the kind of
// the missing folder.
void printGeminiDetectionHelp(const quirn::Error& failure);
// The listing row of a session from its first user message with text; none
// without one. An empty slug becomes "gemini-session".
std::optional<spi::SessionMetadata> extractGeminiSessionMetadata(const GeminiSession& session);

}  // namespace tarnwick::geminicli
