// The installation check's explanations of a failure, for the person at the
// terminal: the likely cause and what to try next.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::claudecode {

inline constexpr std::string_view kClaudeQuickstartURL =
    "https://docs.anthropic.com/en/docs/claude-code/quickstart";

// `error_type` is the check's class ("not_found", "permission_denied",
// "unexpected_output"; anything else gets the general message).
std::string buildCheckErrorMessage(std::string_view error_type, std::string_view command_path,
                                   bool is_custom_command, std::string_view stderr_output);

}  // namespace tarnwick::claudecode
