/*
 * Turns the error type of a failed Cursor CLI check into a help text of several lines for the
 * user. Three types have a text of their own, and whatever else comes in gets a general one, so a
 * new type needs no change here to give a usable message. Only the general text shows what the
 * program wrote to stderr.
 */
#include "tarnwick-cli/pkg/providers/cursorcli/check_messages.h"

#include <fmt/format.h>

namespace tarnwick::cursorcli {

std::string buildCheckErrorMessage(std::string_view error_type, std::string_view command_path,
                                   bool is_custom_command, std::string_view stderr_output) {
  if (error_type == "not_found") {
    // A path the user gave is questioned as a path; for the default command the advice is about
    // installing the CLI and about PATH.
    if (is_custom_command) {
      // The numbered {0} lets one argument fill both places; a plain {} would ask for a second
      // argument.
      return fmt::format(
          "  🔍 Could not find Cursor CLI at: {0}\n\n"
          "  💡 Here's how to fix this:\n\n"
          "     The specified path doesn't exist. Please check:\n"
          "     • Is cursor-agent installed at {0}?\n"
          "     • Did you type the path correctly?",
          command_path);
    }
    return fmt::format(
        "  🔍 Could not find Cursor CLI at: {}\n\n"
        "  💡 Here's how to fix this:\n\n"
        "     1. Make sure the Cursor CLI is installed:\n"
        "        • Visit {} to download and install the Cursor CLI\n\n"
        "     2. If it's already installed, try:\n"
        "        • Check if 'cursor-agent' is in your PATH",
        command_path, kCursorCLIInstallURL);
  }
  if (error_type == "permission_denied") {
    return fmt::format(
        "  🔒 Permission denied when trying to run: {0}\n\n"
        "  💡 Here's how to fix this:\n"
        "     • Check file permissions: chmod +x {0}\n"
        "     • Try running with elevated permissions if needed",
        command_path);
  }
  // This text leaves out the command path and the stderr output, since the program did run.
  if (error_type == "no_output") {
    return fmt::format(
        "  ⚠️  No version information from cursor-agent\n\n"
        "  🤔 The command ran but produced no output\n"
        "  ❓ Expected: Version information from cursor-agent\n\n"
        "  💡 This might not be the correct cursor-agent. Please check:\n"
        "     • Is this the Cursor CLI agent?\n"
        "     • Try running 'cursor-agent --version' manually\n"
        "     • Visit {} for installation help",
        kCursorCLIInstallURL);
  }
  std::string message = "  ⚠️  Error running 'cursor-agent --version'\n";
  // With empty stderr the details line is left out rather than shown blank.
  if (!stderr_output.empty()) message += fmt::format("  📋 Error details: {}\n", stderr_output);
  message += fmt::format(
      "\n  💡 Troubleshooting tips:\n"
      "     • Make sure the Cursor CLI is properly installed\n"
      "     • Try running 'cursor-agent --version' directly in your terminal\n"
      "     • Check {} for installation help",
      kCursorCLIInstallURL);
  return message;
}

}  // namespace tarnwick::cursorcli
