// The account, web platform and localhost-sharing commands. Those still to
// come name themselves as not available.
#include "cmd/account.h"
#include "cmd/cmd.h"

namespace quirn::cmd {
namespace {

// A group of the web platform with its subcommands, all not available.
struct Sub {
  std::string use;
  std::string short_help;
  cli::ArgRule args{};
  std::vector<std::string> aliases{};
};

void AddGroup(cli::Command& parent, std::string use, std::string short_help,
              const std::vector<Sub>& subs) {
  cli::Command& group =
      parent.AddCommand({.use = std::move(use), .short_help = std::move(short_help)});
  for (const Sub& sub : subs) {
    group.AddCommand({
        .use = sub.use,
        .aliases = sub.aliases,
        .short_help = sub.short_help,
        .args = sub.args,
        .run = NotAvailable,
    });
  }
}

}  // namespace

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

  cli::Command& web =
      root.AddCommand({.use = "web", .short_help = "Manage web interface integration"});
  AddGroup(web, "meeting-notes", "Access meeting notes from sessions",
           {{.use = "get", .short_help = "Get meeting notes from a session"}});
  AddGroup(web, "meetings", "Search and browse meetings",
           {{.use = "search <query>",
             .short_help = "Semantic search over meetings",
             .args = cli::ExactArgs(1)}});
  AddGroup(web, "projects", "Manage web-registered projects",
           {
               {.use = "delete <project-id-or-name>",
                .short_help = "Delete a project",
                .args = cli::ExactArgs(1),
                .aliases = {"rm", "remove"}},
               {.use = "list", .short_help = "List all projects", .aliases = {"ls"}},
               {.use = "share <project-id-or-name> <org-id-or-name>",
                .short_help = "Share project with organization",
                .args = cli::ExactArgs(2)},
               {.use = "show <project-id-or-name>",
                .short_help = "Show project details",
                .args = cli::ExactArgs(1),
                .aliases = {"info"}},
               {.use = "unshare <project-id-or-name>",
                .short_help = "Remove organization sharing",
                .args = cli::ExactArgs(1)},
           });
  web.AddCommand({
      .use = "register",
      .short_help = "Register this project with your organization",
      .run = NotAvailable,
  });
  AddGroup(web, "topics", "Browse topics from meetings",
           {
               {.use = "get <topic-id>",
                .short_help = "Get details for a specific topic",
                .args = cli::ExactArgs(1)},
               {.use = "list", .short_help = "List topics from a session or space"},
           });
  AddGroup(web, "transcripts", "Access session transcripts",
           {{.use = "get", .short_help = "Get transcript from a session"}});
}

}  // namespace quirn::cmd
