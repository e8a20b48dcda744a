/*
 * Turns a directory into a Quirn project, connects the user's shell to it and can have the daemon
 * record the files already there. Both command handlers refuse a directory that lies in a project,
 * then call initializeAmbrel, which builds .quirn, saves the configuration, prepares the main
 * episode and ignore files and may start the daemon. The track-existing path settles .quirnignore
 * before that call and afterwards polls the daemon's socket until it can ask for the baseline
 * population. Steps stop at the first failure and nothing already written is rolled back. The
 * shell extras are the exception: their failures become warnings.
 */
#include "cmd/init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "cmd/cmd.h"
#include "cmd/init_ignore.h"
#include "pkg/base/context.h"
#include "pkg/base/duration.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/base/signals.h"
#include "pkg/base/strings.h"
#include "pkg/client/rpc_client.h"
#include "pkg/episode/manager.h"
#include "pkg/log/setup.h"
#include "pkg/mpd/config.h"
#include "pkg/service/daemon.h"
#include "pkg/service/manager.h"

namespace quirn::cmd {

// The segment is rebuilt into PROMPT by the precmd hook from the prompt saved
// when the helper attached, so it shows whether or not prompt_subst is set.
// With prompt_subst on, the prompt refers to the segment by name, so text
// read from the episode file is never itself subject to substitution; with
// it off, the segment is spliced in as plain text. Either way every % of the
// episode name is doubled so the name cannot carry prompt escapes, and
// control characters are dropped, so a cloned project's active-episode file
// cannot send escape sequences to the terminal.
const std::string_view kZshPromptHelper = R"ZSH(# Quirn episode prompt helper for zsh
# Source this file in your ~/.zshrc to show the active Quirn episode in your prompt.
# Example:
#   source /path/to/quirn/contrib/zsh/quirn-prompt.zsh
# The segment is prepended to $PROMPT by default. Set AMBREL_PROMPT_POSITION=right
# to place it on the right side via RPROMPT.

if [[ -z ${ZSH_VERSION-} ]]; then
  return
fi

autoload -U add-zsh-hook

: ${AMBREL_PROMPT_COLOR:=208}
: ${AMBREL_PROMPT_POSITION:=left}

_AMBREL_PROMPT_CACHE_EP=""
_AMBREL_PROMPT_CACHE_FILE=""
_AMBREL_PROMPT_CACHE_MTIME=""
_AMBREL_PROMPT_PROMPT=""

ambrel_prompt_active_episode() {
  local dir=$PWD
  while [[ $dir != "/" ]]; do
    local marker="$dir/.quirn/active-episode"
    if [[ -f $marker ]]; then
      _ambrel_prompt_read_episode "$marker"
      return
    fi
    dir=${dir:h}
  done
  printf ''
}

_ambrel_prompt_read_episode() {
  local file=$1
  local mtime
  if mtime=$(stat -f %m "$file" 2>/dev/null); then
    :
  else
    mtime=$(stat -c %Y "$file" 2>/dev/null)
  fi
  if [[ $file == $_AMBREL_PROMPT_CACHE_FILE && $mtime == $_AMBREL_PROMPT_CACHE_MTIME ]]; then
    printf '%s' "$_AMBREL_PROMPT_CACHE_EP"
    return
  fi
  local value
  value=$(<"$file")
  value=${value//[[:cntrl:]]/}
  value=${value:-main}
  _AMBREL_PROMPT_CACHE_FILE=$file
  _AMBREL_PROMPT_CACHE_MTIME=$mtime
  _AMBREL_PROMPT_CACHE_EP=$value
  printf '%s' "$value"
}

_ambrel_prompt_update() {
  local episode
  episode=$(ambrel_prompt_active_episode)
  if [[ -n $episode ]]; then
    _AMBREL_PROMPT_PROMPT="%F{$AMBREL_PROMPT_COLOR}[quirn:${episode//\%/%%}]%f "
  else
    _AMBREL_PROMPT_PROMPT=""
  fi
  if [[ -z ${AMBREL_PROMPT_ATTACHED-} ]]; then
    return
  fi
  local segment='${_AMBREL_PROMPT_PROMPT}'
  if [[ ! -o prompt_subst ]]; then
    segment=$_AMBREL_PROMPT_PROMPT
  fi
  if [[ $AMBREL_PROMPT_POSITION == right ]]; then
    RPROMPT="${segment}${_AMBREL_PROMPT_BASE}"
  else
    PROMPT="${segment}${_AMBREL_PROMPT_BASE}"
  fi
}

add-zsh-hook precmd _ambrel_prompt_update

if [[ -z ${AMBREL_PROMPT_ATTACHED-} ]]; then
  if [[ $AMBREL_PROMPT_POSITION == right ]]; then
    _AMBREL_PROMPT_BASE=$RPROMPT
  else
    _AMBREL_PROMPT_BASE=$PROMPT
  fi
  AMBREL_PROMPT_ATTACHED=1
fi
)ZSH";

namespace {

// Read, write and search for the owner, nothing for group or others; used for .quirn and for each
// folder initializeAmbrel creates below it.
constexpr mode_t kDataDirMode = 0700;

// The lone star also matches the .gitignore that carries it, so git reports nothing from the data
// folder and the project's own .gitignore need not change.
constexpr std::string_view kDataGitIgnore =
    "# Ignore everything in .quirn - this is local/ephemeral data\n*\n";

// The error_code overload turns a working directory that was deleted or became unreadable into a
// failed Result; the plain overload would throw.
Result<std::string> CurrentDirectory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Wrap(Error(ec.message()), "failed to get current directory"));
  return cwd.string();
}

