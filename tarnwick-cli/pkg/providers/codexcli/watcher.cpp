/*
 * Watches a year/month/day tree of session files and hands matching sessions to a callback.
 * startWatch works out the root and the first day folder; startCodexSessionWatcher registers a
 * Watch in process-wide state and runs it as a task. Watch::Run waits for the root, walks the tree
 * adding folder watches, then handles events until stopped, starting over if the root goes away.
 * Scans run through ScanCodexSessions and processCodexSessionFile, and accepted sessions go to the
 * watch's ordered delivery. Stop only signals; Join waits until deliveries and the thread have
 * ended.
 */
#include "tarnwick-cli/pkg/providers/codexcli/watcher.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include "pkg/base/channel.h"
#include "pkg/base/files.h"
#include "pkg/base/latch.h"
#include "pkg/base/notifier.h"
#include "pkg/base/notifier_stream.h"
#include "pkg/base/path.h"
#include "pkg/base/task_group.h"
#include "pkg/base/time.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/codexcli/convert.h"
#include "tarnwick-cli/pkg/providers/codexcli/store.h"
#include "tarnwick-cli/pkg/spi/session_delivery.h"

namespace tarnwick::codexcli {
namespace {

namespace base = quirn::base;
namespace path = quirn::base::path;
using WatchItem = base::NotifierItem;
constexpr std::string_view kComponent = "codexcli";

// Follows symbolic links, as stat does. Any failure counts as "not a folder", including a missing
// path and an empty one.
bool isDir(const std::string& dir) {
  struct stat info {};
  return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". Repeated calls
// therefore end at "/" or ".", which WaitForRoot uses to end its climb.
std::string parentDir(std::string_view dir) {
  const size_t slash = dir.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(dir.substr(0, slash));
}

std::string nowText() { return base::FormatRFC3339Local(base::Now()); }

// One message with the role "user" in any exchange is enough; its text is not looked at.
bool hasUserPrompt(const schema::SessionData& session) {
  for (const schema::Exchange& exchange : session.Exchanges) {
    for (const schema::Message& message : exchange.Messages) {
      if (message.Role == "user") return true;
    }
  }
  return false;
}

}  // namespace

// One running watch. It is held by shared pointers in the registry, in its task and in the
// handles, so it outlives whichever lets go first. Run and the private steps it calls work on the
// watch's own task, while Stop, Join, Done and the task ID may be used from other threads.
class Watch : public std::enable_shared_from_this<Watch> {
 public:
  // The root is cleaned because event names are compared with it as text prefixes. stop_ is
  // derived from `parent`, so the watch ends when the parent is cancelled as well as on Stop.
  Watch(const base::Context& parent, std::string project_path, std::string root,
        std::string initial_day, spi::SessionCallback callback, bool debug_raw,
        std::shared_ptr<base::Notifier> notifier)
      : project_path_(std::move(project_path)),
        root_(path::Clean(root)),
        initial_day_(std::move(initial_day)),
        callback_(std::move(callback)),
        debug_raw_(debug_raw),
        notifier_(std::move(notifier)),
        stop_(base::WithCancel(parent)) {}

  // Only signals; the task may still deliver sessions until Join returns.
  void Stop() const { stop_.second(); }
  // Waits on the background context and not on stop_, which is usually cancelled by now and would
  // cut the wait short.
  void Join() const { (void)done_.Wait(base::Context::Background()); }
  bool Done() const { return done_.IsSet(); }
  // Set by the starter after the task was spawned. Until then the ID is 0, which WatchHandle::Join
  // takes as "no thread to join yet".
  void SetTaskID(uint64_t id) { task_id_.store(id); }
  uint64_t TaskID() const { return task_id_.load(); }

  // The watch task; `on_exit` runs last, before the watch counts as done.
  void Run(const std::function<void()>& on_exit);

 private:
  // The next event or error, or nothing once stop_ is cancelled. stream_ must exist, so it may be
  // called only while Run is active.
  std::optional<WatchItem> Next();
  quirn::Status AddWatch(const std::string& dir);
  // A watched folder was removed or moved away: its watch (and those of the
  // folders below it) is dropped, so the folder is watched anew when it
  // appears again.
  void ForgetWatch(const std::string& dir);
  // Watches and scans until the watch ends (false) or the sessions root
  // itself goes away (true).
  bool WatchEvents();
  bool WaitForRoot();
  void WalkRoot();
  void ProcessYear(const std::string& dir);
  void ProcessMonth(const std::string& dir);
  void ProcessDay(const std::string& dir);
  // Watches a year or month folder and descends into its two-digit folders.
  void ProcessLevel(const std::string& dir, std::string_view level,
                    void (Watch::*child)(const std::string&));
  // True when the event says that the sessions root has gone.
  bool HandleEvent(const base::FsEvent& event);
  // With `changed_file` just that file is read; without it, the session files directly in `dir`.
  void Scan(const std::string& dir, const std::optional<std::string>& changed_file);
  void Deliver(spi::AgentChatSession session);

