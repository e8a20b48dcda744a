/*
 * Composes a multi-line help text from the error class, testing the known classes in turn and
 * ending with a general text for any other string. Nothing is printed here; the caller gets the
 * text back. The not-found and permission texts show the command path, while the other two show
 * the program's output instead.
 */
#include "tarnwick-cli/pkg/providers/claudecode/check_messages.h"

#include <fmt/format.h>

#include "pkg/base/strings.h"

namespace tarnwick::claudecode {

std::string buildCheckErrorMessage(std::string_view error_type, std::string_view command_path,
                                   bool is_custom_command, std::string_view stderr_output) {
  if (error_type == "not_found") {
    // A path the user chose calls for checking that path; without one, the advice is about
    // installing the program and about PATH.
    if (is_custom_command) {
      return fmt::format(
          "  🔍 Could not find Claude Code at: {0}\n\n"
          "  💡 Here's how to fix this:\n\n"
          "     The specified path doesn't exist. Please check:\n"
          "     • Is Claude Code installed at {0}?\n"
          "     • Did you type the path correctly?",
          command_path);
    }
    return fmt::format(
        "  🔍 Could not find Claude Code at: {}\n\n"
        "  💡 Here's how to fix this:\n\n"
        "     1. Make sure Claude Code is installed:\n"
        "        • Visit {}\n\n"
        "     2. If it's already installed, try:\n"
        "        • Check if 'claude' is in your PATH",
        command_path, kClaudeQuickstartURL);
  }
  if (error_type == "permission_denied") {
    // The path is used twice, hence the numbered placeholder. It ends up inside a command to copy,
    // such as "chmod +x /opt/claude", so a caller should pass the actual file where it knows it,
    // as Check does.
    return fmt::format(
        "  🔒 Permission denied when trying to run: {0}\n\n"
        "  💡 Here's how to fix this:\n"
        "     • Check file permissions: chmod +x {0}\n"
        "     • Try running with elevated permissions if needed",
        command_path);
  }
  if (error_type == "unexpected_output") {
    // The output is trimmed here because Check passes it raw, and its closing line feed would
    // otherwise add an extra empty line.
    return fmt::format(
        "  ⚠️  Unexpected output from 'claude -v': {}\n\n"
        "  💡 This might not be Claude Code. Expected output containing '(Claude Code)'.\n"
        "     • Make sure you have Claude Code installed, not a different 'claude' command\n"
        "     • Visit {} for installation",
        quirn::base::TrimSpace(stderr_output), kClaudeQuickstartURL);
  }
  std::string message = "  ⚠️  Error running 'claude -v'\n";
  // With no output the details line is left out. Unlike the branch above, this one inserts the
  // text untrimmed, so Check trims it beforehand.
  if (!stderr_output.empty()) message += fmt::format("  📋 Error details: {}\n", stderr_output);
  message += fmt::format(
      "\n  💡 Troubleshooting tips:\n"
      "     • Make sure Claude Code is properly installed\n"
      "     • Try running 'claude -v' directly in your terminal\n"
      "     • Check {} for installation help",
      kClaudeQuickstartURL);
  return message;
}

}  // namespace tarnwick::claudecode