// Follows links, so a dangling link counts as absent, and so does a path that cannot be examined.
// On false, errno still holds the reason from stat; ensureZshrcSourcing reads it straight after
// the call.
bool CanStat(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A project here or in a folder above: a second one inside it would run a
// second daemon over the same files. Prints the refusal and fails silently.
Status RefuseInsideProject(const std::string& dir, std::string_view hint) {
  // Stays empty as long as no project is found, which is the success case below.
  std::string outer;
  // The mere presence of .quirn in the directory itself is enough, whatever it contains. Otherwise
  // the search moves to the parent; the parent of "/" is "/" again, and the comparison with dir
  // ends the matter there.
  if (CanStat(base::path::Join(dir, ".quirn"))) {
    outer = dir;
  } else if (const std::string parent = std::filesystem::path(dir).parent_path().string();
             !parent.empty() && parent != dir) {
    // A lookup that fails is taken as no enclosing project, so it does not block the init.
    if (auto found = findProjectRoot(parent)) outer = *found;
  }
  if (outer.empty()) return Ok();
  ui::PrintError("Already initialized in {}", outer);
  // Needed when the user stands in a subfolder, where the path printed above is not the one they
  // ran the command in.
  if (outer != dir) ui::PrintInfo("This directory is inside that project");
  ui::PrintInfo("{}", hint);
  // Both lines are out; the status carries the failure.
  return Fail(errSilent);
}

// Builds the first configuration in memory; initializeAmbrel saves it. A null remote becomes a
// default RemoteConfig, and git mode is stored as DisableMaterializer, so the choice outlives this
// command.
service::Config InitialConfig(const std::string& root, const service::RemoteConfig* remote,
                              bool debug, bool git_mode) {
  service::Config config;
  config.Version = "1.0";
  config.ProjectRoot = root;
  config.Debug = debug;
  config.RespectGitIgnore = true;
  config.DisableMaterializer = git_mode;
  config.Remote = remote != nullptr ? *remote : service::RemoteConfig{};
  // Both values are in milliseconds, so each pending side of a rename gets half a second.
  config.Rename = {.PendingCreateTTLMillis = 500, .PendingDeleteTTLMillis = 500};
  return config;
}

// Tells two failures apart: git could not be run at all, or it ran and exited with an error. The
// second message also carries git's output.
Status RunGitInit(const std::string& root) {
  base::ProcessOptions options;
  options.dir = root;
  // Git explains its errors on stderr; combining the streams puts that text into stdout_text,
  // which the failure message below prints.
  options.combined_output = true;
  auto result = base::Run(base::Context::Background(), {"git", "init"}, options);
  if (!result) return Failf("failed to initialize git repository: {}\n", result.error().message());
  if (Status exit = result->ExitStatus(); !exit) {
    return Failf("failed to initialize git repository: {}\n{}", exit.error().message(),
                 result->stdout_text);
  }
  return Ok();
}

// True when tab completion was installed for the user's shell.
bool InstallShellExtras() {
  ui::Println();
  ui::PrintStep("Installing shell completion");
  // Reports on completion alone. A failing prompt helper further down prints a warning but leaves
  // this flag as it is.
  bool installed = true;
  if (auto completion = installCompletionDuringInit(); !completion) {
    ui::PrintWarning("Could not auto-install completion: {}", completion.error().message());
    ui::Println(ui::Muted("  You can install it later with: quirn completion install"));
    installed = false;
  } else {
    ui::PrintSuccess("Installed {} completion to {}", completion->shell, completion->path);
    if (completion->configUpdated) {
      // The positional {0} uses the one argument twice: for zsh the line names ~/.zshrc and then
      // 'exec zsh'.
      ui::PrintInfo("Updated ~/.{0}rc to enable completions. Restart your shell or run 'exec {0}'.",
                    completion->shell);
    }
    if (!completion->instructions.empty()) ui::Println(ui::Muted(completion->instructions));
  }

  // Runs whichever shell was detected above. The helper script returns at once when ZSH_VERSION is
  // empty, so sourcing it from another shell does nothing.
  if (auto helper = installZshPromptHelper(); !helper) {
    ui::PrintWarning("Could not configure zsh prompt helper: {}", helper.error().message());
  } else {
    if (helper->written) {
      ui::PrintSuccess("Installed zsh prompt helper: {}", helper->path);
    } else {
      ui::PrintInfo("Zsh prompt helper already present at {}", helper->path);
    }
    if (helper->zshrcUpdated) {
      ui::PrintInfo("Updated ~/.zshrc to source the helper. Restart your shell or run 'exec zsh'.");
    }
  }
  return installed;
}

// Makes its refusals before anything is written, then hands over to initializeAmbrel without a
// remote.
Status runInit(const cli::Invocation& inv) {
  QUIRN_ASSIGN_OR_RETURN(std::string cwd, CurrentDirectory());
  // Comes before the project check, so a directory in that tree gets this explanation even when it
  // already has a .quirn.
  if (mpd::IsInsideMPDTree(cwd)) {
    return Fail(
        "this directory is inside ~/Quirn/ and is managed by the Multi-Project Daemon. Projects "
        "are initialised automatically by 'quirn mpd start'");
  }
  QUIRN_RETURN_IF_ERROR(RefuseInsideProject(cwd, "Run 'quirn status' to see the current state"));
  // This flag defaults to true, so a plain 'quirn init' launches the daemon. The no-daemon flag
  // matters only together with it, since it chooses where the daemon runs and not whether it does.
  const bool start = inv.Bool("start");
  const bool foreground = inv.Bool("no-daemon");
  // The daemon in this process takes SIGINT and SIGTERM on its own waiting
  // thread; they must be blocked before any thread starts.
  if (start && foreground) QUIRN_RETURN_IF_ERROR(base::BlockTerminationSignals());
  return initializeAmbrel(cwd, nullptr, inv.Bool("debug"), start, foreground, inv.Bool("git-mode"));
}

// Order matters here: ignore rules first, then the project and its daemon, then the population
// request that this daemon answers.
Status runInitTrackExisting(const cli::Invocation& inv) {
  QUIRN_ASSIGN_OR_RETURN(std::string root, CurrentDirectory());
  QUIRN_RETURN_IF_ERROR(RefuseInsideProject(
      root,
      "To re-populate, use: quirn service stop && rm -rf .quirn && quirn init track-existing"));
  ui::PrintAction("Quirn Init Track-Existing");
  ui::Println();
  const std::string ignore_path = base::path::Join(root, ".quirnignore");
  if (inv.Bool("force")) {
    ui::PrintWarning("Skipping pre-flight checks (--force specified)");
    ui::Println();
    // No scan runs on this branch, so the rules must already exist. Without the check,
    // initializeAmbrel would find no file, scan the project itself and write one, which is the
    // work --force asks to skip.
    if (!CanStat(ignore_path)) return Fail(".quirnignore not found (required when using --force)");
  } else {
    ui::PrintStep("Running pre-flight validation");
    ui::Println();
    if (!CanStat(ignore_path)) {
      ui::PrintWarning("⚠ No .quirnignore found (will create with recommendations)");
    } else {
      ui::PrintInfo("✓ Found existing .quirnignore");
    }
    ui::Println();
    ui::PrintInfo("Scanning for potential issues...");
    // One walk serves both uses: the findings are printed for the user and then turned into the
    // ignore file.
    auto findings = scanProjectForIgnoreFindings(root);
    if (!findings) return Fail(Wrap(findings.error(), "pre-flight checks failed"));
    printIgnoreScanFindings(root, *findings);
    ui::Println();
    ui::PrintSuccess("Pre-flight checks complete");
    ui::Println();
    // Settled before initializeAmbrel so that it finds the file and keeps it instead of scanning
    // again, and so that the rules are on disk when the daemon starts.
    if (Status st = ensureAmbrelIgnore(root, *findings); !st) {
      return Fail(Wrap(st.error(), "failed to setup .quirnignore"));
    }
    ui::Println();
  }

  ui::PrintStep("Initializing Quirn");
  // The fixed arguments ask for a started daemon in a process of its own. In the foreground the
  // call would not return until the daemon stopped, and the population below would never be
  // reached.
  if (Status st = initializeAmbrel(root, nullptr, inv.Bool("debug"), true, false, false); !st) {
    return Fail(Wrap(st.error(), "initialization failed"));
  }

  ui::Println();
  ui::PrintStep("Populating initial versions for all tracked files");
  ui::Println();
  // A failure here leaves .quirn in place, so running the command again is refused until that
  // folder is removed, as the hint at the top explains.
  if (Status st = populateExistingFiles(root); !st) {
    return Fail(Wrap(st.error(), "population failed"));
  }

  ui::Println();
  ui::PrintSuccess("All existing files now tracked with initial versions!");
  ui::Println();
  ui::PrintInfo("Next steps:");
  ui::PrintInfo("  → Run 'quirn history' to see the files just recorded");
  ui::PrintInfo("  → Run 'quirn history <file>' to view file versions");
  ui::PrintInfo("  → Modify files to start tracking changes");
  ui::Println();
  return Ok();
}

}  // namespace

