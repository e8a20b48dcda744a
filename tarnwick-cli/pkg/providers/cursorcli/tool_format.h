// Summaries and Markdown bodies for Cursor CLI tool calls: a one-line summary
// naming the tool's target, a body for the tools that write (file contents,
// replacement diffs, task lists), then the tool's result.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace tarnwick::cursorcli {

// (summary, body); either may be empty. Reads the tool's name, input and
// output; never fails.
std::pair<std::string, std::string> formatCursorToolWithSummary(const schema::ToolInfo& tool);

// Per-tool formatters, each "" when nothing applies.
std::string formatLSTool(const nlohmann::json& input);
std::string formatGlobTool(const nlohmann::json& input);
std::string formatGrepTool(const nlohmann::json& input);
std::string formatReadTool(const nlohmann::json& input);
std::string formatShellTool(const nlohmann::json& input);
std::string formatWriteTool(const nlohmann::json& input);
std::string formatDeleteTool(const nlohmann::json& input);
std::string formatStrReplaceTool(const nlohmann::json& input);
std::string formatMultiStrReplaceTool(const nlohmann::json& input);
std::string formatTodoList(const nlohmann::json& todos);

// The inner text of a <workspace_result> wrapping, trimmed.
std::string formatGrepResult(std::string_view result);
// A result text in a plain fence.
std::string formatToolResult(std::string_view result);
// A TodoWrite result without its " (id: ...)" marks.
std::string cleanTodoResult(std::string_view result);
// The code-fence language for a file path's extension.
std::string getLanguageFromExtension(std::string_view path);

}  // namespace tarnwick::cursorcli
