/*
 * Registers `quirn restore` and carries it out against the project's daemon. The version from the
 * argument or the flag is checked first; then a daemon is connected, the file's history is fetched
 * and the version becomes an index into it. From there the run either hands over to the
 * interactive view or asks the daemon to restore the file and reports the reply. Failures printed
 * here are returned as errSilent, which Main turns into exit status 1 without printing them again.
 */
#include <optional>
#include <string>

#include "cmd/cmd.h"
#include "cmd/completion.h"
#include "cmd/record_hooks.h"
#include "cmd/version_spec.h"
#include "pkg/tui/tui.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::cmd {
namespace {

Status runRestore(const cli::Invocation& inv) {
  FileVersion arg = parseFileVersion(inv.args[0]);
  // The flag wins over a version in the argument: `a.txt@3 --version 5` restores version 5. Its
  // default of 0, like any value below 1, leaves the argument's version in force.
  if (const int64_t flag = inv.Int("version"); flag > 0) arg.Version = std::to_string(flag);
  // Needs neither a project nor a daemon.
  if (arg.Version.empty()) {
    ui::PrintError("No version specified. Use <file>@<version> or --version flag");
    return Fail(errSilent);
  }
  QUIRN_ASSIGN_OR_RETURN(const std::string cwd, RequireProjectHere());
  QUIRN_ASSIGN_OR_RETURN(DaemonConnection conn, ConnectDaemon(cwd, restoreHooks()));
  client::RPCClient& rpc = *conn.Client;
  const std::string shown_file = ui::RecordedText(arg.File);
  auto history = rpc.GetHistory(base::Context::Background(), arg.File);
  if (!history) {
    ui::PrintError("Failed to get file history: {}", ui::RecordedText(history.error().message()));
    return Fail(errSilent);
  }
  if (history->History.empty()) {
    ui::PrintError("No history found for {}", shown_file);
    return Fail(errSilent);
  }
  auto index = resolveVersion(arg.Version, static_cast<int64_t>(history->History.size()));
  if (!index) {
    ui::PrintError("Invalid version: {}", ui::RecordedText(index.error().message()));
    return Fail(errSilent);
  }
  const std::string output = inv.Text("output");
  // Either flag alone skips the interactive view: --force restores in place, --output names
  // another target. The view is given the index plus one, so index 0 opens as version 1, while
  // RestoreFile below takes the index itself.
  if (!inv.Bool("force") && output.empty()) {
    return tui::StartWithOptions(base::Context::Background(), rpc,
                                 {.View = 5,
                                  .FilePath = arg.File,
                                  .Version = static_cast<int>(*index + 1),
                                  .ProjectRoot = conn.ProjectRoot});
  }
  auto answer = rpc.RestoreFile(base::Context::Background(), arg.File, *index,
                                output.empty() ? arg.File : output);
  if (!answer) {
    ui::PrintError("Restore failed: {}", ui::RecordedText(answer.error().message()));
    return Fail(errSilent);
  }
  // The call can go through while the restore itself did not, so Success is tested separately
  // before the rest of the reply is used.
  if (!answer->Success) {
    ui::PrintError("Restore failed");
    return Fail(errSilent);
  }
  const std::string target = answer->TargetPath.empty() ? answer->FilePath : answer->TargetPath;
  ui::Println();
  if (answer->Deleted) {
    // The version is the file's deletion: restoring it removes the file.
    ui::Printf("{} Successfully restored {} to version {}: the file is deleted\n",
               ui::Success(ui::kIconSuccess), ui::Success(ui::RecordedText(target)),
               answer->RestoreVersion);
  } else {
    ui::Printf("{} Successfully restored {} to version {}\n", ui::Success(ui::kIconSuccess),
               ui::Success(ui::RecordedText(target)), answer->RestoreVersion);
  }
  if (!answer->BackupPath.empty()) {
    ui::Printf("\n{} {}\n", ui::kIconInfo,
               ui::Muted("Backup saved to: " + ui::RecordedText(answer->BackupPath)));
  }
  ui::Println();
  ui::Printf("{} {}\n", "💡",
             ui::Muted("Tip: Use 'quirn diff " + shown_file + "' to see what changed"));
  return Ok();
}

}  // namespace

// One object for the whole process, made on first use and returned by reference, so a change made
// through it is what the next runRestore hands to ConnectDaemon.
DaemonHooks& restoreHooks() {
  static DaemonHooks hooks;
  return hooks;
}

void AddRestoreCommand(cli::Command& root) {
  cli::Command& restore = root.AddCommand({
      .use = "restore <file>[@<version>]",
      .short_help = "Restore a file to a specific version",
      .args = cli::ExactArgs(1),
      .complete_args = trackedFilesCompletion,
      .run = runRestore,
  });
  restore.Flags().Int("version", 0, 0, "version to restore");
  restore.Flags().Text("output", 'o', "", "output to different filename");
  restore.Flags().Bool("force", 'f', false, "skip confirmation prompt");
}

}  // namespace quirn::cmd
