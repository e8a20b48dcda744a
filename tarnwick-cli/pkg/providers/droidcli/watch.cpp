/*
 * Follows the session files under ~/.factory/sessions and hands each one that belongs to the
 * project to a callback. watchSessions builds a notifier and a SessionWatch, whose Run scans the
 * files, then sets the watches, then handles events until the context ends. Scan, tree walk and
 * events all lead to ProcessSessionFile, which compares a file's stamp with the one it kept, asks
 * sessionMentionsProject whose file it is, parses, converts and queues the record. The free
 * functions below the class decide ownership from the file's contents and write the debug dump.
 */
#include "tarnwick-cli/pkg/providers/droidcli/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/notifier.h"
#include "pkg/base/notifier_stream.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/droidcli/convert.h"
#include "tarnwick-cli/pkg/providers/droidcli/scan.h"
#include "tarnwick-cli/pkg/providers/droidcli/store.h"
#include "tarnwick-cli/pkg/spi/canonical_path.h"
#include "tarnwick-cli/pkg/spi/debug_dump.h"
#include "tarnwick-cli/pkg/spi/session_delivery.h"

namespace tarnwick::droidcli {
namespace {

namespace base = quirn::base;
namespace path = quirn::base::path;
using WatchItem = base::NotifierItem;
constexpr std::string_view kComponent = "droidcli";

// Follows symbolic links, so a link to a folder counts as one; a path that cannot be examined
// counts as no folder.
bool isDir(const std::string& dir) {
  struct stat info {};
  return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives
// ".". A trailing slash would yield the same folder again, so callers pass cleaned paths.
std::string parentDir(const std::string& p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// Strictly below: `dir` itself does not count. The test for the slash keeps "/s/ab" out of "/s/a",
// and the size test comes first so that the index stays in range.
bool within(std::string_view p, std::string_view dir) {
  return p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/';
}

// What a delivery remembers of a file: a change of either passes.
struct FileStamp {
  // Nanoseconds since the epoch, as stampOf computes them.
  int64_t mod_time = 0;
  int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stampOf(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  // The seconds are widened before the multiplication, so the product is computed in 64 bits
  // whatever the width of time_t.
  return FileStamp{static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                   static_cast<int64_t>(info.st_size)};
}

// A character that may continue a folder name after the project's path.
bool continuesName(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// True when `line` names `full` as a whole path: followed by "/", by a
// character that cannot continue a folder name, or by the end of the line.
bool namesPath(std::string_view line, std::string_view full) {
  // A rejected match does not settle the line. With "/h/app" and the line "/h/app2 /h/app/x", the
  // first match fails on the "2", the search resumes one byte on, and the second succeeds on the
  // "/". `full` must not be empty; the caller checks that.
  for (size_t at = line.find(full); at != std::string_view::npos; at = line.find(full, at + 1)) {
    const size_t end = at + full.size();
    if (end == line.size() || line[end] == '/' || !continuesName(line[end])) return true;
  }
  return false;
}

// `root` is `project` or lies inside it, compared component by component.
bool insideProject(std::string_view root, std::string_view project) {
  if (root == project) return true;
  if (project.empty() || !root.starts_with(project)) return false;
  // `root` is longer than `project` here, since it starts with it and is not equal, so the index
  // is valid. A project of "/" already ends in the separator: "/etc" is inside it although the
  // character after the prefix is "e".
  return project.back() == '/' || root[project.size()] == '/';
}

// The state of one watch. Run, and through it each private method, works on the thread that called
// it, so the sets and maps have no lock; the callback is reached only through deliveries_.
class SessionWatch {
 public:
  // Members are initialised in the order of their declaration, and factory_ and home_ are derived
  // from sessions_, so sessions_ must stay declared before them. "/h/.factory/sessions" gives
  // "/h/.factory" and then "/h".
  SessionWatch(const base::Context& ctx, std::string project, bool debug_raw, std::string sessions,
               std::shared_ptr<base::Notifier> notifier, spi::SessionCallback callback)
      : ctx_(ctx),
        project_(std::move(project)),
        debug_raw_(debug_raw),
        sessions_(path::Clean(sessions)),
        factory_(parentDir(sessions_)),
        home_(parentDir(factory_)),
        notifier_(std::move(notifier)),
        deliveries_(std::move(callback), "droidcli", "droidcli: session callback panicked") {}

  quirn::Status Run() {
    // The scan comes before the watches. A file written between the two is not lost, because
    // WatchTree reads the files again and their stamps tell which have changed. A failed scan does
    // not end the watch either.
    if (auto scanned = ScanAndProcessSessions(); !scanned) {
      quirn::log::Debug("droidcli: initial scan failed",
                        {{"component", kComponent}, {"error", scanned.error()}});
    }
    if (auto set = SetupDirectoryWatches(); !set) {
      quirn::log::Debug("droidcli: setup watches failed",
                        {{"component", kComponent}, {"error", set.error()}});
    }
    base::NotifierStream stream(notifier_);
    for (;;) {
      auto item = stream.Next(ctx_);
      if (!item) {
        // What a session gained just before the stop is read now, not left
        // in the queue.
        stream.Drain([this](const base::FsEvent& event) { HandleWatchEvent(event); });
        return ctx_.Err();
      }
      switch (item->kind) {
        // A closed stream ends the watch without an error, whereas a single error item below is
        // only logged and the loop goes on.
        case WatchItem::Kind::kEventsClosed:
        case WatchItem::Kind::kErrorsClosed:
          return quirn::Ok();
        case WatchItem::Kind::kError:
          quirn::log::Debug("droidcli: watcher error",
                            {{"component", kComponent}, {"error", item->error}});
          break;
        case WatchItem::Kind::kEvent:
          HandleWatchEvent(item->event);
          break;
      }
    }
  }

 private:
  // Only a folder the notifier accepted enters watched_, so the set never lists one whose watch
  // failed.
  quirn::Status Watch(const std::string& dir) {
    QUIRN_RETURN_IF_ERROR(notifier_->Add(dir));
    watched_.insert(dir);
    return quirn::Ok();
  }
  void Unwatch(const std::string& dir) {
    (void)notifier_->Remove(dir);
    watched_.erase(dir);
  }

  // Watches the sessions tree, or, while it is missing, the nearest of
  // ~/.factory and ~ that exists, for the next folder on the way.
  quirn::Status SetupDirectoryWatches() {
    // Each round looks at the folders afresh. With no ~/.factory the home folder is watched; if
    // .factory turns up meanwhile, the next round drops home and watches .factory, and so on until
    // the sessions folder exists or there is nothing to do but wait.
    for (;;) {
      if (isDir(sessions_)) break;
      const bool factory = isDir(factory_);
      const std::string waiting = factory ? factory_ : home_;
      const std::string other = factory ? home_ : factory_;
      // At most one of the two helper folders is watched at a time.
      if (watched_.contains(other)) Unwatch(other);
      auto added = Watch(waiting);
      if (added) {
        quirn::log::Debug(factory ? "droidcli: watching .factory for sessions creation"
                                  : "droidcli: watching home for .factory creation",
                          {{"component", kComponent}, {"path", waiting}});
      }
      // The next folder may have appeared before the watch was in place.
      if (isDir(factory ? sessions_ : factory_)) continue;
      // Nothing further down exists yet, so the outcome of the last Watch is the result;
      // HandleWatchEvent calls this method again when the awaited folder is created.
      return added;
    }
    // With the tree found, the helper watches have done their work, and changes elsewhere in the
    // home folder need not reach the loop.
    for (const std::string& helper : {home_, factory_}) {
      if (watched_.contains(helper)) Unwatch(helper);
    }
    WatchTree(sessions_);
    return quirn::Ok();
  }

  // Watches `dir` and every folder below it; the session files already in
  // them are read, as their next write may be long in coming.
  void WatchTree(const std::string& dir) {
    // The watch is set before the folder is listed. An entry made in between is then listed,
    // reported as an event, or both, and the stamp check drops the repeat; listing first would
    // leave a gap. If the watch fails, everything below the folder is skipped too.
    if (auto added = Watch(dir); !added) {
      quirn::log::Debug("droidcli: failed to watch directory",
                        {{"component", kComponent}, {"path", dir}, {"error", added.error()}});
      return;
    }
    quirn::log::Debug("droidcli: watching directory", {{"component", kComponent}, {"path", dir}});
    std::vector<std::string> names;
    if (DIR* folder = opendir(dir.c_str())) {
      while (const dirent* entry = readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
      }
      closedir(folder);
    }
    // readdir promises no order, so sorting makes the order of reading the same on each walk.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string child = path::Join(dir, name);
      struct stat info {};
      // lstat does not follow links, so the walk never descends through a symbolic link and cannot
      // circle. A link named like a session file is still passed on as a file.
      if (::lstat(child.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        WatchTree(child);
      } else if (child.ends_with(".jsonl")) {
        ProcessSessionFile(child);
      }
    }
  }

  // Removal is tested first, then a new folder, then a session file; each of the first two
  // returns, so one event takes one path.
  void HandleWatchEvent(const base::FsEvent& event) {
    const std::string& name = event.name;
    if (event.Has(base::FsOp::Remove) || event.Has(base::FsOp::Rename)) {
      if (watched_.contains(name)) watched_.erase(name);
      // Capture goes on once the store is made again.
      if (name == sessions_ || name == factory_) {
        quirn::log::Debug("droidcli: sessions folder removed, waiting for it again",
                          {{"component", kComponent}, {"path", name}});
        // Starts over from the nearest folder that still exists: .factory if only the sessions
        // folder went, home if .factory went as well.
        if (auto set = SetupDirectoryWatches(); !set) {
          quirn::log::Debug("droidcli: setup watches failed",
                            {{"component", kComponent}, {"error", set.error()}});
        }
      }
      return;
    }
    if (event.Has(base::FsOp::Create) && isDir(name)) {
      if (name == factory_ || name == sessions_) {
        if (auto set = SetupDirectoryWatches(); !set) {
          quirn::log::Debug("droidcli: failed to setup watches for new sessions dir",
                            {{"component", kComponent}, {"error", set.error()}});
        }
      } else if (within(name, sessions_)) {
        quirn::log::Debug("droidcli: watching new directory",
                          {{"component", kComponent}, {"path", name}});
        // Folders and files made inside the new folder before its watch was in place raise no
        // event of their own, so the whole subtree is walked and read.
        WatchTree(name);
      }
      return;
    }
    if (within(name, sessions_) && name.ends_with(".jsonl") &&
        (event.Has(base::FsOp::Create) || event.Has(base::FsOp::Write))) {
      quirn::log::Debug(
          "droidcli: jsonl file event",
          {{"component", kComponent}, {"op", base::FsOpString(event.op)}, {"file", name}});
      ProcessSessionFile(name);
    }
  }

  // The cache serves this one pass, where many files share the same few folders. It is emptied
  // afterwards, and later calls pass none, so a symbolic link changed while the watch runs is
  // resolved anew.
  quirn::Status ScanAndProcessSessions() {
    QUIRN_ASSIGN_OR_RETURN(const std::vector<sessionFile> files, listSessionFiles());
    for (const sessionFile& file : files) ProcessSessionFile(file.Path, &canonical_);
    canonical_.clear();
    return quirn::Ok();
  }

  // Droid names a session's folder after the folder it ran in, every "/" a
  // "-": the project's own, or one of its subfolders'.
  bool InProjectFolder(const std::string& file) const {
    // For "/h/u/app" the folder is "-h-u-app", and "-h-u-app-pkg" passes too, while "-h-u-app2"
    // does not. The sibling "/h/u/app-pkg" encodes just like the subfolder "app/pkg", so this
    // answer only decides whether a warning is due, never whose session it is.
    if (project_.empty()) return false;
    std::string encoded = project_;
    std::replace(encoded.begin(), encoded.end(), '/', '-');
    const std::string dir = parentDir(file);
    const std::string folder = dir.substr(dir.rfind('/') + 1);
    return folder == encoded || folder.starts_with(encoded + "-");
  }

  // False for a file that cannot be read; one of the project's own is named
  // once (a file gone meanwhile is not worth a word).
  bool Readable(const std::string& file) {
    base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() >= 0) {
      // Clear and the Report below must build the same key, made of the kind of trouble and the
      // path.
      problems_.Clear("unreadable:" + file);
      return true;
    }
    // Saved at once, since the calls that follow may overwrite errno.
    const int error = errno;
    // Report stands last so that a missing file or another project's leaves no entry behind.
    if (error != ENOENT && InProjectFolder(file) &&
        problems_.Report("unreadable:" + file, std::strerror(error))) {
      quirn::log::Warn("droidcli: cannot read session file",
                       {{"component", kComponent},
                        {"path", file},
                        {"error", base::PathError("open", file, error)}});
    }
    return false;
  }

  void ProcessSessionFile(const std::string& file, CanonicalCache* cache = nullptr) {
    if (!Readable(file)) return;
    // Taken before the contents are read. If the file grows during the parse, the kept stamp is
    // the older one and the next event reads the file again; a stamp taken afterwards could cover
    // lines that were never read.
    const std::optional<FileStamp> stamp = stampOf(file);
    if (!stamp) return;
    // A file is judged again only once it changed: the walk that sets up the
    // watches meets every file the start-up scan just read.
    if (auto it = judged_.find(file); it != judged_.end() && it->second == *stamp) return;
    if (!project_.empty() && !sessionMentionsProject(file, project_, cache)) {
      // The verdict holds for this stamp only: a file without a session_start may come to name the
      // project in a later line.
      judged_[file] = *stamp;  // another project's
      return;
    }
    auto session = parseFactorySession(file, &problems_);
    if (!session) {
      // No stamp is kept for a file that does not parse, nor for one without a record below, so it
      // is tried again when next met.
      quirn::log::Debug("droidcli: skipping session",
                        {{"component", kComponent}, {"path", file}, {"error", session.error()}});
      return;
    }
    std::optional<spi::AgentChatSession> record =
        convertToAgentSession(*session, project_, debug_raw_);
    if (!record) return;
    // Marked as judged when it is handed over, whatever the callback then does with it.
    judged_[file] = *stamp;
    deliveries_.Deliver(std::move(*record));
  }

  // A reference, so the caller's context must outlive the watch; watchSessions holds both for the
  // length of its call.
  const base::Context& ctx_;
  const std::string project_;
  const bool debug_raw_;
  const std::string sessions_, factory_, home_;
  const std::shared_ptr<base::Notifier> notifier_;
  std::set<std::string> watched_;
  // The stamp of each file last delivered or found to be another project's.
  std::map<std::string, FileStamp> judged_;
  CanonicalCache canonical_;
  log::ProblemLog problems_;
  // One delivery at a time, in order, a waiting snapshot replaced by its
  // session's newer one; last, so it is joined first when the watch ends.
  spi::SessionDelivery deliveries_;
};

// CanonicalCache compares with std::less<>, so the lookup takes the view directly and a string key
// is built only for a new entry. Without a cache the form is computed on each call.
std::string cached(CanonicalCache* cache, std::string_view p) {
  if (cache == nullptr) return canonicalizePath(p);
  if (auto it = cache->find(p); it != cache->end()) return it->second;
  std::string canonical = canonicalizePath(p);
  cache->emplace(std::string(p), canonical);
  return canonical;
}

}  // namespace

quirn::Status watchSessions(const base::Context& ctx, const std::string& project_path,
                            bool debug_raw, spi::SessionCallback callback) {
  if (!callback) return quirn::Fail("session callback is required");
  QUIRN_ASSIGN_OR_RETURN(const std::string sessions, resolveSessionsDir());
  auto notifier = base::NewNotifier();
  if (!notifier) {
    return quirn::Fail(quirn::Wrap(notifier.error(), "droidcli: failed to create watcher"));
  }
  std::shared_ptr<base::Notifier> watcher = *notifier;
  quirn::Status result;
  {
    // The inner block destroys the watch, and with it deliveries_, before the notifier is closed
    // and the function returns. That order is what makes the last delivery end before the caller
    // goes on.
    SessionWatch watch(ctx, project_path, debug_raw, sessions, watcher, std::move(callback));
    result = watch.Run();
  }
  watcher->Close();
  return result;
}

std::optional<spi::AgentChatSession> convertToAgentSession(const fdSession& session,
                                                           const std::string& project_path,
                                                           bool debug_raw) {
  if (session.Blocks.empty()) return std::nullopt;
  auto data = GenerateAgentSession(&session, project_path);
  if (!data) {
    quirn::log::Debug(
        "droidcli: skipping session due to conversion error",
        {{"component", kComponent}, {"sessionId", session.ID}, {"error", data.error()}});
    return std::nullopt;
  }
  spi::AgentChatSession record;
  record.SessionID = session.ID;
  // Copied out before `data` is moved into SessionData two lines further down.
  record.CreatedAt = std::string(trimSpace(data->CreatedAt));
  record.Slug = session.Slug;
  record.SessionData = std::make_shared<schema::SessionData>(std::move(*data));
  record.RawData = session.RawData;
  if (debug_raw) {
    // A failed dump is only logged; the record is delivered all the same.
    if (auto dumped = writeFactoryDebugRaw(session, project_path); !dumped) {
      quirn::log::Debug(
          "droidcli: debug raw failed",
          {{"component", kComponent}, {"sessionId", session.ID}, {"error", dumped.error()}});
    }
  }
  return record;
}

quirn::Status writeFactoryDebugRaw(const fdSession& session, const std::string& root) {
  QUIRN_ASSIGN_OR_RETURN(const std::string dir, spi::GetDebugDir(root, session.ID));
  if (auto made = spi::MakeDebugDir(dir); !made) {
    return quirn::Fail(quirn::Wrap(made.error(), "droidcli: unable to create debug dir"));
  }
  (void)spi::CleanDebugDirectory(dir, session.ID);
  // Counts the objects, not the lines: an object, a blank line, a malformed line and another
  // object give 1.json and 2.json.
  int n = 0;
  std::string_view raw = session.RawData;
  while (!raw.empty()) {
    const size_t end = raw.find('\n');
    const std::string_view line = trimSpace(raw.substr(0, end));
    // A last line without a newline is taken whole: substr accepts npos as a length, and the whole
    // rest is removed here, which ends the loop.
    raw.remove_prefix(end == std::string_view::npos ? raw.size() : end + 1);
    if (line.empty()) continue;
    auto object = base::json::Parse(line);
    if (!object || !object->is_object()) {
      quirn::log::Debug("droidcli: skipping malformed JSONL line in debug-raw",
                        {{"component", kComponent},
                         {"lineNumber", n + 1},
                         {"error", object ? quirn::Error("not a JSON object") : object.error()}});
      continue;
    }
    ++n;
    const std::string file = path::Join(dir, std::to_string(n) + ".json");
    if (auto written = spi::WriteDebugFile(file, spi::EncodeDebugJSON(*object)); !written) {
      quirn::log::Debug("droidcli: failed to write debug-raw file",
                        {{"component", kComponent}, {"path", file}, {"error", written.error()}});
    }
  }
  quirn::log::Debug("droidcli: wrote debug-raw files",
                    {{"component", kComponent}, {"sessionId", session.ID}, {"fileCount", n}});
  return quirn::Ok();
}

std::string canonicalizePath(std::string_view p) {
  const std::string_view trimmed = trimSpace(p);
  if (trimmed.empty()) return "";
  if (auto canonical = spi::GetCanonicalPath(trimmed)) return *canonical;
  if (auto absolute = path::Abs(trimmed)) return path::Clean(*absolute);
  // Last resort when neither form can be had: only the text is tidied, so a relative path stays
  // relative.
  return path::Clean(trimmed);
}

std::string extractSessionWorkspaceRoot(const std::string& session_file) {
  base::UniqueFd fd(::open(session_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return "";
  std::string root;
  (void)scanLines(
      fdReader(fd.get(), session_file), [&](int, std::string_view line, bool) -> quirn::Status {
        const std::string_view trimmed = trimSpace(line);
        // Cheap test first: most lines are messages.
        if (trimmed.find("session_start") == std::string_view::npos) {
          return quirn::Ok();
        }
        auto type = decodeEnvelope(trimmed);
        // The words may also occur inside a message's text; the decoded type tells such a line
        // from a real start record.
        if (!type || *type != "session_start") return quirn::Ok();
        auto start = decodeSessionStart(trimmed);
        if (!start) return quirn::Ok();
        // The working folder goes before the workspace root, and the record's own fields before
        // those of its nested session.
        root = firstNonEmpty(
            {start->CWD, start->WorkspaceRoot, start->Session.CWD, start->Session.WorkspaceRoot});
        // The failure only signals scanLines to stop. The first start record that decodes is
        // final, even if it names no folder, in which case the result is empty.
        return quirn::Fail(errStopScan);
      });
  return root;
}

bool sessionMentionsProjectText(const std::string& session_file, std::string_view project_path) {
  base::UniqueFd fd(::open(session_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  const std::string_view full = trimSpace(project_path);
  if (full.empty()) return false;
  bool found = false;
  auto scanned = scanLines(fdReader(fd.get(), session_file),
                           [&](int, std::string_view line, bool) -> quirn::Status {
                             // The line is matched as raw JSON text, without decoding it or
                             // resolving links. In "/h/app" the closing quote ends the folder
                             // name, so a bare mention counts.
                             if (!namesPath(line, full)) return quirn::Ok();
                             found = true;
                             return quirn::Fail(errStopScan);
                           });
  // A deliberate stop is not an error. `found` is set only together with that stop, so a real read
  // error cannot hide a match.
  if (!scanned && !scanned.error().Is(errStopScan)) {
    quirn::log::Warn("error scanning session file",
                     {{"component", kComponent}, {"path", session_file}, {"err", scanned.error()}});
    return false;
  }
  return found;
}

bool sessionMentionsProject(const std::string& session_file, const std::string& project_path,
                            CanonicalCache* cache) {
  const std::string_view p = trimSpace(project_path);
  if (p.empty()) return false;
  // A start record that names a folder decides alone: a session run elsewhere is not the project's
  // even if its messages mention the project's files. The text is searched only when no folder is
  // known.
  const std::string root = extractSessionWorkspaceRoot(session_file);
  if (root.empty()) return sessionMentionsProjectText(session_file, p);
  // Both sides are made canonical, so a start through a symbolic link to the project still
  // matches.
  return insideProject(cached(cache, root), cached(cache, p));
}

}  // namespace tarnwick::droidcli