// Does not look for an existing project itself; the two handlers above do so before calling. The
// first failing step returns at once and leaves what earlier steps created.
Status initializeAmbrel(const std::string& root, const service::RemoteConfig* remote, bool debug,
                        bool start, bool foreground, bool git_mode) {
  ui::PrintAction("Initializing Quirn in {}", ui::Colorize(ui::kCyan, root));
  if (debug) ui::PrintInfo("CRDT debugging enabled");
  if (git_mode) ui::PrintInfo("Git mode enabled (materializer disabled)");
  if (remote != nullptr && remote->Enabled) ui::PrintInfo("Remote sync enabled: {}", remote->URL);
  ui::Println();

  if (git_mode) {
    struct stat st {};
    const std::string git_dir = base::path::Join(root, ".git");
    // Only a missing .git leads to 'git init'. A .git of either kind counts as present, so the
    // plain file that a worktree or submodule has is left alone, and a stat that fails for another
    // reason skips the step too. Parent folders are not searched.
    if (::stat(git_dir.c_str(), &st) != 0 && errno == ENOENT) {
      ui::PrintStep("Initializing git repository");
      QUIRN_RETURN_IF_ERROR(RunGitInit(root));
    }
  }

  ui::PrintStep("Creating .quirn directory structure");
  const std::string data_dir = base::path::Join(root, ".quirn");
  // Owner only: the record holds every prompt and reply, and the
  // configuration comes to hold keys.
  if (Status st = base::MakeDirs(data_dir, kDataDirMode); !st) {
    return Fail(Wrap(st.error(), "failed to create .quirn directory"));
  }
  // Parents come before children. episodes/main has no entry of its own, because it comes into
  // being as the parent of its db folder.
  for (const char* sub : {"episodes", "episodes/main/db", "episodes/main/crdt-storage"}) {
    const std::string dir = base::path::Join(data_dir, sub);
    if (Status st = base::MakeDirs(dir, kDataDirMode); !st) {
      return Fail(Wrap(st.error(), fmt::format("failed to create directory {}", dir)));
    }
  }

  ui::PrintStep("Initializing storage");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Saved with mode 0600: the file comes to hold API keys and tokens.
  ui::PrintStep("Setting up configuration");
  if (Status st = service::SaveConfig(root, InitialConfig(root, remote, debug, git_mode)); !st) {
    return Fail(Wrap(st.error(), "failed to create config file"));
  }

  ui::PrintStep("Creating default episode");
  if (Status st = episode::EnsureMainEpisode(data_dir); !st) {
    return Fail(Wrap(st.error(), "ensure main episode"));
  }

  // Git mode neither scans the project nor creates a .quirnignore.
  if (!git_mode) {
    // A file the user wrote, or one that track-existing has just generated, is kept unchanged.
    if (!CanStat(base::path::Join(root, ".quirnignore"))) {
      if (Status st = generateAmbrelIgnore(root); !st) {
        return Fail(Wrap(st.error(), "failed to create .quirnignore"));
      }
    } else {
      ui::PrintStep("Using existing ignore rules");
    }
  }

  ui::PrintStep("Preparing CRDT storage");
  // Written whether or not the project is a git repository, so a later 'git init' is covered as
  // well.
  if (Status st =
          base::WriteFileAtomic(base::path::Join(data_dir, ".gitignore"), kDataGitIgnore, 0644);
      !st) {
    return Fail(Wrap(st.error(), "failed to create .gitignore"));
  }

  ui::Println();
  ui::PrintSuccess("{} Quirn initialized successfully!", "🎉");

  if (start) {
    ui::Println();
    if (foreground) {
      ui::PrintStep("Starting service in foreground");
      // The logger was set up before the project existed, so without a file.
      const std::string log_file = base::path::Join(data_dir, "service.log");
      // Set up before the manager is created, so that what the manager logs reaches the file.
      if (Status st = log::SetupLogger(false, true, debug, log_file); !st) {
        return Fail(Wrap(st.error(), "failed to open the service log"));
      }
      ui::PrintInfo("Log: {}", log_file);
      auto manager = service::NewManager(root);
      if (!manager) return Fail(Wrap(manager.error(), "failed to create service manager"));
      // Blocks while the service runs and passes on its result, so in this mode the shell extras
      // and the list of next steps below are not reached.
      return (*manager)->Start();
    }
    ui::PrintStep("Starting background service");
    const std::string log_file = base::path::Join(data_dir, "service.log");
    const std::string pid_file = base::path::Join(data_dir, "service.pid");
    if (Status st =
            service::StartDaemon(root, log_file, pid_file, debug, service::LauncherOptions());
        !st) {
      return Fail(Wrap(st.error(), "failed to start background service"));
    }
    ui::PrintStep("Launching daemon");
    // A short fixed pause, not a readiness check. Code that needs an answering daemon has to poll
    // the socket, as populateExistingFiles does.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ui::PrintStep("Activating file watcher");
    ui::Println();
    // The start wrote the child's pid; the file is named only when it cannot
    // be read.
    std::string pid = "check " + pid_file;
    // Trimming removes a line end, so a file holding "4711\n" is shown as 4711. A blank file is
    // treated like an unreadable one and keeps the fallback text.
    if (auto text = base::ReadFile(pid_file); text && !base::TrimSpace(*text).empty()) {
      pid = std::string(base::TrimSpace(*text));
    }
    ui::Tree tree = ui::NewTree();
    tree.AddItem(ui::StatusLine("running", "Daemon launched"));
    tree.AddItemWithChildren(
        "", {fmt::format("PID: {}", ui::Muted(pid)), fmt::format("Log: {}", ui::Muted(log_file))});
    ui::Println(ui::Indent(tree.Render(), 2));
  }

  std::vector<std::string> next = {
      "Create or modify files to start tracking",
      "Run 'quirn status' to see tracked files",
      "Run 'quirn history <file>' to view versions",
  };
  // The tip appears only when completion really was installed, since 'quirn <tab>' would do
  // nothing otherwise.
  if (InstallShellExtras()) next.push_back("Tab completion is enabled - try 'quirn <tab>'");
  ui::Println(ui::NextSteps(next));
  return Ok();
}

