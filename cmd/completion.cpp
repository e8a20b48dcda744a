/*
 * Prints a shell's completion script to standard output, or installs it under the home directory.
 * Installing runs in a fixed order: find the shell, work out the target path and its instructions,
 * create the directory, write the script and then, for zsh and bash alone, extend the start-up
 * file. That step comes last so that a start-up file is not extended for a script that could not
 * be written. The two command actions print their own failures and return errSilent; the helpers
 * they call print nothing and return their errors.
 */
#include "cmd/completion.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cmd/cmd.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/cli/completion.h"

namespace quirn::cmd {
namespace {

// The ensure functions search a start-up file for "~/.zsh/completions", "compinit" and
// ".bash_completion.d/quirn", not for the markers. The lines added must keep containing those
// texts, or each further install appends them again.
constexpr std::string_view kZshMarker = "# Added by Quirn to enable zsh completions";
constexpr std::string_view kZshFpathLine = "fpath=(~/.zsh/completions $fpath)";
constexpr std::string_view kZshCompinitLine = "autoload -U compinit && compinit";
constexpr std::string_view kBashMarker = "# Added by Quirn to enable bash completions";
constexpr std::string_view kBashSourceLine =
    "[ -f ~/.bash_completion.d/quirn ] && . ~/.bash_completion.d/quirn";

std::string_view LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The shells that detectShell can return. A powershell script can be printed by name, but install
// does not detect that shell.
bool KnownShell(std::string_view name) { return name == "zsh" || name == "bash" || name == "fish"; }

// The names tested here are the same four as valid_args in AddCompletionCommands, so a new shell
// needs an entry in both places.
Status WriteScript(const cli::Command& root, std::string_view shell, std::ostream& out) {
  if (shell == "bash") return cli::GenBashCompletion(root, out);
  if (shell == "zsh") return cli::GenZshCompletion(root, out);
  if (shell == "fish") return cli::GenFishCompletion(root, out);
  if (shell == "powershell") return cli::GenPowerShellCompletion(root, out);
  return Failf("unsupported shell {}", shell);
}

// Writes everything or reports why not.
Status WriteAll(int fd, const std::string& path, std::string_view data) {
  // write may take only part of the data, so the loop drops what was taken and goes on with the
  // rest: of 10 bytes with 4 taken, 6 remain for the next call. A call interrupted by a signal is
  // repeated, and empty data succeeds without a write.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write {}: {}", path, base::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// A generator error must not leave a cut script that looks written: the
// message goes to standard error and the command fails.
Status runCompletion(const cli::Invocation& inv) {
  const cli::Command& root = inv.command.Root();
  // front() relies on the command's ExactArgs(1) check, which guarantees one argument.
  if (Status st = WriteScript(root, inv.args.front(), inv.streams.out); !st) {
    ui::PrintError("Failed to generate completion: {}", st.error().message());
    return Fail(errSilent);
  }
  return Ok();
}

// Each failure is printed with what to do instead, and the status says the
// script was not installed (a start-up file that runs this goes on either way).
Status runCompletionInstall(const cli::Invocation& inv) {
  auto shell = detectShell();
  if (!shell) {
    ui::PrintError("Could not detect shell: {}", shell.error().message());
    ui::Println();
    ui::Println(ui::Muted("Please run 'quirn completion [bash|zsh|fish|powershell]' manually"));
    return Fail(errSilent);
  }
  log::UserMessage("{} Detected shell: {}\n", "ℹ️", ui::Info(*shell));
  ui::Println();

  auto where = getCompletionPath(*shell);
  if (!where) {
    ui::PrintError("Could not determine installation path: {}", where.error().message());
    ui::Println();
    ui::Println(
        ui::Muted(fmt::format("Please run 'quirn completion {}' and install manually", *shell)));
    return Fail(errSilent);
  }
  const std::string dir = std::filesystem::path(where->path).parent_path().string();
  // Opening the script creates the file but no folders, so this must come before
  // generateCompletionScript.
  if (Status st = base::MakeDirs(dir, 0755); !st) {
    ui::PrintError("Could not create directory {}: {}", dir, st.error().message());
    return Fail(errSilent);
  }
  log::UserMessage("{} Generating completion script...\n", "💡");
  auto result = generateCompletionScript(inv.command.Root(), *shell, where->path);
  if (!result) {
    ui::PrintError("Failed to generate completion script: {}", result.error().message());
    return Fail(errSilent);
  }
  result->instructions = where->instructions;
  log::UserMessage("{} Installed completion script to: {}\n", "✓", ui::Success(result->path));
  // configUpdated is set for zsh and bash alone, so the name built here is ~/.zshrc or ~/.bashrc.
  if (result->configUpdated) {
    ui::Println(ui::Info(fmt::format("Updated ~/.{}rc to enable completions.", *shell)));
  }
  ui::Println();
  ui::Println(ui::BoldText("Next steps:"));
  ui::Println(result->instructions);
  return Ok();
}

}  // namespace

Result<std::string> detectShell() {
  // SHELL wins when its last path element is a known shell: "/usr/bin/zsh" gives zsh. When it is
  // unset or names another one, such as "/bin/sh", the parent process decides.
  if (const char* shell = std::getenv("SHELL"); shell != nullptr) {
    const std::string_view name = LastElement(shell);
    if (KnownShell(name)) return std::string(name);
  }
  // The parent's name; a login shell's starts with "-".
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  // "comm=" prints the name without a header line. A login shell's "-bash" loses its dash below
  // and is found as bash; a ps that cannot run or fails leads to the error at the end.
  auto ran = base::Run(ctx, {"ps", "-p", std::to_string(::getppid()), "-o", "comm="});
  cancel();
  if (ran && ran->Success()) {
    std::string_view name = LastElement(base::TrimSpace(ran->stdout_text));
    if (name.starts_with('-')) name.remove_prefix(1);
    if (KnownShell(name)) return std::string(name);
  }
  return Fail("could not detect shell");
}

Result<CompletionPath> getCompletionPath(std::string_view shell) {
  QUIRN_ASSIGN_OR_RETURN(const std::string home, base::HomeDir());
  CompletionPath out;
  if (shell == "bash") {
    out.path = base::path::Join(home, ".bash_completion.d/quirn");
    // ~/.bashrc sources it (see ensureBashCompletionConfig): a new shell has it.
    out.instructions = fmt::format("  {} Restart your terminal or run: {}", "•",
                                   ui::Info("source ~/.bashrc"));
  } else if (shell == "zsh") {
    // The underscore matters: compinit picks up files in the fpath folders whose names begin with
    // one.
    out.path = base::path::Join(home, ".zsh/completions/_quirn");
    out.instructions = fmt::format(
        "  {} Add to your ~/.zshrc (if not already present):\n     {}\n     {}\n  {} Then "
        "restart your terminal",
        "①", ui::Info(kZshFpathLine), ui::Info(kZshCompinitLine), "②");
  } else if (shell == "fish") {
    // fish reads this folder by itself, so no start-up file has to change.
    out.path = base::path::Join(home, ".config/fish/completions/quirn.fish");
    out.instructions = fmt::format("  {} Restart your terminal or run: {}\n", "•",
                                   ui::Info(fmt::format("source {}", out.path)));
  } else if (shell == "powershell") {
    out.path = base::path::Join(home, "Documents/PowerShell/Scripts/quirn-completion.ps1");
    out.instructions = fmt::format(
        "  {} Add to your PowerShell profile ($PROFILE):\n     {}\n  {} Then restart PowerShell",
        "①", ui::Info(fmt::format(". {}", out.path)), "②");
  } else {
    return Failf("unsupported shell: {}", shell);
  }
  return out;
}

Result<completionInstallResult> generateCompletionScript(const cli::Command& root,
                                                         std::string_view shell,
                                                         const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Failf("create {}: {}", path, base::ErrnoText(errno));
  // The script is built in memory first, so a generator error puts no partial script into the
  // file.
  std::ostringstream script;
  Status written = WriteScript(root, shell, script);
  if (written) written = WriteAll(fd, path, script.str());
  if (!written) {
    ::close(fd);
    return std::unexpected(written.error());
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return Failf("write {}: {}", path, base::ErrnoText(errno));

  completionInstallResult result{
      .shell = std::string(shell), .path = path, .configUpdated = false, .instructions = ""};
  // The start-up file is found from the home directory, not from `path`, so a script written
  // elsewhere still changes ~/.zshrc or ~/.bashrc. When this step fails the caller gets an error,
  // although the script stays in place.
  if (shell == "zsh" || shell == "bash") {
    auto home = base::HomeDir();
    if (!home) return std::unexpected(Wrap(home.error(), "determine home directory"));
    if (shell == "zsh") {
      QUIRN_ASSIGN_OR_RETURN(result.configUpdated, ensureZshCompletionConfig(*home));
    } else {
      QUIRN_ASSIGN_OR_RETURN(result.configUpdated, ensureBashCompletionConfig(*home));
    }
  }
  return result;
}

namespace {

// Reads a shell's start-up file; a missing one reads as empty.
Result<std::string> ReadStartupFile(const std::string& rc) {
  auto read = base::ReadFile(rc);
  if (read) return std::move(*read);
  // Reading as empty lets the ensure functions create the file. Any other error stops them,
  // because what the file already holds is then unknown.
  if (read.error().Is(base::ErrNotExist)) return std::string();
  return std::unexpected(Wrap(read.error(), fmt::format("read {}", rc)));
}

// Appends `lines` to a start-up file under the marker, in one write so the
// addition never lands in pieces.
Status AppendToStartupFile(const std::string& rc, const std::string& text,
                           std::string_view marker, const std::string& lines) {
  std::string addition;
  // Keeps the addition off an unfinished last line. Text ending in "a" gets two newlines before
  // the marker and text ending in "a\n" gets one, so either way one blank line separates them.
  if (!text.empty() && text.back() != '\n') addition += '\n';
  addition += fmt::format("\n{}\n{}", marker, lines);
  const int fd = ::open(rc.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Failf("open {}: {}", rc, base::ErrnoText(errno));
  const ssize_t n = ::write(fd, addition.data(), addition.size());
  // close may change errno, so the value left by write is kept first.
  const int write_errno = errno;
  ::close(fd);
  if (n < 0) return Failf("write {}: {}", rc, base::ErrnoText(write_errno));
  // A short count is an error and not a reason to write the rest, since a second write could land
  // after another program's addition.
  if (static_cast<size_t>(n) != addition.size()) return Failf("write {}: short write", rc);
  return Ok();
}

}  // namespace

Result<bool> ensureZshCompletionConfig(const std::string& home) {
  const std::string rc = base::path::Join(home, ".zshrc");
  QUIRN_ASSIGN_OR_RETURN(const std::string text, ReadStartupFile(rc));
  // A plain text search: a commented-out line counts as present, while the folder spelled with
  // $HOME does not.
  const bool has_dir = text.find("~/.zsh/completions") != std::string::npos;
  const bool has_compinit = text.find("compinit") != std::string::npos;
  if (has_dir && has_compinit) return false;
  std::string lines;
  // fpath goes in ahead of compinit, which searches the fpath folders at the moment it runs. A
  // file that has only the fpath line gets just the compinit line.
  if (!has_dir) lines += fmt::format("{}\n", kZshFpathLine);
  if (!has_compinit) lines += fmt::format("{}\n", kZshCompinitLine);
  QUIRN_RETURN_IF_ERROR(AppendToStartupFile(rc, text, kZshMarker, lines));
  return true;
}

// Bash reads no completion folder of the user's unless bash-completion is
// loaded, so ~/.bashrc sources the script itself.
Result<bool> ensureBashCompletionConfig(const std::string& home) {
  const std::string rc = base::path::Join(home, ".bashrc");
  QUIRN_ASSIGN_OR_RETURN(const std::string text, ReadStartupFile(rc));
  // The text has no "~/" in front, so a line that spells the path with $HOME is recognised too.
  if (text.find(".bash_completion.d/quirn") != std::string::npos) return false;
  QUIRN_RETURN_IF_ERROR(
      AppendToStartupFile(rc, text, kBashMarker, fmt::format("{}\n", kBashSourceLine)));
  return true;
}

void AddCompletionCommands(cli::Command& root) {
  cli::Command& completion = root.AddCommand({
      .use = "completion [bash|zsh|fish|powershell]",
      .short_help = "Generate shell completion script",
      .args = cli::MatchAll({cli::ExactArgs(1), cli::OnlyValidArgs()}),
      .valid_args = {"bash", "zsh", "fish", "powershell"},
      .run = runCompletion,
      .flags_in_use_line = false,
  });
  // A subcommand rather than a fifth valid argument, so "completion install" runs its own action
  // and needs no shell name.
  completion.AddCommand({
      .use = "install",
      .short_help = "Automatically install completion for your shell",
      .run = runCompletionInstall,
  });
}

}  // namespace quirn::cmd
