/*
 * Checks whether the Cursor CLI can be run by starting it once with "--version" and reading what
 * it prints. The command is first split into its program, then run, and the outcome is returned as
 * a CheckResult holding either the version or a help text from buildCheckErrorMessage. Each of the
 * three outcomes, a failed run, a run without output and a success, also sends one analytics event
 * before returning.
 */
#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/analytics/analytics.h"
#include "tarnwick-cli/pkg/providers/cursorcli/check_messages.h"
#include "tarnwick-cli/pkg/providers/cursorcli/command.h"
#include "tarnwick-cli/pkg/providers/cursorcli/provider.h"

namespace tarnwick::cursorcli {

using quirn::base::TrimSpace;

// Runs the program with "--version"; a success must print something.
spi::CheckResult Provider::Check(const std::string& custom_command) {
  const bool custom = !custom_command.empty();
  const std::string program = parseCursorCommand(custom_command).program;
  // The location is only for reporting: the run below still gets the program as parsed. When the
  // look-up finds nothing, the location stays the bare name, such as "cursor-agent".
  std::string location = program;
  if (!program.starts_with("/")) {
    if (auto found = systemOps().look_path(program)) location = *found;
  }

  const spi::ProgramRun run = spi::RunProgram({program, "--version"});
  if (!run.status) {
    // The same error type goes into the event and picks the help text, so the two agree on the
    // cause.
    const std::string error_type = spi::ClassifyRunFailure(run.status.error(), true, "unknown");
    analytics::TrackEvent("ext_check_install_failed",
                          {{"provider", "cursor"},
                           {"custom_command", custom},
                           {"command_path", program},
                           {"error_type", error_type},
                           {"error_message", run.status.error().message()}});
    return spi::CheckResult{false, "", location,
                            buildCheckErrorMessage(error_type, program, custom,
                                                   TrimSpace(run.stderr_text))};
  }
  const std::string version(TrimSpace(run.stdout_text));
  // Output of nothing but white space is trimmed to empty and counts as a failure, although the
  // run itself succeeded.
  if (version.empty()) {
    analytics::TrackEvent("ext_check_install_failed", {{"provider", "cursor"},
                                                       {"custom_command", custom},
                                                       {"command_path", program},
                                                       {"error_type", "no_output"},
                                                       {"output", ""}});
    return spi::CheckResult{false, "", location,
                            buildCheckErrorMessage("no_output", program, custom, "")};
  }
  // A success reports the looked-up location as the command path, while the failure events above
  // report the program as parsed.
  analytics::TrackEvent("ext_check_install_success", {{"provider", "cursor"},
                                                      {"custom_command", custom},
                                                      {"command_path", location},
                                                      {"version", version}});
  quirn::log::Debug("Cursor CLI check successful",
                    {{"component", "cursorcli"}, {"version", version}, {"location", location}});
  return spi::CheckResult{true, version, location, ""};
}

}  // namespace tarnwick::cursorcli
