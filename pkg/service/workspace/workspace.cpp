#include "pkg/service/workspace/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <string>

#include "pkg/automerge/value.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/hash.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"
#include "pkg/journal/entry.h"
#include "pkg/log/log.h"
#include "pkg/treefs/workspace_fs.h"

namespace quirn::service {
namespace {

// How many earlier versions of a document are searched for the tree's last
// recorded content.
constexpr size_t kVersionsSearched = 32;

log::Logger ComponentLog(std::string_view component) {
  return log::Default().With("component", component);
}

std::string TextField(const crdt::ValueMap& doc, std::string_view key) {
  const std::string* text = automerge::FindAs<std::string>(doc, key);
  return text ? *text : std::string();
}

bool IsDeletion(std::string_view change_type) {
  return change_type == "delete" || change_type == "remove";
}

// The journal's newest record of what the tree held at a path: a change the
// watcher, the catch-up run or baseline population saw there, or a restore.
struct TreeRecord {
  bool found = false;
  std::string key;  // the content's key; empty for a deletion
};

Result<TreeRecord> NewestTreeRecord(journal::SQLiteJournal& journal, const std::string& path) {
  const base::Context& ctx = base::Context::Background();
  TreeRecord record;
  base::Time at = base::kZeroTime;
  auto take = [&](const journal::Entry& e) {
    if (record.found && e.Timestamp <= at) return;
    record.found = true;
    at = e.Timestamp;
    record.key = IsDeletion(e.ChangeType) ? std::string() : RecordedKey(e.ContentHash);
  };
  journal::Filter changes;
  changes.Type = std::string(journal::kTypeFileChange);
  changes.FilePath = path;
  changes.OrderBy = "timestamp DESC";
  changes.Limit = 16;
  QUIRN_ASSIGN_OR_RETURN(std::vector<journal::Entry> entries, journal.Query(ctx, changes));
  for (const journal::Entry& e : entries) {
    // Integration entries record the documents, not the tree.
    if (e.Source == journal::kSourceFilesystem || e.Source == journal::kSourceFilesystemCatchup ||
        e.Source == journal::kSourceBaselinePopulation) {
      take(e);
      break;
    }
  }
  journal::Filter restores;
  restores.Type = std::string(journal::kTypeRestore);
  restores.FilePath = path;
  restores.OrderBy = "timestamp DESC";
  restores.Limit = 1;
  QUIRN_ASSIGN_OR_RETURN(std::vector<journal::Entry> restored, journal.Query(ctx, restores));
  if (!restored.empty()) take(restored.front());
  return record;
}

// Whether a change the watcher journalled for the path is still waiting to
// be attributed, so its document does not hold it yet.
Result<bool> HasOpenChanges(journal::SQLiteJournal& journal, const std::string& path) {
  journal::Filter open;
  open.Source = std::string(journal::kSourceFilesystem);
  open.Type = std::string(journal::kTypeFileChange);
  open.FilePath = path;
  open.Processed = false;
  open.Limit = 1;
  QUIRN_ASSIGN_OR_RETURN(std::vector<journal::Entry> entries,
                         journal.Query(base::Context::Background(), open));
  return !entries.empty();
}

// Whether the document holds a change newer than `key` (the tree's last
// recorded content, empty for its deletion): an earlier version holds it,
// and the newest does not.
Result<bool> DocumentMovedPast(crdt::Manager& crdt, const std::string& episode,
                               const std::string& path, const std::string& key) {
  QUIRN_ASSIGN_OR_RETURN(std::vector<crdt::History> history,
                         crdt.GetFileHistory(episode, path, kVersionsSearched + 1));
  std::vector<int64_t> indexes;
  for (const crdt::History& h : history) indexes.push_back(h.VersionIndex);
  std::sort(indexes.rbegin(), indexes.rend());
  for (size_t i = 1; i < indexes.size() && i <= kVersionsSearched; ++i) {
    QUIRN_ASSIGN_OR_RETURN(crdt::ValueMap version,
                           crdt.GetDocumentAtVersionIndex(episode, path, indexes[i]));
    std::string version_key;
    if (!IsDeletion(TextField(version, "changeType"))) {
      version_key = TextField(version, "docType") == "blob"
                        ? RecordedKey(TextField(version, "blobRef"))
                        : ContentKey(TextField(version, "content"));
    }
    if (version_key == key) return true;
  }
  return false;
}

std::string BackupTime(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The pass over one path, with what it needs to write.
class PathPass {
 public:
  explicit PathPass(const WorkspaceSources& sources) : sources_(sources) {}

  // Makes the tree hold `doc` at `path`. Returns "written", "removed" or
  // "unchanged".
  Result<std::string> Apply(const std::string& path, const DocumentState& doc, DiskState& disk) {
    const std::string& root = sources_.ProjectRoot;
    WriteAnnouncer* skip = sources_.SkipList.get();
    if (!doc.live) {
      if (disk.absent()) return std::string("unchanged");
      QUIRN_ASSIGN_OR_RETURN(bool removed, treefs::RemoveWorkspaceFileBeneath(root, path, skip));
      if (removed) {
        if (Status st = treefs::CleanupEmptyParentsBeneath(root, path, skip); !st) {
          ComponentLog("episodes")
              .Warn("Cleanup empty dirs failed", {{"relativePath", path}, {"error", st.error()}});
        }
      }
      return std::string(removed ? "removed" : "unchanged");
    }
    std::string content;
    if (doc.blob) {
      if (!sources_.BlobCache) return Fail("blob cache not available");
      QUIRN_ASSIGN_OR_RETURN(content, sources_.BlobCache->Get(doc.blob_ref));
    } else {
      content = doc.content;
    }
    QUIRN_RETURN_IF_ERROR(
        treefs::WriteWorkspaceFileBeneath(root, path, content, skip, "replace workspace file"));
    return std::string("written");
  }

 private:
  const WorkspaceSources& sources_;
};

// Whether the episode's versions of the path include its creation: the
// file is the episode's own, not one it found in the tree.
Result<bool> RecordedCreation(crdt::Manager& crdt, const std::string& episode,
                              const std::string& path) {
  QUIRN_ASSIGN_OR_RETURN(std::vector<crdt::History> versions,
                         crdt.GetFileHistory(episode, path, 0));
  return std::any_of(versions.begin(), versions.end(),
                     [](const crdt::History& v) { return v.ChangeType == "create"; });
}

}  // namespace

Result<std::set<std::string>> MaterializeWorkspace(const WorkspaceSources& sources,
                                                   const std::string& episode,
                                                   const WorkspacePass& pass) {
  const std::shared_ptr<crdt::Manager>& crdt = sources.CRDT;
  if (!crdt) return Fail("CRDT manager not initialised");
  auto listed = crdt->ListDocumentPaths(episode);
  if (!listed) return Fail(Wrap(listed.error(), "list documents for materialization"));
  std::vector<std::string> paths = *listed;
  if (!pass.Leaving.empty() && pass.Leaving != episode) {
    auto leaving = crdt->ListDocumentPaths(pass.Leaving);
    if (!leaving) {
      // Without the other episode's documents nothing of its files is
      // known: none is removed, and a file that differs is left alone.
      ComponentLog("episodes")
          .Warn("Failed to list the other episode's documents",
                {{"episode", pass.Leaving}, {"error", leaving.error()}});
    } else {
      std::set<std::string> seen(paths.begin(), paths.end());
      for (const std::string& p : *leaving) {
        if (seen.insert(p).second) paths.push_back(p);
      }
    }
  }

  const auto started = std::chrono::steady_clock::now();
  const std::string& root = sources.ProjectRoot;
  journal::SQLiteJournal* journal = sources.Journal.get();
  log::Logger skip_log = ComponentLog("materializer");
  auto skipping = [&](const std::string& path, const Error& err) {
    skip_log.Warn("Skipping file during materialization", {{"relativePath", path}, {"error", err}});
  };
  const SnapshotRows snapshot = LoadSnapshotRows(journal);
  PathPass writer(sources);

  // Whether a start leaves the path for the catch-up run: the tree may hold
  // what no document has yet.
  auto left_for_catchup = [&](const std::string& path, DiskState& disk) -> Result<bool> {
    if (journal == nullptr) return !disk.absent();
    QUIRN_ASSIGN_OR_RETURN(TreeRecord record, NewestTreeRecord(*journal, path));
    if (!record.found) {
      // A file only ever written here from its document: the snapshot
      // still says what the tree held when the daemon last saw it.
      auto row = snapshot.find(path);
      if (row != snapshot.end()) {
        record.found = true;
        record.key = RecordedKey(row->second.ContentHash);
      }
    }
    // Nothing recorded: only a fresh clone's missing file is written.
    if (!record.found) return !disk.absent();
    QUIRN_ASSIGN_OR_RETURN(bool open, HasOpenChanges(*journal, path));
    if (open) return true;
    QUIRN_ASSIGN_OR_RETURN(bool recorded, disk.HoldsKey(record.key));
    if (!recorded) return true;
    QUIRN_ASSIGN_OR_RETURN(bool moved_on, DocumentMovedPast(*crdt, episode, path, record.key));
    return !moved_on;
  };

  std::set<std::string> live;
  int64_t deleted = 0, written = 0, removed = 0, left = 0;
  for (const std::string& candidate : paths) {
    if (candidate.empty()) continue;
    auto checked = treefs::CheckWorkspacePath(candidate);
    if (!checked) {
      skipping(candidate, checked.error());
      continue;
    }
    const std::string& path = *checked;
    auto doc = ReadDocumentState(*crdt, episode, path);
    if (!doc) {
      skipping(path, doc.error());
      continue;
    }
    const bool switching = !pass.Leaving.empty() && pass.Leaving != episode;
    if (switching && !doc->exists) {
      // The episode never recorded the path: what the disk holds is kept,
      // unless the leaving episode made the file (then it goes with it).
      auto made = RecordedCreation(*crdt, pass.Leaving, path);
      if (!made || !*made) {
        skip_log.Debug("Leaving a file the episode has no version of",
                       {{"relativePath", path}, {"episode", episode}});
        continue;
      }
    }
    if (doc->live) {
      live.insert(path);
    } else {
      ++deleted;
    }
    auto disk = InspectDisk(root, path);
    if (!disk) {
      skipping(path, disk.error());
      continue;
    }
    // Unchanged: nothing to write, whatever else holds.
    if (SnapshotSays(snapshot, path, disk->entry(), doc->Key())) continue;
    if (const std::string why = WhyUntouchable(root, path, disk->entry(), sources.Rules);
        !why.empty()) {
      if (disk->entry().kind != treefs::TreeEntry::Kind::kAbsent || doc->live) {
        skip_log.Debug("Leaving path alone during materialization",
                       {{"relativePath", path}, {"reason", why}});
      }
      continue;
    }
    auto holds = disk->Holds(*doc);
    if (!holds) {
      skipping(path, holds.error());
      continue;
    }
    if (*holds) continue;

    // The disk holds something else than the document: written only where
    // nothing the record lacks is lost by it.
    Result<bool> leave = true;
    if (switching) {
      auto other = ReadDocumentState(*crdt, pass.Leaving, path);
      if (!other) {
        skipping(path, other.error());
        continue;
      }
      auto holds_other = disk->Holds(*other);
      if (!holds_other) {
        skipping(path, holds_other.error());
        continue;
      }
      if (*holds_other) {
        leave = false;
      } else if (!pass.KeepOfflineEdits) {
        skip_log.Warn("Leaving a file that holds neither episode's content",
                      {{"relativePath", path}, {"episode", episode}, {"leaving", pass.Leaving}});
        ++left;
        continue;
      } else {
        leave = left_for_catchup(path, *disk);
      }
    } else {
      leave = left_for_catchup(path, *disk);
    }
    if (!leave) {
      skipping(path, leave.error());
      continue;
    }
    if (*leave) {
      skipping(path, Error("changed while the daemon was not running; left for catch-up"));
      ++left;
      continue;
    }
    auto outcome = writer.Apply(path, *doc, *disk);
    if (!outcome) {
      const Error& err = outcome.error();
      if (!doc->live && !(err.Is(treefs::ErrNotAFolder) || err.Is(treefs::ErrIsAFolder) ||
                          err.Is(treefs::ErrUnsafeWorkspacePath) || err.Is(base::ErrNotExist))) {
        return Fail(Wrapf(err, "remove stale path {}", path));
      }
      skipping(path, err);
      continue;
    }
    if (*outcome == "written") ++written;
    if (*outcome == "removed") ++removed;
  }
  ComponentLog("episodes")
      .Info("Materialized workspace",
            {{"fileCount", static_cast<int64_t>(live.size())},
             {"deletedCount", deleted},
             {"writtenCount", written},
             {"removedCount", removed},
             {"leftCount", left},
             {"durationMs",
              static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count())}});
  return live;
}

namespace {

// How the tree writers deal with one file an integration changed.
struct AppliedStep {
  enum class Kind { kLeftAlone, kUnchanged, kReplace, kBackUpAndReplace };
  Kind kind = Kind::kLeftAlone;
  std::string path;    // checked; empty when the path was refused
  std::string reason;  // why it is left alone
  std::optional<DiskState> disk;
  DocumentState after;
};

// Where the disk holds the content from before, the new content replaces
// it; where it holds something else, that is kept as a backup first; where
// it holds the new content already, nothing happens.
AppliedStep JudgeApplied(const WorkspaceSources& sources, const AppliedTreeChange& change) {
  const std::string& root = sources.ProjectRoot;
  AppliedStep step;
  auto left = [&](std::string reason) {
    step.kind = AppliedStep::Kind::kLeftAlone;
    step.reason = std::move(reason);
    return step;
  };
  auto checked = treefs::CheckWorkspacePath(change.FilePath);
  if (!checked) return left(checked.error().message());
  step.path = *checked;
  auto disk = InspectDisk(root, step.path);
  if (!disk) return left(disk.error().message());
  step.disk = std::move(*disk);
  if (const std::string why = WhyUntouchable(root, step.path, step.disk->entry(), sources.Rules);
      !why.empty()) {
    return left(why);
  }
  if (change.After) {
    step.after.exists = step.after.live = true;
    step.after.content = *change.After;
  }
  DocumentState before;
  if (change.Before) {
    before.exists = before.live = true;
    before.content = *change.Before;
  }
  auto holds_after = step.disk->Holds(step.after);
  if (!holds_after) return left(holds_after.error().message());
  if (*holds_after) {
    step.kind = AppliedStep::Kind::kUnchanged;
    return step;
  }
  auto holds_before = step.disk->Holds(before);
  if (!holds_before) return left(holds_before.error().message());
  step.kind = *holds_before ? AppliedStep::Kind::kReplace : AppliedStep::Kind::kBackUpAndReplace;
  return step;
}

}  // namespace

std::vector<AppliedTreeWrite> MaterializeApplied(const WorkspaceSources& sources,
                                                 const std::vector<AppliedTreeChange>& changes) {
  std::vector<AppliedTreeWrite> out;
  const std::string& root = sources.ProjectRoot;
  log::Logger logger = ComponentLog("episodes");
  PathPass writer(sources);
  for (const AppliedTreeChange& change : changes) {
    AppliedTreeWrite w;
    w.FilePath = change.FilePath;
    auto fail = [&](std::string reason) {
      w.Outcome = "left alone";
      w.Reason = std::move(reason);
      logger.Warn("Left an integrated file alone in the working tree",
                  {{"relativePath", change.FilePath}, {"reason", w.Reason}});
      out.push_back(w);
    };
    AppliedStep step = JudgeApplied(sources, change);
    if (step.kind == AppliedStep::Kind::kLeftAlone) {
      fail(step.reason);
      continue;
    }
    if (step.kind == AppliedStep::Kind::kUnchanged) {
      w.Outcome = "unchanged";
      out.push_back(w);
      continue;
    }
    const std::string& path = step.path;
    DiskState& disk = *step.disk;
    if (step.kind == AppliedStep::Kind::kBackUpAndReplace) {
      // The disk holds neither side: an edit the record has not caught up
      // with. It is kept as a backup before the integration's content goes
      // in.
      auto own = treefs::ReadWorkspaceFileBeneath(root, path);
      if (!own || !own->has_value()) {
        fail(own ? "vanished" : own.error().message());
        continue;
      }
      auto backup = WriteBackup(root, path, **own, disk.entry().mode, base::Now());
      if (!backup) {
        fail("backup failed: " + backup.error().message());
        continue;
      }
      w.BackupPath = *backup;
      logger.Warn("Backed up a file the integration replaced",
                  {{"relativePath", path}, {"backupPath", w.BackupPath}});
    }
    auto outcome = writer.Apply(path, step.after, disk);
    if (!outcome) {
      fail(outcome.error().message());
      continue;
    }
    w.Outcome = *outcome;
    out.push_back(w);
  }
  return out;
}

base::json::OrderedJson ToJson(const TreePreview& preview) {
  using base::json::OrderedJson;
  auto list = [](const std::vector<TreeLoss>& files) {
    OrderedJson out = OrderedJson::array();
    for (const TreeLoss& f : files) {
      out.push_back(OrderedJson{{"FilePath", f.FilePath}, {"KeptIn", f.KeptIn}});
    }
    return out;
  };
  OrderedJson j = OrderedJson::object();
  j["Overwritten"] = list(preview.Overwritten);
  j["Removed"] = list(preview.Removed);
  return j;
}

TreePreview PreviewApplied(const WorkspaceSources& sources,
                           const std::vector<AppliedTreeChange>& changes,
                           const std::string& episode) {
  TreePreview preview;
  for (const AppliedTreeChange& change : changes) {
    AppliedStep step = JudgeApplied(sources, change);
    if (step.kind != AppliedStep::Kind::kReplace &&
        step.kind != AppliedStep::Kind::kBackUpAndReplace) {
      continue;
    }
    // A file the disk lacks loses nothing by being written.
    if (step.disk->absent()) continue;
    TreeLoss loss{step.path,
                  step.kind == AppliedStep::Kind::kReplace ? episode : std::string(kBackupFolder)};
    (step.after.live ? preview.Overwritten : preview.Removed).push_back(std::move(loss));
  }
  return preview;
}

Result<TreePreview> PreviewSwitch(const WorkspaceSources& sources, const std::string& leaving,
                                  const std::string& next) {
  const std::shared_ptr<crdt::Manager>& crdt = sources.CRDT;
  if (!crdt) return Fail("CRDT manager not initialised");
  TreePreview preview;
  if (leaving == next) return preview;
  // The paths the pass goes through: those of either episode.
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const std::string& episode : {next, leaving}) {
    if (episode.empty()) continue;
    auto listed = crdt->ListDocumentPaths(episode);
    if (!listed) return Fail(Wrap(listed.error(), "list documents of " + episode));
    for (const std::string& p : *listed) {
      if (seen.insert(p).second) paths.push_back(p);
    }
  }
  std::sort(paths.begin(), paths.end());
  for (const std::string& candidate : paths) {
    auto checked = treefs::CheckWorkspacePath(candidate);
    if (!checked) continue;
    const std::string& path = *checked;
    QUIRN_ASSIGN_OR_RETURN(DocumentState doc, ReadDocumentState(*crdt, next, path));
    if (!doc.exists) {
      // Kept as the disk holds it, unless the leaving episode made the file.
      QUIRN_ASSIGN_OR_RETURN(bool made, RecordedCreation(*crdt, leaving, path));
      if (!made) continue;
    }
    QUIRN_ASSIGN_OR_RETURN(DiskState disk, InspectDisk(sources.ProjectRoot, path));
    if (disk.absent()) continue;
    if (!WhyUntouchable(sources.ProjectRoot, path, disk.entry(), sources.Rules).empty()) continue;
    QUIRN_ASSIGN_OR_RETURN(bool holds, disk.Holds(doc));
    if (holds) continue;
    (doc.live ? preview.Overwritten : preview.Removed).push_back(TreeLoss{path, leaving});
  }
  return preview;
}

