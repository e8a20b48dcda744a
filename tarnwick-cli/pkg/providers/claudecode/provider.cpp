#include "tarnwick-cli/pkg/providers/claudecode/provider.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/notifier.h"
#include "pkg/base/notifier_stream.h"
#include "pkg/base/path.h"
#include "pkg/base/task_group.h"
#include "pkg/base/time.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/claudecode/conversion.h"
#include "tarnwick-cli/pkg/providers/claudecode/jsonl_parser.h"
#include "tarnwick-cli/pkg/providers/claudecode/setup_watcher.h"
#include "tarnwick-cli/pkg/spi/session_delivery.h"
#include "tarnwick-cli/pkg/spi/watch_start.h"

namespace tarnwick::claudecode {
namespace {

namespace base = quirn::base;
namespace path = quirn::base::path;
using quirn::Error;
using quirn::Result;
using quirn::Status;
using quirn::base::NotifierItem;
using quirn::base::NotifierStream;

constexpr std::string_view kComponent = "claudecode";

std::string Parent(std::string_view p) { return path::Join(p, ".."); }

std::string BaseName(std::string_view p) {
  const std::string clean = path::Clean(p);
  const size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Status StatPath(const std::string& p) {
  struct stat info {};
  if (::stat(p.c_str(), &info) != 0) return quirn::Fail(base::PathError("stat", p, errno));
  return quirn::Ok();
}

bool IsDir(const std::string& p) {
  struct stat info {};
  return ::stat(p.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The entry names of a folder, sorted; empty when it cannot be read.
std::vector<std::string> SortedNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return names;
  while (const dirent* entry = readdir(folder)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(folder);
  std::sort(names.begin(), names.end());
  return names;
}

// The first entry of `dir` (in name order) equal to `name` without regard to
// letter case, as a path.
std::optional<std::string> FindFolded(const std::string& dir, std::string_view name) {
  for (const std::string& entry : SortedNames(dir)) {
    if (EqualFoldASCII(entry, name)) return path::Join(dir, entry);
  }
  return std::nullopt;
}

// `working_dir` with symbolic links resolved; a relative path that crosses
// no link stays relative, as it names the same folder either way.
Result<std::string> ResolveSymlinks(const std::string& working_dir) {
  char resolved[PATH_MAX];
  if (::realpath(working_dir.c_str(), resolved) == nullptr) {
    return quirn::Fail(base::PathError("lstat", working_dir, errno));
  }
  std::string real(resolved);
  if (!working_dir.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr && path::Join(cwd, working_dir) == real) {
      return path::Clean(working_dir);
    }
  }
  return real;
}

// The projects folder path; with `must_exist` unset a missing folder is fine.
Result<std::string> ProjectsDirPath(bool must_exist) {
  Result<std::string> home = base::HomeDir();
  if (!home) return quirn::Failf("failed to get user home directory: {}", home.error().message());
  const std::string dir = path::Join(path::Join(*home, ".claude"), "projects");
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      if (!must_exist) return dir;
      return quirn::Failf("claude projects directory not found at {}", dir);
    }
    return quirn::Failf("error checking Claude projects directory: {}",
                        base::PathError("stat", dir, err).message());
  }
  return dir;
}

Result<std::string> ProjectDirPath(const std::string& working_dir_in, bool projects_must_exist) {
  std::string working_dir = working_dir_in;
  if (working_dir.empty()) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return quirn::Failf("failed to get current working directory: {}",
                          base::SysError("getwd", errno).message());
    }
    working_dir = cwd;
  }
  Result<std::string> resolved = ResolveSymlinks(working_dir);
  if (!resolved) {
    return quirn::Failf("failed to resolve symlinks in working directory: {}",
                        resolved.error().message());
  }
  if (*resolved != working_dir) {
    quirn::log::Debug(
        "GetClaudeCodeProjectDir: Resolved symlinks in working directory",
        {{"component", kComponent}, {"original", working_dir}, {"resolved", *resolved}});
  }
  const std::string name = ProjectFolderName(*resolved);
  quirn::log::Debug("GetClaudeCodeProjectDir: Transformed working directory to project name",
                    {{"component", kComponent}, {"cwd", working_dir}, {"projectDirName", name}});
  Result<std::string> projects = ProjectsDirPath(projects_must_exist);
  if (!projects) {
    return quirn::Failf("failed to get Claude projects directory: {}", projects.error().message());
  }
  const std::string project = path::Join(*projects, name);
  quirn::log::Debug("GetClaudeCodeProjectDir: Constructed full project path",
                    {{"component", kComponent}, {"projectPath", project}});
  return project;
}

