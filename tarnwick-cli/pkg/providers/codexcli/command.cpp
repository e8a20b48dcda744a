/*
 * Searches for the Codex CLI program in a fixed order and expands a leading tilde in command
 * paths. Each finder returns a path with a flag, and getDefaultCodexCommand takes the first hit,
 * Homebrew before npm. A candidate counts only after accept has checked that it is executable, so
 * a stale variable or helper answer falls through to the next source. Program look-up, home folder
 * and executable check go through the one shared systemOps object.
 */
#include "tarnwick-cli/pkg/providers/codexcli/command.h"

#include <cstdlib>

#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/log/log.h"

namespace tarnwick::codexcli {
namespace {

constexpr std::string_view kComponent = "codexcli";

// An unset variable and one holding only blanks both give "", so callers need a single empty test.
std::string trimmedEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(quirn::base::TrimSpace(value)) : std::string();
}

// The trimmed output of a helper program found on PATH, or "" when it is
// missing, fails, times out or prints nothing.
std::string helperOutput(const std::string& name, const std::vector<std::string>& args) {
  const auto found = systemOps().look_path(name);
  if (!found) return "";
  // The resolved path goes first, as the program to run; the arguments follow in the order given.
  std::vector<std::string> argv{*found};
  argv.insert(argv.end(), args.begin(), args.end());
  quirn::base::ProcessOptions options;
  options.combined_output = true;
  const spi::ProgramRun run = spi::RunProgram(argv, spi::kVersionRunLimit, options);
  if (!run.status) return "";
  return std::string(quirn::base::TrimSpace(run.stdout_text));
}

// The candidate when it is executable, logged with `message`.
bool accept(const std::string& candidate, std::string_view message) {
  if (!isExecutable(candidate)) return false;
  quirn::log::Debug(message, {{"component", kComponent}, {"path", candidate}});
  return true;
}

}  // namespace

spi::SystemOps& systemOps() {
  // Built on the first call and kept for the life of the process. The caller gets a reference, so
  // a changed look-up stays in force for later calls.
  static spi::SystemOps ops = spi::DefaultSystemOps();
  return ops;
}

std::string expandTilde(const std::string& path) {
  if (!path.starts_with("~")) return path;
  const auto home = systemOps().home_dir();
  if (!home) return path;
  if (path == "~") return *home;
  // Index 1 exists here: the text starts with "~" and the bare "~" has already returned. With home
  // "/home/u", "~/bin/codex" joins "/home/u" and "bin/codex".
  if (path[1] == '/' || path[1] == '\\') return quirn::base::path::Join(*home, path.substr(2));
  return path;
}

spi::AgentCommand parseCodexCommand(const std::string& custom_command) {
  return spi::SplitAgentCommand(custom_command, expandTilde, getDefaultCodexCommand);
}

bool isExecutable(const std::string& path) { return systemOps().is_executable(path); }

std::pair<std::string, bool> findHomebrewCodex() {
  // The variable is tried before brew because reading it starts no process.
  if (const std::string prefix = trimmedEnv("HOMEBREW_PREFIX"); !prefix.empty()) {
    const std::string candidate = quirn::base::path::Join(prefix, "bin/codex");
    if (accept(candidate, "Codex CLI: Found Homebrew binary via HOMEBREW_PREFIX"))
      return {candidate, true};
  }
  if (const std::string prefix = helperOutput("brew", {"--prefix"}); !prefix.empty()) {
    const std::string candidate = quirn::base::path::Join(prefix, "bin/codex");
    if (accept(candidate, "Codex CLI: Found Homebrew binary via brew --prefix"))
      return {candidate, true};
  }
  const std::string fallback = "/opt/homebrew/bin/codex";
  if (accept(fallback, "Codex CLI: Found Homebrew binary via default path")) return {fallback, true};
  return {"", false};
}

std::pair<std::string, bool> findNpmCodex() {
  if (const std::string dir = trimmedEnv("NVM_BIN"); !dir.empty()) {
    const std::string candidate = quirn::base::path::Join(dir, "codex");
    if (accept(candidate, "Codex CLI: Found npm binary via NVM_BIN")) return {candidate, true};
  }
  // npm 9 removed "npm bin"; its global prefix holds the same bin folder.
  if (const std::string dir = helperOutput("npm", {"bin", "-g"}); !dir.empty()) {
    const std::string candidate = quirn::base::path::Join(dir, "codex");
    if (accept(candidate, "Codex CLI: Found npm binary via npm bin -g")) return {candidate, true};
  } else if (const std::string prefix = helperOutput("npm", {"prefix", "-g"}); !prefix.empty()) {
    const std::string candidate = quirn::base::path::Join(prefix, "bin/codex");
    if (accept(candidate, "Codex CLI: Found npm binary via npm prefix -g")) return {candidate, true};
  }
  // Also reached when npm named a folder that holds no executable codex.
  if (const std::string dir = trimmedEnv("NVM_DIR"); !dir.empty()) {
    const std::string candidate = quirn::base::path::Join(dir, "versions/node/current/bin/codex");
    if (accept(candidate, "Codex CLI: Found npm binary via NVM_DIR fallback"))
      return {candidate, true};
  }
  return {"", false};
}

std::string getDefaultCodexCommand() {
  if (auto [path, found] = findHomebrewCodex(); found) return path;
  if (auto [path, found] = findNpmCodex(); found) return path;
  // Not checked for existence; finding the program is left to whoever runs the name.
  return "codex";
}

}  // namespace tarnwick::codexcli