Result<std::string> WriteBackup(const std::string& root, const std::string& relative,
                                std::string_view content, mode_t mode, base::Time now) {
  const std::string dir = base::path::Join(root, ".quirn/backups");
  // A backup holds what was overwritten: for the owner only.
  if (Status made = base::EnsurePrivateDir(dir); !made) {
    return Fail(Wrap(made.error(), "ensure backup dir"));
  }
  mode &= 0700;
  const std::string stem = fmt::format("{}.{}", BaseName(relative), BackupTime(now));
  // Written whole under a temporary name first: a crash never leaves a
  // partial file under a backup's name.
  std::string temp;
  base::UniqueFd fd;
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    auto random = base::RandomBytes(6);
    if (!random) return Fail(Wrap(random.error(), "write backup"));
    temp = base::path::Join(dir, "." + stem + std::string(treefs::kWorkspaceTempSuffix) + "-" +
                                     base::HexEncode(*random));
    fd.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno != EEXIST) {
      return Fail(Wrap(base::PathError("open", temp, errno), "write backup"));
    }
  }
  if (fd.get() < 0) return Fail(Wrap(base::PathError("open", temp, EEXIST), "write backup"));
  Status st = ::fchmod(fd.get(), mode & 07777) == 0 ? base::WriteFull(fd.get(), content, temp)
                                                    : Fail(base::PathError("chmod", temp, errno));
  if (st && ::fsync(fd.get()) != 0) st = Fail(base::PathError("sync", temp, errno));
  if (st && ::close(fd.Release()) != 0) st = Fail(base::PathError("close", temp, errno));
  if (!st) {
    ::unlink(temp.c_str());
    return Fail(Wrap(st.error(), "write backup"));
  }
  // A backup is the only copy of what was overwritten: a name already taken
  // (two backups of one base name in one second) gets the next number.
  for (int n = 0;; ++n) {
    std::string name = n == 0 ? stem + ".backup" : fmt::format("{}.{}.backup", stem, n);
    std::string path = base::path::Join(dir, name);
    if (::link(temp.c_str(), path.c_str()) == 0) {
      ::unlink(temp.c_str());
      base::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (folder.get() >= 0) (void)::fsync(folder.get());
      return path;
    }
    if (errno != EEXIST) {
      Error err = base::PathError("link", path, errno);
      ::unlink(temp.c_str());
      return Fail(Wrap(err, "write backup"));
    }
  }
}

}  // namespace quirn::service