// One running watch of a project folder.
struct ProjectWatch {
  ProjectWatch(std::string dir, spi::SessionCallback cb, bool debug, std::string root,
               std::shared_ptr<base::Notifier> n, const base::Context& parent)
      : project_dir(std::move(dir)),
        callback(std::move(cb)),
        debug_raw(debug),
        debug_root(std::move(root)),
        notifier(std::move(n)),
        stop(base::WithCancel(parent)),
        delivery(callback, std::string(kComponent)) {}
  ~ProjectWatch() {
    Stop();
    Join();
  }

  void Stop() { stop.second(); }
  // Waits for the task (which itself waits for its callbacks); safe to call
  // from several owners.
  void Join() {
    std::lock_guard lock(join_mu);
    if (task.joinable()) task.join();
  }
  const base::Context& ctx() const { return stop.first; }

  const std::string project_dir;
  const spi::SessionCallback callback;
  const bool debug_raw;
  const std::string debug_root;
  const std::shared_ptr<base::Notifier> notifier;
  const std::pair<base::Context, base::CancelFunc> stop;
  // When the caller began watching: a transcript written since then but
  // before the project folder's watch took holds lines that no event will
  // announce.
  const timespec started = spi::WatchStartOf(stop.first);
  // Deliveries run off the scanning thread, one at a time in scan order (an
  // older snapshot of a session never lands after a newer one), and are
  // joined before the watch counts as ended: a late callback into a stopped
  // owner could touch freed state.
  spi::SessionDelivery delivery;
  // Lasting problems of the transcripts, logged once per change over rescans.
  log::ProblemLog problems;
  std::mutex join_mu;
  std::thread task;
};

struct PackageState {
  std::shared_mutex mu;
  spi::SessionCallback callback;
  bool debug_raw = false;
  std::vector<std::shared_ptr<ProjectWatch>> running;
};

PackageState& State() {
  static PackageState* const state = new PackageState();
  return *state;
}

void Forget(const std::shared_ptr<ProjectWatch>& watch) {
  PackageState& state = State();
  std::unique_lock lock(state.mu);
  std::erase(state.running, watch);
}

void DeliverInTask(ProjectWatch& watch, spi::AgentChatSession chat) {
  watch.delivery.Deliver(std::move(chat));
}

