/*
 * Turns a failed check's error type into the text shown to the user, with a type it does not know
 * treated like a failed version run.
 */
#include "tarnwick-cli/pkg/providers/droidcli/check_messages.h"

#include <fmt/format.h>

namespace tarnwick::droidcli {

std::string buildCheckErrorMessage(std::string_view error_type, std::string_view command_path,
                                   bool is_custom_command, std::string_view stderr_output) {
  if (error_type == "not_found") {
    // command_path appears in the text for a custom command; the default gets installation advice
    // instead, since there is no path of the user's to correct.
    if (is_custom_command) {
      return fmt::format(
          "Factory Droid CLI was not found.\n\n"
          "• Verify the custom path you provided is executable.\n"
          "• Provided command: {}\n",
          command_path);
    }
    return "Factory Droid CLI was not found.\n\n"
           "• Install the Factory CLI and ensure `droid` is on your PATH.\n";
  }
  if (error_type == "permission_denied") {
    return fmt::format(
        "Tarnwick cannot execute the Factory CLI due to permissions.\n\n"
        "Try: chmod +x {}\n",
        command_path);
  }
  std::string message = "`droid --version` failed.\n\n";
  // With no error output the heading is left out too, so the text goes straight to the closing
  // advice.
  if (!stderr_output.empty()) message += fmt::format("Error output:\n{}\n\n", stderr_output);
  message += "Run `droid --version` manually to diagnose, then retry.";
  return message;
}

}  // namespace tarnwick::droidcli
