/*
 * Turns the failure word from the Codex version check into the help text shown to the user. Each
 * known word returns its own text at once, and whatever is left falls through to a general
 * message, so a new word works without a change here but gets only general advice.
 */
#include "tarnwick-cli/pkg/providers/codexcli/check_messages.h"

#include <fmt/format.h>

namespace tarnwick::codexcli {

// `is_custom_command` matters only for "not_found", and `stderr_output` only for the general
// message; the other texts leave them out.
std::string buildCheckErrorMessage(std::string_view error_type, std::string_view command_path,
                                   bool is_custom_command, std::string_view stderr_output) {
  if (error_type == "not_found") {
    if (is_custom_command) {
      return fmt::format(
          "  🔍 Could not find Codex CLI at: {}\n\n"
          "  💡 Here's how to fix this:\n\n"
          "     • Double-check the custom command/path you provided\n"
          "     • Ensure the file exists and is executable\n"
          "     • If the binary lives elsewhere, point to it with an absolute path\n",
          command_path);
    }
    // These are fmt format strings, so a literal brace added to the advice must be doubled. The
    // parentheses in $(npm bin -g) need no escaping.
    return fmt::format(
        "  🔍 Could not find Codex CLI at: {}\n\n"
        "  💡 Here's how to fix this:\n\n"
        "     1. Check common installation locations:\n"
        "        • Homebrew: /opt/homebrew/bin/codex (installed via `brew install codex`)\n"
        "        • npm: $(npm bin -g)/codex (installed via `npm install -g codex`)\n\n"
        "     2. If it's already installed, try:\n"
        "        • Check if 'codex' is in your PATH",
        command_path);
  }
  if (error_type == "permission_denied") {
    // The index in {0} lets one argument fill both places; a plain {} twice would need the path
    // passed twice.
    return fmt::format(
        "  🔒 Permission denied when trying to run: {0}\n\n"
        "  💡 Try the following:\n"
        "     • Ensure the binary is executable: chmod +x {0}\n"
        "     • Run the command manually to confirm it works outside Tarnwick\n",
        command_path);
  }
  if (error_type == "no_output") {
    return fmt::format(
        "  ⚠️  No version information from codex\n\n"
        "  🤔 The command ran but produced no output\n"
        "  ❓ Expected: Version information from codex\n\n"
        "  💡 Please verify you're pointing at the Codex CLI binary:\n"
        "     • Try running '{} --version' directly\n"
        "     • If you use a wrapper script, put the real codex binary on your PATH\n",
        command_path);
  }
  std::string message = fmt::format("  ⚠️  Error running '{} --version'\n", command_path);
  // Skipped when stderr is empty, so no bare "Error details:" label appears. The newline that
  // opens the next piece keeps the blank line before the tips in both cases.
  if (!stderr_output.empty()) message += fmt::format("  📋 Error details: {}\n", stderr_output);
  message += fmt::format(
      "\n  💡 Troubleshooting tips:\n"
      "     • Make sure the Codex CLI is correctly installed\n"
      "     • Try running 'codex --version' directly in your terminal\n"
      "     • Check {} for installation help\n",
      kCodexQuickstartURL);
  return message;
}

}  // namespace tarnwick::codexcli
