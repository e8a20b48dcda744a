// Shell completion for quirn: printing and installing the scripts, and the
// tracked-file candidates of the file arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/cli/command.h"

namespace quirn::cmd {

// The outcome of one installation.
struct completionInstallResult {
  std::string shell;
  std::string path;            // the file the script was written to
  bool configUpdated = false;  // ~/.zshrc changed (zsh only)
  std::string instructions;    // filled in by the caller from getCompletionPath
};

// The user's shell: zsh, bash or fish, from SHELL or else the parent process's
// name; "could not detect shell" otherwise.
Result<std::string> detectShell();

struct CompletionPath {
  std::string path;
  std::string instructions;
};
// Where the script of `shell` goes under the home directory, and how to
// switch it on.
Result<CompletionPath> getCompletionPath(std::string_view shell);

// Writes the script of `shell` for the tree under `root` to `path` (whose
// directory must exist) and, for zsh, makes sure ~/.zshrc loads it.
Result<completionInstallResult> generateCompletionScript(const cli::Command& root,
                                                         std::string_view shell,
                                                         const std::string& path);

// Appends to <home>/.zshrc what it lacks of the completions folder and
// compinit; true when it changed the file.
Result<bool> ensureZshCompletionConfig(const std::string& home);
// Makes ~/.bashrc source the installed bash script; true when it was changed.
Result<bool> ensureBashCompletionConfig(const std::string& home);

// Candidates for a file argument: the files the running daemon's recent
// history names that begin with `partial`.
cli::Completions trackedFilesCompletion(const cli::Command& command,
                                        std::span<const std::string> args,
                                        std::string_view partial);

}  // namespace quirn::cmd
