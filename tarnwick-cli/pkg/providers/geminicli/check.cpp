/*
 * Tests whether the Gemini CLI can be found and started. The command is split, its program looked
 * up and then run with "--version", and each of the three outcomes sends one analytics event and
 * returns a result. A miss carries no location, a failed run carries the location found, and a
 * success adds the version. The failure class goes into both the event and the choice of message.
 */
#include "tarnwick-cli/pkg/providers/geminicli/check.h"

#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "tarnwick-cli/pkg/analytics/analytics.h"
#include "tarnwick-cli/pkg/providers/geminicli/check_messages.h"
#include "tarnwick-cli/pkg/providers/geminicli/command.h"
#include "tarnwick-cli/pkg/providers/geminicli/provider.h"
#include "tarnwick-cli/pkg/spi/agent_command.h"

namespace tarnwick::geminicli {

using quirn::base::TrimSpace;

std::string classifyGeminiCheckError(const quirn::Error& error) {
  return spi::ClassifyRunFailure(error, false, "version_failed");
}

// Looks the program up first (a miss ends the check), then runs it with
// "--version"; any run that ends well is a success.
spi::CheckResult Provider::Check(const std::string& custom_command) {
  const bool custom = !custom_command.empty();
  // Only the program is kept; arguments in a custom command play no part in the check. An empty
  // command yields the default name.
  const std::string program = parseGeminiCommand(custom_command).program;
  const auto found = quirn::base::LookPath(program);
  if (!found) {
    analytics::TrackEvent("ext_check_install_failed", {{"provider", "gemini"},
                                                       {"custom_command", custom},
                                                       {"command_path", program},
                                                       {"error_type", "not_found"},
                                                       {"error_message", found.error().message()}});
    return spi::CheckResult{false, "", "",
                            buildGeminiCheckErrorMessage("not_found", program, custom, "")};
  }
  const std::string& location = *found;
  const spi::ProgramRun run = spi::RunProgram({program, "--version"});
  if (!run.status) {
    const std::string error_type = classifyGeminiCheckError(run.status.error());
    analytics::TrackEvent("ext_check_install_failed",
                          {{"provider", "gemini"},
                           {"custom_command", custom},
                           {"command_path", location},
                           {"error_type", error_type},
                           {"error_message", run.status.error().message()}});
    // A program that was found can still fail to start as "not_found". That message quotes the
    // command as given, while the others get the resolved location, which is the path a chmod
    // needs.
    return spi::CheckResult{
        false, "", location,
        buildGeminiCheckErrorMessage(error_type, error_type == "not_found" ? program : location,
                                     custom, TrimSpace(run.stderr_text))};
  }
  // The output is not checked for the shape of a version, so an empty one still counts as success.
  const std::string version(TrimSpace(run.stdout_text));
  analytics::TrackEvent("ext_check_install_success", {{"provider", "gemini"},
                                                      {"custom_command", custom},
                                                      {"command_path", location},
                                                      {"version", version}});
  return spi::CheckResult{true, version, location, ""};
}

}  // namespace tarnwick::geminicli