Status generateAmbrelIgnore(const std::string& root) {
  auto findings = scanProjectForIgnoreFindings(root);
  if (!findings) return Fail(Wrap(findings.error(), "scan failed"));
  // Writes first and announces afterwards, so a failed write does not print the step line. The
  // findings are passed by pointer because the renderer also accepts none.
  QUIRN_RETURN_IF_ERROR(writeAmbrelIgnoreFile(root, &*findings, "quirn init"));
  ui::PrintStep("Creating ignore rules");
  printTrackedPatterns(findings->TrackedPatterns);
  return Ok();
}

Result<completionInstallResult> installCompletionDuringInit() {
  auto shell = detectShell();
  if (!shell) return Fail("could not detect shell");
  auto where = getCompletionPath(*shell);
  if (!where) return Fail("could not determine installation path");
  // The folder may not exist yet on a new account, and the script is written straight into it
  // below.
  if (Status st = base::MakeDirs(std::filesystem::path(where->path).parent_path().string(), 0755);
      !st) {
    return Fail(Wrap(st.error(), "could not create directory"));
  }
  // Builds a complete command tree of its own for the generator, so this function needs no access
  // to the tree that is running the current command.
  std::unique_ptr<cli::Command> root = NewRootCommand();
  auto result = generateCompletionScript(*root, *shell, where->path);
  if (!result) return Fail(Wrap(result.error(), "failed to generate completion script"));
  // The hint belongs to the install location, which getCompletionPath knows, so it is copied into
  // the result for InstallShellExtras to print.
  result->instructions = where->instructions;
  return result;
}

