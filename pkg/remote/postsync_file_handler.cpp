/*
 * Brings the working tree in line with a file document that a sync delivered. HandleFileDocument
 * fetches the document, repairs its path mappings through the bridge, then writes or deletes the
 * file and finally clears paths it no longer uses. Disk content is compared with the document's
 * history first: bytes found there may be overwritten, while other bytes are merged into the
 * document or backed up. Skip-list entries go in before the disk is touched, so the watcher can
 * recognise the echo. The active episode and the materializer switch are shared with the setters
 * under one mutex.
 */
#include "pkg/remote/postsync_file_handler.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"
#include "pkg/treefs/workspace_fs.h"

namespace quirn::remote {
namespace {

using automerge::Value;
using automerge::ValueList;
using automerge::ValueMap;
using Steady = std::chrono::steady_clock;

log::Logger PostSyncLog() { return log::Default().With("component", "postsync"); }

// Whole milliseconds, truncated, so 1.9 ms reports as 1. The steady clock keeps the timings
// unaffected by changes to the wall clock.
int64_t MillisSince(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

// The change types that end in a file being written. "delete" is handled separately by
// applyToFilesystem, and a type missing from this list is logged there and leaves the file's
// content as it is.
bool IsWriteType(const std::string& type) {
  return type == "create" || type == "modify" || type == "rename" || type == "promote" ||
         type == "restore";
}

// Keeps the first occurrence of each non-empty path, in order.
std::vector<std::string> Distinct(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    // The linear search keeps the input order, which callers rely on: lookupPrimaryPaths may take
    // the last element as the primary path. For example, {"a", "", "b", "a"} becomes {"a", "b"}.
    if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(p);
  }
  return out;
}

std::shared_ptr<base::Clock> ClockOrReal(std::shared_ptr<base::Clock> clock) {
  if (clock) return clock;
  // The deleter does nothing because base::RealClock() hands out a reference this pointer does not
  // own; a default deleter would try to free it.
  return std::shared_ptr<base::Clock>(&base::RealClock(), [](base::Clock*) {});
}

// `listed` separates "could not be opened" from "has entries", since both return false. The caller
// skips the delete only when the directory was listed and found non-empty; otherwise it lets rmdir
// decide.
bool EmptyDirectory(const std::string& path, bool& listed) {
  DIR* dir = ::opendir(path.c_str());
  listed = dir != nullptr;
  if (!dir) return false;
  bool empty = true;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  ::closedir(dir);
  return empty;
}

}  // namespace

PostSyncFileHandler::PostSyncFileHandler(std::string projectRoot,
                                         std::shared_ptr<SkipList> skipList,
                                         std::shared_ptr<bridgeClient> bridge,
                                         std::string activeEpisode, bool disableMaterializer,
                                         std::shared_ptr<base::Clock> clock)
    : projectRoot_(std::move(projectRoot)),
      skipList_(std::move(skipList)),
      bridge_(std::move(bridge)),
      clock_(ClockOrReal(std::move(clock))),
      activeEpisode_(std::move(activeEpisode)),
      disableMaterializer_(disableMaterializer) {}

std::shared_ptr<PostSyncFileHandler> NewPostSyncFileHandler(
    std::string projectRoot, std::shared_ptr<SkipList> skipList,
    std::shared_ptr<bridgeClient> bridge, std::string activeEpisode, bool disableMaterializer,
    std::shared_ptr<base::Clock> clock) {
  return std::make_shared<PostSyncFileHandler>(std::move(projectRoot), std::move(skipList),
                                               std::move(bridge), std::move(activeEpisode),
                                               disableMaterializer, std::move(clock));
}

// Applies from the next time HandleFileDocument takes its snapshot of the settings; a document
// already past that point finishes under the old episode.
void PostSyncFileHandler::SetActiveEpisode(const std::string& episode) {
  std::lock_guard lock(mu_);
  activeEpisode_ = episode;
}

void PostSyncFileHandler::SetDisableMaterializer(bool disable) {
  std::lock_guard lock(mu_);
  disableMaterializer_ = disable;
}

std::string PostSyncFileHandler::ActiveEpisode() const {
  std::lock_guard lock(mu_);
  return activeEpisode_;
}

// Fails both when the call fails and when the reply has no map under "document". The map is
// returned by value because `doc` points into the local `result`.
Result<ValueMap> PostSyncFileHandler::getDocumentByID(const std::string& documentID,
                                                      const std::string& episode) {
  auto result = bridge_->Call("get_document_by_id",
                              ValueMap{{"episodeName", episode}, {"documentId", documentID}});
  if (!result) return Fail(Wrapf(result.error(), "get document {}", documentID));
  const ValueMap* doc = automerge::FindAs<ValueMap>(*result, "document");
  if (doc == nullptr) return Fail("invalid document format");
  return *doc;
}

// Flattens a scalar to text. A missing value, a null, and anything that is not a string, number or
// bool, such as a list or map, become "", which callers treat as absent.
std::string PostSyncFileHandler::toString(const Value* value) {
  if (value == nullptr) return "";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return base::FormatFloat(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return "";
        }
      },
      value->v);
}

