/*
 * Finds out whether the Claude Code program starts and identifies itself, and reports this as a
 * CheckResult. The program comes from parseClaudeCommand, and for a failure the explanation comes
 * from buildCheckErrorMessage. There are three outcomes: the run failed, it ran without printing
 * the mark, or it succeeded. Each sends one analytics event before returning.
 */
#include "pkg/base/strings.h"
#include "tarnwick-cli/pkg/analytics/analytics.h"
#include "tarnwick-cli/pkg/providers/claudecode/check_messages.h"
#include "tarnwick-cli/pkg/providers/claudecode/command.h"
#include "tarnwick-cli/pkg/providers/claudecode/provider.h"
#include "tarnwick-cli/pkg/spi/agent_command.h"

namespace tarnwick::claudecode {

using quirn::base::TrimSpace;

// Runs the program with "-v"; a success must print the "(Claude Code)" mark.
spi::CheckResult Provider::Check(const std::string& custom_command) {
  const bool custom = !custom_command.empty();
  // An empty command selects the default program. Only the program is kept, so arguments in a
  // custom command play no part in the check.
  const std::string program = parseClaudeCommand(custom_command, "").program;
  std::string location = program;
  // `program` is what gets run and `location` is what gets reported. A name without a leading
  // slash is looked up, and if that finds nothing the location stays the name itself.
  if (!program.starts_with("/")) {
    if (auto found = systemOps().look_path(program)) location = *found;
  }

  const spi::ProgramRun run = spi::RunProgram({program, "-v"});
  if (!run.status) {
    const std::string error_type = spi::ClassifyRunFailure(run.status.error(), true, "unknown");
    // A bare name refused for permission: the advice names the file found,
    // which the look-up above passed over.
    std::string named = program;
    if (error_type == "permission_denied") {
      if (std::string file = spi::FileOnPath(program); !file.empty()) named = location = file;
    }
    analytics::TrackEvent("ext_check_install_failed",
                          {{"provider", "claude"},
                           {"custom_command", custom},
                           {"command_path", program},
                           {"error_type", error_type},
                           {"error_message", run.status.error().message()}});
    return spi::CheckResult{
        false, "", location,
        buildCheckErrorMessage(error_type, named, custom, TrimSpace(run.stderr_text))};
  }
  // A run that succeeds is not enough, since a different program called "claude" may accept "-v"
  // as well.
  if (run.stdout_text.find("(Claude Code)") == std::string::npos) {
    analytics::TrackEvent("ext_check_install_failed",
                          {{"provider", "claude"},
                           {"custom_command", custom},
                           {"command_path", program},
                           {"error_type", "unexpected_output"},
                           {"output", std::string(TrimSpace(run.stdout_text))}});
    // The message quotes what the program printed, so standard output is passed here where the
    // failed run above passes standard error.
    return spi::CheckResult{
        false, "", location,
        buildCheckErrorMessage("unexpected_output", program, custom, run.stdout_text)};
  }
  // The version is the whole trimmed output, mark included: "1.0.0 (Claude Code)\n" is reported as
  // "1.0.0 (Claude Code)".
  const std::string version(TrimSpace(run.stdout_text));
  // Success sends the resolved location as "command_path", whereas the failure events send the
  // program as it was run.
  analytics::TrackEvent("ext_check_install_success", {{"provider", "claude"},
                                                      {"custom_command", custom},
                                                      {"command_path", location},
                                                      {"version", version}});
  return spi::CheckResult{true, version, location, ""};
}

}  // namespace tarnwick::claudecode
