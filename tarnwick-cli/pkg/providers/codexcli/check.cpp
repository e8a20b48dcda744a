/*
 * Finds out whether the Codex CLI can be run by asking it for its version. Provider::Check
 * resolves the program, runCodexVersionCommand tries the version flags, and classifyCheckError
 * reduces a failure to one word that goes both to analytics and to the choice of user message.
 * Either outcome sends one analytics event before the result is returned.
 */
#include "tarnwick-cli/pkg/providers/codexcli/check.h"

#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/analytics/analytics.h"
#include "tarnwick-cli/pkg/providers/codexcli/check_messages.h"
#include "tarnwick-cli/pkg/providers/codexcli/command.h"
#include "tarnwick-cli/pkg/providers/codexcli/provider.h"
#include "tarnwick-cli/pkg/spi/agent_command.h"

namespace tarnwick::codexcli {

using quirn::base::TrimSpace;

// The returned words are a contract: runCodexVersionCommand tries its second flag only on
// "unknown", and buildCheckErrorMessage picks its text by them.
std::string classifyCheckError(const quirn::Error& error) {
  if (error.Is(ErrCodexNoOutput)) return "no_output";
  return spi::ClassifyRunFailure(error, true, "unknown");
}

// One result is reused for both attempts, so after a failed retry the flag, stderr and status
// describe "-V", and the first failure is gone.
CodexVersionRun runCodexVersionCommand(const std::string& program) {
  CodexVersionRun result;
  for (const char* flag : {"--version", "-V"}) {
    result.flag = flag;
    const spi::ProgramRun run = spi::RunProgram({program, flag});
    result.stderr_text = TrimSpace(run.stderr_text);
    if (run.status) {
      result.version = TrimSpace(run.stdout_text);
      // A successful exit with blank output becomes a failure here and ends the loop, so "-V"
      // isn't tried after it.
      result.status =
          result.version.empty() ? quirn::Status(quirn::Fail(ErrCodexNoOutput)) : quirn::Ok();
      return result;
    }
    result.status = run.status;
    // A known cause such as "not_found" would hit "-V" just the same. The time-out is tested by
    // its kind because the classification has no word for it.
    if (run.status.error().Is(spi::ErrVersionRunTimedOut) ||
        classifyCheckError(run.status.error()) != "unknown") {
      break;
    }
  }
  return result;
}

spi::CheckResult Provider::Check(const std::string& custom_command) {
  const bool custom = !custom_command.empty();
  const std::string program = parseCodexCommand(custom_command).program;
  std::string location = program;
  // The lookup serves reporting only; the run below uses `program`. If nothing is found,
  // `location` keeps the command as given, so the result still names something.
  if (!program.starts_with("/")) {
    if (auto found = systemOps().look_path(program)) location = *found;
  }

  const CodexVersionRun run = runCodexVersionCommand(program);
  if (!run.status) {
    const std::string error_type = classifyCheckError(run.status.error());
    // "command_path" holds the command as given here, with the lookup result in "resolved_path";
    // the success event puts the resolved location in "command_path".
    analytics::TrackEvent("ext_check_install_failed",
                          {{"provider", "codex"},
                           {"custom_command", custom},
                           {"command_path", program},
                           {"resolved_path", location},
                           {"error_type", error_type},
                           {"version_flag", run.flag},
                           {"stderr", run.stderr_text},
                           {"error_message", run.status.error().message()}});
    return spi::CheckResult{false, "", location,
                            buildCheckErrorMessage(error_type, program, custom, run.stderr_text)};
  }
  analytics::TrackEvent("ext_check_install_success", {{"provider", "codex"},
                                                      {"custom_command", custom},
                                                      {"command_path", location},
                                                      {"version", run.version},
                                                      {"version_flag", run.flag}});
  quirn::log::Debug("Codex CLI check successful", {{"component", "codexcli"},
                                                   {"version", run.version},
                                                   {"location", location},
                                                   {"flag", run.flag}});
  return spi::CheckResult{true, run.version, location, ""};
}

}  // namespace tarnwick::codexcli
