/*
 * Builds the help screen of the root command and chooses between it and the usage text of a
 * subcommand. customHelp makes the choice; OverviewText gathers a header with the build details, a
 * section for each command group and a getting-started part into one string, printed in one go.
 * The command table is written by hand here, not drawn from the registered commands, so a new
 * command needs its own row.
 */
#include "cmd/cmd.h"
#include "internal/buildinfo/buildinfo.h"

namespace quirn::cmd {
namespace {

// Columns for the rules and centred lines. Command rows are not cut or wrapped to it, so a long
// description can run past.
constexpr size_t kScreenWidth = 56;
// Column width for command names. The longest one now, sharelocalhost, has 14 letters, which
// leaves two spaces of padding.
constexpr size_t kNameWidth = 16;

struct helpEntry {
  std::string name;
  std::string desc;
  std::string usage;
  // The default initializer lets a row stop after its usage text, as the one for status does.
  std::vector<std::string> flags{};
};

struct HelpGroup {
  std::string title;
  std::vector<helpEntry> entries;
};

// The table is built on the first call and kept until the program ends, so the returned reference
// stays valid. Groups and rows are printed in the order they have here.
const std::vector<HelpGroup>& Groups() {
  static const std::vector<HelpGroup> groups = {
      {"Track & Inspect Work:",
       {
           {"status", "Show the current versioning status", "quirn status"},
           {"history",
            "Browse version history for files",
            "quirn history [file]",
            {"-i, --interactive"}},
           {"show", "Display file content at any version", "quirn show <file>[@version]"},
           {"diff", "Compare versions of a file", "quirn diff <file>[@v1][@v2]"},
           {"restore", "Restore a file to any previous version",
            "quirn restore <file>@<version> [--force]"},
           {"exchange",
            "Inspect files and metadata for a specific exchange",
            "quirn exchange [show|list|export] <exchangeId>",
            {"-i, --interactive"}},
           {"deleted",
            "List deleted files and restore them",
            "quirn deleted [--json]",
            {"--json: output as JSON", "restore <file> [-o path] [-f]: restore a deleted file"}},
       }},
      {"Collaboration:",
       {
           {"sharelocalhost",
            "Share a local port through a temporary public HTTPS URL",
            "quirn sharelocalhost [port]",
            {"list|kill|kill-all: manage active localhost shares"}},
           {"clone", "Clone a remote Quirn project (metadata + CRDT state)",
            "quirn clone <remote-url> [target-dir]"},
           {"remote", "Manage remote sync for this project", "quirn remote [status|set|unset]"},
       }},
      {"Service & Project Setup:",
       {
           {"version", "Show build metadata and semantic version", "quirn version"},
           {"init", "Initialize Quirn versioning in your project", "quirn init"},
           {"configure", "Configure Quirn integrations and credentials", "quirn configure <actor>"},
           {"ignore", "Manage Quirn ignore patterns", "quirn ignore [add|remove|list|test]"},
           {"service", "Inspect or control the background service (auto-starts on init)",
            "quirn service [status|restart|stop|start|daemon]"},
       }},
      {"Tooling:",
       {
           {"completion",
            "Generate shell completion scripts or install them automatically",
            "quirn completion [bash|zsh|fish|powershell]",
            {"install: quirn completion install"}},
       }},
      {"Authentication:",
       {
           {"signup", "Create a new Quirn account from the terminal", "quirn signup"},
           {"login", "Log in to Quirn via device code", "quirn login"},
           {"logout",
            "Log out from Quirn",
            "quirn logout [--force]",
            {"-f, --force: skip confirmation prompt"}},
           {"auth status",
            "Show current authentication status",
            "quirn auth status",
            {"Shows user, token expiry, or agent token mode"}},
       }},
  };
  return groups;
}

// An empty date and "dev" both give "local build". Any other date is copied into a string, so the
// result does not depend on the view.
std::string BuildTimeText() {
  const std::string_view date = buildinfo::BuildDate();
  return date.empty() || date == "dev" ? "local build" : std::string(date);
}

void AppendSection(std::string& out, const HelpGroup& group) {
  // 2 + 16 + 1 = 19 spaces: the two leading spaces, the padded name and the space after it in the
  // row format below. Usage text thus starts right under the description, and flags two columns
  // further in. A change to that format needs the same change in this sum.
  const std::string indent(2 + kNameWidth + 1, ' ');
  out += ui::BoldText(group.title) + "\n\n";
  for (const helpEntry& entry : group.entries) {
    // Padding comes before styling, so the width is counted on the plain name.
    out += fmt::format("  {} {}\n", ui::Success(ui::Pad(entry.name, kNameWidth)), entry.desc);
    out += indent + ui::Muted(entry.usage) + "\n";
    for (const std::string& flag : entry.flags) out += indent + ui::Muted("  " + flag) + "\n";
  }
  out += "\n";
}

}  // namespace

std::string OverviewText() {
  const std::string version = buildinfo::VersionWithBuild();
  const std::string commit(buildinfo::GitCommit());
  const std::string built = BuildTimeText();
  std::string out;
  // Adds the line feed itself; the rows made with fmt::format go straight to `out` and carry their
  // own.
  auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(ui::Logo());
  line(ui::Center(ui::BoldText(kTagline), kScreenWidth));
  line(ui::Center(ui::Muted(fmt::format("Version {} ({})", version, commit)), kScreenWidth));
  line(ui::Center(ui::Muted("Built " + built), kScreenWidth));
  line(ui::HorizontalLine(kScreenWidth));
  line(ui::BoldText("Interactive UI:"));
  out += fmt::format("  {} Launch full TUI: {}\n", ui::kIconBullet, ui::Info("quirn -i"));
  out += fmt::format("  {} Browse file history interactively: {}\n", ui::kIconBullet,
                     ui::Info("quirn history <file> -i"));
  line("");
  for (const HelpGroup& group : Groups()) AppendSection(out, group);
  line(ui::HorizontalLine(kScreenWidth));
  line(ui::BoldText("Getting Started:"));
  out += fmt::format("  {} Initialize project: {}\n", "①", ui::Info("quirn init"));
  out += fmt::format("  {} Check status: {}\n", "②", ui::Info("quirn status"));
  out += fmt::format("  {} Launch the TUI: {}\n", "③", ui::Info("quirn -i"));
  line("");
  // Only these start the service; a plain first run starts nothing.
  line(ui::Muted(
      "  The background service starts automatically with quirn init, init track-existing or "
      "clone."));
  line(ui::Muted(
      ui::Center(fmt::format("Quirn {} ({}, {} • {}/{}) • Built with \u2764\ufe0f  by Tarnwick",
                             version, commit, built, "linux", "amd64"),
                 kScreenWidth)));
  line("");
  return out;
}

// A command without a parent is the root, so `quirn` gets the overview and a subcommand such as
// `history` its own usage text. Both paths succeed.
Status customHelp(const cli::Invocation& invocation) {
  if (invocation.command.parent() != nullptr) {
    ui::Out(invocation.command.UsageText());
    return Ok();
  }
  ui::Out(OverviewText());
  return Ok();
}

}  // namespace quirn::cmd