// Turns the raw document map into checked fields. Only filePath is mandatory; an absent change
// type counts as "modify". After this step "delete" implies empty content and no old path, which
// HandleFileDocument depends on when it builds its removals.
Result<PostSyncFileHandler::DocumentData> PostSyncFileHandler::extractDocumentData(
    const ValueMap& doc) {
  DocumentData d;
  d.filePath = automerge::GetText(doc, "filePath");
  if (d.filePath.empty()) return Fail("document missing filePath field");
  d.oldFilePath = automerge::GetText(doc, "oldFilePath");
  d.content = automerge::GetText(doc, "content");
  d.changeType = automerge::GetText(doc, "lastChangeType");
  if (d.changeType.empty()) d.changeType = "modify";
  d.episodeName = toString(automerge::FindValue(doc, "episodeName"));
  // A deletion that still carries content brings the file back.
  if (d.changeType == "delete") {
    if (!d.content.empty()) {
      d.changeType = "restore";
    } else {
      // A real deletion concerns filePath alone, so a leftover old path from an earlier rename
      // must not cause a second removal.
      d.oldFilePath.clear();
    }
  }
  return d;
}

// Reads the mapped paths of a document in one episode. `primary` may be empty while `paths` is
// not, and non-string list entries are dropped; lookupPrimaryPaths deals with the missing primary.
Result<PostSyncFileHandler::FilePaths> PostSyncFileHandler::getFilePathsForDocument(
    const std::string& documentID, const std::string& episode) {
  auto result = bridge_->Call("get_file_path_for_document",
                              ValueMap{{"episodeName", episode}, {"documentId", documentID}});
  if (!result) return Fail(result.error());
  FilePaths out;
  out.primary = automerge::GetText(*result, "filePath");
  if (const ValueList* list = automerge::FindAs<ValueList>(*result, "filePaths")) {
    std::vector<std::string> texts;
    for (const Value& v : *list) {
      if (const auto* s = v.get_if<std::string>()) texts.push_back(*s);
    }
    out.paths = Distinct(texts);
  }
  return out;
}

// Asks the server's episode first and the document's own episode second, stopping at the first
// that has any mapping. With no mapping found, the result carries the first candidate as episode,
// no paths, and the last lookup error if there was one.
PostSyncFileHandler::PrimaryPaths PostSyncFileHandler::lookupPrimaryPaths(
    const std::string& documentID, const std::string& serverEpisode,
    const std::string& documentEpisode) {
  std::vector<std::string> candidates;
  if (!serverEpisode.empty()) candidates.push_back(serverEpisode);
  if (!documentEpisode.empty() && documentEpisode != serverEpisode) {
    candidates.push_back(documentEpisode);
  }
  PrimaryPaths out;
  out.episode = candidates.empty() ? "" : candidates.front();
  for (const std::string& episode : candidates) {
    auto found = getFilePathsForDocument(documentID, episode);
    if (!found) {
      out.error = found.error();
      continue;
    }
    if (!found->primary.empty() || !found->paths.empty()) {
      out.episode = episode;
      // Without an explicit primary the last listed path stands in for it: paths {"a", "b"} give
      // primary "b", and "a" is later treated as stale.
      out.primary = !found->primary.empty() ? found->primary : found->paths.back();
      out.paths = found->paths;
      // An error from the first candidate no longer matters once the second has answered, and
      // leaving it set would make the caller log a failed lookup.
      out.error.reset();
      return out;
    }
  }
  return out;
}

std::vector<std::string> PostSyncFileHandler::pathsExcluding(const std::vector<std::string>& paths,
                                                             const std::string& exclude) {
  std::vector<std::string> out;
  for (const std::string& p : Distinct(paths)) {
    if (p != exclude) out.push_back(p);
  }
  return out;
}

