/*
 * Adds a `version` command that prints a titled tree of build facts: version, commit, build date
 * and, when it can be read, the path of the running binary.
 */
#include <unistd.h>

#include <climits>

#include "cmd/cmd.h"
#include "internal/buildinfo/buildinfo.h"

namespace quirn::cmd {
namespace {

// The running executable, or empty when it cannot be told.
std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink writes no terminator and cuts a long path without an error, so a result that fills
  // the whole buffer may be incomplete and counts as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

Status runVersion(const cli::Invocation& /*inv*/) {
  ui::Outln(ui::SectionHeader("Quirn CLI Build", "✨"));
  ui::Tree tree = ui::NewTree();
  tree.AddItem(fmt::format("Version: {}", ui::Info(buildinfo::VersionWithBuild())));
  tree.AddItem(fmt::format("Git SHA: {}", ui::Muted(buildinfo::GitCommit())));
  tree.AddItem(fmt::format("Built: {}", ui::Info(buildinfo::BuildDate())));
  if (const std::string exe = ExecutablePath(); !exe.empty()) {
    tree.AddItem(fmt::format("Binary path: {}", ui::Muted(exe)));
  }
  ui::Outln(ui::Indent(tree.Render(), 2));
  return Ok();
}

}  // namespace

void AddVersionCommand(cli::Command& root) {
  root.AddCommand({
      .use = "version",
      .short_help = "Show Quirn CLI build metadata",
      .run = runVersion,
  });
}

}  // namespace quirn::cmd
