/*
 * Runs the history command: it checks for a project, connects to the daemon, then shows either the
 * versions of one file or the latest changes of the whole project. Either view is a printed table
 * or, with --interactive, a hand-off to the terminal UI over the same connection. Results go to
 * standard output, while warnings and tips stay out of it so that piped output holds only the
 * answer.
 */
#include <algorithm>
#include <optional>
#include <string>

#include "cmd/cmd.h"
#include "cmd/completion.h"
#include "cmd/history_view.h"
#include "cmd/record_hooks.h"
#include "pkg/tui/tui.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::cmd {
namespace {

Status fileHistory(const cli::Invocation& inv, client::RPCClient& rpc, const std::string& file,
                   const std::string& root) {
  // The table shows the newest `limit`; the browser needs only the count.
  const bool interactive = inv.Bool("interactive");
  // A negative limit is sent as 0. In interactive mode a single entry is enough, because the reply
  // carries the total beside it.
  const int64_t page = interactive ? 1 : std::max<int64_t>(inv.Int("limit"), 0);
  auto history = rpc.GetHistoryPage(base::Context::Background(), file, page);
  if (!history) {
    return Failf("failed to get file history: {}", ui::RecordedText(history.error().message()));
  }
  // Only the printed name is converted; the daemon and the browser get `file` as it was given.
  const std::string shown_file = ui::RecordedText(file);
  const auto& versions = history->History;
  // Checked before the interactive branch, so the browser is not opened on a file without
  // versions.
  if (versions.empty()) {
    ui::PrintWarning("No history found for {}", shown_file);
    ui::Println();
    ui::Println(ui::Muted("File may not have been tracked yet. Make sure:"));
    ui::Printf("  {} The background service is running ", ui::kIconBullet);
    ui::Println(ui::Muted("(quirn service status)"));
    ui::Printf("  {} The file has been modified since tracking started\n", ui::kIconBullet);
    // Nothing to show of the file asked for.
    return Fail(errSilent);
  }
  // The full number of versions, not the size of the page: 10 entries with a total of 25 give 25.
  // A negative total is raised to 0 before the cast, which would otherwise turn it into a huge
  // number, and a total below the page size gives way to the page size.
  const size_t n =
      std::max(versions.size(), static_cast<size_t>(std::max<int64_t>(history->TotalCount, 0)));
  if (interactive) {
    return tui::StartWithOptions(
        base::Context::Background(), rpc,
        {.View = 3, .FilePath = file, .Version = static_cast<int>(n), .ProjectRoot = root});
  }
  ui::Outf("{} {} {}\n\n", "📜", ui::BoldText("History for"), ui::Info(shown_file));
  ui::Table table = ui::NewTable("Version", "Time", "Change", "Agent", "Session", "Exchange",
                                 "Actor", "Prompt", "Reply");
  const int64_t limit = inv.Int("limit");
  // The reply may hold more or fewer entries than the limit, so the smallest number wins. A limit
  // of 0 or less is caught before the cast to an unsigned type and gives no rows.
  const size_t rows = limit <= 0 ? 0 : std::min({n, versions.size(), static_cast<size_t>(limit)});
  // Entries come newest first, and the version label needs both index and total: of 25 versions,
  // row 0 is v25 and row 9 is v16.
  for (size_t j = 0; j < rows; ++j) table.AddRow(fileHistoryCells(versions[j], j, n));
  ui::Outln(table.Render());
  ui::Outln();
  // With the default limit of 10, a file with 25 versions gets this note and a file with one does
  // not.
  if (limit < static_cast<int64_t>(n)) {
    ui::Outln(ui::Muted(fmt::format("Showing {} of {} versions", limit, n)));
  }
  // The tips are hints: standard error.
  ui::Printf("{} {}\n", "💡",
             ui::Muted("Tip: Use 'quirn show " + shown_file + "@<version>' to view any version"));
  // Looks only at the entries in this reply, so agent data in older versions outside the page does
  // not bring up the tip.
  bool has_agent_data = false;
  for (const client::HistoryEntry& e : versions) {
    if (!e.AgentType.empty() || !e.UserPrompt.empty()) has_agent_data = true;
  }
  if (has_agent_data) {
    ui::Printf(
        "{} {}\n", "💡",
        ui::Muted("     Use 'quirn history -i' for interactive mode to view full AI metadata"));
  }
  return Ok();
}

Status recentChanges(const cli::Invocation& inv, client::RPCClient& rpc, const std::string& root) {
  ui::Outf("{} {}\n\n", "📜", ui::BoldText("Recent Changes Across All Files"));
  // The browser shows this many; it opens on this answer rather than asking
  // the daemon again, each ask reading every document's newest version.
  constexpr int64_t kInteractiveLimit = 50;
  const bool interactive = inv.Bool("interactive");
  auto global =
      rpc.GetGlobalHistory(base::Context::Background(),
                           interactive ? kInteractiveLimit : inv.Int("limit"), std::nullopt);
  if (!global) {
    ui::PrintError("Failed to get global history: {}", ui::RecordedText(global.error().message()));
    // The message is already printed; errSilent makes the command fail without a second one.
    return Fail(errSilent);
  }
  if (global->Entries.empty()) {
    ui::Println();
    ui::PrintWarning("No recent changes found");
    ui::Println();
    ui::Printf("{} Make sure the service is tracking files with {}\n", ui::kIconBullet,
               ui::Info("quirn service start"));
    ui::Printf("{} Modify some files to see them in the history\n", ui::kIconBullet);
    // An empty project history is a success, unlike an empty history of a file that was asked for
    // by name.
    return Ok();
  }
  // The entries are moved into the shared list, which is fine only because this branch returns:
  // the table code below still reads them.
  if (interactive) {
    return tui::StartWithOptions(
        base::Context::Background(), rpc,
        {.View = 2,
         .ProjectRoot = root,
         .GlobalHistory = std::make_shared<const std::vector<client::GlobalHistoryEntry>>(
             std::move(global->Entries)),
         .GlobalHistoryFileCount = global->FileCount});
  }
  ui::Table table = ui::NewTable("Time", "File", "Version", "Change", "Actor");
  for (const client::GlobalHistoryEntry& e : global->Entries) {
    table.AddRow(globalHistoryCells(e));
  }
  ui::Outln(table.Render());
  ui::Outln();
  // Counts the entries received, not the limit; HasMore from the daemon decides whether they are
  // called all.
  const size_t count = global->Entries.size();
  if (global->HasMore) {
    ui::Outf("{}\n", ui::Muted(fmt::format("Showing {} changes {} Use --limit to see more", count,
                                           ui::kIconBullet)));
  } else {
    ui::Outf("{}\n", ui::Muted(fmt::format("Showing all {} changes", count)));
  }
  return Ok();
}

Status runHistory(const cli::Invocation& inv) {
  QUIRN_ASSIGN_OR_RETURN(const std::string cwd, RequireProjectHere());
  std::string file = inv.Text("file");
  // The positional argument wins over --file: `history b.txt --file a.txt` shows b.txt.
  if (!inv.args.empty()) file = inv.args[0];
  // `conn` owns the client and closes it on return, so it must outlive the view that borrows it.
  // Its ProjectRoot can differ from `cwd` when the command runs in a subfolder.
  QUIRN_ASSIGN_OR_RETURN(DaemonConnection conn, ConnectDaemon(cwd, historyHooks()));
  if (!file.empty()) return fileHistory(inv, *conn.Client, file, conn.ProjectRoot);
  return recentChanges(inv, *conn.Client, conn.ProjectRoot);
}

}  // namespace

// One shared, changeable set of hooks, read at each run. Hooks left unset make ConnectDaemon use
// the real daemon look-up and RPC client.
DaemonHooks& historyHooks() {
  static DaemonHooks hooks;
  return hooks;
}

void AddHistoryCommand(cli::Command& root) {
  cli::Command& history = root.AddCommand({
      .use = "history [file]",
      .short_help = "Show the version history of a file",
      .complete_args = trackedFilesCompletion,
      .run = runHistory,
  });
  // The flag names must match the strings the run functions pass to inv.Int, inv.Text and
  // inv.Bool.
  history.Flags().Int("limit", 'n', 10, "number of entries to show");
  history.Flags().Text("file", 'f', "", "specific file to show history for");
  history.Flags().Bool("interactive", 'i', false, "interactive mode with navigation");
}

}  // namespace quirn::cmd