// Moves the document's mapping from oldPath to newPath, possibly across episodes. The target
// episode is sent under both "episodeName" and "newEpisodeName". Callers in HandleFileDocument
// only log a failure, so a mapping problem does not stop the file from being applied.
Status PostSyncFileHandler::updateFileMapping(const std::string& oldPath,
                                              const std::string& newPath,
                                              const std::string& documentID,
                                              const std::string& oldEpisodeName,
                                              const std::string& newEpisodeName) {
  auto result = bridge_->Call("update_file_mapping", ValueMap{{"oldPath", oldPath},
                                                              {"newPath", newPath},
                                                              {"documentId", documentID},
                                                              {"episodeName", newEpisodeName},
                                                              {"oldEpisodeName", oldEpisodeName},
                                                              {"newEpisodeName", newEpisodeName}});
  if (!result) return Fail(result.error());
  return Ok();
}

Result<ProjectPath> PostSyncFileHandler::resolveProjectPath(const std::string& relative,
                                                            const std::string& changeType) {
  return ResolveProjectPath(projectRoot_, relative, changeType, PostSyncLog());
}

// Tells whether `bytes` equal some version in the document's history, meaning the disk file is
// merely behind and holds no unrecorded edit. A failed history call or an unreadable version
// counts as no match, so doubt leads to a merge, a backup or leaving the file alone rather than to
// lost content.
bool PostSyncFileHandler::isRecordedVersion(const std::string& documentID,
                                            const std::string& episode, const std::string& bytes) {
  auto history = bridge_->Call("get_document_history",
                               ValueMap{{"episodeName", episode}, {"documentId", documentID}});
  if (!history) return false;
  const ValueList* list = automerge::FindAs<ValueList>(*history, "history");
  if (list == nullptr) return false;
  // Newest first, because a file on disk usually matches a recent version and each step costs a
  // bridge call. The index is signed so that the loop can end at -1; an empty history skips it
  // altogether.
  for (int64_t i = static_cast<int64_t>(list->size()) - 1; i >= 0; --i) {
    auto version = bridge_->Call(
        "get_document_at_version",
        ValueMap{{"episodeName", episode}, {"documentId", documentID}, {"versionIndex", i}});
    if (version && automerge::GetText(*version, "content") == bytes) return true;
  }
  return false;
}

Status PostSyncFileHandler::keepLocalCopy(const ProjectPath& target, const std::string& relative,
                                          const ExistingFile& existing) {
  auto backup = WriteBackup(projectRoot_, target.Relative, existing.Content, existing.Mode,
                            clock_->Now());
  // The failure is passed up and stops the caller's overwrite or delete, so local content is not
  // destroyed without a copy.
  if (!backup) return Fail(Wrapf(backup.error(), "keep local copy of {}", target.Absolute));
  PostSyncLog().Warn("Kept local file before PostSync overwrite",
                     {{"path", relative}, {"backupPath", *backup}});
  return Ok();
}