  // The settings are const after construction, so they are read from any thread without the lock.
  const std::string project_path_;
  const std::string root_;
  const std::string initial_day_;
  const spi::SessionCallback callback_;
  const bool debug_raw_;
  const std::shared_ptr<base::Notifier> notifier_;
  const std::pair<base::Context, base::CancelFunc> stop_;
  // The notifier's events and errors as one stream, while Run runs.
  std::unique_ptr<base::NotifierStream> stream_;
  // One delivery at a time, in scan order: an older snapshot of a session
  // never lands after a newer one.
  spi::SessionDelivery deliveries_{callback_, "codexcli"};
  // Lasting problems of the store, logged once per change over the scans.
  log::ProblemLog problems_;

  std::mutex mu_;
  // Folders this watch has registered with the notifier, guarded by mu_. The temporary folders
  // used while waiting for the root are kept apart from it, in WaitForRoot.
  std::set<std::string> added_;

  // Set as the last step of Run, after deliveries have ended and the registry entry is gone.
  base::Latch done_;
  std::atomic<uint64_t> task_id_{0};
};

namespace {

// Package state. It lives for the whole process (never destroyed), so watch
// tasks still ending at exit never touch a freed lock.
struct PackageState {
  // Guards `callback`, `debug_raw` and `running`. An ending watch takes it exclusively to remove
  // itself, so it must not be held while joining one.
  std::shared_mutex mu;
  spi::SessionCallback callback;
  bool debug_raw = false;
  // Keeps a watch alive and findable for StopWatcher even when its starter dropped the handle. An
  // entry goes in before the task is spawned and is erased by the task itself.
  std::map<const Watch*, std::shared_ptr<Watch>> running;
  base::TaskGroup tasks;  // owns the watch threads
};

// The local static is set up once, even when several threads make the first call together.
PackageState& state() {
  static PackageState* const kState = new PackageState();
  return *kState;
}

}  // namespace

void WatchHandle::Stop() const { watch_->Stop(); }
// Waits for the latch first and for the thread second. Both waits leave the watch in place, so a
// handle may be joined after StopWatcher has joined the same watch.
void WatchHandle::Join() const {
  watch_->Join();
  // Join the watch's thread too, so none is left unjoined at exit.
  if (uint64_t id = watch_->TaskID(); id != 0) state().tasks.Join(id);
}

std::optional<WatchItem> Watch::Next() {
  auto item = stream_->Next(stop_.first);
  if (!item) return std::nullopt;
  return std::move(*item);
}

void Watch::ForgetWatch(const std::string& dir) {
  std::lock_guard lock(mu_);
  for (auto it = added_.begin(); it != added_.end();) {
    // The added slash keeps siblings apart: forgetting "/s/2026/01" drops "/s/2026/01/05" but not
    // "/s/2026/010".
    if (*it == dir || it->starts_with(dir + "/")) {
      // Already gone when the kernel dropped it; a moved folder's watch
      // would still report under the old name.
      (void)notifier_->Remove(*it);
      quirn::log::Info("startCodexSessionWatcher: Dropped watch",
                       {{"component", kComponent}, {"directory", *it}});
      it = added_.erase(it);
    } else {
      ++it;
    }
  }
}

// Adding a folder twice is harmless, so overlapping walks and events may both ask for it. The
// folder is recorded only after the notifier accepted it, which leaves a failed one free to be
// tried again.
quirn::Status Watch::AddWatch(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (added_.contains(dir)) return quirn::Ok();
  QUIRN_RETURN_IF_ERROR(notifier_->Add(dir));
  added_.insert(dir);
  quirn::log::Info("startCodexSessionWatcher: Added watch",
                   {{"component", kComponent}, {"directory", dir}});
  return quirn::Ok();
}

// Adds the sessions root. When it does not exist yet (Codex CLI not used on
// this machine so far), watches the nearest existing folder on the way to it
// and retries whenever a folder on that way is created. False when the watch
// is to end.
bool Watch::WaitForRoot() {
  // Folders watched just to see the root's path appear; each is listed once and released when the
  // wait ends, whatever the outcome.
  std::vector<std::string> helpers;
  bool announced = false;
  bool ready = false;
  for (;;) {
    if (stop_.first.Done()) break;
    auto added = AddWatch(root_);
    if (added) {
      ready = true;
      break;
    }
    // Only a missing root is worth waiting for. Any other error, such as a lack of permission,
    // ends the watch with `ready` still false.
    if (!added.error().Is(base::ErrNotExist)) {
      log::UserError("Error watching sessions root: {}", added.error().message());
      quirn::log::Error("startCodexSessionWatcher: Failed to watch sessions root",
                        {{"component", kComponent}, {"error", added.error()}});
      break;
    }
    if (!announced) {
      quirn::log::Info("startCodexSessionWatcher: Waiting for sessions root to appear",
                       {{"component", kComponent}, {"directory", root_}});
      announced = true;
    }
    // Climbs to the nearest folder that exists. With the root "/h/.codex/sessions" and only "/h"
    // present, `dir` goes from "/h/.codex" to "/h".
    std::string dir = parentDir(root_);
    while (!isDir(dir) && dir != "/" && dir != ".") dir = parentDir(dir);
    if (auto watched = notifier_->Add(dir); !watched) {
      // The folder vanished between the check and the call; starting the outer loop again climbs
      // from the root's parent once more.
      if (watched.error().Is(base::ErrNotExist)) continue;  // removed meanwhile
      log::UserError("Error watching sessions root: {}", watched.error().message());
      quirn::log::Error("startCodexSessionWatcher: Failed to watch sessions root",
                        {{"component", kComponent}, {"error", watched.error()}});
      break;
    }
    if (std::find(helpers.begin(), helpers.end(), dir) == helpers.end()) helpers.push_back(dir);
    // The next folder may have appeared before the watch was in place.
    auto rel = path::Rel(dir, root_);
    if (!rel) break;
    // The first missing step below `dir`: for "/h" and the rest ".codex/sessions" it is
    // "/h/.codex". When the rest has no slash, find gives npos and the whole rest is used.
    const std::string next = path::Join(dir, rel->substr(0, rel->find('/')));
    // Going round again either adds the root or moves the helper watch one folder deeper. Waiting
    // here instead could block for good, as the creation may have happened before the watch began
    // and would then not be reported.
    if (base::FileExists(next)) continue;

    bool retry = false;
    while (!retry) {
      std::optional<WatchItem> item = Next();
      // A stop or a closed channel leaves `retry` false, which also ends the outer loop and makes
      // the function return false.
      if (!item || item->kind == WatchItem::Kind::kEventsClosed ||
          item->kind == WatchItem::Kind::kErrorsClosed) {
        break;
      }
      if (item->kind == WatchItem::Kind::kError) {
        log::UserWarn("Watcher error: {}", item->error.message());
        quirn::log::Error("startCodexSessionWatcher: Watcher error",
                          {{"component", kComponent}, {"error", item->error}});
        continue;
      }
      // A created folder counts when it is the root or lies on the way to it. "/h/.codex" matches
      // because the root starts with "/h/.codex/"; an unrelated "/h/.cod" does not.
      const std::string& name = item->event.name;
      retry =
          item->event.Has(base::FsOp::Create) && (name == root_ || root_.starts_with(name + "/"));
    }
    if (!retry) break;
  }
  // The tree's own watches take over from here, so events from outside the sessions tree are no
  // longer wanted.
  for (const std::string& dir : helpers) (void)notifier_->Remove(dir);
  return ready;
}

// The watch is placed before the scan: a file written in between is then reported as an event even
// if the scan missed it. The other order would leave a gap, while this one at worst reads a file
// twice.
void Watch::ProcessDay(const std::string& dir) {
  if (auto added = AddWatch(dir); !added) {
    quirn::log::Error("startCodexSessionWatcher: Failed to watch day directory",
                      {{"component", kComponent}, {"directory", dir}, {"error", added.error()}});
    return;
  }
  // Events are sorted by the shape of their path, so this may be a plain file with a two-character
  // name, or a folder that has gone again.
  if (!isDir(dir)) return;
  quirn::log::Info("startCodexSessionWatcher: Scanning day directory",
                   {{"component", kComponent}, {"directory", dir}});
  Scan(dir, std::nullopt);
}

void Watch::ProcessMonth(const std::string& dir) { ProcessLevel(dir, "month", &Watch::ProcessDay); }

void Watch::ProcessYear(const std::string& dir) { ProcessLevel(dir, "year", &Watch::ProcessMonth); }

// Watches first and lists second, so that a child folder made in between is seen by the listing or
// by an event. When both see it, AddWatch does nothing the second time and the day is scanned
// again.
void Watch::ProcessLevel(const std::string& dir, std::string_view level,
                         void (Watch::*child)(const std::string&)) {
  if (auto added = AddWatch(dir); !added) {
    quirn::log::Error(fmt::format("startCodexSessionWatcher: Failed to watch {} directory", level),
                      {{"component", kComponent}, {"directory", dir}, {"error", added.error()}});
    return;
  }
  auto entries = readDir(dir);
  // The watch on this folder stays in place, so children created later are still noticed.
  if (!entries) {
    quirn::log::Debug(fmt::format("startCodexSessionWatcher: Cannot read {} directory", level),
                      {{"component", kComponent}, {"directory", dir}, {"error", entries.error()}});
    return;
  }
  for (const DirEntry& entry : *entries) {
    // Only the length of the name is tested: "01" is entered and "1" is not. dirType applies the
    // same rule to folders that arrive as events.
    if (entry.is_dir && entry.name.size() == 2) (this->*child)(path::Join(dir, entry.name));
  }
}

// Adds watches for the tree as it is now and scans its day folders on the way. An unreadable root
// is logged, and Run then goes on to wait for events.
void Watch::WalkRoot() {
  auto entries = readDir(root_);
  if (!entries) {
    quirn::log::Warn("startCodexSessionWatcher: Cannot read sessions root",
                     {{"component", kComponent}, {"directory", root_}, {"error", entries.error()}});
    return;
  }
  for (const DirEntry& entry : *entries) {
    // Looked at between years, so a stop during a long walk takes effect before the next year is
    // started.
    if (stop_.first.Done()) return;
    if (entry.is_dir && entry.name.size() == 4) ProcessYear(path::Join(root_, entry.name));
  }
}

bool Watch::HandleEvent(const base::FsEvent& event) {
  // Other kinds of change, such as a change of attributes, carry no new session content.
  if (!event.Has(base::FsOp::Create) && !event.Has(base::FsOp::Write) &&
      !event.Has(base::FsOp::Remove) && !event.Has(base::FsOp::Rename)) {
    return false;
  }
  const std::string& name = event.name;
  // A rename is reported under the old name, so for that path it means the same as a removal.
  const bool gone = event.Has(base::FsOp::Remove) || event.Has(base::FsOp::Rename);
  // Tested before the prefix check below, which the root's own name would not pass.
  if (name == root_ && gone) return true;
  // Left over from waiting for the root: events outside the tree.
  if (!name.starts_with(root_ + "/")) return false;
  // Session files are handled before the folder logic, so a removed one does not reach
  // ForgetWatch.
  if (name.ends_with(".jsonl")) {
    const std::string dir = parentDir(name);
    if (event.Has(base::FsOp::Create) || event.Has(base::FsOp::Write)) {
      quirn::log::Info(
          "startCodexSessionWatcher: JSONL file event",
          {{"component", kComponent}, {"operation", base::FsOpString(event.op)}, {"file", name}});
      // Reads just this file; a write to one session does not cause the rest of its day to be read
      // again.
      Scan(dir, name);
    } else if (event.Has(base::FsOp::Remove)) {
      quirn::log::Info("startCodexSessionWatcher: JSONL file removed",
                       {{"component", kComponent}, {"file", name}});
      // The file itself can no longer be read, so the remaining files of its folder are scanned. A
      // rename without a create or write flag does nothing here.
      Scan(dir, std::nullopt);
    }
    return false;
  }
  if (gone) {
    // The path may have been a plain file as well; then no watch matches and nothing changes.
    ForgetWatch(name);
    return false;
  }
  if (!event.Has(base::FsOp::Create)) return false;
  // Going by depth and name length, "<root>/2026" is a year and "<root>/2026/01/02" a day. A new
  // folder is processed in full, because folders and files may have been put in it before its
  // watch existed.
  const std::string type = dirType(name, root_);
  if (type == "year") {
    quirn::log::Info("startCodexSessionWatcher: New year directory created",
                     {{"component", kComponent}, {"directory", name}});
    ProcessYear(name);
  } else if (type == "month") {
    quirn::log::Info("startCodexSessionWatcher: New month directory created",
                     {{"component", kComponent}, {"directory", name}});
    ProcessMonth(name);
  } else if (type == "day") {
    quirn::log::Info("startCodexSessionWatcher: New day directory created",
                     {{"component", kComponent}, {"directory", name}});
    ProcessDay(name);
  }
  return false;
}

void Watch::Scan(const std::string& dir, const std::optional<std::string>& changed_file) {
  // The function handed to the scan holds a weak pointer, so a copy of it kept somewhere would not
  // keep the watch alive; once the watch is gone, a late call does nothing.
  std::weak_ptr<Watch> weak = weak_from_this();
  DeliverFunc deliver = [weak](spi::AgentChatSession session) {
    if (auto self = weak.lock()) self->Deliver(std::move(session));
  };
  // problems_ is the same object for each scan of this watch, which is how a lasting fault is
  // recognised from one scan to the next.
  ScanCodexSessions(project_path_, dir, changed_file, deliver, debug_raw_, &problems_);
}

void Watch::Deliver(spi::AgentChatSession session) {
  if (!callback_) {
    quirn::log::Error("ScanCodexSessions: No callback provided - this should not happen",
                      {{"component", kComponent}});
    return;
  }
  deliveries_.Deliver(std::move(session));
}

void Watch::Run(const std::function<void()>& on_exit) {
  quirn::log::Info("startCodexSessionWatcher: Watch task started",
                   {{"component", kComponent}, {"sessionsRoot", root_}});
  // Must come before WaitForRoot, which may already read events through Next.
  stream_ = std::make_unique<base::NotifierStream>(notifier_);

  bool first = true;
  while (WaitForRoot()) {
    WalkRoot();
    // This scan happens on the first pass alone and after the walk, so the sessions of the initial
    // day are handed over after those the walk found. A day folder that does not exist, or an
    // empty path, is skipped.
    if (first && !stop_.first.Done() && isDir(initial_day_)) {
      quirn::log::Info("startCodexSessionWatcher: Scanning day directory",
                       {{"component", kComponent}, {"directory", initial_day_}});
      Scan(initial_day_, std::nullopt);
    }
    first = false;
    // False means that the watch is to end; true means that the root is gone and the loop goes
    // back to waiting.
    if (!WatchEvents()) break;
    // Everything below the root went with it; wait for it as at the start.
    quirn::log::Warn("startCodexSessionWatcher: Sessions root removed, waiting for it again",
                     {{"component", kComponent}, {"directory", root_}});
    // Without this, added_ would still list the root, AddWatch would report success without adding
    // anything, and WaitForRoot would return at once for a folder that is not there.
    ForgetWatch(root_);
  }

  quirn::log::Info("startCodexSessionWatcher: Watch task exiting, closing watcher",
                   {{"component", kComponent}});
  // The order of the shutdown matters: events end first, then the stream goes, then pending
  // deliveries finish. The registry entry is removed before the latch is set, so whoever returns
  // from waiting on the latch finds the watch already unregistered.
  notifier_->Close();
  stream_.reset();
  // No callback of this watch may run once the watch counts as stopped.
  deliveries_.Wait();
  on_exit();
  done_.Set();
}

bool Watch::WatchEvents() {
  quirn::log::Info("startCodexSessionWatcher: Now watching for file and directory events",
                   {{"component", kComponent}});
  for (;;) {
    std::optional<WatchItem> item = Next();
    if (!item) {
      quirn::log::Info("startCodexSessionWatcher: Context cancelled, stopping watcher",
                       {{"component", kComponent}});
      // Session lines written just before the stop are read now rather than
      // dropped with the queue; folders made meanwhile are left to the next
      // start, which scans every day folder.
      stream_->Drain([this](const base::FsEvent& event) {
        // The result is ignored since the watch is ending anyway. Sessions found here are still
        // delivered, as Run waits for deliveries after this function returns.
        if (event.name.ends_with(".jsonl")) (void)HandleEvent(event);
      });
      return false;
    }
    // Either channel closing ends the watch for good. False is returned, so Run does not wait for
    // the root again.
    if (item->kind == WatchItem::Kind::kEventsClosed) {
      quirn::log::Info("startCodexSessionWatcher: Watcher events channel closed",
                       {{"component", kComponent}});
      return false;
    }
    if (item->kind == WatchItem::Kind::kErrorsClosed) {
      quirn::log::Info("startCodexSessionWatcher: Watcher errors channel closed",
                       {{"component", kComponent}});
      return false;
    }
    if (item->kind == WatchItem::Kind::kError) {
      log::UserWarn("Watcher error: {}", item->error.message());
      quirn::log::Error("startCodexSessionWatcher: Watcher error",
                        {{"component", kComponent}, {"error", item->error}});
      // A single watcher error is reported and the loop goes on; later events may still arrive.
      continue;
    }
    if (HandleEvent(item->event)) return true;
  }
}

// Sorts a path by its place below the root, without touching the disk, so a plain file of the
// right shape is classed as a folder too. The names are not checked for digits.
std::string dirType(std::string_view dir, std::string_view sessions_root) {
  auto rel = path::Rel(sessions_root, dir);
  // The root itself and paths outside it have no type.
  if (!rel || rel->starts_with("..") || *rel == ".") return "";
  std::vector<size_t> lengths;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel->find('/', start);
    // Measures one path part. In "2026/01" the first slash is at 4, which gives 4; the next part
    // starts at 5, and with no further slash 7 - 5 gives 2, so the result is "month".
    lengths.push_back((slash == std::string::npos ? rel->size() : slash) - start);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (lengths.size() == 1 && lengths[0] == 4) return "year";
  if (lengths.size() == 2 && lengths[0] == 4 && lengths[1] == 2) return "month";
  if (lengths.size() == 3 && lengths[0] == 4 && lengths[1] == 2 && lengths[2] == 2) return "day";
  return "";
}

// Uses local time and pads with zeros, so the second of January 2026 gives "<root>/2026/01/02".
// The folder is not created and need not exist.
std::string todayDayDir(const std::string& sessions_root) {
  const base::CivilTime now = base::ToCivil(base::Now(), /*local=*/true);
  return path::Join(sessions_root,
                    fmt::format("{:04d}/{:02d}/{:02d}", now.year, now.month, now.day));
}

// Reads one session file and delivers it if it belongs to the project and holds a user message. A
// session that is skipped for another project, for being empty or for having no prompt is a
// success; failure is kept for files that cannot be read, have no usable cwd or cannot be
// converted.
quirn::Status processCodexSessionFile(const std::string& file, const std::string& project_path,
                                      const std::string& normalized_project,
                                      const DeliverFunc& deliver, bool debug_raw,
                                      log::ProblemLog* problems) {
  auto meta = loadCodexSessionMeta(file, problems);
  if (!meta) return quirn::Fail(quirn::Wrap(meta.error(), "failed to load session meta"));
  const std::string id(trimSpace(meta->Payload.ID));
  const std::string cwd = normalizeCodexPath(meta->Payload.CWD);
  if (cwd.empty()) {
    quirn::log::Debug("processCodexSessionFile: Session meta missing cwd",
                      {{"component", kComponent}, {"sessionID", id}, {"path", file}});
    return quirn::Fail("session meta missing cwd");
  }
  // Tested on the header's folder, before the whole session is converted, so sessions of other
  // projects cost little.
  if (!sessionMatchesProject(cwd, normalized_project, project_path)) {
    quirn::log::Debug("processCodexSessionFile: Session does not match project path",
                      {{"component", kComponent},
                       {"sessionID", id},
                       {"sessionCWD", cwd},
                       {"projectPath", project_path}});
    return quirn::Ok();
  }
  quirn::log::Info("processCodexSessionFile: Session matched project",
                   {{"component", kComponent}, {"sessionID", id}, {"sessionPath", file}});
  // `meta` is moved from here, so `id` and `cwd` had to be taken from it beforehand.
  codexSessionInfo info{id, file, std::make_shared<codexSessionMeta>(std::move(*meta))};
  auto session = processSessionToAgentChat(info, project_path, debug_raw, problems);
  if (!session) return quirn::Fail(quirn::Wrap(session.error(), "failed to process session"));
  // Two layers: the outer result says whether the conversion worked, the inner optional whether
  // there was anything to show.
  if (!session->has_value()) {
    quirn::log::Debug("processCodexSessionFile: Skipping empty session",
                      {{"component", kComponent}, {"sessionID", id}});
    return quirn::Ok();
  }
  // The slug keeps only Latin letters and digits, so an empty one does not
  // mean that the prompt is missing.
  if (!hasUserPrompt(*(*session)->SessionData)) {
    quirn::log::Debug("processCodexSessionFile: Skipping session without user message",
                      {{"component", kComponent}, {"sessionID", id}});
    return quirn::Ok();
  }
  quirn::log::Info("processCodexSessionFile: Calling callback for session",
                   {{"component", kComponent}, {"sessionID", id}});
  deliver(std::move(**session));
  return quirn::Ok();
}

void ScanCodexSessions(const std::string& project_path, const std::string& dir,
                       const std::optional<std::string>& changed_file, const DeliverFunc& deliver,
                       bool debug_raw, log::ProblemLog* problems) {
  // An exception from reading or from `deliver` ends this scan but not the watch task that called
  // it. Files after the failing one are left to a later scan.
  try {
    quirn::log::Info("ScanCodexSessions: === START SCAN ===",
                     {{"component", kComponent}, {"timestamp", nowText()}});
    if (changed_file) {
      quirn::log::Info("ScanCodexSessions: Scanning with changed file",
                       {{"component", kComponent},
                        {"projectPath", project_path},
                        {"sessionDir", dir},
                        {"changedFile", *changed_file}});
    } else {
      quirn::log::Info(
          "ScanCodexSessions: Scanning all sessions",
          {{"component", kComponent}, {"projectPath", project_path}, {"sessionDir", dir}});
    }
    if (!deliver) {
      quirn::log::Error("ScanCodexSessions: No callback provided - this should not happen",
                        {{"component", kComponent}});
      return;
    }
    const std::string normalized = normalizeCodexPath(project_path);
    // Only logged; the scan goes on with the empty value, and sessionMatchesProject still gets the
    // path as given.
    if (normalized.empty()) {
      quirn::log::Debug("ScanCodexSessions: Unable to normalize project path",
                        {{"component", kComponent}, {"projectPath", project_path}});
    }
    if (changed_file) {
      // `dir` is not read in this mode and appears in the log alone. A failure is logged at debug
      // level and not returned, since a file caught in the middle of a write may be complete at
      // its next event.
      if (auto done = processCodexSessionFile(*changed_file, project_path, normalized, deliver,
                                              debug_raw, problems);
          !done) {
        quirn::log::Debug(
            "ScanCodexSessions: Failed to process changed file",
            {{"component", kComponent}, {"file", *changed_file}, {"error", done.error()}});
      }
      quirn::log::Info("ScanCodexSessions: === END SCAN ===",
                       {{"component", kComponent}, {"timestamp", nowText()}});
      return;
    }
    auto entries = readDir(dir);
    if (!entries) {
      // Without a problem log each failure is written out; with one, Report decides whether this
      // is news.
      if (problems == nullptr || problems->Report("dir:" + dir, entries.error().message())) {
        quirn::log::Error(
            "ScanCodexSessions: Failed to read session directory",
            {{"component", kComponent}, {"directory", dir}, {"error", entries.error()}});
      }
      return;
    }
    // Uses the same key as the failure above, so a folder that can be read again no longer counts
    // as a problem.
    if (problems != nullptr) problems->Clear("dir:" + dir);
    for (const DirEntry& entry : *entries) {
      if (entry.is_dir) continue;
      const size_t dot = entry.name.rfind('.');
      // Compares the last extension: "a.jsonl" is read, while "a.jsonl.bak" and a name without a
      // dot are skipped.
      if (dot == std::string::npos || entry.name.substr(dot) != ".jsonl") continue;
      const std::string file = path::Join(dir, entry.name);
      // One bad file is logged and the loop goes on with the next.
      if (auto done =
              processCodexSessionFile(file, project_path, normalized, deliver, debug_raw, problems);
          !done) {
        quirn::log::Debug("ScanCodexSessions: Failed to process session file",
                          {{"component", kComponent}, {"file", file}, {"error", done.error()}});
      }
    }
    quirn::log::Info("ScanCodexSessions: Processing complete", {{"component", kComponent}});
    quirn::log::Info("ScanCodexSessions: === END SCAN ===",
                     {{"component", kComponent}, {"timestamp", nowText()}});
  } catch (const std::exception& e) {
    log::UserWarn("PANIC in ScanCodexSessions: {}", e.what());
    quirn::log::Error("ScanCodexSessions: PANIC recovered",
                      {{"component", kComponent}, {"panic", e.what()}});
  }
}

// Starts the watch and returns at once with a handle. Failing to create the notifier is the one
// error reported here; trouble with the root shows up later, in the task's log.
quirn::Result<WatchHandle> startCodexSessionWatcher(const base::Context& parent,
                                                    const std::string& project_path,
                                                    const std::string& sessions_root,
                                                    const std::string& initial_day_dir,
                                                    spi::SessionCallback callback, bool debug_raw) {
  quirn::log::Info("startCodexSessionWatcher: Creating hierarchical watcher",
                   {{"component", kComponent},
                    {"sessionsRoot", sessions_root},
                    {"initialDayDir", initial_day_dir}});
  auto notifier = base::NewNotifier();
  if (!notifier) return quirn::Fail(quirn::Wrap(notifier.error(), "failed to create file watcher"));
  auto watch = std::make_shared<Watch>(parent, project_path, sessions_root, initial_day_dir,
                                       std::move(callback), debug_raw, std::move(*notifier));
  PackageState& package = state();
  {
    // Registered before the task is spawned. A task that ended at once could otherwise erase its
    // entry before it was added, and the entry would then stay for good.
    std::unique_lock lock(package.mu);
    package.running[watch.get()] = watch;
  }
  // The task holds its own shared pointer, so the watch survives its removal from the registry and
  // can still set its latch afterwards.
  const uint64_t task_id = package.tasks.Spawn([watch](const base::Context& group) {
    // The process-wide group ending (at exit) stops the watch too.
    base::CancelRegistration on_group_end = group.OnCancel([watch] { watch->Stop(); });
    watch->Run([&watch] {
      PackageState& package = state();
      std::unique_lock lock(package.mu);
      package.running.erase(watch.get());
    });
  });
  // The task may be running or even finished by now, which is why the ID is atomic and why Join
  // accepts 0.
  watch->SetTaskID(task_id);
  return WatchHandle(watch);
}

// Applies to watches started later through WatchForCodexSessions; a running watch keeps the copy
// it was given.
void SetWatcherCallback(spi::SessionCallback callback) {
  // Taken before the move, after which `callback` no longer tells.
  const bool is_nil = !callback;
  {
    std::unique_lock lock(state().mu);
    state().callback = std::move(callback);
  }
  quirn::log::Info("SetWatcherCallback: Callback set",
                   {{"component", kComponent}, {"isNil", is_nil}});
}

// Running watches go on delivering to the callback they were started with; StopWatcher is what
// ends them.
void ClearWatcherCallback() {
  {
    std::unique_lock lock(state().mu);
    state().callback = nullptr;
  }
  quirn::log::Info("ClearWatcherCallback: Callback cleared", {{"component", kComponent}});
}

void SetWatcherDebugRaw(bool debug_raw) {
  {
    std::unique_lock lock(state().mu);
    state().debug_raw = debug_raw;
  }
  quirn::log::Debug("SetWatcherDebugRaw: Debug raw set",
                    {{"component", kComponent}, {"debugRaw", debug_raw}});
}

// Returns a copy, so the lock is released before anybody calls the function.
spi::SessionCallback getWatcherCallback() {
  std::shared_lock lock(state().mu);
  return state().callback;
}

bool getWatcherDebugRaw() {
  std::shared_lock lock(state().mu);
  return state().debug_raw;
}

// Ends the watches registered at this moment and returns when they have finished. One started
// while this runs may be missed.
void StopWatcher() {
  quirn::log::Info("StopWatcher: Signaling watcher to stop", {{"component", kComponent}});
  std::vector<std::shared_ptr<Watch>> watches;
  {
    // The pointers are copied and the lock released before joining, because each ending watch
    // needs the same lock exclusively to remove itself. Joining under the lock would deadlock.
    std::shared_lock lock(state().mu);
    for (const auto& [key, watch] : state().running) watches.push_back(watch);
  }
  // All are signalled before the first is joined, so they wind down side by side and not one after
  // the other.
  for (const auto& watch : watches) watch->Stop();
  quirn::log::Info("StopWatcher: Waiting for watcher tasks to finish",
                   {{"component", kComponent}, {"count", watches.size()}});
  for (const auto& watch : watches) WatchHandle(watch).Join();
  quirn::log::Info("StopWatcher: Watcher stopped", {{"component", kComponent}});
}

namespace {

// Starts a watch the way WatchForCodexSessions does, with the given callback
// and flag.
quirn::Result<WatchHandle> startWatch(const base::Context& parent, const std::string& project_path,
                                      const std::string& resume_session_id,
                                      spi::SessionCallback callback, bool debug_raw) {
  quirn::log::Info("WatchForCodexSessions: Starting Codex session watcher",
                   {{"component", kComponent},
                    {"projectPath", project_path},
                    {"resumeSessionID", resume_session_id}});
  auto home = userHomeDir();
  if (!home) {
    quirn::log::Error("WatchForCodexSessions: Failed to get home directory",
                      {{"component", kComponent}, {"error", home.error()}});
    return quirn::Fail(quirn::Wrap(home.error(), "failed to get home directory"));
  }
  const std::string root = sessionsRoot(*home);
  quirn::log::Info("WatchForCodexSessions: Sessions root",
                   {{"component", kComponent}, {"path", root}});
  std::string initial_day;
  // A session to resume must exist for this project: a failed or empty search returns an error and
  // no watch is started.
  if (!resume_session_id.empty()) {
    quirn::log::Info("WatchForCodexSessions: Finding directory for resumed session",
                     {{"component", kComponent}, {"sessionID", resume_session_id}});
    auto found = findCodexSessions(project_path, resume_session_id, false);
    if (!found) {
      quirn::log::Error("WatchForCodexSessions: Failed to find resumed session",
                        {{"component", kComponent}, {"error", found.error()}});
      return quirn::Fail(quirn::Wrap(found.error(), "failed to find resumed session"));
    }
    if (found->empty()) {
      quirn::log::Error("WatchForCodexSessions: Resumed session not found",
                        {{"component", kComponent}, {"sessionID", resume_session_id}});
      return quirn::Failf("resumed session {} not found", resume_session_id);
    }
    // The first match decides the initial folder, which may be that of an earlier day.
    initial_day = parentDir(found->front().SessionPath);
    quirn::log::Info("WatchForCodexSessions: Found resumed session directory",
                     {{"component", kComponent}, {"path", initial_day}});
  } else {
    // May not exist yet. Run checks for it, and the tree's watches notice it when it is created.
    initial_day = todayDayDir(root);
    quirn::log::Info("WatchForCodexSessions: Initial day directory",
                     {{"component", kComponent}, {"path", initial_day}});
  }
  return startCodexSessionWatcher(parent, project_path, root, initial_day, std::move(callback),
                                  debug_raw);
}

}  // namespace

// Returns as soon as the watch is started and drops the handle. The registry keeps the watch
// alive, and as the background context is not cancelled, StopWatcher is the way to end it.
// Callback and debug flag are read now, so they have to be set beforehand.
quirn::Status WatchForCodexSessions(const std::string& project_path,
                                    const std::string& resume_session_id) {
  auto started = startWatch(base::Context::Background(), project_path, resume_session_id,
                            getWatcherCallback(), getWatcherDebugRaw());
  if (!started) return quirn::Fail(started.error());
  return quirn::Ok();
}

// Blocks until `ctx` is cancelled, unlike WatchForCodexSessions. It uses the given callback and
// flag and leaves the package-wide ones alone.
quirn::Status watchAgent(const base::Context& ctx, const std::string& project_path, bool debug_raw,
                         spi::SessionCallback callback) {
  quirn::log::Info(
      "WatchAgent: Starting Codex CLI activity monitoring",
      {{"component", kComponent}, {"projectPath", project_path}, {"debugRaw", debug_raw}});
  spi::SessionCallback wrapper = [callback =
                                      std::move(callback)](const spi::AgentChatSession& session) {
    quirn::log::Debug("WatchAgent: Received AgentChatSession",
                      {{"component", kComponent},
                       {"sessionID", session.SessionID},
                       {"hasSessionData", session.SessionData != nullptr}});
    // The wrapper itself is never empty, so the null check in Watch::Deliver passes and an empty
    // `callback` has to be caught here.
    if (callback) callback(session);
  };
  quirn::log::Info("WatchAgent: Initializing Codex session monitoring...",
                   {{"component", kComponent}});
  // The empty session ID selects today's folder as the initial one.
  auto watch = startWatch(ctx, project_path, "", std::move(wrapper), debug_raw);
  if (!watch) {
    quirn::log::Error("WatchAgent: Failed to start Codex session watcher",
                      {{"component", kComponent}, {"error", watch.error()}});
    return quirn::Fail(quirn::Wrap(watch.error(), "failed to start watcher"));
  }
  quirn::log::Info("WatchAgent: Watcher started, blocking until context cancelled",
                   {{"component", kComponent}});
  ctx.Wait();
  quirn::log::Info("WatchAgent: Context cancelled, stopping watcher", {{"component", kComponent}});
  // `ctx` is the watch's parent, so the signal has normally arrived already. The join is what
  // counts: once it returns, the watch has finished its deliveries and its thread has ended.
  watch->Stop();
  watch->Join();
  // Passes on the context's own reason for ending, so a plain cancellation is reported as the
  // context states it.
  return ctx.Err();
}

}  // namespace tarnwick::codexcli
