/*
 * Turns the failure class of the Gemini CLI check into text for the terminal, with a general
 * message for classes it does not know.
 */
#include "tarnwick-cli/pkg/providers/geminicli/check_messages.h"

#include <fmt/format.h>

namespace tarnwick::geminicli {

std::string buildGeminiCheckErrorMessage(std::string_view error_type,
                                         std::string_view command_path, bool is_custom_command,
                                         std::string_view stderr_output) {
  if (error_type == "not_found") {
    // Only a custom command is quoted back. For the default name the path would tell the user
    // nothing, so the advice is about installing and PATH instead.
    if (is_custom_command) {
      return fmt::format(
          "Gemini CLI could not be found.\n\n"
          "• Verify the path you supplied actually points to the `gemini` executable.\n"
          "• Provided command: {}\n",
          command_path);
    }
    return fmt::format(
        "Gemini CLI could not be found.\n\n"
        "• Install Gemini CLI from {}\n"
        "• Ensure `gemini` is on your PATH.\n",
        kGeminiGetStartedURL);
  }
  if (error_type == "permission_denied") {
    return fmt::format(
        "Gemini CLI exists but isn't executable.\n\n"
        "• Fix permissions: `chmod +x {}`\n"
        "• Some package managers install the binary as root; run Tarnwick with a path you can "
        "execute.\n",
        command_path);
  }
  // Reached by "version_failed" and any other class. The path is not used here, and the error
  // block is left out when stderr is empty, so no bare heading appears.
  std::string message = "`gemini --version` failed.\n\n";
  if (!stderr_output.empty()) message += fmt::format("Error output:\n{}\n\n", stderr_output);
  message +=
      "• Try running `gemini --version` directly in your terminal.\n"
      "• If you upgraded recently, reinstall the CLI to refresh dependencies.\n";
  return message;
}

}  // namespace tarnwick::geminicli