// Makes the file at `path` match one change. For a write the order matters: read the disk, rescue
// unrecorded content, announce the final text, write, then mark the disk version. An error on the
// way returns before the mark, so the tracker is not told of content that never reached the disk.
Status PostSyncFileHandler::applyToFilesystem(const std::string& path, const std::string& content,
                                              const std::string& changeType,
                                              const std::string& documentID,
                                              const std::string& episode) {
  QUIRN_ASSIGN_OR_RETURN(ProjectPath target, resolveProjectPath(path, changeType));
  log::Logger logger = PostSyncLog();
  const bool write = IsWriteType(changeType);
  if (!write) {
    if (skipList_ && changeType != "delete") skipList_->Add(target.Absolute, content);
    // The removal makes its own skip-list entry, without content, and does so only once it is
    // certain to attempt the delete.
    if (changeType == "delete") return removeFileFromFilesystem(path, false, documentID, episode);
    logger.Warn("Unknown change type during PostSync",
                {{"changeType", changeType}, {"path", path}});
    return Ok();
  }
  auto existing = ReadExisting(target);
  // The bytes that will end up on disk. It starts as the document's content and is replaced when a
  // merge succeeds, so later steps must use `text`, not `content`.
  std::string text = content;
  // Suppose the history holds "a" and "b", and "b" arrives. A disk file with "a" is an old version
  // and is simply overwritten; one with "ax" is in no version, so it goes to the merge, or to a
  // backup if merging is impossible.
  if (existing && existing->Regular && existing->Content != content &&
      !isRecordedVersion(documentID, episode, existing->Content)) {
    // A local edit the daemon has not recorded yet: written over, its own
    // record would later undo the peer's change. Both go into the document
    // instead, and the file gets the merge.
    auto merged = mergeLocalEdit(documentID, episode, path, existing->Content);
    if (merged) {
      text = std::move(*merged);
    } else {
      QUIRN_RETURN_IF_ERROR(keepLocalCopy(target, path, *existing));
    }
  }
  if (skipList_) {
    // Announced before the write, since the watcher may see the event as soon as the file changes.
    // The second entry covers the temporary name, target plus suffix, under which the same text
    // can appear while being written.
    skipList_->Add(target.Absolute, text);
    skipList_->Add(target.Absolute + std::string(treefs::kWorkspaceTempSuffix), text);
  }
  // Compared with the merged text, so a merge that yields exactly what is on disk needs no write
  // either. The version is still marked, because the tree does hold the document's current
  // content.
  if (existing && existing->Regular && existing->Content == text) {
    logger.Debug("Skipping PostSync write - content unchanged", {{"path", path}});
    markDiskVersion(documentID, episode);
    return Ok();
  }
  {
    Status written = treefs::WriteWorkspaceFileBeneath(target.RealRoot, target.Relative, text,
                                                       nullptr, "replace file");
    if (!written) {
      const Error& err = written.error();
      // Relies on the exact message prefix used by the workspace writer. If that wording changes,
      // directory failures will be reported as write failures; the cause is unwrapped so the
      // prefix is not repeated in the error text.
      if (err.message().starts_with("ensure directory: ") && err.cause() != nullptr) {
        return Fail(Wrapf(*err.cause(), "create directory for {}", target.Absolute));
      }
      return Fail(Wrapf(err, "write file {}", target.Absolute));
    }
    markDiskVersion(documentID, episode);
    logger.Info("Applied change during PostSync", {{"changeType", changeType}, {"path", path}});
    return Ok();
  }
}

// Returns the merged text only after it has been saved to the document. Without a tracker, with an
// unknown base version, or when merging or saving fails, it returns nothing, and the caller falls
// back to a backup copy.
std::optional<std::string> PostSyncFileHandler::mergeLocalEdit(const std::string& documentID,
                                                               const std::string& episode,
                                                               const std::string& path,
                                                               const std::string& disk) {
  // The tracker is an optional second interface of the bridge object, found by a cast at run time;
  // a bridge without it still works, only without merging.
  auto* tracker = dynamic_cast<diskVersionTracker*>(bridge_.get());
  if (tracker == nullptr) return std::nullopt;
  log::Logger logger = PostSyncLog();
  auto merged = tracker->MergeLocalEdit(episode, documentID, disk);
  if (!merged) {
    logger.Warn("Failed to merge local edit with synced change",
                {{"path", path}, {"documentId", documentID}, {"error", merged.error()}});
    return std::nullopt;
  }
  // Two layers: the Result reports failure, while the inner optional is empty when the version
  // last held by the working tree is unknown.
  if (!*merged) return std::nullopt;
  // Recorded now, as this machine's change; the watcher's own record of the
  // edit, which may still be on its way, then adds nothing that undoes it.
  auto saved = bridge_->Call("save_file_change", automerge::ValueMap{{"episodeName", episode},
                                                                     {"filePath", path},
                                                                     {"content", (*merged)->Text},
                                                                     {"changeType", "modify"}});
  // Text that is not in the document must not reach the file as a merge, so a failed save discards
  // it.
  if (!saved) {
    logger.Warn("Failed to record merged local edit",
                {{"path", path}, {"documentId", documentID}, {"error", saved.error()}});
    return std::nullopt;
  }
  if ((*merged)->Conflicts > 0) {
    logger.Warn("Concurrent edits to the same lines merged; both versions kept",
                {{"path", path},
                 {"documentId", documentID},
                 {"regions", static_cast<int64_t>((*merged)->Conflicts)}});
  } else {
    logger.Info("Merged local edit with synced change",
                {{"path", path}, {"documentId", documentID}});
  }
  return std::move((*merged)->Text);
}

