// Converting one parsed Claude Code session into the provider-neutral
// session schema: numbered exchanges of user and agent messages, tool calls
// with their inputs and results, token usage, the paths each tool touched,
// and the slug.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "tarnwick-cli/pkg/log/problem_log.h"
#include "tarnwick-cli/pkg/providers/claudecode/jsonl_parser.h"
#include "tarnwick-cli/pkg/spi/provider.h"
#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace tarnwick::claudecode {

inline constexpr const char* kProviderID = "claude-code";
inline constexpr const char* kProviderName = "Claude Code";
inline constexpr const char* kProviderVersion = "unknown";

// The session as SessionData; fails only without records ("session has no
// records"). An empty `workspace_root` is taken from the first record with a
// cwd. The tool inputs of `records` gain the "_cwd" key, as the tools do.
// Local slash commands, their output and /compact summaries are no prompts:
// they go to the session's metadata ("localCommands", "compactSummaries").
// A reply written as one record per content block counts its usage once.
// `problems` (may be null) keeps lasting warnings to one per change.
quirn::Result<schema::SessionData> GenerateAgentSession(std::string_view session_id,
                                                        std::span<JSONLRecord> records,
                                                        std::string_view workspace_root,
                                                        log::ProblemLog* problems = nullptr);

// The delivery for a watch callback, or nothing when the session has no
// records, only side-conversation records, or a first kept record without a
// timestamp. With `debug_raw` the records are first dumped under
// `debug_root`/.tarnwick/debug/<session id>/.
std::optional<spi::AgentChatSession> convertToAgentChatSession(
    std::string_view session_id, std::vector<JSONLRecord> records, std::string_view workspace_root,
    bool debug_raw, std::string_view debug_root = "", log::ProblemLog* problems = nullptr);

// The slug of the session's first real user prompt, or "".
std::string FileSlugFromRootRecord(std::string_view session_id,
                                   std::span<const JSONLRecord> records);
// That prompt: the first non-meta user record whose content is a non-empty
// text without "warmup" in any letter case and that is no local command or
// compaction summary; "" when there is none.
std::string findFirstUserMessage(std::string_view session_id, std::span<const JSONLRecord> records);

// "write", "read", "search", "shell", "task", "generic" or "unknown", by the
// lower-cased tool name.
std::string classifyToolType(std::string_view tool_name);

// The paths that a tool input names (path keys, path lists, a shell command),
// workspace-relative when inside the workspace, without repeats.
std::vector<std::string> extractPathHints(const nlohmann::json& input, std::string_view cwd,
                                          std::string_view workspace_root);

// The exchanges, not yet numbered.
std::vector<schema::Exchange> buildExchangesFromRecords(std::span<const JSONLRecord> records,
                                                        std::string_view workspace_root);

// Dumps every record as <n>.json into the session's emptied debug folder.
void writeDebugRawFiles(std::string_view debug_root, std::string_view session_id,
                        std::span<const JSONLRecord> records);

}  // namespace tarnwick::claudecode