void ScanOnce(ProjectWatch& watch, const std::string& project_dir,
              const std::string& changed_file) {
  quirn::log::Info(
      "ScanJSONLFiles: === START SCAN ===",
      {{"component", kComponent}, {"timestamp", base::FormatRFC3339Local(base::Now())}});
  quirn::log::Info(
      "ScanJSONLFiles: Scanning JSONL files with changed file",
      {{"component", kComponent}, {"directory", project_dir}, {"changedFile", changed_file}});

  Result<std::string> session_id = extractSessionIDFromFile(changed_file);
  if (!session_id) {
    if (watch.problems.Report("probe:" + changed_file, session_id.error().message())) {
      quirn::log::Warn(
          "ScanJSONLFiles: Failed to extract session ID from file",
          {{"component", kComponent}, {"file", changed_file}, {"error", session_id.error()}});
    }
    quirn::log::Info("ScanJSONLFiles: Skipping scan due to file read error",
                     {{"component", kComponent}, {"file", changed_file}});
    return;
  }
  watch.problems.Clear("probe:" + changed_file);
  if (session_id->empty()) {
    quirn::log::Info("ScanJSONLFiles: Skipping scan; session ID not present yet",
                     {{"component", kComponent}, {"file", changed_file}});
    return;
  }
  quirn::log::Info(
      "ScanJSONLFiles: Extracted session ID from changed file",
      {{"component", kComponent}, {"sessionUuid", *session_id}, {"file", changed_file}});

  JSONLParser parser;
  parser.SetProblemLog(&watch.problems);
  const std::string parse_subject = "parse:" + *session_id;
  if (Status parsed = parser.parseProjectSessionsInternal(project_dir, *session_id, nullptr);
      !parsed) {
    if (watch.problems.Report(parse_subject, parsed.error().message())) {
      log::UserWarn("Error parsing project sessions: {}", parsed.error().message());
      quirn::log::Error("ScanJSONLFiles: Error parsing project sessions",
                        {{"component", kComponent}, {"error", parsed.error()}});
    } else {
      quirn::log::Debug("ScanJSONLFiles: Error parsing project sessions (unchanged)",
                        {{"component", kComponent}, {"error", parsed.error()}});
    }
    return;
  }
  watch.problems.Clear(parse_subject);
  std::vector<Session> sessions = parser.TakeSessions();
  quirn::log::Info("ScanJSONLFiles: Processing sessions",
                   {{"component", kComponent},
                    {"sessionCount", static_cast<int64_t>(sessions.size())},
                    {"targetSessionUuid", *session_id}});
  if (!watch.callback) {
    quirn::log::Error("ScanJSONLFiles: No callback provided - this should not happen",
                      {{"component", kComponent}});
    return;
  }
  quirn::log::Info("ScanJSONLFiles: Processing sessions with callback",
                   {{"component", kComponent}});
  for (Session& session : sessions) {
    if (session.Records.empty() || session.SessionUuid != *session_id) continue;
    std::optional<spi::AgentChatSession> chat =
        convertToAgentChatSession(session.SessionUuid, std::move(session.Records), "",
                                  watch.debug_raw, watch.debug_root, &watch.problems);
    if (!chat) continue;
    quirn::log::Info("ScanJSONLFiles: Calling callback for session",
                     {{"component", kComponent}, {"sessionId", chat->SessionID}});
    DeliverInTask(watch, std::move(*chat));
  }
  quirn::log::Info("ScanJSONLFiles: Processing complete", {{"component", kComponent}});
  quirn::log::Info(
      "ScanJSONLFiles: === END SCAN ===",
      {{"component", kComponent}, {"timestamp", base::FormatRFC3339Local(base::Now())}});
}

// The rescan after a change of `changed_file`; never throws.
void scanJSONLFiles(ProjectWatch& watch, const std::string& project_dir,
                    const std::string& changed_file) {
  try {
    ScanOnce(watch, project_dir, changed_file);
  } catch (const std::exception& e) {
    log::UserWarn("PANIC in ScanJSONLFiles: {}", e.what());
    quirn::log::Error("ScanJSONLFiles: PANIC recovered",
                      {{"component", kComponent}, {"panic", e.what()}});
  } catch (...) {
    log::UserWarn("PANIC in ScanJSONLFiles: {}", "unknown exception");
    quirn::log::Error("ScanJSONLFiles: PANIC recovered",
                      {{"component", kComponent}, {"panic", "unknown exception"}});
  }
}

// The project folder once it exists, and whether it was waited for: a
// folder made while the watch waited holds only transcripts written since.
struct FoundProjectDir {
  std::string path;
  bool waited = false;
};

