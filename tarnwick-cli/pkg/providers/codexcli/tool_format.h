// Markdown for Codex CLI tool calls: a one-line summary and a body for shell
// commands, patches, plan updates and image views, followed by the call's
// result text.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace tarnwick::codexcli {

// Results longer than this are cut.
inline constexpr size_t kMaxToolOutputBytes = 5000;
// Custom-call inputs longer than this are cut.
inline constexpr size_t kMaxCustomInputBytes = 200;

// A shell tool's "command" given as a list of words, as older Codex CLI
// versions pass it: a shell running a script (["bash", "-lc", script]; also
// sh and zsh, with -c or -lc) or a patch (["apply_patch", patch]).
struct ArgvCommand {
  enum class Kind { kScript, kPatch };
  Kind kind = Kind::kScript;
  std::string text;
};
// None for any other value (a text, or a list that is neither form).
std::optional<ArgvCommand> commandFromArgv(const nlohmann::json& command);

// (summary, body); either may be empty. For "shell_command" and
// "exec_command" an input holding "cmd" but no "command" gets "command" as a
// copy of "cmd". A "shell" command is shown like theirs, a script or patch
// given as a list of words as the script or the patch. A result is shown
// from its "raw" text, or from the "output" text (and "metadata"
// "exit_code") of a result that older versions wrote as JSON text.
// `workspace_root` is not used. Never fails.
std::pair<std::string, std::string> formatToolWithSummary(schema::ToolInfo& tool,
                                                          std::string_view workspace_root);

// The body of a function call ("view_image", "update_plan"); empty for any
// other name or input text that is not a JSON object.
std::string formatToolCall(std::string_view name, std::string_view input_json);

// The body of a free-form call; a patch for "apply_patch".
std::string formatCustomToolCall(std::string_view name, std::string_view input);

// (inline command for the summary, bash block for the body): a one-line
// "command" gives the first, a multi-line one the second, anything else neither.
std::pair<std::string, std::string> formatShellWithSummary(std::string_view input_json);

std::string formatViewImage(std::string_view name, std::string_view input_json);
// "**Agent task list:**" and one check-box line per step.
std::string formatUpdatePlan(std::string_view name, std::string_view input_json);

// One "**Add: `path`**" section with a diff block per file of the patch.
std::string formatApplyPatch(std::string_view name, std::string_view patch);
// Appends one file's section; nothing when `lines` is empty.
void writePatchSection(std::string& out, std::string_view operation, std::string_view path,
                       std::string_view lines);

}  // namespace tarnwick::codexcli
