/*
 * Registers the `exchange` command group and runs its three subcommands as requests to the
 * project's daemon. A handler finds the project folder, connects, sends its request and turns a
 * failure into a Status whose daemon text has gone through RecordedText. `show` passes the result
 * to the interactive view or to displayExchange, and `list` builds its table from
 * exchangeListCells. `export` has the daemon write a file, then reports its path, streams it or
 * copies it through CopyExport.
 */
#include <sys/stat.h>

#include <optional>
#include <string>

#include "cmd/cmd.h"
#include "cmd/exchange_view.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"
#include "pkg/tui/tui.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::cmd {
namespace {

// The exchange view of the terminal UI.
constexpr int kExchangeView = 8;

// The daemon's error texts are recorded data too.
std::string Shown(const Error& err) { return ui::RecordedText(err.message()); }

// The ID is checked before the project lookup, so a missing argument gives the same error inside
// and outside a project. The exchange is fetched before the mode is chosen, so an unknown ID fails
// the same way with `-i`.
Status runExchangeShow(const cli::Invocation& inv) {
  if (inv.args.empty()) return Fail("exchange ID required");
  const std::string id = inv.args[0];
  QUIRN_ASSIGN_OR_RETURN(const std::string cwd, RequireProjectHere());
  QUIRN_ASSIGN_OR_RETURN(DaemonConnection conn, ConnectDaemon(cwd));
  client::RPCClient& rpc = *conn.Client;
  const base::Context& ctx = base::Context::Background();
  auto exchange = rpc.GetExchange(ctx, id);
  if (!exchange) return Failf("failed to get exchange details: {}", Shown(exchange.error()));
  // A reply without an exchange decodes to one without an id.
  if (exchange->Exchange.ExchangeID.empty()) {
    // The warning is the message for the user here; the handler still has to return a failure, or
    // a missing exchange would count as success.
    ui::PrintWarning("Exchange {} not found", ui::RecordedText(id));
    return Fail(errSilent);
  }
  auto files = rpc.GetExchangeFiles(ctx, id);
  if (!files) return Failf("failed to get exchange files: {}", Shown(files.error()));
  if (inv.Bool("interactive")) {
    return tui::StartWithOptions(
        ctx, rpc, {.View = kExchangeView, .ExchangeID = id, .ProjectRoot = conn.ProjectRoot});
  }
  displayExchange(exchange->Exchange, files->Files);
  return Ok();
}

Status runExchangeList(const cli::Invocation& inv) {
  QUIRN_ASSIGN_OR_RETURN(const std::string cwd, RequireProjectHere());
  QUIRN_ASSIGN_OR_RETURN(DaemonConnection conn, ConnectDaemon(cwd));
  client::ExchangeFilter filter;
  // Without `--since` the filter keeps its default time. A bare date such as 2025-01-01 is
  // refused, while 2025-01-01T00:00:00Z is accepted.
  if (const std::string since = inv.Text("since"); !since.empty()) {
    auto parsed = base::ParseRFC3339(since);
    if (!parsed) {
      return Failf("invalid since time format (use RFC3339): {}", Shown(parsed.error()));
    }
    filter.Since = *parsed;
  }
  filter.AgentType = inv.Text("agent");
  filter.SessionID = inv.Text("session");
  filter.Limit = inv.Int("limit");
  auto list = conn.Client->ListExchanges(base::Context::Background(), filter);
  if (!list) return Failf("failed to list exchanges: {}", Shown(list.error()));
  // An empty result is not a failure: it gives a warning and Ok, with no empty table.
  if (list->Exchanges.empty()) {
    ui::PrintWarning("No exchanges found");
    return Ok();
  }
  ui::Outf("{} {}\n\n", "📜", ui::BoldText("Exchanges"));
  // The headings follow the order of the cells from exchangeListCells, so a column added here
  // needs its cell there.
  ui::Table table =
      ui::NewTable("Exchange ID", "Session ID", "Agent", "Actor", "Start Time", "Files");
  for (const client::Exchange& e : list->Exchanges) table.AddRow(exchangeListCells(e));
  ui::Outln(table.Render());
  ui::Outln();
  ui::Outf("{} {}\n", "💡", ui::Muted(fmt::format("Showing {} exchanges", list->Exchanges.size())));
  // A hint: standard error.
  ui::Printf("{} {}\n", "💡", ui::Muted("Use 'quirn exchange show <id>' to view details"));
  return Ok();
}

// A copy keeps the mode of a file it replaces; a new one gets 0644.
Status CopyExport(const std::string& from, const std::string& to) {
  auto content = base::ReadFile(from);
  if (!content) return Fail(Wrap(content.error(), "failed to read exported file"));
  mode_t mode = 0644;
  struct stat st {};
  // The mask drops the file type bits of st_mode and keeps the permission, setuid, setgid and
  // sticky bits. When stat fails, as for a new file, 0644 stands.
  if (::stat(to.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto written = base::WriteFileAtomic(to, *content, mode); !written) {
    return Fail(Wrap(written.error(), "failed to write to output file"));
  }
  return Ok();
}

Status runExchangeExport(const cli::Invocation& inv) {
  if (inv.args.empty()) return Fail("exchange ID required");
  const std::string id = inv.args[0];
  const std::string format = inv.Text("format");
  if (format != "markdown" && format != "json") {
    return Failf("invalid format: {} (must be 'markdown' or 'json')", ui::RecordedText(format));
  }
  QUIRN_ASSIGN_OR_RETURN(const std::string cwd, RequireProjectHere());
  QUIRN_ASSIGN_OR_RETURN(DaemonConnection conn, ConnectDaemon(cwd));
  // The reply carries a path, not the text, so the branches below that need the content read the
  // daemon's file, which stays in place.
  auto exported = conn.Client->ExportExchange(base::Context::Background(), id, format);
  if (!exported) return Failf("failed to export exchange: {}", Shown(exported.error()));
  const std::string output = inv.Text("output");
  if (output.empty()) {
    ui::PrintSuccess("Exported to: {}", ui::RecordedText(exported->FilePath));
    return Ok();
  }
  // "-" is standard output, as for other tools; the export is the output.
  if (output == "-") {
    auto content = base::ReadFile(exported->FilePath);
    if (!content) return Fail(Wrap(content.error(), "failed to read exported file"));
    inv.streams.out << *content;
    // The flush comes before the state check because a write error on buffered output may show up
    // only then; otherwise a cut-off export could be reported as success.
    inv.streams.out.flush();
    if (!inv.streams.out) return Fail("failed to write to standard output");
    return Ok();
  }
  // A relative path is joined to the project lookup's folder: with /p, `out.md` becomes /p/out.md.
  // The success message repeats the path as typed.
  const std::string target = output.starts_with("/") ? output : base::path::Join(cwd, output);
  QUIRN_RETURN_IF_ERROR(CopyExport(exported->FilePath, target));
  ui::PrintSuccess("Exported to: {}", ui::RecordedText(output));
  return Ok();
}

}  // namespace

// The handlers read the flags back by the names given here, so a rename has to be made in both
// places.
void AddExchangeCommands(cli::Command& root) {
  cli::Command& exchange =
      root.AddCommand({.use = "exchange", .short_help = "Manage and inspect exchanges"});
  cli::Command& show = exchange.AddCommand({
      .use = "show <exchangeId>",
      .short_help = "Show detailed exchange information",
      .run = runExchangeShow,
  });
  show.Flags().Bool("interactive", 'i', false, "interactive mode with navigation");
  cli::Command& list = exchange.AddCommand(
      {.use = "list", .short_help = "List all exchanges", .run = runExchangeList});
  list.Flags().Int("limit", 0, 20, "maximum number of exchanges to show");
  list.Flags().Text("since", 0, "", "show exchanges since this time (RFC3339)");
  list.Flags().Text("agent", 0, "", "filter by agent type");
  list.Flags().Text("session", 0, "", "filter by session ID");
  cli::Command& export_cmd = exchange.AddCommand({
      .use = "export <exchangeId>",
      .short_help = "Export an exchange to markdown or JSON",
      .run = runExchangeExport,
  });
  // This default has to be one of the two values runExchangeExport accepts, or a plain `export`
  // would fail. The empty default of `output` selects the branch that reports the daemon's own
  // path.
  export_cmd.Flags().Text("format", 0, "markdown", "export format (markdown or json)");
  export_cmd.Flags().Text("output", 0, "",
                          "output file path, - for standard output (default: .quirn/exports/exchange_<id>.<ext>)");
}

}  // namespace quirn::cmd