// Waits until the project folder exists, watching the nearest folder above
// it that does: the projects folder, or ~/.claude or the home folder when
// Claude Code has not been run yet. Returns the folder's path (spelled as the
// creation event gives it), or nothing when the task is to end.
std::optional<FoundProjectDir> WaitForProjectDir(ProjectWatch& watch, NotifierStream& stream) {
  std::string project = watch.project_dir;
  const std::string project_name = BaseName(project);
  bool warned = false;
  for (;;) {
    Status accessible = StatPath(project);
    if (accessible) {
      quirn::log::Info("startProjectWatcher: Project directory exists",
                       {{"component", kComponent}, {"directory", project}});
      quirn::log::Info("startProjectWatcher: Waiting for JSONL file system events",
                       {{"component", kComponent}});
      return FoundProjectDir{project, warned};
    }
    std::string awaited = project;
    std::string dir = Parent(project);
    while (dir != "/" && !IsDir(dir)) {
      awaited = dir;
      dir = Parent(dir);
    }
    const bool awaiting_project = awaited == project;
    const std::string awaited_name = BaseName(awaited);
    if (!warned) {
      quirn::log::Warn("startProjectWatcher: Cannot access project directory, watching parent",
                       {{"component", kComponent},
                        {"error", accessible.error()},
                        {"parentDir", Parent(project)},
                        {"projectName", project_name}});
      warned = true;
    }
    if (!awaiting_project) {
      quirn::log::Info(
          "startProjectWatcher: Parent directory missing, watching nearest ancestor",
          {{"component", kComponent}, {"directory", dir}, {"lookingFor", awaited_name}});
    }
    if (Status added = watch.notifier->Add(dir); !added) {
      log::UserError("Error watching parent directory: {}", added.error().message());
      quirn::log::Error("startProjectWatcher: Failed to watch parent directory",
                        {{"component", kComponent}, {"error", added.error()}});
      return std::nullopt;
    }
    // It may have been made between the look-up and the watch, and the
    // project folder in another letter case, which the look-up misses.
    if (StatPath(awaited)) {
      (void)watch.notifier->Remove(dir);
      continue;
    }
    if (awaiting_project) {
      if (std::optional<std::string> variant = FindFolded(dir, awaited_name)) {
        quirn::log::Info("startProjectWatcher: Detected project directory creation",
                         {{"component", kComponent}, {"path", *variant}});
        (void)watch.notifier->Remove(dir);
        return FoundProjectDir{*variant, true};
      }
    }
    quirn::log::Info("startProjectWatcher: Now watching for events in parent directory",
                     {{"component", kComponent}, {"directory", dir}});

    bool descend = false;
    while (!descend) {
      Result<NotifierItem> item = stream.Next(watch.ctx());
      if (!item) {
        quirn::log::Info(
            "startProjectWatcher: Context cancelled while waiting for directory creation",
            {{"component", kComponent}});
        return std::nullopt;
      }
      switch (item->kind) {
        case NotifierItem::Kind::kError:
          log::UserWarn("Watcher error while waiting for project directory: {}",
                        item->error.message());
          quirn::log::Error("startProjectWatcher: Watcher error",
                            {{"component", kComponent}, {"error", item->error}});
          continue;
        case NotifierItem::Kind::kErrorsClosed:
          quirn::log::Info("startProjectWatcher: Watcher errors channel closed",
                           {{"component", kComponent}});
          return std::nullopt;
        case NotifierItem::Kind::kEventsClosed:
          quirn::log::Info("startProjectWatcher: Watcher events channel closed",
                           {{"component", kComponent}});
          return std::nullopt;
        case NotifierItem::Kind::kEvent:
          break;
      }
      const base::FsEvent& event = item->event;
      const std::string name = BaseName(event.name);
      const bool equal_fold = EqualFoldASCII(name, awaited_name);
      quirn::log::Info("startProjectWatcher: Parent directory event",
                       {{"component", kComponent},
                        {"operation", base::FsOpString(event.op)},
                        {"path", event.name},
                        {"lookingFor", awaited_name}});
      quirn::log::Info("startProjectWatcher: Event basename comparison",
                       {{"component", kComponent},
                        {"basename", name},
                        {"comparingWith", awaited_name},
                        {"equalFold", equal_fold}});
      if (!event.Has(base::FsOp::Create) || Parent(event.name) != path::Clean(dir)) continue;
      if (awaiting_project && equal_fold) {
        quirn::log::Info("startProjectWatcher: Detected project directory creation",
                         {{"component", kComponent}, {"path", event.name}});
        quirn::log::Info("startProjectWatcher: Initial scan disabled; waiting for JSONL events",
                         {{"component", kComponent}});
        (void)watch.notifier->Remove(dir);
        return FoundProjectDir{path::Join(dir, name), true};
      }
      if (!awaiting_project && name == awaited_name) {
        (void)watch.notifier->Remove(dir);
        descend = true;
      }
    }
  }
}

