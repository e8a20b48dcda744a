/*
 * Finds the cursor-agent program and splits a custom command into its parts. The look-ups of PATH,
 * home folder and files go through the one object of systemOps, so replacing its members changes
 * both the default search and the tilde expansion.
 */
#include "tarnwick-cli/pkg/providers/cursorcli/command.h"

#include "pkg/base/path.h"
#include "pkg/log/log.h"

namespace tarnwick::cursorcli {
namespace {
constexpr std::string_view kComponent = "cursorcli";
}  // namespace

spi::SystemOps& systemOps() {
  // Built on the first call and shared from then on, so a replaced look-up stays in force until it
  // is put back.
  static spi::SystemOps ops = spi::DefaultSystemOps();
  return ops;
}

std::string expandTilde(const std::string& path) {
  return spi::ExpandHomeSlash(path, systemOps().home_dir());
}

spi::AgentCommand parseCursorCommand(const std::string& custom_command) {
  return spi::SplitAgentCommand(custom_command, expandTilde, getDefaultCursorCommand);
}

std::string getDefaultCursorCommand() {
  const spi::SystemOps& ops = systemOps();
  if (ops.look_path("cursor-agent")) {
    quirn::log::Info("Found cursor-agent in PATH", {{"component", kComponent}});
    return "cursor-agent";
  }
  if (const auto home = ops.home_dir()) {
    // The order matters: the first candidate that exists is returned.
    for (const char* rel : {".cursor/bin/cursor-agent", ".local/bin/cursor-agent"}) {
      const std::string candidate = quirn::base::path::Join(*home, rel);
      if (ops.exists(candidate)) {
        quirn::log::Info("Found cursor-agent", {{"component", kComponent}, {"path", candidate}});
        return candidate;
      }
    }
  }
  quirn::log::Info("Using cursor-agent from PATH (may not exist)", {{"component", kComponent}});
  return "cursor-agent";
}

}  // namespace tarnwick::cursorcli
