/*
 * Bridges the time until the folders exist with one background thread per watch.
 * WatchForProjectDir looks the project folder up and falls back to WatchForClaudeSetup, which
 * picks the folder to watch, registers it with a notifier and starts RunSetup on a thread. That
 * task filters creation events, moves from the home folder to ~/.claude if needed, and hands over
 * to startProjectWatcher. Watches stay in a mutex-guarded, process-wide list, even after their
 * task has finished, until stopSetupWatchers cancels and joins them.
 */
#include "tarnwick-cli/pkg/providers/claudecode/setup_watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/notifier.h"
#include "pkg/base/notifier_stream.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/claudecode/provider.h"

namespace tarnwick::claudecode {
namespace {

namespace base = quirn::base;
namespace path = quirn::base::path;
using quirn::base::NotifierItem;

constexpr std::string_view kComponent = "claudecode";
// Claude Code makes its folders one after another; the next one is looked
// for only once it had time to appear.
constexpr std::chrono::seconds kSettle{1};

// Only "no such entry" and "a parent is no directory" count as missing. Another stat failure, such
// as a denied permission, is treated as if the path existed. errno is read only after stat has
// failed, when its value is meaningful.
bool Missing(const std::string& p) {
  struct stat info {};
  return ::stat(p.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Gives the last path element, so an event for /home/u/.claude can be compared with ".claude".
std::string BaseName(const std::string& p) {
  const std::string clean = path::Clean(p);
  const size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// Folds A to Z only; other bytes must match exactly. The length check comes first because the loop
// indexes b by the length of a.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One set-up watch, shared between the running list and the thread. The const members may be read
// from both sides, while the two plain strings belong to the task. The thread must be joined
// before the object is destroyed, since destroying a joinable std::thread ends the process.
struct SetupWatch {
  SetupWatch(std::shared_ptr<base::Notifier> n, std::string claude, std::string projects,
             std::string dir, std::string name)
      : notifier(std::move(n)),
        claude_dir(std::move(claude)),
        projects_dir(std::move(projects)),
        watch_dir(std::move(dir)),
        watching_for(std::move(name)),
        stop(base::WithCancel(base::Context::Background())) {}

  const std::shared_ptr<base::Notifier> notifier;
  const std::string claude_dir;
  const std::string projects_dir;
  // Used by the task alone once it runs.
  std::string watch_dir;
  // The folder name awaited in watch_dir, ".claude" or "projects". It also tells RunSetup which
  // stage it is in.
  std::string watching_for;
  // The context the task waits on, and the function that cancels it from another thread.
  const std::pair<base::Context, base::CancelFunc> stop;
  std::thread task;
};

// mu guards running. Entries are added by WatchForClaudeSetup and leave only through
// stopSetupWatchers.
struct SetupState {
  std::mutex mu;
  std::vector<std::shared_ptr<SetupWatch>> running;
};

// The state is created on first use and never deleted, so no destructor runs at process exit while
// a task might still be using its watch.
SetupState& State() {
  static SetupState* const state = new SetupState();
  return *state;
}

// The set-up task; it alone reads the watcher's streams.
void RunSetup(SetupWatch& watch) {
  const base::Context& ctx = watch.stop.first;
  {
    // The stream lives in its own block, so it is gone before the notifier is closed at the end,
    // whichever break left the loop.
    base::NotifierStream stream(watch.notifier);
    for (;;) {
      quirn::Result<NotifierItem> item = stream.Next(ctx);
      if (!item) break;  // stopped
      if (item->kind == NotifierItem::Kind::kEventsClosed ||
          item->kind == NotifierItem::Kind::kErrorsClosed) {
        break;
      }
      // A watcher error is reported and the wait goes on; only a closed stream or a stop ends it
      // here.
      if (item->kind == NotifierItem::Kind::kError) {
        log::UserWarn("Watcher error: {}", item->error.message());
        quirn::log::Error("WatchForClaudeSetup: Watcher error",
                          {{"component", kComponent}, {"error", item->error}});
        continue;
      }
      const base::FsEvent& event = item->event;
      quirn::log::Info("WatchForClaudeSetup: Received event",
                       {{"component", kComponent},
                        {"operation", base::FsOpString(event.op)},
                        {"path", event.name}});
      // Only the creation of the awaited name counts. Letter case is ignored, so PROJECTS passes
      // for projects.
      if (!event.Has(base::FsOp::Create) ||
          !EqualFoldASCII(BaseName(event.name), watch.watching_for)) {
        continue;
      }
      quirn::log::Info("Detected creation", {{"component", kComponent}, {"path", event.name}});
      quirn::log::Info("WatchForClaudeSetup: Target directory created",
                       {{"component", kComponent}, {"path", event.name}});
      quirn::log::Info("WatchForClaudeSetup: Waiting 1 second for things to settle",
                       {{"component", kComponent}});
      // A true result means the watch was cancelled. Leaving here keeps a stopped watch from
      // starting a project watcher after its settle.
      if (ctx.WaitFor(kSettle)) break;  // stopped during the settle

      // The first stage has two ways on. If projects is still missing, the watch moves into
      // ~/.claude and the loop continues; if both folders appeared during the settle, control
      // falls through to the handover. When "projects" was the awaited name, this block is
      // skipped.
      if (watch.watching_for == ".claude") {
        quirn::log::Info("WatchForClaudeSetup: .claude was created, checking if projects exists",
                         {{"component", kComponent}});
        if (Missing(watch.projects_dir)) {
          quirn::log::Info(
              "WatchForClaudeSetup: projects directory does not exist, switching watcher",
              {{"component", kComponent}});
          (void)watch.notifier->Remove(watch.watch_dir);
          // The old folder had to be removed from the notifier before this line, because its path
          // is overwritten here. Both fields change together, so the next matching event is
          // projects inside ~/.claude.
          watch.watch_dir = watch.claude_dir;
          watch.watching_for = "projects";
          quirn::log::Info("WatchForClaudeSetup: Switching to watch",
                           {{"component", kComponent},
                            {"watchDir", watch.watch_dir},
                            {"watchingFor", watch.watching_for}});
          if (quirn::Status added = watch.notifier->Add(watch.watch_dir); !added) {
            log::UserWarn("Error switching to watch .claude directory: {}",
                          added.error().message());
            quirn::log::Error("WatchForClaudeSetup: Failed to switch watcher",
                              {{"component", kComponent}, {"error", added.error()}});
            // The home folder is no longer watched and the new one couldn't be added, so no
            // awaited event could arrive; the task ends.
            break;
          }
          quirn::log::Info("Now watching for creation of ~/.claude/projects\n",
                           {{"component", kComponent}});
          continue;
        }
        quirn::log::Info("WatchForClaudeSetup: projects directory already exists!",
                         {{"component", kComponent}});
      }

      quirn::log::Info(
          "WatchForClaudeSetup: Projects directory should now exist, cleaning up watcher",
          {{"component", kComponent}});
      (void)watch.notifier->Remove(watch.watch_dir);
      quirn::log::Info("Claude projects directory now exists, starting normal file watcher\n",
                       {{"component", kComponent}});
      quirn::log::Info("WatchForClaudeSetup: Getting project directory name",
                       {{"component", kComponent}});
      // The lookup is made only after the wait, since it depends on the projects folder being
      // there.
      quirn::Result<std::string> project_dir = GetClaudeCodeProjectDir("");
      if (!project_dir) {
        log::UserWarn("Error getting project directory after Claude setup: {}",
                      project_dir.error().message());
        quirn::log::Error("WatchForClaudeSetup: Failed to get project directory",
                          {{"component", kComponent}, {"error", project_dir.error()}});
        break;
      }
      quirn::log::Info("WatchForClaudeSetup: Project directory will be",
                       {{"component", kComponent}, {"directory", *project_dir}});
      // No caller waits for the task's result, so a failure here can only be shown to the user and
      // logged.
      if (quirn::Status started = startProjectWatcher(*project_dir); !started) {
        log::UserWarn("Error starting project watcher: {}", started.error().message());
        quirn::log::Error("WatchForClaudeSetup: Failed to start project watcher",
                          {{"component", kComponent}, {"error", started.error()}});
      } else {
        quirn::log::Info("WatchForClaudeSetup: Successfully started project watcher",
                         {{"component", kComponent}});
      }
      // One handover per task: it ends whether or not the project watcher started.
      break;
    }
  }
  // Every way out of the loop arrives here, so once the task runs, it alone closes the notifier.
  watch.notifier->Close();
}

}  // namespace

quirn::Status WatchForProjectDir() {
  quirn::log::Info("WatchForProjectDir: Determining project directory to monitor",
                   {{"component", kComponent}});
  quirn::Result<std::string> project_dir = GetClaudeCodeProjectDir("");
  if (!project_dir) {
    quirn::log::Error("WatchForProjectDir: Failed to get project directory",
                      {{"component", kComponent}, {"error", project_dir.error()}});
    // The fallback hangs on the text of the error. If GetClaudeCodeProjectDir words it
    // differently, a missing projects folder is returned as an error and not waited for. Other
    // failures, such as a working directory that is gone, are returned as they are.
    if (project_dir.error().message().find("claude projects directory not found") !=
        std::string::npos) {
      quirn::log::Error(
          "WatchForProjectDir: Claude projects directory not found while starting setup watcher",
          {{"component", kComponent}});
      return WatchForClaudeSetup();
    }
    return quirn::Failf("failed to get project directory: {}", project_dir.error().message());
  }
  quirn::log::Info("WatchForProjectDir: Project directory found",
                   {{"component", kComponent}, {"directory", *project_dir}});
  return startProjectWatcher(*project_dir);
}

// Errors up to the start of the thread are returned to the caller and leave nothing in the running
// list. Later ones surface only as warnings and log entries.
quirn::Status WatchForClaudeSetup() {
  quirn::log::Info("WatchForClaudeSetup: Starting Claude directory setup watcher",
                   {{"component", kComponent}});
  quirn::Result<std::string> home = base::HomeDir();
  if (!home) return quirn::Failf("failed to get user home directory: {}", home.error().message());
  const std::string claude_dir = path::Join(*home, ".claude");
  const std::string projects_dir = path::Join(claude_dir, "projects");
  quirn::log::Info("WatchForClaudeSetup: Directories", {{"component", kComponent},
                                                        {"homeDir", *home},
                                                        {"claudeDir", claude_dir},
                                                        {"projectsDir", projects_dir}});
  std::string watch_dir;
  std::string watching_for;
  // The watch goes on the folder that will hold the next missing one: with no /home/u/.claude it
  // is /home/u, awaiting ".claude"; otherwise it is /home/u/.claude, awaiting "projects".
  if (Missing(claude_dir)) {
    watch_dir = *home;
    watching_for = ".claude";
    quirn::log::Warn("WatchForClaudeSetup: .claude directory does not exist",
                     {{"component", kComponent}});
    quirn::log::Info("Claude directory not found, watching for creation of ~/.claude\n",
                     {{"component", kComponent}});
  } else {
    watch_dir = claude_dir;
    watching_for = "projects";
    quirn::log::Warn("WatchForClaudeSetup: .claude directory exists, checking for projects",
                     {{"component", kComponent}});
    quirn::log::Info("Claude directory found, watching for creation of ~/.claude/projects\n",
                     {{"component", kComponent}});
  }
  quirn::log::Info(
      "WatchForClaudeSetup: Will watch directory",
      {{"component", kComponent}, {"watchDir", watch_dir}, {"watchingFor", watching_for}});

  quirn::Result<std::shared_ptr<base::Notifier>> notifier = base::NewNotifier();
  if (!notifier) {
    log::UserWarn("Failed to create file watcher: {}", notifier.error().message());
    quirn::log::Error("WatchForClaudeSetup: Failed to create file watcher",
                      {{"component", kComponent}, {"error", notifier.error()}});
    return quirn::Failf("failed to create file watcher: {}", notifier.error().message());
  }
  quirn::log::Info("WatchForClaudeSetup: Adding directory to watcher",
                   {{"component", kComponent}, {"directory", watch_dir}});
  // The folder is registered before the thread starts, so a failure can still reach the caller. No
  // task exists yet to close the notifier, so this branch does it.
  if (quirn::Status added = (*notifier)->Add(watch_dir); !added) {
    (*notifier)->Close();
    return quirn::Failf("failed to watch directory {}: {}", watch_dir, added.error().message());
  }
  quirn::log::Info("WatchForClaudeSetup: Successfully started watching",
                   {{"component", kComponent}, {"directory", watch_dir}});
  // Ownership of the notifier passes to the watch, so it must not be used through the local
  // variable after this.
  auto watch = std::make_shared<SetupWatch>(std::move(*notifier), claude_dir, projects_dir,
                                            watch_dir, watching_for);
  SetupState& state = State();
  // The lock covers both the push and the start of the thread. Otherwise a stop in between could
  // take a watch whose thread isn't set yet, and that thread would never be joined.
  std::lock_guard lock(state.mu);
  state.running.push_back(watch);
  // Joined by stopSetupWatchers before the watch can go away.
  watch->task = std::thread([raw = watch.get()] { RunSetup(*raw); });
  return quirn::Ok();
}

// Must not be called from a set-up task, which would then try to join itself. A second call finds
// an empty list and does nothing.
void stopSetupWatchers() {
  std::vector<std::shared_ptr<SetupWatch>> watches;
  {
    SetupState& state = State();
    std::lock_guard lock(state.mu);
    // The list is emptied under the lock, but the joins run without it, so other callers aren't
    // blocked while tasks end. The count therefore drops to zero before the last task is done.
    watches.swap(state.running);
  }
  // All watches are cancelled before the first join, so the tasks wind down side by side and not
  // one after another.
  for (const auto& watch : watches) watch->stop.second();
  for (const auto& watch : watches) {
    if (watch->task.joinable()) watch->task.join();
  }
}

// A task that has already handed over still counts until it is stopped, so a non-zero result
// doesn't mean that one is still waiting.
size_t setupWatchersRunning() {
  SetupState& state = State();
  std::lock_guard lock(state.mu);
  return state.running.size();
}

}  // namespace tarnwick::claudecode