// The ".jsonl" files directly in `dir`, in name order.
std::vector<std::string> TranscriptsIn(const std::string& dir) {
  std::vector<std::string> files;
  for (const std::string& name : SortedNames(dir)) {
    if (name.ends_with(".jsonl")) files.push_back(path::Join(dir, name));
  }
  return files;
}

// How monitoring a project folder ended.
enum class MonitorEnd { kStop, kFolderGone };

// The folders of one monitored project: the project folder itself, each
// session's folder in it, and each session's "subagents" folder, where
// Claude Code writes the transcripts of the sub-agents a session starts.
class ProjectFolders {
 public:
  ProjectFolders(ProjectWatch& watch, std::string project_dir, std::string watched)
      : watch_(watch), project_dir_(std::move(project_dir)), root_(path::Clean(watched)) {}

  const std::string& root() const { return root_; }
  bool Watches(const std::string& dir) const { return dir == root_ || subfolders_.contains(dir); }

  // Watches every session folder and sub-agent folder below the root.
  // With `scan_transcripts` the transcripts found there are scanned too:
  // the folder was made again while nothing watched it, so they are new.
  void AddExisting(bool scan_transcripts) {
    for (const std::string& name : SortedNames(root_)) {
      const std::string child = path::Join(root_, name);
      if (IsDir(child)) AddSessionFolder(child, scan_transcripts);
    }
    if (scan_transcripts) {
      for (const std::string& file : TranscriptsIn(root_))
        scanJSONLFiles(watch_, project_dir_, file);
    }
  }

  // Scans the transcripts in the root last written at or after `since`.
  void ScanWrittenSince(const timespec& since) {
    for (const std::string& file : TranscriptsIn(root_)) {
      if (spi::WrittenSince(file, since)) scanJSONLFiles(watch_, project_dir_, file);
    }
  }

  // A folder made in one of the watched folders; any transcript already in
  // it was written before its watch was in place, so it is scanned.
  void Created(const std::string& dir) {
    const std::string parent = Parent(dir);
    if (parent == root_) {
      AddSessionFolder(dir, true);
    } else if (subfolders_.contains(parent) && Parent(parent) == root_ &&
               BaseName(dir) == "subagents") {
      AddSubagentFolder(dir, true);
    }
  }

