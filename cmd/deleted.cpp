/*
 * Lists the files a project has lost and restores one of them, both through the daemon that serves
 * the working directory. The list is drawn from the global history and shown as a table or JSON.
 * Restoring reads the history of one path, checks that its newest entry is a deletion, picks the
 * newest entry that is not, and asks the daemon to write that version. Text that comes from the
 * history or the daemon passes through RecordedText before it is shown on the terminal.
 */
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "cmd/cmd.h"
#include "cmd/history_view.h"
#include "pkg/base/path.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::cmd {
namespace {

// One deadline covers a whole command: in a restore, the history request and the restore request
// share these 30 seconds.
constexpr auto kDeadline = std::chrono::seconds(30);

Status runDeleted(const cli::Invocation& inv) {
  QUIRN_ASSIGN_OR_RETURN(const std::string cwd, RequireProjectHere());
  QUIRN_ASSIGN_OR_RETURN(DaemonConnection conn, ConnectDaemon(cwd));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDeadline);
  auto global = conn.Client->GetGlobalHistory(ctx, 0, std::nullopt);
  // The result is already held in global, so the context can be released before the error check,
  // and no later return has to do it.
  cancel();
  if (!global) {
    return Failf("failed to get file history: {}", ui::RecordedText(global.error().message()));
  }
  const std::vector<deletedFileEntry> entries = deletedEntries(*global);
  // JSON is written before the empty check, so a script gets JSON even with no deleted files, not
  // the sentence meant for readers.
  if (inv.Bool("json")) {
    inv.streams.out << deletedJSON(entries);
    // Flushing first brings a buffered write error to light, for instance a full disk, so that the
    // stream test can report it.
    inv.streams.out.flush();
    if (!inv.streams.out) return Fail("write deleted files: output failed");
    return Ok();
  }
  if (entries.empty()) {
    ui::Outln(ui::Muted("No deleted files found."));
    return Ok();
  }
  ui::Outf("{} {} ({})\n\n", "📜", ui::BoldText("Deleted Files"), entries.size());
  ui::Table table = ui::NewTable("File", "Deleted", "Session", "Exchange");
  // Taken once so that all rows measure their age from the same moment.
  const base::Time now = base::Now();
  for (const deletedFileEntry& e : entries) table.AddRow(deletedCells(e, now));
  ui::Outln(table.Render());
  ui::Outln();
  // A hint: standard error.
  ui::Printf("{} {}\n", "💡",
             ui::Muted("Tip: Restore a file with 'quirn deleted restore <filepath>'"));
  return Ok();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // A failed check counts as absence.
  return std::filesystem::exists(path, ec) && !ec;
}

// From the creation of the context on, each early return calls cancel itself. Refusals print their
// own message and return errSilent.
Status runDeletedRestore(const cli::Invocation& inv) {
  const std::string path = inv.args[0];
  QUIRN_ASSIGN_OR_RETURN(const std::string cwd, RequireProjectHere());
  QUIRN_ASSIGN_OR_RETURN(DaemonConnection conn, ConnectDaemon(cwd));
  client::RPCClient& rpc = *conn.Client;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDeadline);
  const std::string shown_path = ui::RecordedText(path);
  auto history = rpc.GetHistory(ctx, path);
  if (!history) {
    cancel();
    return Failf("failed to get file history: {}", ui::RecordedText(history.error().message()));
  }
  const auto& versions = history->History;
  if (versions.empty()) {
    cancel();
    ui::PrintError("No history found for {}", shown_path);
    return Fail(errSilent);
  }
  // The history runs newest first, so front() is the latest change. A file that was deleted and
  // later recreated is refused here.
  if (versions.front().ChangeType != "delete") {
    cancel();
    ui::PrintError("File {} is not deleted (latest change: {})", shown_path,
                   ui::RecordedText(versions.front().ChangeType));
    return Fail(errSilent);
  }
  // Several deletions may stand at the front, so the search goes on to the first other entry. For
  // delete, delete, edit, create it stops at position 2, the edit.
  std::optional<size_t> restorable;
  for (size_t i = 0; i < versions.size(); ++i) {
    if (versions[i].ChangeType != "delete") {
      restorable = i;
      break;
    }
  }
  if (!restorable) {
    cancel();
    ui::PrintError("No restorable version found for {} (all versions are deletions)", shown_path);
    return Fail(errSilent);
  }
  const client::HistoryEntry& chosen = versions[*restorable];
  // The daemon takes an index counted from the oldest version, starting at 0. A numbered entry
  // gives it directly: version 4 becomes 3. Without a number it follows from the place in the
  // newest-first list: position 1 of 5 entries gives 5 - 1 - 1 = 3.
  const int64_t index = chosen.Version > 0
                            ? chosen.Version - 1
                            : static_cast<int64_t>(versions.size() - 1 - *restorable);
  // An empty option means the file goes back to its original path.
  const std::string output = inv.Text("output");
  const std::string target = output.empty() ? path : output;
  // The daemon writes a relative target under the project root it serves,
  // which may be a parent of the working directory: look there.
  const std::string checked =
      target.starts_with("/") ? target : base::path::Join(conn.ProjectRoot, target);
  // This check runs before anything is written; with --force an existing target is left to the
  // daemon, which may report a backup path in its answer.
  if (Exists(checked) && !inv.Bool("force")) {
    cancel();
    ui::PrintError("File already exists at {} (use --force to overwrite)",
                   ui::RecordedText(target));
    return Fail(errSilent);
  }
  // Always to the path checked above: left empty, the daemon would send a
  // version that is a rename to the path the file had before it.
  auto answer = rpc.RestoreFile(ctx, path, index, target);
  cancel();
  if (!answer) {
    return Failf("failed to restore deleted file: {}", ui::RecordedText(answer.error().message()));
  }
  ui::Printf("{} Restored {} to {}\n", ui::kIconSuccess,
             ui::BoldText(ui::RecordedText(answer->FilePath)),
             ui::Success(ui::RecordedText(answer->TargetPath)));
  // An empty path means there is no backup to report.
  if (!answer->BackupPath.empty()) {
    ui::Printf("  {} Existing file backed up to {}\n", ui::kIconInfo,
               ui::Muted(ui::RecordedText(answer->BackupPath)));
  }
  ui::Printf("  Version {} | {} bytes | {}\n", answer->RestoreVersion, answer->RestoredSize,
             ui::Muted(ui::RecordedText(answer->RestoreID)));
  return Ok();
}

}  // namespace

void AddDeletedCommands(cli::Command& root) {
  cli::Command& deleted = root.AddCommand({
      .use = "deleted",
      .short_help = "List files that have been deleted from the project",
      .run = runDeleted,
  });
  deleted.Flags().Bool("json", 0, false, "output as JSON");
  cli::Command& restore = deleted.AddCommand({
      .use = "restore <filepath>",
      .short_help = "Restore a deleted file to its last known version",
      .args = cli::ExactArgs(1),
      .run = runDeletedRestore,
  });
  restore.Flags().Text("output", 'o', "", "restore to a different path");
  restore.Flags().Bool("force", 'f', false, "overwrite if target path exists");
}

}  // namespace quirn::cmd
