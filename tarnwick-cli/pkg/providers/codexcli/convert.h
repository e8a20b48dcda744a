// Conversion of one Codex CLI session file into the shared session schema.
// Prompts, replies and reasoning come only from "event_msg" records, tool
// calls and their results only from "response_item" records, so no text is
// taken twice.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "tarnwick-cli/pkg/providers/codexcli/store.h"
#include "tarnwick-cli/pkg/spi/provider.h"
#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace tarnwick::codexcli {

inline constexpr const char* kProviderID = "codex-cli";
inline constexpr const char* kProviderName = "Codex CLI";
inline constexpr const char* kProviderVersion = "unknown";

// Reads, converts and wraps one session; none (and no error) when the file
// holds no records. With `debug_raw` the records are also dumped. Lasting
// problems of the file are logged once per change through `problems` (may be
// null).
quirn::Result<std::optional<spi::AgentChatSession>> processSessionToAgentChat(
    const codexSessionInfo& info, const std::string& workspace_root, bool debug_raw,
    log::ProblemLog* problems = nullptr);

// The session of `records`; the header's cwd is the workspace root when
// `workspace_root` is empty. Relative paths of tool calls are taken in the
// session's working directory (the header's cwd, then each turn's), which
// for a session started in a subfolder is not the workspace root.
quirn::Result<schema::SessionData> GenerateAgentSession(const std::vector<nlohmann::json>& records,
                                                        const std::string& workspace_root,
                                                        log::ProblemLog* problems = nullptr);

struct SessionMetadataFields {
  std::string session_id;
  std::string created_at;
  std::string cwd;
};
quirn::Result<SessionMetadataFields> extractSessionMetadata(
    const std::vector<nlohmann::json>& records);

// The exchanges in conversation order, not yet numbered.
std::vector<schema::Exchange> buildExchangesFromRecords(const std::vector<nlohmann::json>& records,
                                                        const std::string& workspace_root,
                                                        log::ProblemLog* problems = nullptr);

// The tool class of a Codex CLI tool name.
std::string toolTypeFor(std::string_view name);

// The files one tool call touched, without repeats, in order of appearance.
// Relative paths are taken in the input's "workdir", else in `cwd` (the
// session's working directory; empty: the workspace root). A "command" given
// as a list of words yields the paths of its script or patch.
std::vector<std::string> extractPathHints(std::string_view name, const nlohmann::json& input,
                                          std::string_view raw_input,
                                          std::string_view workspace_root,
                                          std::string_view cwd = "");

std::optional<schema::Usage> extractUsageFromTokenCount(const nlohmann::json& payload);

// The text of the first user prompt, or empty.
std::string findFirstUserMessage(const std::vector<nlohmann::json>& records);

// Writes each record as <n>.json into the session's debug folder under
// `project_root`. Earlier files are not removed.
quirn::Status writeDebugRawFiles(const std::string& project_root, const std::string& session_id,
                                 const std::vector<nlohmann::json>& records);

}  // namespace tarnwick::codexcli
