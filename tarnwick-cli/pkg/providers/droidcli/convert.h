// A parsed Droid session in the shared schema: blocks grouped into exchanges
// that each open with the user's prompt (system reminders removed), tool
// calls with their Markdown, risk summary and path hints, todo states and
// compaction summaries as messages of their own, token usage on the last
// message.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "tarnwick-cli/pkg/providers/droidcli/parser.h"
#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace tarnwick::droidcli {

inline constexpr const char* kProviderID = "droid-cli";
inline constexpr const char* kProviderName = "Factory Droid CLI";
inline constexpr const char* kProviderVersion = "unknown";

// "session is nil" without a session, "session contains no conversational
// exchanges" when no block gives a message. `workspace_root` (the project)
// serves when the session names no folder of its own or one inside it.
quirn::Result<schema::SessionData> GenerateAgentSession(const fdSession* session,
                                                        std::string_view workspace_root);

// The exchanges (ids not yet set) and the last non-empty block time.
// `session_cwd` is the folder Droid ran in, where relative paths and
// commands without a folder of their own are taken (empty: `root`).
std::pair<std::vector<schema::Exchange>, std::string> buildExchanges(
    const fdSession& session, std::string_view root, std::string_view session_cwd = "");
bool isUserBlock(const fdBlock& block);
std::optional<schema::Message> buildAgentTextMessage(const fdBlock& block);
std::optional<schema::Message> buildToolMessage(std::string_view root, const fdBlock& block,
                                                std::string_view session_cwd = "");
std::optional<schema::Message> buildTodoMessage(const fdBlock& block);
std::optional<schema::Message> buildSummaryMessage(const fdBlock& block);
std::optional<schema::ToolInfo> convertToolCallToInfo(const fdToolCall* call);
nlohmann::json todoItemsToMap(const std::vector<fdTodoItem>& items);
// The paths a tool's input names: its path keys, the files of a patch text,
// then the files its shell command writes; workspace-relative, no repeats.
std::vector<std::string> extractPathHints(const nlohmann::json& input, std::string_view root,
                                          std::string_view session_cwd = "");
// Adds `path` (taken in `base` when relative) relative to `root`, once.
void addPathHint(std::vector<std::string>& hints, std::string_view path, std::string_view root,
                 std::string_view base = "");

}  // namespace tarnwick::droidcli
