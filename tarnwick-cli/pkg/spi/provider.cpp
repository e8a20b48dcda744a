#include "tarnwick-cli/pkg/spi/provider.h"

#include <fmt/format.h>

namespace tarnwick::spi {

nlohmann::ordered_json ToJson(const SessionMetadata& metadata) {
  return nlohmann::ordered_json{{"session_id", metadata.SessionID},
                                {"created_at", metadata.CreatedAt},
                                {"slug", metadata.Slug},
                                {"name", metadata.Name}};
}

quirn::Error WatchOnlyProvider::NotImplemented(std::string_view operation) const {
  return quirn::Error(fmt::format("{}: {} is not implemented", Name(), operation));
}

CheckResult WatchOnlyProvider::Check(const std::string&) {
  CheckResult result;
  result.ErrorMessage = NotImplemented("Check").message();
  return result;
}

bool WatchOnlyProvider::DetectAgent(const std::string&, bool) { return false; }

quirn::Status WatchOnlyProvider::ExecAgentAndWatch(const quirn::base::Context&, const std::string&,
                                                   const std::string&, const std::string&, bool,
                                                   SessionCallback) {
  return quirn::Fail(NotImplemented("ExecAgentAndWatch"));
}

quirn::Result<std::optional<AgentChatSession>> WatchOnlyProvider::GetAgentChatSession(
    const std::string&, const std::string&, bool) {
  return quirn::Fail(NotImplemented("GetAgentChatSession"));
}

quirn::Result<std::vector<AgentChatSession>> WatchOnlyProvider::GetAgentChatSessions(
    const std::string&, bool, ProgressCallback) {
  return quirn::Fail(NotImplemented("GetAgentChatSessions"));
}

quirn::Result<std::vector<SessionMetadata>> WatchOnlyProvider::ListAgentChatSessions(
    const std::string&) {
  return quirn::Fail(NotImplemented("ListAgentChatSessions"));
}

}  // namespace tarnwick::spi
