// The installation check's explanations of a failure, for the person at the
// terminal: the likely cause and what to try next.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::geminicli {

inline constexpr std::string_view kGeminiGetStartedURL =
    "https://github.com/google-gemini/gemini-cli#quickstart";

// `error_type` is the check's class ("not_found", "permission_denied";
// anything else gets the general message).
std::string buildGeminiCheckErrorMessage(std::string_view error_type,
                                         std::string_view command_path, bool is_custom_command,
                                         std::string_view stderr_output);

}  // namespace tarnwick::geminicli
