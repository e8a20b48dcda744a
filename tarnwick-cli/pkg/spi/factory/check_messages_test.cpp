// Every failure explanation of the five installation checks, compared byte
// for byte: emoji, variation selectors, leading blanks and the trailing line
// feed or its absence.
#include <gtest/gtest.h>

#include <string>

#include "tarnwick-cli/pkg/providers/claudecode/check_messages.h"
#include "tarnwick-cli/pkg/providers/codexcli/check_messages.h"
#include "tarnwick-cli/pkg/providers/cursorcli/check_messages.h"
#include "tarnwick-cli/pkg/providers/droidcli/check_messages.h"
#include "tarnwick-cli/pkg/providers/geminicli/check_messages.h"

namespace tarnwick {
namespace {

using Builder = std::string (*)(std::string_view, std::string_view, bool, std::string_view);
// The shared pointer type makes the compiler check that all five builders have the same signature,
// which lets one table drive them. In the cases below this builder's messages end without a line
// feed, and its version command is quoted as 'claude -v' whatever path was given.
const Builder claudecodeMessage = claudecode::buildCheckErrorMessage;
// Mixed endings: the plain not_found text stops without a line feed, while the other cases end
// with one. Its error line quotes the path it was given, as in '/opt/x/100%-agent --version', but
// the advice below that line names plain codex.
const Builder codexcliMessage = codexcli::buildCheckErrorMessage;
// None of its messages ends in a line feed. The path appears in the not_found and
// permission_denied texts; the version command is shown as plain cursor-agent.
const Builder cursorcliMessage = cursorcli::buildCheckErrorMessage;
// The not_found and permission_denied texts end in a line feed and the version_failed ones don't,
// so the ending can't be unified without changing the expected text.
const Builder droidcliMessage = droidcli::buildCheckErrorMessage;
// This builder has a name of its own but fits the same pointer type. All of its messages in the
// table end in a line feed.
const Builder geminicliMessage = geminicli::buildGeminiCheckErrorMessage;

// One row of the table: the builder, its four arguments in calling order, and the exact text it
// must return. The strings are owned by the row and turn into string views for the duration of the
// call.
struct MessageCase {
  Builder build;
  // The failure class as text. The builders don't share one set: "unexpected_output" has a row for
  // one of them, "no_output" for two, and "version_failed" for two others.
  std::string error_type;
  std::string program;
  // Whether the user supplied the command. It is true in the not_found rows that expect advice
  // about the given path instead of installation steps.
  bool custom;
  // Output of the failed command. Empty drops the whole details section, heading included, rather
  // than leaving a blank one. "boom\nsecond line" checks that a line feed inside the text
  // survives, and "  9.9.9\n" that the unexpected_output message trims white space at both ends.
  std::string details;
  std::string expected;
};

// The path is chosen to reveal any builder that used it as part of a format string: in
// "100%-agent" printf would read "%-a" as a conversion and replace those three characters. Whole
// strings are compared, so a changed blank, emoji selector or final line feed fails the row. A new
// message or a reworded one needs its row here changed as well.
TEST(CheckMessagesTest, EveryMessageByteForByte) {
  // The program holds a "%": values go in unchanged.
  const MessageCase cases[] = {
      {claudecodeMessage, "not_found", "/opt/x/100%-agent", false, "",
       "  🔍 Could not find Claude Code at: /opt/x/100%-agent\n\n  💡 Here's how to fix this:\n\n     1. Make sure Claude Code is installed:\n        • Visit https://docs.anthropic.com/en/docs/claude-code/quickstart\n\n     2. If it's already installed, try:\n        • Check if 'claude' is in your PATH"},
      {claudecodeMessage, "not_found", "/opt/x/100%-agent", true, "",
       "  🔍 Could not find Claude Code at: /opt/x/100%-agent\n\n  💡 Here's how to fix this:\n\n     The specified path doesn't exist. Please check:\n     • Is Claude Code installed at /opt/x/100%-agent?\n     • Did you type the path correctly?"},
      {claudecodeMessage, "permission_denied", "/opt/x/100%-agent", false, "",
       "  🔒 Permission denied when trying to run: /opt/x/100%-agent\n\n  💡 Here's how to fix this:\n     • Check file permissions: chmod +x /opt/x/100%-agent\n     • Try running with elevated permissions if needed"},
      {claudecodeMessage, "unexpected_output", "/opt/x/100%-agent", false, "  9.9.9\n",
       "  ⚠️  Unexpected output from 'claude -v': 9.9.9\n\n  💡 This might not be Claude Code. Expected output containing '(Claude Code)'.\n     • Make sure you have Claude Code installed, not a different 'claude' command\n     • Visit https://docs.anthropic.com/en/docs/claude-code/quickstart for installation"},
      {claudecodeMessage, "unknown", "/opt/x/100%-agent", false, "",
       "  ⚠️  Error running 'claude -v'\n\n  💡 Troubleshooting tips:\n     • Make sure Claude Code is properly installed\n     • Try running 'claude -v' directly in your terminal\n     • Check https://docs.anthropic.com/en/docs/claude-code/quickstart for installation help"},
      {claudecodeMessage, "unknown", "/opt/x/100%-agent", false, "boom\nsecond line",
       "  ⚠️  Error running 'claude -v'\n  📋 Error details: boom\nsecond line\n\n  💡 Troubleshooting tips:\n     • Make sure Claude Code is properly installed\n     • Try running 'claude -v' directly in your terminal\n     • Check https://docs.anthropic.com/en/docs/claude-code/quickstart for installation help"},
      {codexcliMessage, "not_found", "/opt/x/100%-agent", false, "",
       "  🔍 Could not find Codex CLI at: /opt/x/100%-agent\n\n  💡 Here's how to fix this:\n\n     1. Check common installation locations:\n        • Homebrew: /opt/homebrew/bin/codex (installed via `brew install codex`)\n        • npm: $(npm bin -g)/codex (installed via `npm install -g codex`)\n\n     2. If it's already installed, try:\n        • Check if 'codex' is in your PATH"},
      {codexcliMessage, "not_found", "/opt/x/100%-agent", true, "",
       "  🔍 Could not find Codex CLI at: /opt/x/100%-agent\n\n  💡 Here's how to fix this:\n\n     • Double-check the custom command/path you provided\n     • Ensure the file exists and is executable\n     • If the binary lives elsewhere, point to it with an absolute path\n"},
      {codexcliMessage, "permission_denied", "/opt/x/100%-agent", false, "",
       "  🔒 Permission denied when trying to run: /opt/x/100%-agent\n\n  💡 Try the following:\n     • Ensure the binary is executable: chmod +x /opt/x/100%-agent\n     • Run the command manually to confirm it works outside Tarnwick\n"},
      {codexcliMessage, "no_output", "/opt/x/100%-agent", false, "",
       "  ⚠️  No version information from codex\n\n  🤔 The command ran but produced no output\n  ❓ Expected: Version information from codex\n\n  💡 Please verify you're pointing at the Codex CLI binary:\n     • Try running '/opt/x/100%-agent --version' directly\n     • If you use a wrapper script, put the real codex binary on your PATH\n"},
      {codexcliMessage, "unknown", "/opt/x/100%-agent", false, "",
       "  ⚠️  Error running '/opt/x/100%-agent --version'\n\n  💡 Troubleshooting tips:\n     • Make sure the Codex CLI is correctly installed\n     • Try running 'codex --version' directly in your terminal\n     • Check https://developers.openai.com/codex/cli for installation help\n"},
      {codexcliMessage, "unknown", "/opt/x/100%-agent", false, "boom\nsecond line",
       "  ⚠️  Error running '/opt/x/100%-agent --version'\n  📋 Error details: boom\nsecond line\n\n  💡 Troubleshooting tips:\n     • Make sure the Codex CLI is correctly installed\n     • Try running 'codex --version' directly in your terminal\n     • Check https://developers.openai.com/codex/cli for installation help\n"},
      {cursorcliMessage, "not_found", "/opt/x/100%-agent", false, "",
       "  🔍 Could not find Cursor CLI at: /opt/x/100%-agent\n\n  💡 Here's how to fix this:\n\n     1. Make sure the Cursor CLI is installed:\n        • Visit https://cursor.com/cli to download and install the Cursor CLI\n\n     2. If it's already installed, try:\n        • Check if 'cursor-agent' is in your PATH"},
      {cursorcliMessage, "not_found", "/opt/x/100%-agent", true, "",
       "  🔍 Could not find Cursor CLI at: /opt/x/100%-agent\n\n  💡 Here's how to fix this:\n\n     The specified path doesn't exist. Please check:\n     • Is cursor-agent installed at /opt/x/100%-agent?\n     • Did you type the path correctly?"},
      {cursorcliMessage, "permission_denied", "/opt/x/100%-agent", false, "",
       "  🔒 Permission denied when trying to run: /opt/x/100%-agent\n\n  💡 Here's how to fix this:\n     • Check file permissions: chmod +x /opt/x/100%-agent\n     • Try running with elevated permissions if needed"},
      {cursorcliMessage, "no_output", "/opt/x/100%-agent", false, "",
       "  ⚠️  No version information from cursor-agent\n\n  🤔 The command ran but produced no output\n  ❓ Expected: Version information from cursor-agent\n\n  💡 This might not be the correct cursor-agent. Please check:\n     • Is this the Cursor CLI agent?\n     • Try running 'cursor-agent --version' manually\n     • Visit https://cursor.com/cli for installation help"},
      {cursorcliMessage, "unknown", "/opt/x/100%-agent", false, "",
       "  ⚠️  Error running 'cursor-agent --version'\n\n  💡 Troubleshooting tips:\n     • Make sure the Cursor CLI is properly installed\n     • Try running 'cursor-agent --version' directly in your terminal\n     • Check https://cursor.com/cli for installation help"},
      {cursorcliMessage, "unknown", "/opt/x/100%-agent", false, "boom\nsecond line",
       "  ⚠️  Error running 'cursor-agent --version'\n  📋 Error details: boom\nsecond line\n\n  💡 Troubleshooting tips:\n     • Make sure the Cursor CLI is properly installed\n     • Try running 'cursor-agent --version' directly in your terminal\n     • Check https://cursor.com/cli for installation help"},
      {droidcliMessage, "not_found", "/opt/x/100%-agent", false, "",
       "Factory Droid CLI was not found.\n\n• Install the Factory CLI and ensure `droid` is on your PATH.\n"},
      {droidcliMessage, "not_found", "/opt/x/100%-agent", true, "",
       "Factory Droid CLI was not found.\n\n• Verify the custom path you provided is executable.\n• Provided command: /opt/x/100%-agent\n"},
      {droidcliMessage, "permission_denied", "/opt/x/100%-agent", false, "",
       "Tarnwick cannot execute the Factory CLI due to permissions.\n\nTry: chmod +x /opt/x/100%-agent\n"},
      {droidcliMessage, "version_failed", "/opt/x/100%-agent", false, "",
       "`droid --version` failed.\n\nRun `droid --version` manually to diagnose, then retry."},
      {droidcliMessage, "version_failed", "/opt/x/100%-agent", false, "boom\nsecond line",
       "`droid --version` failed.\n\nError output:\nboom\nsecond line\n\nRun `droid --version` manually to diagnose, then retry."},
      {geminicliMessage, "not_found", "/opt/x/100%-agent", false, "",
       "Gemini CLI could not be found.\n\n• Install Gemini CLI from https://github.com/google-gemini/gemini-cli#quickstart\n• Ensure `gemini` is on your PATH.\n"},
      {geminicliMessage, "not_found", "/opt/x/100%-agent", true, "",
       "Gemini CLI could not be found.\n\n• Verify the path you supplied actually points to the `gemini` executable.\n• Provided command: /opt/x/100%-agent\n"},
      {geminicliMessage, "permission_denied", "/opt/x/100%-agent", false, "",
       "Gemini CLI exists but isn't executable.\n\n• Fix permissions: `chmod +x /opt/x/100%-agent`\n• Some package managers install the binary as root; run Tarnwick with a path you can execute.\n"},
      {geminicliMessage, "version_failed", "/opt/x/100%-agent", false, "",
       "`gemini --version` failed.\n\n• Try running `gemini --version` directly in your terminal.\n• If you upgraded recently, reinstall the CLI to refresh dependencies.\n"},
      {geminicliMessage, "version_failed", "/opt/x/100%-agent", false, "boom\nsecond line",
       "`gemini --version` failed.\n\nError output:\nboom\nsecond line\n\n• Try running `gemini --version` directly in your terminal.\n• If you upgraded recently, reinstall the CLI to refresh dependencies.\n"},
  };
  // Position in the table, counted from 0. Several rows share builder and class and differ just in
  // `custom` or `details`, so the number is what singles one out in a failure.
  int index = 0;
  for (const MessageCase& c : cases) {
    // EXPECT rather than ASSERT, so one wrong message doesn't hide the rows after it and a single
    // run reports them all.
    EXPECT_EQ(c.build(c.error_type, c.program, c.custom, c.details), c.expected)
        << "case " << index << ": " << c.error_type << (c.custom ? " custom" : "");
    // Advanced once per row, after the comparison, so the number printed for a failure is that of
    // the row just checked.
    ++index;
  }
}

// Each pair compares an unfamiliar class with the builder's general one under the same other
// arguments. The text isn't repeated: the table above already fixes what the general message says,
// and here it is enough that the two calls agree. A builder that gains a message for one of these
// classes will fail here and needs a table row instead.
TEST(CheckMessagesTest, AClassABuilderDoesNotKnowGetsItsGeneralMessage) {
  // For this builder the general class is "unknown". Two others do have a separate "no_output"
  // message, so the same class can be special in one builder and general in another.
  EXPECT_EQ(claudecode::buildCheckErrorMessage("no_output", "claude", false, ""),
            claudecode::buildCheckErrorMessage("unknown", "claude", false, ""));
  // Here the general class is "version_failed". The non-empty details show that the command's
  // output is carried into the fallback too and isn't lost with the unfamiliar class.
  EXPECT_EQ(droidcli::buildCheckErrorMessage("no_output", "/d", false, "x"),
            droidcli::buildCheckErrorMessage("version_failed", "/d", false, "x"));
  // Also falls back to "version_failed", this time for a class that has a message of its own in
  // the Claude Code builder.
  EXPECT_EQ(geminicli::buildGeminiCheckErrorMessage("unexpected_output", "/g", false, ""),
            geminicli::buildGeminiCheckErrorMessage("version_failed", "/g", false, ""));
  // The reverse of the two pairs above: "version_failed" is the unfamiliar class and "unknown" the
  // general one. The custom flag is set on both sides, so the fallback must treat it alike in
  // each.
  EXPECT_EQ(codexcli::buildCheckErrorMessage("version_failed", "codex", true, ""),
            codexcli::buildCheckErrorMessage("unknown", "codex", true, ""));
}

}  // namespace
}  // namespace tarnwick