Result<ZshPromptHelperResult> installZshPromptHelper() {
  auto home = base::HomeDir();
  if (!home) return Fail(Wrap(home.error(), "determine home directory"));
  const std::string dir = base::path::Join(*home, ".quirn");
  ZshPromptHelperResult result;
  result.path = base::path::Join(dir, "quirn-prompt.zsh");
  // The user-level folder holds the sign-in and the registry as well.
  if (Status st = base::EnsurePrivateDir(dir); !st) {
    return Fail(Wrap(st.error(), fmt::format("prepare {}", dir)));
  }
  struct stat st {};
  // An existing helper is kept whatever it contains. Edits by the user survive, and equally a
  // changed kZshPromptHelper does not reach a home folder that already has the file.
  if (::stat(result.path.c_str(), &st) != 0) {
    // Only ENOENT proves the file absent. Other errors, such as a denied search permission, are
    // reported instead of being answered with a write.
    if (errno != ENOENT) {
      return Fail(
          Wrap(base::PathError("stat", result.path, errno), fmt::format("check {}", result.path)));
    }
    if (Status w = base::WriteFileAtomic(result.path, kZshPromptHelper, 0644); !w) {
      return Fail(Wrap(w.error(), fmt::format("write {}", result.path)));
    }
    result.written = true;
  }
  // Runs even when the helper was already there, because .zshrc may still lack the line that
  // sources it.
  auto updated = ensureZshrcSourcing(*home, result.path);
  if (!updated) return Fail(updated.error());
  result.zshrcUpdated = *updated;
  return result;
}

