// The account, web platform and localhost-sharing commands. Those still to
// come name themselves as not available.
#include "cmd/account.h"
#include "cmd/cmd.h"
#include "cmd/web.h"

#include <string_view>
#include <tuple>

namespace quirn::cmd {

void AddAccountCommands(cli::Command& root) {
  AddLoginCommands(root);
  AddLogoutCommands(root);

  cli::Command& share = root.AddCommand({
      .use = "sharelocalhost [port]",
      .short_help = "Share a local port through a public HTTPS URL",
      .args = cli::MaximumArgs(1),
      .run = NotAvailable,
  });
  share.AddCommand({
      .use = "kill <tunnel-id>",
      .short_help = "Stop an active localhost share",
      .args = cli::ExactArgs(1),
      .run = NotAvailable,
  });
  share.AddCommand(
      {.use = "kill-all", .short_help = "Stop all active localhost shares", .run = NotAvailable});
  share.AddCommand(
      {.use = "list", .short_help = "List active localhost shares", .run = NotAvailable});

  cli::Command& web = AddWebCommands(root);
  for (const auto& [group, help, use, sub_help] :
       {std::tuple<const char*, const char*, const char*, const char*>{
            "meeting-notes", "Access meeting notes from sessions", "get",
            "Get meeting notes from a session"},
        {"meetings", "Search and browse meetings", "search <query>", "Semantic search over meetings"},
        {"transcripts", "Access session transcripts", "get", "Get transcript from a session"}}) {
    web.AddCommand({.use = group, .short_help = help})
        .AddCommand({.use = use,
                     .short_help = sub_help,
                     .args = std::string_view(use) == "get" ? cli::ArgRule{} : cli::ExactArgs(1),
                     .run = NotAvailable});
  }
  cli::Command& topics = web.AddCommand({.use = "topics", .short_help = "Browse topics from meetings"});
  topics.AddCommand({.use = "get <topic-id>",
                     .short_help = "Get details for a specific topic",
                     .args = cli::ExactArgs(1),
                     .run = NotAvailable});
  topics.AddCommand(
      {.use = "list", .short_help = "List topics from a session or space", .run = NotAvailable});
}

}  // namespace quirn::cmd
