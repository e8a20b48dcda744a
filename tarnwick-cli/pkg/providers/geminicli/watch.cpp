/*
 * Follows a project's Gemini CLI chat files and hands changed sessions to a callback.
 * WatchGeminiProject fills the shared geminiWatch and starts runWatch, which waits for the tmp,
 * project and chats folders in turn, then stays in watchChats until the watch stops or the folders
 * must be looked up again. A second task, the scout, starts further watchChats runs for project
 * subfolders. A file event goes through processSessionChange, which parses and merges, to deliver,
 * which converts the session and calls the callback under a lock. StopWatcher cancels the shared
 * stop context and waits for the tasks.
 */
#include "tarnwick-cli/pkg/providers/geminicli/watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/notifier.h"
#include "pkg/base/notifier_stream.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/geminicli/convert.h"
#include "tarnwick-cli/pkg/providers/geminicli/discovery.h"
#include "tarnwick-cli/pkg/providers/geminicli/paths.h"
#include "tarnwick-cli/pkg/spi/debug_dump.h"
#include "tarnwick-cli/pkg/spi/slug.h"

namespace tarnwick::geminicli {

namespace base = quirn::base;
namespace path = quirn::base::path;

// State shared by the tasks of one watch, which hold it through a shared_ptr. The plain fields are
// set in WatchGeminiProject before the first task starts and are just read afterwards, so they
// need no lock.
struct geminiWatch {
  spi::SessionCallback callback;
  std::string workspace_root;  // the project path as given
  bool debug_raw = false;
  base::Clock* clock = nullptr;
  // The context that ends the waits, and the function that cancels it. It hangs on Background and
  // not on a caller's context, so it takes StopWatcher to end the watch.
  std::pair<base::Context, base::CancelFunc> stop = base::WithCancel(base::Context::Background());
  std::string tmp_dir, hash_dir, canonical_project;
  // One callback at a time: the project's folder and the folders of its
  // subfolders are watched by tasks of their own.
  std::mutex deliver_mu;
  // The folders of subfolder runs being watched.
  std::mutex nested_mu;
  // Folder paths claimed by startNestedFolders and given up by runNestedFolder; a path in here
  // does not get a second watcher.
  std::set<std::string> nested;
  // Declared last and so destroyed first, while the mutexes and strings its tasks use still exist.
  base::TaskGroup tasks;
};

namespace {

using WatchItem = base::NotifierItem;
constexpr std::string_view kComponent = "geminicli";
// The wait between two looks for a folder doubles from this value up to the next: 1, 2, 4, 8, 16,
// then 30 seconds, as 32 is cut to the maximum.
constexpr auto kFirstDelay = std::chrono::seconds(1);
constexpr auto kMaxDelay = std::chrono::seconds(30);

bool isDir(const std::string& p) {
  struct stat info {};
  return ::stat(p.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". Repeated calls
// therefore end at "/" or ".", which the climb in CreationWake relies on to stop.
std::string dirOf(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
}

std::string baseName(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Ends a wait early when an entry is created in the nearest existing folder
// on the way to `path`: the first run of Gemini CLI in a project is then
// watched while it writes its first chat, not up to half a minute later.
// Without a notifier the wait is paced by the clock alone.
class CreationWake {
 public:
  CreationWake(const base::Context& stop, const std::string& path) : wake_(base::WithCancel(stop)) {
    // Climbs to a folder that exists, since a missing one cannot be watched. With just /h there, a
    // wait for /h/.gemini/tmp watches /h and wakes when .gemini is made.
    std::string dir = dirOf(path);
    while (!isDir(dir) && dir != "/" && dir != ".") dir = dirOf(dir);
    auto made = base::NewNotifier();
    if (!made || !(*made)->Add(dir)) return;
    notifier_ = *made;
    // The thread gets its own copies of the notifier and the cancel function and does not touch
    // the object. It receives on Background, so a stop does not end it; closing the notifier does.
    listener_ = std::jthread([notifier = notifier_, wake = wake_.second] {
      for (;;) {
        auto event = notifier->Events().Receive(base::Context::Background());
        if (!event) return;
        if (event->Has(base::FsOp::Create)) return wake();
      }
    });
  }
  // Closing ends the listener, which is joined next.
  ~CreationWake() {
    if (notifier_) notifier_->Close();
  }
  CreationWake(const CreationWake&) = delete;
  CreationWake& operator=(const CreationWake&) = delete;

  const base::Context& ctx() const { return wake_.first; }

 private:
  std::pair<base::Context, base::CancelFunc> wake_;
  std::shared_ptr<base::Notifier> notifier_;
  // Declared last so that its destructor, which joins the thread, runs before the other members
  // go. The notifier must be closed by then, or the join could wait for a creation that may not
  // come.
  std::jthread listener_;
};

// Sessions are converted before this is called, so tasks convert side by side and just the
// callback is serialised. The mutex is not recursive: the callback must not bring about another
// delivery on its own thread.
void triggerCallback(geminiWatch& w, const std::optional<spi::AgentChatSession>& session) {
  if (!w.callback || !session) return;
  std::lock_guard lock(w.deliver_mu);
  w.callback(*session);
}

// `agent_root`: the subfolder a run was started in; empty for the project.
void deliver(geminiWatch& w, const GeminiSession& session, const std::string& agent_root) {
  triggerCallback(w, convertToAgentChatSession(session, w.workspace_root, w.debug_raw, agent_root));
}

// A half-written file is expected while Gemini CLI writes, and its next write raises a new event
// and a new attempt, so that case stays at debug level.
void logParseFailure(const std::string& file, const quirn::Error& error) {
  if (error.Is(ErrSessionIncomplete)) {
    quirn::log::Debug("processSessionChange: Session file still being written",
                      {{"component", kComponent}, {"file", file}});
  } else {
    quirn::log::Error("processSessionChange: Failed to parse session file",
                      {{"component", kComponent}, {"file", file}, {"error", error}});
  }
}

// Turns one changed file into a delivery. A session can be spread over several files, so one
// directly in the chats folder is merged with those sharing its short id. When grouping or merging
// fails, the session parsed from the changed file alone is delivered instead.
void processSessionChange(geminiWatch& w, const std::string& chats, const std::string& file,
                          const std::string& agent_root) {
  quirn::log::Debug("processSessionChange: Detected session file change",
                    {{"component", kComponent}, {"file", file}});
  const std::string dir = dirOf(file);
  if (dir != chats) {
    // A sub-agent's chat: a session of its own.
    auto session = ParseSessionFile(file);
    if (!session) return logParseFailure(file, session.error());
    return deliver(w, *session, agent_root);
  }
  const std::string name = baseName(file);
  const std::string short_id = extractSessionIDFromFilename(name);
  if (short_id.empty()) {
    quirn::log::Error("processSessionChange: Could not extract session ID from filename",
                      {{"component", kComponent}, {"file", name}});
    return;
  }
  // Parsed alone before the merge for two reasons: its full ID shows whether the file name matches
  // the content, and it is the fallback for the failures below.
  auto session = ParseSessionFile(file);
  if (!session) return logParseFailure(file, session.error());
  // A file named like this session but holding another stands alone.
  if (!session->ID.starts_with(short_id)) return deliver(w, *session, agent_root);
  auto groups = groupSessionFiles(chats);
  if (!groups) {
    quirn::log::Error("processSessionChange: Failed to read chats directory",
                      {{"component", kComponent}, {"dir", chats}, {"error", groups.error()}});
    return deliver(w, *session, agent_root);
  }
  // Stays empty if no group has this id, for instance when the file was removed after it was
  // parsed. Sub-agent groups are passed over, as their chats are sessions of their own.
  std::vector<std::string> files;
  for (const SessionFileGroup& group : *groups) {
    if (!group.SubAgent && group.ShortID == short_id) files = group.Files;
  }
  quirn::log::Debug(
      "processSessionChange: Found session files to merge",
      {{"component", kComponent}, {"shortID", short_id}, {"fileCount", files.size()}});
  auto merged = parseAndMergeSessionFiles(short_id, files);
  if (!merged) {
    quirn::log::Error("processSessionChange: Failed to merge session files",
                      {{"component", kComponent},
                       {"sessionId", session->ID},
                       {"fileCount", files.size()},
                       {"error", merged.error()}});
    return deliver(w, *session, agent_root);
  }
  quirn::log::Info("processSessionChange: Successfully processed session change",
                   {{"component", kComponent},
                    {"sessionId", merged->ID},
                    {"fileCount", files.size()},
                    {"messageCount", merged->Messages.size()},
                    {"startTime", merged->StartTime},
                    {"lastUpdated", merged->LastUpdated}});
  deliver(w, *merged, agent_root);
}

// Every session of the chats folder, once: those whose files did not change
// while no watch ran would be lost otherwise.
void deliverAll(geminiWatch& w, const std::string& chats, const std::string& agent_root) {
  auto groups = groupSessionFiles(chats);
  if (!groups) return;
  for (const SessionFileGroup& group : *groups) {
    // Checked between groups, so a stop during a long first pass need not wait for the rest.
    if (w.stop.first.Done()) return;
    auto sessions = loadSessionGroup(group);
    if (!sessions) continue;
    for (const GeminiSession& session : *sessions) deliver(w, session, agent_root);
  }
}

// Logs changes to one file; no session is delivered from here. It runs until ctx ends or the
// notifier closes, and an error item does not end it.
void runArtifactWatcher(const base::Context& ctx, std::shared_ptr<base::Notifier> notifier,
                        const std::string& artifact, const std::string& label) {
  quirn::log::Info("Gemini watcher: monitoring artifact",
                   {{"component", kComponent}, {"artifact", label}, {"path", artifact}});
  base::NotifierStream stream(notifier);
  const std::string target = path::Clean(artifact);
  for (;;) {
    auto item = stream.Next(ctx);
    if (!item || item->kind == WatchItem::Kind::kEventsClosed ||
        item->kind == WatchItem::Kind::kErrorsClosed) {
      break;
    }
    if (item->kind == WatchItem::Kind::kError) {
      quirn::log::Warn("Gemini artifact watcher error",
                       {{"component", kComponent}, {"artifact", label}, {"error", item->error}});
      continue;
    }
    const base::FsEvent& event = item->event;
    if (path::Clean(event.name) == target &&
        (event.Has(base::FsOp::Create) || event.Has(base::FsOp::Write))) {
      quirn::log::Info("Gemini artifact updated", {{"component", kComponent},
                                                   {"artifact", label},
                                                   {"path", event.name},
                                                   {"op", base::FsOpString(event.op)}});
    }
  }
  notifier->Close();
}

quirn::Status startArtifactWatcher(base::TaskGroup& group, const std::string& artifact,
                                   const std::string& label) {
  QUIRN_ASSIGN_OR_RETURN(std::shared_ptr<base::Notifier> notifier, base::NewNotifier());
  // The folder is watched instead of the file, which may not exist yet; the task then filters the
  // events by path.
  if (auto added = notifier->Add(dirOf(artifact)); !added) {
    notifier->Close();
    return added;
  }
  group.Spawn([notifier, artifact, label](const base::Context& ctx) {
    runArtifactWatcher(ctx, notifier, artifact, label);
  });
  return quirn::Ok();
}

// Watches the chats folder until the watch stops (false) or the folder goes
// away or a name-based project folder supersedes the hash folder (true:
// back to the set-up wait).
bool watchChats(geminiWatch& w, const std::string& project_dir, const std::string& chats,
                const std::string& agent_root) {
  auto made = base::NewNotifier();
  if (!made) {
    quirn::log::Error("Failed to start chats watcher",
                      {{"component", kComponent}, {"error", made.error()}});
    // Returning true would send runWatch back to folders that already exist and so straight here
    // again, in a tight loop. Waiting for the stop avoids that.
    w.stop.first.Wait();
    return false;
  }
  std::shared_ptr<base::Notifier> notifier = *made;
  struct Closer {
    std::shared_ptr<base::Notifier> n;
    ~Closer() { n->Close(); }
  } closer{notifier};
  // The watch is in place before deliverAll reads the chats. A file changed in between may be
  // delivered twice but is not missed; the reverse order would leave a gap.
  if (auto added = notifier->Add(chats); !added) {
    quirn::log::Error("Failed to add chats dir to watcher",
                      {{"component", kComponent}, {"error", added.error()}});
    if (added.error().Is(base::ErrNotExist)) return true;
    w.stop.first.Wait();
    return false;
  }
  // True while the project is watched through its hash folder, which runWatch falls back on when
  // it finds no named folder. It turns on the checks in handle that look for a named one.
  const bool on_hash_folder = project_dir == w.hash_dir;
  // A newer Gemini CLI may yet make a name-based folder for the project.
  if (on_hash_folder) (void)notifier->Add(w.tmp_dir);
  // Events inside a subfolder need a watch on that subfolder, so the sub-agent folders already
  // there are added one by one; later ones are added in handle.
  for (const SessionFileGroup& group :
       groupSessionFiles(chats).value_or(std::vector<SessionFileGroup>{})) {
    if (group.SubAgent) (void)notifier->Add(dirOf(group.Files.front()));
  }
  deliverAll(w, chats, agent_root);
  // One event; true when the watch is to go back to the set-up wait.
  auto handle = [&](const base::FsEvent& event) {
    const std::string& name = event.name;
    const std::string parent = dirOf(name);
    if ((event.Has(base::FsOp::Remove) || event.Has(base::FsOp::Rename)) &&
        (name == chats || name == project_dir)) {
      return true;
    }
    // An entry directly in tmp, such as /t/app. A new folder is watched at once so that a
    // .project_root written into it later is seen as well; the lookup then tells whether a named
    // folder now belongs to this project.
    if (on_hash_folder && parent == w.tmp_dir) {
      if (event.Has(base::FsOp::Create) && isDir(name)) (void)notifier->Add(name);
      return !findNamedProjectDir(w.tmp_dir, w.canonical_project).empty();
    }
    if (on_hash_folder && baseName(name) == ".project_root" && dirOf(parent) == w.tmp_dir) {
      return !findNamedProjectDir(w.tmp_dir, w.canonical_project).empty();
    }
    if (!event.Has(base::FsOp::Create) && !event.Has(base::FsOp::Write)) return false;
    if (parent == chats && isDir(name)) {
      // A parent session's folder of sub-agent chats.
      (void)notifier->Add(name);
      // Files written before the Add above raise no event here, so the new folder is read once
      // now.
      auto groups = groupSessionFiles(chats);
      for (const SessionFileGroup& group : groups.value_or(std::vector<SessionFileGroup>{})) {
        if (group.SubAgent && dirOf(group.Files.front()) == name) {
          processSessionChange(w, chats, group.Files.front(), agent_root);
        }
      }
      return false;
    }
    // Two depths count: chats/x and chats/parent/x. At the deeper one the test below also demands
    // a .jsonl name.
    const bool in_chats = parent == chats || dirOf(parent) == chats;
    if (!in_chats || !isChatFileName(baseName(name))) return false;
    if (parent != chats && !name.ends_with(".jsonl")) return false;
    processSessionChange(w, chats, name, agent_root);
    return false;
  };
  base::NotifierStream stream(notifier);
  for (;;) {
    auto item = stream.Next(w.stop.first);
    if (!item) {
      // Chats written just before the stop are read now, not dropped with
      // the queue.
      stream.Drain([&](const base::FsEvent& event) { (void)handle(event); });
      return false;
    }
    if (item->kind == WatchItem::Kind::kEventsClosed ||
        item->kind == WatchItem::Kind::kErrorsClosed) {
      return false;
    }
    if (item->kind == WatchItem::Kind::kError) {
      quirn::log::Error("Watcher error", {{"component", kComponent}, {"error", item->error}});
      continue;
    }
    if (handle(item->event)) return true;
  }
}

// Watches the folder of runs started in a project subfolder until the watch
// stops or the folder goes; then it is forgotten, to be found again.
void runNestedFolder(const std::shared_ptr<geminiWatch>& w, const NestedProjectDir& folder) {
  quirn::log::Info("Gemini watcher: watching a project subfolder's folder",
                   {{"component", kComponent}, {"path", folder.Dir}, {"projectRoot", folder.Root}});
  (void)watchChats(*w, folder.Dir, path::Join(folder.Dir, "chats"), folder.Root);
  // Given up under the same lock that claims it; while the path stays in the set,
  // startNestedFolders passes the folder over.
  std::lock_guard lock(w->nested_mu);
  w->nested.erase(folder.Dir);
}

// Finds the folders of runs started in subfolders of the project (their
// .project_root lies inside it) and watches each that has its chats folder.
void startNestedFolders(const std::shared_ptr<geminiWatch>& w, base::Notifier& notifier) {
  for (const NestedProjectDir& folder : findNestedProjectDirs(w->tmp_dir, w->canonical_project)) {
    // Its chats folder may come later.
    (void)notifier.Add(folder.Dir);
    // Skipped for now. The Add above lets the scout see chats being made, and it then calls this
    // function again.
    if (!isDir(path::Join(folder.Dir, "chats"))) continue;
    {
      // Insertion is test and claim in one step: second is false for a path already there, which
      // keeps repeated passes from starting two watchers. The lock is released before the task
      // starts.
      std::lock_guard lock(w->nested_mu);
      if (!w->nested.insert(folder.Dir).second) continue;
    }
    w->tasks.Spawn([w, folder](const base::Context&) { runNestedFolder(w, folder); });
  }
}

// Watches ~/.gemini/tmp for the folders of runs in project subfolders: a new
// folder, its .project_root and its chats folder.
void runNestedScout(const std::shared_ptr<geminiWatch>& w) {
  auto made = base::NewNotifier();
  if (!made) {
    quirn::log::Warn("Gemini watcher: cannot watch for subfolder runs",
                     {{"component", kComponent}, {"error", made.error()}});
    return;
  }
  std::shared_ptr<base::Notifier> notifier = *made;
  struct Closer {
    std::shared_ptr<base::Notifier> n;
    ~Closer() { n->Close(); }
  } closer{notifier};
  if (auto added = notifier->Add(w->tmp_dir); !added) {
    quirn::log::Warn("Gemini watcher: cannot watch for subfolder runs",
                     {{"component", kComponent}, {"error", added.error()}});
    return;
  }
  startNestedFolders(w, *notifier);
  base::NotifierStream stream(notifier);
  for (;;) {
    auto item = stream.Next(w->stop.first);
    if (!item || item->kind == WatchItem::Kind::kEventsClosed ||
        item->kind == WatchItem::Kind::kErrorsClosed) {
      return;
    }
    if (item->kind != WatchItem::Kind::kEvent) continue;
    const base::FsEvent& event = item->event;
    const std::string parent = dirOf(event.name);
    // With tmp at /t this branch takes /t/app, and the next one /t/app/.project_root and
    // /t/app/chats, so the order in which those two appear does not matter.
    if (parent == w->tmp_dir && event.Has(base::FsOp::Create) && isDir(event.name)) {
      // The .project_root may be written before this watch is in place.
      (void)notifier->Add(event.name);
      startNestedFolders(w, *notifier);
    } else if (dirOf(parent) == w->tmp_dir &&
               (baseName(event.name) == ".project_root" || baseName(event.name) == "chats") &&
               (event.Has(base::FsOp::Create) || event.Has(base::FsOp::Write) ||
                event.Has(base::FsOp::Rename))) {
      startNestedFolders(w, *notifier);
    }
  }
}

void runWatch(const std::shared_ptr<geminiWatch>& w) {
  const base::Context& stop = w->stop.first;
  // The loop can come round several times, but one scout serves the whole watch. It starts after
  // the first wait because it needs tmp to exist.
  bool scouting = false;
  for (;;) {
    if (!waitForDirectory(stop, *w->clock, "Gemini tmp directory", [&] { return w->tmp_dir; })) {
      quirn::log::Warn("Stopped Gemini watcher while waiting for tmp directory",
                       {{"component", kComponent}, {"error", stop.Err().error()}});
      return;
    }
    if (!scouting) {
      scouting = true;
      w->tasks.Spawn([w](const base::Context&) { runNestedScout(w); });
    }
    // Looked up afresh at each attempt, so a named folder that appears during the wait wins over
    // the hash folder.
    auto project = waitForDirectory(stop, *w->clock, "Gemini project directory", [&] {
      std::string named = findNamedProjectDir(w->tmp_dir, w->canonical_project);
      return named.empty() ? w->hash_dir : named;
    });
    if (!project) {
      quirn::log::Warn("Stopped Gemini watcher while waiting for project directory",
                       {{"component", kComponent}, {"error", project.error()}});
      return;
    }
    const std::string chats_dir = path::Join(*project, "chats");
    auto chats =
        waitForDirectory(stop, *w->clock, "Gemini chats directory", [&] { return chats_dir; });
    if (!chats) {
      quirn::log::Warn("Stopped Gemini watcher while waiting for chats directory",
                       {{"component", kComponent}, {"error", chats.error()}});
      return;
    }
    bool again = false;
    {
      base::TaskGroup artifacts(stop);
      if (auto s = startArtifactWatcher(artifacts, path::Join(*project, "logs.json"), "logs.json");
          !s) {
        quirn::log::Warn("Failed to watch logs.json",
                         {{"component", kComponent}, {"error", s.error()}});
      }
      if (auto s = startArtifactWatcher(artifacts, path::Join(*project, "shell_history"),
                                        "shell_history");
          !s) {
        quirn::log::Warn("Failed to watch shell_history",
                         {{"component", kComponent}, {"error", s.error()}});
      }
      again = watchChats(*w, *project, *chats, "");
      // When watchChats returns true the stop context is still live, so without the cancel the
      // artifact tasks would run on and the wait would not end.
      artifacts.Cancel();
      artifacts.Wait();
    }
    if (!again) return;
  }
}

}  // namespace

// Returns the first folder that resolve names and that exists, or the stop's error. There is no
// time limit: a failing stat is logged and tried again like a missing folder.
quirn::Result<std::string> waitForDirectory(const base::Context& stop, base::Clock& clock,
                                            std::string_view label,
                                            const std::function<std::string()>& resolve) {
  base::Clock::Duration delay = kFirstDelay;
  for (;;) {
    const std::string dir = resolve();
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      quirn::log::Info("Gemini watcher: directory ready",
                       {{"component", kComponent}, {"label", label}, {"path", dir}});
      return dir;
    }
    // When the path exists but is no folder, the stat above succeeded and errno says nothing about
    // it; the second stat recognises this case and sends it to the waiting message.
    if (errno != ENOENT && errno != ENOTDIR && !(::stat(dir.c_str(), &info) == 0)) {
      quirn::log::Warn("Gemini watcher: failed to stat directory",
                       {{"component", kComponent},
                        {"label", label},
                        {"path", dir},
                        {"error", base::PathError("stat", dir, errno)}});
    } else {
      quirn::log::Info("Gemini watcher: waiting for directory",
                       {{"component", kComponent},
                        {"label", label},
                        {"path", dir},
                        {"retryIn", std::chrono::duration_cast<std::chrono::nanoseconds>(delay)}});
    }
    CreationWake wake(stop, dir);
    if (isDir(dir)) continue;  // made before the wake's watch was in place
    // Ends early with an error when an entry is created or the watch stops, since the wake's
    // context derives from stop; the next line tells the two apart.
    const quirn::Status slept = clock.SleepFor(wake.ctx(), delay);
    if (stop.Done()) return quirn::Fail(stop.Err().error());
    // Woken by a creation: looked at again at once, at the same pace after.
    if (slept) delay = std::min<base::Clock::Duration>(delay * 2, kMaxDelay);
  }
}

// Returns once the first task is started; missing folders are no error here, as runWatch waits for
// them. The task holds the watch too, so dropping the returned pointer does not end it:
// StopWatcher must be called.
quirn::Result<std::shared_ptr<geminiWatch>> WatchGeminiProject(const std::string& project_path,
                                                               spi::SessionCallback callback,
                                                               bool debug_raw, base::Clock* clock) {
  auto w = std::make_shared<geminiWatch>();
  w->callback = std::move(callback);
  w->workspace_root = project_path;
  w->debug_raw = debug_raw;
  w->clock = clock != nullptr ? clock : &base::RealClock();
  auto hash_dir = GetGeminiProjectDir(project_path);
  if (!hash_dir)
    return quirn::Fail(quirn::Wrap(hash_dir.error(), "failed to get gemini project dir"));
  w->hash_dir = *hash_dir;
  w->tmp_dir = dirOf(*hash_dir);
  w->canonical_project = canonicalProjectPath(project_path.empty() ? "." : project_path);
  w->tasks.Spawn([w](const base::Context&) { runWatch(w); });
  return w;
}

// Callbacks may still arrive during this call, because watchChats drains its queued events before
// it returns. A null watch is accepted.
void StopWatcher(const std::shared_ptr<geminiWatch>& watch) {
  if (!watch) return;
  watch->stop.second();
  watch->tasks.Wait();
}

// Gives nothing when no session data can be made, and triggerCallback drops that. A failed debug
// dump is logged and does not hold the session back.
std::optional<spi::AgentChatSession> convertToAgentChatSession(const GeminiSession& session,
                                                               const std::string& workspace_root,
                                                               bool debug_raw,
                                                               const std::string& agent_root) {
  auto data = GenerateAgentSession(session, workspace_root, agent_root);
  if (!data && session.Messages.empty()) {
    // A new chat file holds its metadata line alone until the first prompt.
    quirn::log::Debug(
        "convertToAgentChatSession: failed to generate session data",
        {{"component", kComponent}, {"sessionId", session.ID}, {"error", data.error()}});
    return std::nullopt;
  }
  if (!data) {
    quirn::log::Error(
        "convertToAgentChatSession: failed to generate session data",
        {{"component", kComponent}, {"sessionId", session.ID}, {"error", data.error()}});
    return std::nullopt;
  }
  // Named after the first user message that is not context alone. The loop stops there even if the
  // name comes out empty; the fixed name below then serves, as it does with no such message.
  std::string slug;
  for (const GeminiMessage& message : session.Messages) {
    if (message.Type != "user" || isContextOnly(message)) continue;
    slug = spi::GenerateFilenameFromUserMessage(userPromptText(message));
    break;
  }
  if (slug.empty()) slug = "gemini-session";
  spi::AgentChatSession out;
  out.SessionID = session.ID;
  out.CreatedAt = session.StartTime;
  out.Slug = std::move(slug);
  out.SessionData = std::make_shared<schema::SessionData>(std::move(*data));
  // Encoded from the parsed session, so for a merged one it covers the merger and not one file's
  // bytes.
  out.RawData = EncodeSession(session);
  if (debug_raw) {
    GeminiSession copy = session;
    if (auto written = writeDebugRawFiles(copy, workspace_root); !written) {
      quirn::log::Debug(
          "convertToAgentChatSession: failed to write debug files",
          {{"component", kComponent}, {"sessionId", session.ID}, {"error", written.error()}});
    }
  }
  return out;
}

// Writes a file per message, numbered from 1: the first goes to 1.json. Without the folder the
// whole call fails; a message that cannot be encoded or written is logged and skipped, later ones
// keep their numbers, and the result is still Ok.
quirn::Status writeDebugRawFiles(GeminiSession& session, const std::string& root) {
  // The id comes from the agent's file: one that is no plain folder name is
  // refused rather than followed out of the debug folder.
  auto dir = spi::GetDebugDir(root, session.ID);
  if (!dir) return quirn::Fail(quirn::Wrap(dir.error(), "failed to create debug dir"));
  if (auto made = spi::MakeDebugDir(*dir); !made) {
    return quirn::Fail(quirn::Wrap(made.error(), "failed to create debug dir"));
  }
  for (size_t i = 0; i < session.Messages.size(); ++i) {
    const GeminiMessage& m = session.Messages[i];
    const int index = static_cast<int>(i + 1);
    auto encoded = base::json::Parse(EncodeMessage(m));
    if (!encoded) {
      quirn::log::Debug("writeDebugRawFiles: failed to marshal",
                        {{"component", kComponent}, {"index", index}, {"error", encoded.error()}});
      continue;
    }
    const std::string content = contentText(m);
    base::json::Json record = base::json::Json::object();
    record["index"] = index;
    record["type"] = m.Type;
    record["timestamp"] = m.Timestamp;
    record["model"] = m.Model;
    record["content"] = content;
    record["rawContent"] = (*encoded)["content"];
    record["toolCalls"] = (*encoded)["toolCalls"];
    record["thoughts"] = (*encoded)["thoughts"];
    record["tokens"] = (*encoded)["tokens"];
    // Stays null, not an empty array, when no log entry matches the message's text.
    base::json::Json logs = nullptr;
    for (const GeminiLogEntry& e : session.LogsForMessage(content)) {
      logs.push_back({{"sessionId", e.SessionID},
                      {"messageId", e.MessageID},
                      {"type", e.Type},
                      {"message", e.Message},
                      {"timestamp", e.Timestamp}});
    }
    record["logs"] = logs;
    const std::string file = path::Join(*dir, std::to_string(index) + ".json");
    if (auto written = spi::WriteDebugFile(file, spi::EncodeDebugJSON(record)); !written) {
      quirn::log::Debug("writeDebugRawFiles: failed to write",
                        {{"component", kComponent}, {"index", index}, {"error", written.error()}});
      continue;
    }
    quirn::log::Debug("writeDebugRawFiles: wrote file",
                      {{"component", kComponent}, {"path", file}, {"index", index}});
  }
  return quirn::Ok();
}

// Blocks until ctx is cancelled. ctx is not handed to the watch, so the StopWatcher call is what
// ends it, and its wait lets running callbacks finish before this returns. An ordinary end returns
// ctx.Err(), not Ok.
quirn::Status watchAgent(const base::Context& ctx, const std::string& project_path, bool debug_raw,
                         spi::SessionCallback callback, base::Clock* clock) {
  quirn::log::Info(
      "WatchAgent: Starting Gemini CLI activity monitoring",
      {{"component", kComponent}, {"projectPath", project_path}, {"debugRaw", debug_raw}});
  auto watch = WatchGeminiProject(project_path, std::move(callback), debug_raw, clock);
  if (!watch) {
    quirn::log::Error("WatchAgent: Failed to start Gemini session watcher",
                      {{"component", kComponent}, {"error", watch.error()}});
    return quirn::Fail(quirn::Wrap(watch.error(), "failed to start watcher"));
  }
  quirn::log::Info("WatchAgent: Watcher started, blocking until context cancelled",
                   {{"component", kComponent}});
  ctx.Wait();
  quirn::log::Info("WatchAgent: Context cancelled, stopping watcher", {{"component", kComponent}});
  StopWatcher(*watch);
  return ctx.Err();
}

}  // namespace tarnwick::geminicli
