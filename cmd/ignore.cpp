/*
 * Implements the `ignore` command group, which adds, removes, lists and tests ignore patterns for
 * the current folder. The handlers find the working folder, build an ignore manager for it through
 * ManagerFor and leave the matching and the file changes to that manager. Add and remove first
 * insist that .quirn exists, while list and test also run without it. Messages about a change go
 * to standard error, whereas listings and verdicts are results and go to standard output.
 * AddIgnoreCommands ties the handlers to their names and argument rules.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "cmd/cmd.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/service/config.h"
#include "pkg/service/watcher/ignore_manager.h"

namespace quirn::cmd {
namespace {

Result<std::string> IgnoreWorkDir() {
  std::error_code ec;
  // The error_code form reports a failure, such as a working folder that has been deleted, as a
  // value instead of throwing.
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Failf("failed to get current directory: {}", ec.message());
  return cwd.string();
}

// Only a missing .quirn stops add and remove; other look-up failures go on.
bool QuirnMissing(const std::string& cwd) {
  struct stat st {};
  // errno is looked at only after stat has failed, because a successful call does not reset it and
  // an old value could mislead.
  return ::stat(base::path::Join(cwd, ".quirn").c_str(), &st) != 0 && errno == ENOENT;
}

Result<std::shared_ptr<service::IgnoreManager>> newIgnoreManagerForCLI(const std::string& root) {
  // These defaults hold when the configuration cannot be loaded, so the ignore commands still work
  // then: .gitignore counts and hidden folders are not ignored.
  bool respect_git_ignore = true;
  bool ignore_hidden_directories = false;
  if (auto config = service::LoadConfig(root)) {
    respect_git_ignore = config->ShouldRespectGitIgnore();
    ignore_hidden_directories = config->IgnoreHiddenDirectories;
  }
  return service::NewIgnoreManagerWithGitIgnore(root, {}, ignore_hidden_directories,
                                                respect_git_ignore);
}

Result<std::shared_ptr<service::IgnoreManager>> ManagerFor(const std::string& root) {
  auto manager = newIgnoreManagerForCLI(root);
  if (!manager) return Fail(Wrap(manager.error(), "failed to create ignore manager"));
  return manager;
}

void MutedLine(std::string_view text) { ui::Println("  " + ui::Muted(text)); }
// The same line as part of a result on standard output.
void MutedResultLine(std::string_view text) { ui::Outln("  " + ui::Muted(text)); }

Status runIgnoreAdd(const cli::Invocation& inv) {
  // The reference is valid because the command is registered with ExactArgs(1), so args[0] exists
  // when this runs.
  const std::string& pattern = inv.args[0];
  QUIRN_ASSIGN_OR_RETURN(const std::string cwd, IgnoreWorkDir());
  if (QuirnMissing(cwd)) {
    ui::PrintError("Not in a Quirn repository");
    ui::PrintInfo("Run 'quirn init' to initialize Quirn in this project");
    // Already said; the exit status carries the failure.
    return Fail(errSilent);
  }
  // One line of the file is one rule: a line break would add several rules
  // that remove could then never take out as one.
  if (pattern.find_first_of("\r\n") != std::string::npos) {
    // Tested on the raw pattern before any trimming, so a lone line break gets this message and
    // not the one about an empty pattern.
    return Fail("pattern must be a single line");
  }
  // The file is read line by line with blanks trimmed, so a blank pattern
  // would be no rule at all.
  const std::string_view trimmed = base::TrimSpace(pattern);
  if (trimmed.empty()) return Fail("pattern must not be empty");
  QUIRN_ASSIGN_OR_RETURN(auto manager, ManagerFor(cwd));
  // A second copy changes no verdict, and remove takes out every copy anyway.
  const auto listed = manager->ListPatterns();
  // Just the project's own file is compared: the same pattern in .gitignore or in the home file
  // does not block an add. Listed patterns come trimmed, so "build/" equals a line written as "
  // build/  ".
  if (auto own = listed.find(".quirnignore"); own != listed.end()) {
    for (const std::string& existing : own->second) {
      if (existing == trimmed) {
        return Failf("pattern '{}' is already in .quirnignore", std::string(trimmed));
      }
    }
  }
  if (auto s = manager->AddPattern(pattern); !s) {
    return Fail(Wrap(s.error(), "failed to add pattern"));
  }
  ui::PrintSuccess("Added pattern '{}' to .quirnignore", pattern);
  ui::PrintInfo("Testing pattern on example paths:");
  auto strip = [&](std::string_view prefix) {
    std::string_view p = pattern;
    if (p.starts_with(prefix)) p.remove_prefix(prefix.size());
    return std::string(p);
  };
  const std::string examples[] = {
      base::path::Join("test", strip("*")),
      strip("*/"),
      "example" + strip("*"),
  };
  for (const std::string& example : examples) {
    // Uses the manager that has just taken the pattern, so the new rule is already in force. The
    // line names whichever rule decided, which may be an older one.
    const service::IgnoreTestResult r = manager->TestPath(base::path::Join(cwd, example));
    // Examples that do not match are passed over in silence. A folder pattern such as "build/"
    // shows none, as the examples are tested as files.
    if (!r.Ignored) continue;
    MutedLine(fmt::format("• {} → ignored (matched '{}' from {})", example, r.Pattern, r.Source));
  }
  return Ok();
}

