/*
 * Splits a custom Gemini CLI command into program and arguments and supplies the default name when
 * it is needed.
 */
#include "tarnwick-cli/pkg/providers/geminicli/command.h"

#include "pkg/log/log.h"

namespace tarnwick::geminicli {
namespace {
constexpr std::string_view kComponent = "geminicli";
}  // namespace

spi::SystemOps& systemOps() {
  // One instance for the whole process, returned by reference, so a replaced look-up stays in
  // force for later calls.
  static spi::SystemOps ops = spi::DefaultSystemOps();
  return ops;
}

spi::AgentCommand parseGeminiCommand(const std::string& custom_command) {
  return spi::SplitAgentCommand(
      custom_command, [](std::string word) { return word; }, getDefaultGeminiCommand);
}

std::string getDefaultGeminiCommand() {
  // The look-up decides only which line is logged; the name returned is the same either way.
  if (systemOps().look_path("gemini")) {
    quirn::log::Info("Found Gemini CLI in PATH", {{"component", kComponent}});
  } else {
    quirn::log::Info("Gemini CLI not found in PATH, defaulting to 'gemini'",
                     {{"component", kComponent}});
  }
  return "gemini";
}

}  // namespace tarnwick::geminicli