// Call only once the file holds the document's current text, since later merges start from the
// version marked here. Does nothing when the bridge has no tracker.
void PostSyncFileHandler::markDiskVersion(const std::string& documentID,
                                          const std::string& episode) {
  if (auto* tracker = dynamic_cast<diskVersionTracker*>(bridge_.get())) {
    tracker->MarkDiskVersion(episode, documentID);
  }
}

// Deletes one path, either for a deletion or for a name left behind by a rename; `cleanup` only
// selects the log message. Unrecorded file content is backed up first, and a directory goes only
// if it is empty.
Status PostSyncFileHandler::removeFileFromFilesystem(const std::string& path, bool cleanup,
                                                     const std::string& documentID,
                                                     const std::string& episode) {
  QUIRN_ASSIGN_OR_RETURN(ProjectPath target, resolveProjectPath(path, "delete"));
  log::Logger logger = PostSyncLog();
  const std::string real = base::path::Join(target.RealRoot, target.Relative);
  auto existing = ReadExisting(target);
  if (existing && existing->Directory) {
    bool listed = false;
    const bool empty = EmptyDirectory(real, listed);
    // Checked before the skip-list entry is made, so no deletion is announced that will not be
    // tried. Returning success lets the rest of the sync go on.
    if (listed && !empty) {
      logger.Info("Skipping non-empty directory during PostSync delete; will retry on next sync",
                  {{"path", path}});
      return Ok();
    }
  }
  if (skipList_) skipList_->Add(target.Absolute, std::nullopt);
  if (existing && existing->Regular && !isRecordedVersion(documentID, episode, existing->Content)) {
    QUIRN_RETURN_IF_ERROR(keepLocalCopy(target, path, *existing));
  }
  if (existing && existing->Directory) {
    // rmdir refuses a directory that has gained an entry since the listing, and ENOENT is accepted
    // because the goal, an absent path, is already met.
    if (::rmdir(real.c_str()) != 0 && errno != ENOENT) {
      return Fail(Wrapf(base::PathError("remove", real, errno), "delete file {}", target.Absolute));
    }
  } else if (auto removed =
                 treefs::RemoveWorkspaceFileBeneath(target.RealRoot, target.Relative, nullptr);
             !removed) {
    return Fail(Wrapf(removed.error(), "delete file {}", target.Absolute));
  }
  logger.Info(cleanup ? "Deleted old file during PostSync rename cleanup" : "Deleted file during PostSync",
              {{"path", path}});
  return Ok();
}