Result<bool> ensureZshrcSourcing(const std::string& home, const std::string& helper_path) {
  const std::string zshrc = base::path::Join(home, ".zshrc");
  std::string content;
  // A missing .zshrc is fine: content stays empty and the open below creates the file. When
  // reading fails, CanStat makes a fresh stat call, so the errno tested after it belongs to that
  // call. A file that exists but cannot be read is an error, since appending blindly could add the
  // lines twice.
  if (auto text = base::ReadFile(zshrc); text) {
    content = std::move(*text);
  } else if (CanStat(zshrc) || errno != ENOENT) {
    return Fail(Wrap(text.error(), fmt::format("read {}", zshrc)));
  }
  // Looks for the file name alone, so a mention under another path or in a commented-out line
  // counts too. This is what keeps repeated inits from adding the lines again.
  if (!content.empty() && content.find("quirn-prompt.zsh") != std::string::npos) return false;

  std::string shown = helper_path;
  // The closing slash keeps /home/dev from matching a path under /home/dev2.
  const std::string prefix = home.ends_with('/') ? home : home + "/";
  // For home /home/dev, /home/dev/.quirn/quirn-prompt.zsh becomes ~/.quirn/quirn-prompt.zsh, which
  // stays valid if the home folder moves.
  if (helper_path.starts_with(prefix)) shown = "~/" + helper_path.substr(prefix.size());
  std::string lines;
  // Ends an unfinished last line first; otherwise the blank line meant as a separator would merely
  // complete it.
  if (!content.empty() && !content.ends_with('\n')) lines += "\n";
  lines += "\n# Added by Quirn to show the active episode\n";
  lines += fmt::format("source {}\n", shown);

  // Appending in place keeps the file's permissions and writes through a .zshrc that is a link,
  // where replacing the file would lose both. The mode applies only when the file is created here.
  const int fd = ::open(zshrc.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return Fail(Wrap(base::PathError("open", zshrc, errno), fmt::format("open {}", zshrc)));
  // The status is kept until after the close, so the descriptor is released on failure as well.
  Status written = base::WriteFull(fd, lines, zshrc);
  ::close(fd);
  if (!written) return Fail(Wrap(written.error(), fmt::format("write {}", zshrc)));
  return true;
}

Status populateExistingFiles(const std::string& root, const PopulateOptions& options) {
  ui::PrintInfo("Waiting for daemon to be ready...");
  const std::string socket = base::path::Join(root, ".quirn/daemon.sock");
  // The steady clock keeps a change of the system time from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + options.ReadinessDeadline;
  std::unique_ptr<client::RPCClient> ready;
  // Reported when the loop body never runs, for example with a ReadinessDeadline of zero.
  Error last("no attempt made");
  // The deadline is tested between attempts, so the last attempt or pause can run past it. With
  // the defaults, 120 s and a 500 ms pause, that is at most about 240 attempts.
  while (std::chrono::steady_clock::now() < deadline) {
    auto rpc = std::make_unique<client::RPCClient>(socket);
    // A connection alone does not count as ready; the daemon must also answer a status request.
    if (Status st = rpc->Connect(); !st) {
      last = st.error();
    } else if (auto status = rpc->GetStatus(base::Context::Background()); !status) {
      last = status.error();
      (void)rpc->Close();
    } else {
      // The connection that got an answer is kept and carries the population request below.
      ready = std::move(rpc);
      break;
    }
    std::this_thread::sleep_for(options.RetryPause);
  }
  if (!ready) {
    return Fail(Wrap(last, fmt::format("daemon not ready after {}",
                                       base::FormatDuration(options.ReadinessDeadline))));
  }
  // Closes the connection on each return path from here on. It is declared after ready and
  // therefore destroyed before it, so its pointer is still valid when it runs.
  struct Closer {
    client::RPCClient* rpc;
    ~Closer() { (void)rpc->Close(); }
  } closer{ready.get()};

  ui::PrintInfo("Creating initial versions from baseline snapshot...");
  ui::PrintInfo("Project: {}", root);
  // Population has a time limit of its own, so a slow daemon start does not use it up.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), options.PopulationDeadline);
  auto result = ready->PopulateBaseline(ctx);
  cancel();
  if (!result) return Fail(Wrap(result.error(), "population failed"));
  ui::PrintSuccess("Populated {} files from baseline snapshot", result->FilesPopulated);
  // Skipped files are reported but do not make the population fail.
  if (result->Skipped > 0)
    ui::PrintWarning("Skipped {} files (binary, oversized or already recorded)", result->Skipped);
  return Ok();
}

void AddInitCommands(cli::Command& root) {
  // The returned reference is used below to attach flags and the subcommand to this same entry.
  cli::Command& init = root.AddCommand({
      .use = "init",
      .short_help = "Initialize CRDT versioning in the current project",
      .args = cli::NoArgs(),
      .run = runInit,
  });
  init.Flags().Bool("start", 0, true, "start background service after init");
  init.Flags().Bool("no-daemon", 0, false, "run service in foreground (for testing)");
  init.Flags().Bool("debug", 'd', false, "enable debug logging (persisted to config)");
  init.Flags()
      .Bool("git-mode", 0, false, "disable materializer (Git owns file content on disk)")
      .SetHidden();
  cli::Command& track = init.AddCommand({
      .use = "track-existing",
      .short_help = "Initialize Quirn and create initial versions for all existing files",
      .args = cli::NoArgs(),
      .run = runInitTrackExisting,
  });
  // There are no start, no-daemon or git-mode flags here, because runInitTrackExisting passes
  // fixed values for them.
  track.Flags().Bool("force", 0, false, "skip pre-flight validation");
  track.Flags().Bool("debug", 'd', false, "enable debug logging (persisted to config)");
}

}  // namespace quirn::cmd
