// Project initialisation: the routine behind `quirn init`, `quirn init
// track-existing` and `quirn clone`, the completion and zsh prompt helper
// installation it ends with, and the population of a fresh project's files.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cmd/completion.h"
#include "pkg/base/error.h"
#include "pkg/service/config.h"

namespace quirn::cmd {

// The file ~/.quirn/quirn-prompt.zsh holds.
extern const std::string_view kZshPromptHelper;

// Creates the project's data directory, settings, default episode, ignore
// files, then starts the daemon (in this process when `foreground`: the
// daemon's own result is returned when it stops) and installs completion and
// the prompt helper. `remote` may be null.
Status initializeAmbrel(const std::string& root, const service::RemoteConfig* remote, bool debug,
                        bool start, bool foreground, bool git_mode);

// Scans the project and writes <root>/.quirnignore labelled "quirn init".
Status generateAmbrelIgnore(const std::string& root);

// The completion script of the user's shell, written where that shell reads it.
Result<completionInstallResult> installCompletionDuringInit();

struct ZshPromptHelperResult {
  std::string path;
  bool written = false;       // the helper file was created now
  bool zshrcUpdated = false;  // ~/.zshrc got the sourcing lines now
};
// Writes ~/.quirn/quirn-prompt.zsh unless present and makes ~/.zshrc source it.
Result<ZshPromptHelperResult> installZshPromptHelper();

// Appends the sourcing lines to <home>/.zshrc unless it names the helper
// already; true when it appended them.
Result<bool> ensureZshrcSourcing(const std::string& home, const std::string& helper_path);

struct PopulateOptions {
  // How long to wait for the daemon to answer on its socket.
  std::chrono::milliseconds ReadinessDeadline{std::chrono::seconds(120)};
  std::chrono::milliseconds RetryPause{500};
  std::chrono::milliseconds PopulationDeadline{std::chrono::seconds(300)};
};

// Waits for the project's daemon, then has it record every file of its
// baseline snapshot.
Status populateExistingFiles(const std::string& root, const PopulateOptions& options = {});

}  // namespace quirn::cmd
