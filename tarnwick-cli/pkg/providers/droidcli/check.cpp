/*
 * Finds the droid program, runs it and reports the version it prints. Provider::Check takes the
 * program out of the custom command, looks it up and runs the path found, then leaves one of two
 * ways: a failure is classified, tracked and turned into help text, while a success has its output
 * cleaned and cut down to one line. Cleaning has to come before extraction, because a line holding
 * nothing but terminal codes would otherwise pass for the version. An analytics event goes out
 * before each return.
 */
#include "tarnwick-cli/pkg/providers/droidcli/check.h"

#include <re2/re2.h>

#include "pkg/base/strings.h"
#include "tarnwick-cli/pkg/analytics/analytics.h"
#include "tarnwick-cli/pkg/providers/droidcli/check_messages.h"
#include "tarnwick-cli/pkg/providers/droidcli/command.h"
#include "tarnwick-cli/pkg/providers/droidcli/provider.h"
#include "tarnwick-cli/pkg/spi/agent_command.h"

namespace tarnwick::droidcli {

using quirn::base::TrimSpace;

std::string sanitizeDroidVersion(std::string_view output) {
  // Compiled on the first call and kept for the life of the process, so later calls skip the
  // compilation.
  static const RE2* const kEscape = new RE2("\\x1b\\[[0-9;]*[A-Za-z]");
  std::string cleaned;
  cleaned.reserve(output.size());
  for (const char c : output) {
    if (c != '\r') cleaned.push_back(c);
  }
  // "\x1b[32m1.4.0\x1b[0m\r\n" has lost its carriage return by now and ends as "1.4.0\n".
  RE2::GlobalReplace(&cleaned, *kEscape, "");
  return cleaned;
}

std::string extractDroidVersion(std::string_view cleaned) {
  std::string_view version;
  while (!cleaned.empty()) {
    const size_t end = cleaned.find('\n');
    const std::string_view line = TrimSpace(cleaned.substr(0, end));
    // Later lines overwrite earlier ones, so a notice printed ahead of the version is dropped:
    // "Update ready\n1.4.0\n" gives "1.4.0".
    if (!line.empty()) version = line;
    // Without this break, npos + 1 would wrap to 0 and the loop would read the same last line
    // forever.
    if (end == std::string_view::npos) break;
    cleaned.remove_prefix(end + 1);
  }
  return std::string(version);
}

std::string classifyCheckError(const quirn::Error& error) {
  return spi::ClassifyRunFailure(error, false, "version_failed");
}

void trackCheckSuccess(std::string_view provider, bool custom, std::string_view command_path,
                       std::string_view resolved_path, std::string_view version,
                       std::string_view version_flag) {
  analytics::TrackEvent("ext_check_install_success", {{"provider", provider},
                                                      {"custom_command", custom},
                                                      {"command_path", command_path},
                                                      {"resolved_path", resolved_path},
                                                      {"version", version},
                                                      {"version_flag", version_flag}});
}

void trackCheckFailure(std::string_view provider, bool custom, std::string_view command_path,
                       std::string_view resolved_path, std::string_view version_flag,
                       std::string_view stderr_text, std::string_view error_type,
                       std::string_view error_message) {
  analytics::Properties properties{{"provider", provider},
                                   {"custom_command", custom},
                                   {"command_path", command_path},
                                   {"resolved_path", resolved_path},
                                   {"version_flag", version_flag},
                                   {"error_type", error_type},
                                   {"error_message", error_message}};
  if (!stderr_text.empty()) properties["stderr"] = stderr_text;
  analytics::TrackEvent("ext_check_install_failed", properties);
}

// Looks the program up first (a miss ends the check) and runs the path found
// with "--version"; any run that ends well is a success.
spi::CheckResult Provider::Check(const std::string& custom_command) {
  constexpr std::string_view kFlag = "--version";
  // A command of blanks counts as no custom command; the flag goes into the events and picks the
  // wording of the not-found message.
  const bool custom = !TrimSpace(custom_command).empty();
  // Arguments of the custom command are left out of the check: the run below gets the program and
  // the version flag alone.
  const std::string program = parseDroidCommand(custom_command).program;
  const auto found = quirn::base::LookPath(program);
  if (!found) {
    trackCheckFailure("droid", custom, program, "", kFlag, "", "not_found",
                      found.error().message());
    return spi::CheckResult{false, "", "", buildCheckErrorMessage("not_found", program, custom, "")};
  }
  const std::string& location = *found;
  const spi::ProgramRun run = spi::RunProgram({location, std::string(kFlag)});
  if (!run.status) {
    const std::string error_type = classifyCheckError(run.status.error());
    // Output of blanks trims to "", which leaves out both the event's "stderr" and the message's
    // error section.
    const std::string details(TrimSpace(run.stderr_text));
    trackCheckFailure("droid", custom, program, location, kFlag, details, error_type,
                      run.status.error().message());
    // The not-found text quotes the command as it was given, while the chmod hint needs the path
    // that was really run.
    return spi::CheckResult{
        false, "", location,
        buildCheckErrorMessage(error_type, error_type == "not_found" ? program : location, custom,
                               details)};
  }
  const std::string version = extractDroidVersion(sanitizeDroidVersion(run.stdout_text));
  trackCheckSuccess("droid", custom, program, location, version, kFlag);
  return spi::CheckResult{true, version, location, ""};
}

}  // namespace tarnwick::droidcli