  // A watched subfolder was removed or moved away: its watch is dropped.
  void Gone(const std::string& dir) {
    for (auto it = subfolders_.begin(); it != subfolders_.end();) {
      if (*it == dir || it->starts_with(dir + "/")) {
        (void)watch_.notifier->Remove(*it);
        it = subfolders_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Drops every watch (the root's too).
  void Release() {
    for (const std::string& dir : subfolders_) (void)watch_.notifier->Remove(dir);
    subfolders_.clear();
    (void)watch_.notifier->Remove(root_);
  }

 private:
  void AddSessionFolder(const std::string& dir, bool scan_transcripts) {
    if (!Add(dir)) return;
    const std::string subagents = path::Join(dir, "subagents");
    if (IsDir(subagents)) AddSubagentFolder(subagents, scan_transcripts);
  }

  void AddSubagentFolder(const std::string& dir, bool scan_transcripts) {
    if (!Add(dir) || !scan_transcripts) return;
    for (const std::string& file : TranscriptsIn(dir)) scanJSONLFiles(watch_, project_dir_, file);
  }

  bool Add(const std::string& dir) {
    const std::string clean = path::Clean(dir);
    if (subfolders_.contains(clean)) return true;
    if (Status added = watch_.notifier->Add(clean); !added) {
      // Removed again meanwhile, or out of watches: the session's own
      // transcript is still watched.
      quirn::log::Debug(
          "startProjectWatcher: Cannot watch session folder",
          {{"component", kComponent}, {"directory", clean}, {"error", added.error()}});
      return false;
    }
    subfolders_.insert(clean);
    return true;
  }

  ProjectWatch& watch_;
  const std::string project_dir_;
  const std::string root_;
  std::set<std::string> subfolders_;
};

MonitorEnd MonitorProjectDir(ProjectWatch& watch, NotifierStream& stream,
                             const std::string& project, bool made_again) {
  // Watch the folder as its parent spells it.
  std::string watched = project;
  const std::string parent = Parent(project);
  const std::string name = BaseName(project);
  for (const std::string& entry : SortedNames(parent)) {
    if (EqualFoldASCII(entry, name)) {
      watched = path::Join(parent, entry);
      break;
    }
  }
  quirn::log::Info("startProjectWatcher: Now monitoring project directory for changes",
                   {{"component", kComponent}, {"directory", watched}});
  if (Status added = watch.notifier->Add(watched); !added) {
    if (made_again && added.error().Is(base::ErrNotExist)) {
      return MonitorEnd::kFolderGone;  // removed once more before the watch took
    }
    log::UserWarn("Error watching project directory: {}", added.error().message());
    quirn::log::Error("startProjectWatcher: Failed to monitor directory",
                      {{"component", kComponent}, {"error", added.error()}});
    return MonitorEnd::kStop;
  }
  quirn::log::Info(
      "startProjectWatcher: Successfully monitoring project directory for future changes",
      {{"component", kComponent}});
  ProjectFolders folders(watch, project, watched);
  folders.AddExisting(made_again);
  // Between the watch's start and this point nothing watched the folder.
  if (!made_again) folders.ScanWrittenSince(watch.started);

  // One event of the monitored folders; a value when monitoring is to end.
  auto handle = [&](const base::FsEvent& event) -> std::optional<MonitorEnd> {
    const bool gone = event.Has(base::FsOp::Remove) || event.Has(base::FsOp::Rename);
    if (event.name == folders.root()) {
      if (!gone) return std::nullopt;
      // The kernel has dropped (or will drop) the watch: without going back
      // to waiting, nothing of a folder made again would ever be seen.
      quirn::log::Warn("startProjectWatcher: Project directory removed, waiting for it again",
                       {{"component", kComponent},
                        {"directory", folders.root()},
                        {"operation", base::FsOpString(event.op)}});
      folders.Release();
      return MonitorEnd::kFolderGone;
    }
    // Events of a folder watched while waiting may still be queued.
    if (!folders.Watches(Parent(event.name))) return std::nullopt;
    if (!event.name.ends_with(".jsonl")) {
      if (event.Has(base::FsOp::Create) && IsDir(event.name)) {
        folders.Created(event.name);
      } else if (gone) {
        folders.Gone(event.name);
      }
      return std::nullopt;
    }
    if (event.Has(base::FsOp::Create)) {
      quirn::log::Info("New JSONL file created", {{"component", kComponent}, {"file", event.name}});
      scanJSONLFiles(watch, project, event.name);
    } else if (event.Has(base::FsOp::Write)) {
      quirn::log::Info("JSONL file modified", {{"component", kComponent}, {"file", event.name}});
      quirn::log::Info("Triggering scan due to file modification", {{"component", kComponent}});
      scanJSONLFiles(watch, project, event.name);
    }
    return std::nullopt;
  };

  for (;;) {
    Result<NotifierItem> item = stream.Next(watch.ctx());
    if (!item) {
      quirn::log::Info("startProjectWatcher: Context cancelled, stopping watcher",
                       {{"component", kComponent}});
      // The lines an agent wrote just before the stop are still queued:
      // they are read now, or they would wait for the session's next write.
      stream.Drain([&](const base::FsEvent& event) { (void)handle(event); });
      return MonitorEnd::kStop;
    }
    switch (item->kind) {
      case NotifierItem::Kind::kError:
        log::UserError("Watcher error: {}", item->error.message());
        continue;
      case NotifierItem::Kind::kErrorsClosed:
      case NotifierItem::Kind::kEventsClosed:
        return MonitorEnd::kStop;
      case NotifierItem::Kind::kEvent:
        break;
    }
    if (std::optional<MonitorEnd> end = handle(item->event)) return *end;
  }
}

void RunWatch(ProjectWatch& watch) {
  quirn::log::Info("startProjectWatcher: Watch task started",
                   {{"component", kComponent}, {"directory", watch.project_dir}});
  {
    NotifierStream stream(watch.notifier);
    bool made_again = false;
    while (std::optional<FoundProjectDir> project = WaitForProjectDir(watch, stream)) {
      // A folder made while nothing watched it yet may already hold a
      // transcript whose every write came before the watch: scan it once,
      // or its first exchanges would wait for the agent's next write.
      if (MonitorProjectDir(watch, stream, project->path, made_again || project->waited) !=
          MonitorEnd::kFolderGone)
        break;
      made_again = true;
    }
    quirn::log::Info("startProjectWatcher: Watch task exiting, closing watcher",
                     {{"component", kComponent}});
    watch.notifier->Close();
  }
  watch.delivery.Wait();
}

Result<std::shared_ptr<ProjectWatch>> StartWatch(const std::string& project_dir,
                                                 spi::SessionCallback callback, bool debug_raw,
                                                 std::string debug_root,
                                                 const base::Context& parent) {
  quirn::log::Info("startProjectWatcher: Creating file watcher",
                   {{"component", kComponent}, {"directory", project_dir}});
  Result<std::shared_ptr<base::Notifier>> notifier = base::NewNotifier();
  if (!notifier) {
    return quirn::Fail(
        quirn::Errorf("failed to create file watcher: {}", notifier.error().message()));
  }
  auto watch = std::make_shared<ProjectWatch>(project_dir, std::move(callback), debug_raw,
                                              std::move(debug_root), std::move(*notifier), parent);
  {
    PackageState& state = State();
    std::unique_lock lock(state.mu);
    state.running.push_back(watch);
  }
  // The task holds no reference of its own: every owner joins it before the
  // watch can go away.
  watch->task = std::thread([raw = watch.get()] { RunWatch(*raw); });
  return watch;
}

bool IsProjectFolderChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The length of the UTF-8 sequence at `s[i]`, or 1 for a byte that starts
// none (each such byte counts as one character).
size_t CodePointLength(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t length = 1;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
  }
  if (i + length > s.size()) return 1;
  for (size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

}  // namespace

std::string ProjectFolderName(std::string_view working_dir) {
  std::string name;
  for (size_t i = 0; i < working_dir.size();) {
    const unsigned char c = static_cast<unsigned char>(working_dir[i]);
    if (IsProjectFolderChar(c)) {
      name += static_cast<char>(c);
      ++i;
    } else {
      // Claude Code names the folder per UTF-16 code unit: a character
      // beyond the Basic Multilingual Plane (an emoji) is two of them.
      const size_t length = CodePointLength(working_dir, i);
      name += length == 4 ? "--" : "-";
      i += length;
    }
  }
  if (!name.starts_with('-')) name.insert(name.begin(), '-');
  return name;
}

quirn::Result<std::string> GetClaudeCodeProjectsDir() { return ProjectsDirPath(true); }

quirn::Result<std::string> GetClaudeCodeProjectDir(const std::string& working_dir) {
  return ProjectDirPath(working_dir, true);
}

void SetWatcherCallback(spi::SessionCallback callback) {
  PackageState& state = State();
  const bool is_nil = !callback;
  {
    std::unique_lock lock(state.mu);
    state.callback = std::move(callback);
  }
  quirn::log::Info("SetWatcherCallback: Callback set",
                   {{"component", kComponent}, {"isNil", is_nil}});
}

void ClearWatcherCallback() {
  PackageState& state = State();
  {
    std::unique_lock lock(state.mu);
    state.callback = nullptr;
  }
  quirn::log::Info("ClearWatcherCallback: Callback cleared", {{"component", kComponent}});
}

void SetWatcherDebugRaw(bool debug_raw) {
  PackageState& state = State();
  {
    std::unique_lock lock(state.mu);
    state.debug_raw = debug_raw;
  }
  quirn::log::Debug("SetWatcherDebugRaw: Debug raw set",
                    {{"component", kComponent}, {"debugRaw", debug_raw}});
}

quirn::Status startProjectWatcher(const std::string& project_dir) {
  spi::SessionCallback callback;
  bool debug_raw = false;
  {
    PackageState& state = State();
    std::shared_lock lock(state.mu);
    callback = state.callback;
    debug_raw = state.debug_raw;
  }
  QUIRN_RETURN_IF_ERROR(
      StartWatch(project_dir, std::move(callback), debug_raw, "", base::Context::Background()));
  return quirn::Ok();
}

void StopWatcher() {
  quirn::log::Info("StopWatcher: Signaling watcher to stop", {{"component", kComponent}});
  // A set-up task still waiting for ~/.claude would otherwise start a
  // project watcher after this stop.
  stopSetupWatchers();
  std::vector<std::shared_ptr<ProjectWatch>> watches;
  {
    PackageState& state = State();
    std::unique_lock lock(state.mu);
    watches.swap(state.running);
  }
  for (const auto& watch : watches) watch->Stop();
  quirn::log::Info("StopWatcher: Waiting for watcher task to finish", {{"component", kComponent}});
  for (const auto& watch : watches) watch->Join();
  quirn::log::Info("StopWatcher: Watcher stopped", {{"component", kComponent}});
}

std::string Provider::Name() const { return kProviderName; }

quirn::Status Provider::WatchAgent(const quirn::base::Context& ctx, const std::string& project_path,
                                   bool debug_raw, spi::SessionCallback callback) {
  quirn::log::Info(
      "WatchAgent: Starting Claude Code activity monitoring",
      {{"component", kComponent}, {"projectPath", project_path}, {"debugRaw", debug_raw}});
  spi::SessionCallback wrapped;
  if (callback) {
    wrapped = [callback = std::move(callback)](const spi::AgentChatSession& session) {
      quirn::log::Debug("WatchAgent: Received AgentChatSession",
                        {{"component", kComponent},
                         {"sessionID", session.SessionID},
                         {"hasSessionData", session.SessionData != nullptr}});
      callback(session);
    };
  }
  quirn::log::Info("WatchAgent: Initializing project directory monitoring...",
                   {{"component", kComponent}});
  // ~/.claude/projects need not exist yet: the watch waits for it, so that
  // an agent installed while the daemon runs is still captured.
  Result<std::string> project_dir = ProjectDirPath(project_path, false);
  if (!project_dir) {
    quirn::log::Error("WatchAgent: Failed to get Claude Code project directory",
                      {{"component", kComponent}, {"error", project_dir.error()}});
    return quirn::Fail(quirn::Wrap(project_dir.error(), "failed to get project directory"));
  }
  quirn::log::Info("WatchAgent: Project directory found",
                   {{"component", kComponent}, {"directory", *project_dir}});

  Result<std::shared_ptr<ProjectWatch>> watch =
      StartWatch(*project_dir, std::move(wrapped), debug_raw, project_path, ctx);
  if (!watch) {
    quirn::log::Error("WatchAgent: Failed to start project watcher",
                      {{"component", kComponent}, {"error", watch.error()}});
    return quirn::Fail(quirn::Wrap(watch.error(), "failed to start watcher"));
  }
  quirn::log::Info("WatchAgent: Watcher started, blocking until context cancelled",
                   {{"component", kComponent}});
  ctx.Wait();
  quirn::log::Info("WatchAgent: Context cancelled, stopping watcher", {{"component", kComponent}});
  (*watch)->Stop();
  (*watch)->Join();
  Forget(*watch);
  return ctx.Err();
}

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

}  // namespace tarnwick::claudecode
