/*
 * Opens a stored version of a tracked file in the terminal viewer. runShow splits the argument
 * into file and version, connects to the project's daemon, fetches the file's history and turns
 * the requested version into a position in it. Every step must succeed before the viewer starts,
 * since it borrows the open connection.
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

Status runShow(const cli::Invocation& inv) {
  const FileVersion arg = parseFileVersion(inv.args[0]);
  QUIRN_ASSIGN_OR_RETURN(const std::string cwd, RequireProjectHere());
  QUIRN_ASSIGN_OR_RETURN(DaemonConnection conn, ConnectDaemon(cwd, showHooks()));
  auto history = conn.Client->GetHistory(base::Context::Background(), arg.File);
  if (!history) {
    ui::PrintError("Failed to get file history: {}", ui::RecordedText(history.error().message()));
    return Fail(errSilent);
  }
  if (history->History.empty()) {
    ui::PrintWarning("No history found for {}", ui::RecordedText(arg.File));
    ui::Println();
    ui::Println(ui::Muted("File may not have been tracked yet"));
    return Fail(errSilent);
  }
  // The history is known to be non-empty here, so the size passed is at least 1. The result counts
  // from zero and the viewer takes one more: index 4 opens as 5.
  auto index = resolveVersion(arg.Version, static_cast<int64_t>(history->History.size()));
  if (!index) {
    ui::PrintError("Invalid version: {}", ui::RecordedText(index.error().message()));
    return Fail(errSilent);
  }
  return tui::StartWithOptions(base::Context::Background(), *conn.Client,
                               {.View = 3,
                                .FilePath = arg.File,
                                .Version = static_cast<int>(*index + 1),
                                .ProjectRoot = conn.ProjectRoot});
}

}  // namespace

// One object, built on the first call and shared by all callers, so a change made through this
// reference is seen by the next runShow.
DaemonHooks& showHooks() {
  static DaemonHooks hooks;
  return hooks;
}

void AddShowCommand(cli::Command& root) {
  root.AddCommand({
      .use = "show <file>[@<version>]",
      .short_help = "Show file content at a specific version",
      .args = cli::ExactArgs(1),
      .complete_args = trackedFilesCompletion,
      .run = runShow,
  });
}

}  // namespace quirn::cmd
