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
  // Files that belong to the target and go with it: a database's log and
  // shared memory, a log's rotated copies and lock.
  std::array<std::string_view, 4> Sides{};
};

// Everything the record is made of. The trace database holds every prompt
// and reply and the blob cache every binary content: a reset that left them
// would keep what it says it deletes.
constexpr std::array<Target, 8> kTargets = {{
    {"episodes", "Episodes directory", true},
    {"episodes.db", "Episode metadata database", false, {"-wal", "-shm"}},
    {"active-episode", "Active episode marker", false},
    {"state", "State directory", true},
    {"service.log", "Service log", false, {".1", ".2", ".3", ".lock"}},
    {"service.pid", "Service PID file", false},
    {"ambrel.db", "Trace database (prompts and replies)", false, {"-wal", "-shm"}},
    {"blobs", "Blob cache", true},
}};

// Kept on purpose, and said so: the settings, and copies the user may still
// want (the files restores overwrote, the exports asked for).
struct Kept {
  std::string_view Path;
  std::string_view Label;
};
constexpr std::array<Kept, 3> kKept = {{
    {"config.json", "Project configuration"},
    {"backups", "Restore backups"},
    {"exports", "Exchange exports"},
}};

bool Missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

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
    return Fail(errSilent);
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
    ui::Println("The following will be kept:");
    for (const Kept& k : kKept) {
      ui::Printf("  {} {} ({})\n", ui::kIconBullet, k.Label, base::path::Join(".quirn", k.Path));
    }
    ui::Println();
    ui::Printf("Type 'yes' to confirm reset: ");
    if (!Confirmed(in)) {
      ui::Println();
      ui::PrintInfo("Reset cancelled");
      // Nothing was reset; a script must not go on as if it had been.
      return Fail(errSilent);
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
    if (Missing(path)) {
      outcomes[i] = Outcome::kNotNeeded;
    } else if (Status removed = remove(path, kTargets[i].Folder); removed) {
      outcomes[i] = Outcome::kRemoved;
    } else {
      outcomes[i] = Outcome::kFailed;
      failures[i] = removed.error().message();
    }
    // A database's log left behind would be read into the next database of
    // that name; side files go whether or not the main file was there.
    for (std::string_view side : kTargets[i].Sides) {
      const std::string side_path = path + std::string(side);
      if (side.empty() || Missing(side_path)) continue;
      if (Status removed = remove(side_path, false); !removed) {
        if (outcomes[i] != Outcome::kFailed) failures[i] = removed.error().message();
        outcomes[i] = Outcome::kFailed;
      } else if (outcomes[i] == Outcome::kNotNeeded) {
        outcomes[i] = Outcome::kRemoved;
      }
    }
    if (outcomes[i] == Outcome::kFailed) ++failed;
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
  for (const Kept& k : kKept) {
    if (Missing(base::path::Join(quirn_dir, k.Path))) continue;
    ui::Printf("  {} Kept {} ({})\n", ui::kIconInfo, k.Label, base::path::Join(".quirn", k.Path));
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
