// Markdown bodies for Claude Code tool calls: one formatter per known tool
// name, followed by the tool's result text cleaned of terminal colour codes
// and system-reminder blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace tarnwick::claudecode {

// (tool name, tool input, description) -> Markdown; empty when nothing applies.
using toolFormatter =
    std::function<std::string(std::string_view, const nlohmann::json&, std::string_view)>;

// The result text that TodoWrite answers with; it is never shown.
inline constexpr std::string_view kTodoAcknowledgement =
    "Todos have been modified successfully. Ensure that you continue to use the todo list to "
    "track your progress. Please proceed with the current tasks if applicable";

// The body of one tool call. Creates the tool's input when it is absent and
// records `workspace_root` in it under "_cwd"; never fails.
std::string formatToolAsMarkdown(schema::ToolInfo& tool, std::string_view workspace_root);

// The formatter of a tool name (exact, case-sensitive), or null.
const toolFormatter* FormatterFor(std::string_view tool_name);

std::string formatBashTool(std::string_view name, const nlohmann::json& input,
                           std::string_view description);
std::string formatWriteTool(std::string_view name, const nlohmann::json& input,
                            std::string_view description);
std::string formatReadTool(std::string_view name, const nlohmann::json& input,
                           std::string_view description);
std::string formatGrepTool(std::string_view name, const nlohmann::json& input,
                           std::string_view description);
std::string formatMultiEditTool(std::string_view name, const nlohmann::json& input,
                                std::string_view description);
std::string formatTodoWriteTool(std::string_view name, const nlohmann::json& input,
                                std::string_view description);
std::string formatAskUserQuestionTool(std::string_view name, const nlohmann::json& input,
                                      std::string_view description);
// A formatter that shows the text value of `key` (WebFetch's "url",
// WebSearch's "query").
toolFormatter formatWebTool(std::string key);

// "**Agent task list:**" and one "- [X] 🔥 content" line per todo object.
std::string formatTodoList(const nlohmann::json& todos);
// The answers of an AskUserQuestion result joined with ", ", or empty.
std::string parseAskUserQuestionAnswer(std::string_view result);

// Bold on and off become "**"; every other colour code is removed.
std::string stripANSIEscapeSequences(std::string_view text);
// Removes every <system-reminder> block, then trailing white space.
std::string stripSystemReminders(std::string_view text);

// `path` as "./<rest>" when it lies inside `cwd` (compared whole element by
// whole element after cleaning both), "./" for `cwd` itself; any other path
// unchanged.
std::string makeRelativePath(std::string_view path, std::string_view cwd);

// The code-fence language of a file's extension: js, py, ts, rb and yml map
// to their language names, anything else is returned as it stands.
std::string getLanguageFromExtension(std::string_view file_path);

// "999 nanoseconds", "1.5 milliseconds", "1.5 minutes", ...
std::string formatDuration(int64_t nanoseconds);

}  // namespace tarnwick::claudecode
