#include "cmd/reset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "cmd/cmd.h"
#include "cmd/daemon_control.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/service/daemon.h"

namespace quirn::cmd {
namespace {

struct Target {
  std::string_view Path;
  std::string_view Label;
  bool Folder;
};

constexpr std::array<Target, 6> kTargets = {{
    {"episodes", "Episodes directory", true},
    {"episodes.db", "Episode metadata database", false},
    {"active-episode", "Active episode marker", false},
    {"state", "State directory", true},
    {"service.log", "Service log", false},
    {"service.pid", "Service PID file", false},
}};

enum class Outcome { kRemoved, kFailed, kNotNeeded };

Status RemoveTarget(const std::string& path, bool folder) {
  std::error_code ec;
  if (folder) {
    std::filesystem::remove_all(path, ec);
    if (ec) return Fail(base::PathError("remove", path, ec.value()));
    return Ok();
  }
  if (::unlink(path.c_str()) != 0) return Fail(base::PathError("remove", path, errno));
  return Ok();
}

// One word, exactly "yes", after any leading blanks.
bool Confirmed(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return false;
  std::istringstream words(line);
  std::string first, second;
  if (!(words >> first)) return false;
  if (words >> second) return false;
  return first == "yes";
}

}  // namespace

Status ResetProject(const std::string& dir, bool force, std::istream& in, const ResetHooks& hooks) {
  const std::string quirn_dir = base::path::Join(dir, ".quirn");
  std::error_code ec;
  const bool exists = std::filesystem::exists(quirn_dir, ec);
  if (!exists && !ec) {
    ui::PrintError("Not initialized in this directory");
    ui::Println(ui::Muted("\nRun 'quirn init' to initialize versioning"));
    return Ok();
  }
  const std::string pid_file = base::path::Join(quirn_dir, "service.pid");
  // Inside the multi-project tree the pid file may name the multi-project
  // daemon; stopping it would stop every project it runs.
  if (PidFileNamesMPD(dir, pid_file)) {
    return Fail(
        "this project is inside ~/Quirn/ and is managed by the Multi-Project Daemon. Stop it "
        "with 'quirn mpd stop' first");
  }

  if (!force) {
    ui::PrintWarning("WARNING: This will permanently delete all Quirn data");
    ui::Println();
    ui::Println("The following will be removed:");
    for (const Target& t : kTargets) {
      ui::Printf("  {} {} ({})\n", ui::kIconBullet, t.Label, base::path::Join(".quirn", t.Path));
    }
    ui::Println();
    ui::Printf("Type 'yes' to confirm reset: ");
    if (!Confirmed(in)) {
      ui::Println();
      ui::PrintInfo("Reset cancelled");
      return Ok();
    }
  }

  ui::Println();
  ui::Println("Resetting Quirn data...");
  ui::Println();

  if (Status st = service::StopDaemon(pid_file); st) {
    ui::Printf("  {} Stopped background service\n", "✅");
  } else if (st.error().Is(service::ErrServiceNotRunning)) {
    ui::Printf("  {} Service was not running\n", "🚫");
  } else {
    ui::PrintError("Failed to stop service: {}", st.error().message());
    ui::Println();
    ui::Println(
        "Cannot reset while service is running. Please stop the service manually and try "
        "again.");
    return Fail(Wrap(st.error(), "service stop failed"));
  }
  ui::Println();

  const auto remove = hooks.Remove ? hooks.Remove : RemoveTarget;
  std::array<Outcome, kTargets.size()> outcomes{};
  std::array<std::string, kTargets.size()> failures{};
  int failed = 0;
  for (size_t i = 0; i < kTargets.size(); ++i) {
    const std::string path = base::path::Join(quirn_dir, kTargets[i].Path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      outcomes[i] = Outcome::kNotNeeded;
      continue;
    }
    if (Status removed = remove(path, kTargets[i].Folder); removed) {
      outcomes[i] = Outcome::kRemoved;
    } else {
      outcomes[i] = Outcome::kFailed;
      failures[i] = removed.error().message();
      ++failed;
    }
  }
  for (size_t i = 0; i < kTargets.size(); ++i) {
    switch (outcomes[i]) {
      case Outcome::kRemoved:
        ui::Printf("  {} Removed {}\n", "✅", kTargets[i].Label);
        break;
      case Outcome::kFailed:
        ui::Printf("  {} Failed to remove {}: {}\n", ui::kIconError, kTargets[i].Label,
                   failures[i]);
        break;
      case Outcome::kNotNeeded:
        ui::Printf("  {} {} (not needed)\n", "🚫", ui::Muted(kTargets[i].Label));
        break;
    }
  }
  ui::Println();
  // A partial reset must not read as done.
  if (failed > 0) {
    return Failf("reset incomplete: {} of {} items could not be removed", failed, kTargets.size());
  }
  ui::PrintSuccess("Quirn data has been reset");
  ui::Println();
  ui::Println(ui::Muted("Next step:"));
  ui::Printf("  {} {}\n", ui::kIconArrow, ui::Info("quirn service start"));
  ui::Println();
  return Ok();
}

namespace {

Status runReset(const cli::Invocation& inv) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Wrap(Error(ec.message()), "failed to get current directory"));
  return ResetProject(cwd.string(), inv.Bool("force"), inv.streams.in);
}

}  // namespace

void AddResetCommand(cli::Command& root) {
  cli::Command& reset = root.AddCommand({
      .use = "reset",
      .short_help = "Reset all Quirn data",
      .run = runReset,
  });
  reset.Flags().Bool("force", 'f', false, "Skip confirmation prompt");
}

}  // namespace quirn::cmd