Status runIgnoreRemove(const cli::Invocation& inv) {
  const std::string& pattern = inv.args[0];
  QUIRN_ASSIGN_OR_RETURN(const std::string cwd, IgnoreWorkDir());
  if (QuirnMissing(cwd)) {
    ui::PrintError("Not in a Quirn repository");
    return Fail(errSilent);
  }
  QUIRN_ASSIGN_OR_RETURN(auto manager, ManagerFor(cwd));
  // No look-up beforehand: a pattern that is not in the file comes back as an error from
  // RemovePattern, and the user sees it with the prefix below.
  if (auto s = manager->RemovePattern(pattern); !s) {
    return Fail(Wrap(s.error(), "failed to remove pattern"));
  }
  ui::PrintSuccess("Removed pattern '{}' from .quirnignore", pattern);
  return Ok();
}

Status runIgnoreList(const cli::Invocation&) {
  QUIRN_ASSIGN_OR_RETURN(const std::string cwd, IgnoreWorkDir());
  QUIRN_ASSIGN_OR_RETURN(auto manager, ManagerFor(cwd));
  const auto patterns = manager->ListPatterns();
  // The listing is the command's result: standard output.
  ui::Out(ui::ActionLine("Ignore patterns by source:"));
  ui::Outln();
  // The order is spelled out here so that the output does not depend on how the map is ordered. A
  // name must match the manager's source name exactly, or its group is not printed.
  for (std::string_view source :
       {"built-in", "config.json", ".gitignore", ".quirnignore", "~/.quirnignore"}) {
    auto it = patterns.find(std::string(source));
    // A source without patterns gets no heading at all.
    if (it == patterns.end() || it->second.empty()) continue;
    ui::Tree tree = ui::NewTree();
    tree.AddItem(ui::BoldText(source));
    for (const std::string& p : it->second) tree.AddItemWithChildren("", {ui::Muted(p)});
    ui::Outln(ui::Indent(tree.Render(), 2));
    ui::Outln();
  }
  size_t total = 0;
  // Counts over the whole map, not over the groups printed above.
  for (const auto& [source, list] : patterns) total += list.size();
  ui::Out(ui::InfoLine("Total patterns: {}", total));
  return Ok();
}

Status runIgnoreTest(const cli::Invocation& inv) {
  QUIRN_ASSIGN_OR_RETURN(const std::string cwd, IgnoreWorkDir());
  QUIRN_ASSIGN_OR_RETURN(auto manager, ManagerFor(cwd));
  // The verdicts are the command's result: standard output.
  ui::Out(ui::ActionLine("Testing ignore patterns:"));
  ui::Outln();
  for (const std::string& arg : inv.args) {
    // An absolute argument is taken as it is; anything else is relative to the working folder.
    const std::string path = arg.starts_with('/') ? arg : base::path::Join(cwd, arg);
    auto rel = base::path::Rel(cwd, path);
    // Shown relative to the working folder, even for an absolute argument; if no relative form can
    // be found, the argument is printed as typed.
    const std::string shown = rel ? *rel : arg;
    // The daemon judges a folder with its folder rules.
    struct stat st {};
    // A trailing slash marks a folder that need not exist. Without one the disk decides, so a name
    // that does not exist is judged as a file.
    const bool is_dir =
        arg.ends_with('/') || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    const service::IgnoreTestResult r = manager->ExplainPath(path, is_dir);
    // An ignored path is a verdict, not an error: no "Error:" word.
    if (r.Ignored) {
      ui::Outf("{} {}\n", ui::Error(ui::kIconError), shown);
      MutedResultLine(fmt::format("Ignored by pattern '{}' from {}", r.Pattern, r.Source));
    } else {
      ui::Out(ui::SuccessLine("{}", shown));
      MutedResultLine("Not ignored - would be tracked");
    }
  }
  // Success even when paths are ignored: the verdict is in the text, not in the exit status.
  return Ok();
}

}  // namespace

void AddIgnoreCommands(cli::Command& root) {
  cli::Command& ignore =
      root.AddCommand({.use = "ignore", .short_help = "Manage Quirn ignore patterns"});
  ignore.AddCommand({
      .use = "add <pattern>",
      .short_help = "Add a pattern to .quirnignore",
      .args = cli::ExactArgs(1),
      .run = runIgnoreAdd,
  });
  // Sets no argument rule, and extra words after `list` are accepted and have no effect.
  ignore.AddCommand({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List all active ignore patterns",
      .run = runIgnoreList,
  });
  ignore.AddCommand({
      .use = "remove <pattern>",
      .aliases = {"rm"},
      .short_help = "Remove a pattern from .quirnignore",
      .args = cli::ExactArgs(1),
      .run = runIgnoreRemove,
  });
  // Takes one or more paths; the handler prints a verdict for each in the order given.
  ignore.AddCommand({
      .use = "test <path>",
      .short_help = "Test if a path would be ignored",
      .args = cli::MinimumArgs(1),
      .run = runIgnoreTest,
  });
}

}  // namespace quirn::cmd