// Mappings are updated before the episode and materializer checks, so they stay current even when
// the working tree is left untouched. `changed` says whether the sync altered the document; when
// it is false, the disk is only reconciled or cleaned of old paths.
Status PostSyncFileHandler::HandleFileDocument(const std::string& documentID,
                                               const std::string& episode, bool changed) {
  log::Logger logger = PostSyncLog();
  const auto start = Steady::now();
  auto doc = getDocumentByID(documentID, episode);
  const int64_t get_doc_ms = MillisSince(start);
  if (!doc) return Fail(doc.error());
  auto data = extractDocumentData(*doc);
  if (!data) return Fail(Wrapf(data.error(), "extract document data for {}", documentID));
  const DocumentData& d = *data;
  // Refused before the path reaches the file mapping, from which the
  // workspace would be written too.
  QUIRN_RETURN_IF_ERROR(CheckReceivedPathLimits(projectRoot_, d.filePath, logger));
  const std::string document_episode = d.episodeName.empty() ? episode : d.episodeName;
  if (document_episode != episode) {
    logger.Warn("Episode mismatch", {{"documentId", documentID},
                                     {"serverEpisode", episode},
                                     {"documentEpisode", document_episode}});
  }
  const bool is_delete = d.changeType == "delete";
  PrimaryPaths current;
  if (is_delete) {
    // A deletion skips the lookup, so the canonical path below falls back to filePath, and no
    // stale paths are found.
    current.episode = !episode.empty() ? episode : document_episode;
  } else {
    current = lookupPrimaryPaths(documentID, episode, document_episode);
    if (current.error) {
      logger.Warn("Failed to look up current mapped paths", {{"documentId", documentID},
                                                             {"episodeName", episode},
                                                             {"documentEpisode", document_episode},
                                                             {"error", *current.error}});
    }
  }
  const std::string canonical = !current.primary.empty() ? current.primary : d.filePath;
  const std::string mapping_episode = !current.episode.empty() ? current.episode : document_episode;
  // Example: mapped paths {"a", "b"} with primary "b" and a document now at "c". Stale is {"a"};
  // the repair moves "a" to "b", the next update moves "b" to "c", and later "c" is written before
  // "a" and "b" are removed.
  const std::vector<std::string> stale = pathsExcluding(current.paths, canonical);

  if (!stale.empty() && !canonical.empty()) {
    for (const std::string& stale_path : stale) {
      if (Status st = updateFileMapping(stale_path, canonical, documentID, mapping_episode,
                                        mapping_episode);
          !st) {
        logger.Warn("Failed to repair duplicate primary mapping", {{"documentId", documentID},
                                                                   {"stalePath", stale_path},
                                                                   {"canonicalPath", canonical},
                                                                   {"episodeName", mapping_episode},
                                                                   {"error", st.error()}});
      }
    }
  }
  const auto mapping_start = Steady::now();
  // Must follow the repair loop, which gathers duplicates onto the canonical path that this call
  // then moves to the document's path and episode.
  if (Status st = updateFileMapping(canonical, d.filePath, documentID, mapping_episode,
                                    document_episode);
      !st) {
    logger.Warn("Failed to update file mapping", {{"path", d.filePath}, {"error", st.error()}});
  }
  const int64_t mapping_ms = MillisSince(mapping_start);

  std::string active;
  bool disabled;
  {
    // Both settings are copied under one lock to get a consistent pair, and the lock is released
    // before any file work so the setters are not held up by it.
    std::lock_guard lock(mu_);
    active = activeEpisode_;
    disabled = disableMaterializer_;
  }
  if (document_episode != active) {
    logger.Info("Skipping materialization for non-active episode",
                {{"documentEpisode", document_episode},
                 {"activeEpisode", active},
                 {"getDocMs", get_doc_ms},
                 {"mappingMs", mapping_ms},
                 {"totalMs", MillisSince(start)}});
    return Ok();
  }
  if (disabled) {
    logger.Debug("Skipping PostSync write - materializer disabled (git-mode)",
                 {{"path", d.filePath}, {"documentId", documentID}});
    return Ok();
  }

  std::vector<std::string> removals;
  if (!is_delete) {
    removals = stale;
    // After a rename made by a peer, the path mapped until now is the old file. It is compared
    // with filePath so that the file about to be written is not deleted again.
    if (!canonical.empty() && canonical != d.filePath) removals.push_back(canonical);
    if (!d.oldFilePath.empty() && d.oldFilePath != d.filePath) removals.push_back(d.oldFilePath);
    removals = Distinct(removals);
  }

  // An unchanged document normally needs no work, but leftover paths still have to be removed, so
  // a non-empty list goes on to the full apply. Otherwise the only case that proceeds is a regular
  // file holding an older recorded version.
  if (!changed && removals.empty()) {
    if (is_delete || d.content.empty()) return Ok();
    auto target = ResolveProjectPath(projectRoot_, d.filePath, d.changeType, QuietLogger());
    if (!target) return Ok();
    auto existing = ReadExisting(*target);
    // A file missing from disk is not recreated for an unchanged document; it may have been
    // deleted locally.
    if (!existing || !existing->Regular) return Ok();
    if (existing->Content == d.content) return Ok();
    if (!isRecordedVersion(documentID, episode, existing->Content)) {
      // A local edit the watcher has not recorded yet: it will, and the
      // document then catches up with the file.
      logger.Info("PostSync reconciliation: local change not yet recorded, file left alone",
                  {{"path", d.filePath}, {"documentId", documentID}});
      return Ok();
    }
    logger.Info("PostSync reconciliation: filesystem differs from CRDT, forcing write",
                {{"path", d.filePath}, {"documentId", documentID}, {"fileExists", true}});
  }

  const auto write_start = Steady::now();
  // The new path is written before old ones are removed, so a failed write leaves the old file in
  // place. The first failed removal ends the loop and becomes the result.
  Status result = applyToFilesystem(d.filePath, d.content, d.changeType, documentID, episode);
  if (result) {
    for (const std::string& old_path : removals) {
      result = removeFileFromFilesystem(old_path, true, documentID, episode);
      if (!result) break;
    }
  }
  logger.Info("PostSync file handler timing", {{"documentId", documentID},
                                               {"path", d.filePath},
                                               {"getDocMs", get_doc_ms},
                                               {"mappingMs", mapping_ms},
                                               {"writeMs", MillisSince(write_start)},
                                               {"totalMs", MillisSince(start)}});
  return result;
}

}  // namespace quirn::remote
