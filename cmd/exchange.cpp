#include "cmd/cmd.h"

namespace quirn::cmd {
namespace {

Status runExchangeExport(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runExchangeList(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runExchangeShow(const cli::Invocation& inv) { return NotBuiltYet(inv); }

}  // namespace

void AddExchangeCommands(cli::Command& root) {
  cli::Command& exchange =
      root.AddCommand({.use = "exchange", .short_help = "Manage and inspect exchanges"});
  exchange.AddCommand({
      .use = "export <exchangeId>",
      .short_help = "Export an exchange to markdown or JSON",
      .run = runExchangeExport,
  });
  exchange.AddCommand({.use = "list", .short_help = "List all exchanges", .run = runExchangeList});
  exchange.AddCommand({
      .use = "show <exchangeId>",
      .short_help = "Show detailed exchange information",
      .run = runExchangeShow,
  });
}

}  // namespace quirn::cmd
