// The content-hash index and the pending create, rename and delete windows
// that pair renames, copies and atomic saves. Everything here runs with
// pending_mu_ held by the caller.
#include <utility>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/blob/blob.h"
#include "pkg/service/watcher/file_watcher.h"
#include "pkg/service/watcher/file_watcher_internal.h"

namespace quirn::service {
namespace {

// Removes `path` from the bucket of `hash`, and the bucket when it empties.
void LeaveBucket(std::map<std::string, std::set<std::string>>& index, const std::string& hash,
                 const std::string& path) {
  auto it = index.find(hash);
  if (it == index.end()) return;
  it->second.erase(path);
  // An emptied bucket is erased, so a hash found in either index has at least one path behind it.
  if (it->second.empty()) index.erase(it);
}

// The rename's payload: keys in this order, compact, with <, > and &
// escaped by the encoder.
std::string RenameMetadata(const std::string& old_path, const std::string& new_path,
                           const std::string& reason, base::Time detected_at) {
  base::json::OrderedJson meta = base::json::OrderedJson::object();
  meta["oldPath"] = old_path;
  meta["newPath"] = new_path;
  if (!reason.empty()) meta["reason"] = reason;
  meta["detectedAt"] = base::FormatRFC3339Nano(detected_at);
  return base::json::Encode(meta);
}

}  // namespace

FileWatcher::Duration FileWatcher::effectivePendingCreateTTL() const {
  return pending_create_ttl_ > Duration::zero() ? pending_create_ttl_ : kDefaultPendingCreateTTL;
}

// An unset rename window borrows the configured create window before it falls back to its own
// default; zero and negative values count as unset.
FileWatcher::Duration FileWatcher::effectivePendingRenameTTL() const {
  if (pending_rename_ttl_ > Duration::zero()) return pending_rename_ttl_;
  if (pending_create_ttl_ > Duration::zero()) return pending_create_ttl_;
  return kDefaultPendingRenameTTL;
}

FileWatcher::Duration FileWatcher::effectivePendingDeleteTTL() const {
  return pending_delete_ttl_ > Duration::zero() ? pending_delete_ttl_ : kDefaultPendingDeleteTTL;
}

// Keeps last_hashes_ and hash_to_paths_ in step: a path sits in the bucket of its last hash and in
// no other. An empty hash forgets the path. The first test covers that case too, as an empty hash
// differs from the recorded one, so the old bucket is left before the map entry that names it is
// erased.
void FileWatcher::recordHash(const std::string& path, const std::string& hash) {
  if (path.empty()) return;
  if (auto it = last_hashes_.find(path); it != last_hashes_.end() && it->second != hash) {
    LeaveBucket(hash_to_paths_, it->second, path);
  }
  if (hash.empty()) {
    last_hashes_.erase(path);
    return;
  }
  last_hashes_[path] = hash;
  hash_to_paths_[hash].insert(path);
}

// Takes pending_mu_ itself, unlike the signal handlers and flushes here, which expect it to be
// held already.
void FileWatcher::NoteRecorded(const std::string& path, const std::string& content_hash) {
  std::lock_guard pending(pending_mu_);
  if (content_hash.empty()) {
    // Gone from the record: its waiting removal finds a path never recorded.
    removeKnownFile(path);
    removeHash(path);
    return;
  }
  ensureFileKnown(path);
  recordHash(path, content_hash);
}

// An empty hash means the content is unknown, so it never counts as a repeat.
bool FileWatcher::repeatsRecorded(const std::string& path, const std::string& hash) const {
  if (hash.empty()) return false;
  auto it = last_hashes_.find(path);
  return it != last_hashes_.end() && it->second == hash;
}

// A rename signal wipes the path's hash and known mark, so a path created again behind its own
// pending rename would look new. The flag on its pending create keeps the memory that it was
// recorded before.
bool FileWatcher::neverRecorded(const std::string& path) const {
  if (last_hashes_.contains(path) || filePreviouslySeen(path)) return false;
  auto it = pending_creates_by_path_.find(path);
  return it == pending_creates_by_path_.end() || !it->second.same_path_rename_candidate;
}

void FileWatcher::removeHash(const std::string& path) {
  if (path.empty()) return;
  // The marker is set before the early return below, so a path without a last hash is marked as
  // well.
  stored_hashes_[path].clear();  // recorded as gone
  auto it = last_hashes_.find(path);
  if (it == last_hashes_.end()) return;
  LeaveBucket(hash_to_paths_, it->second, path);
  last_hashes_.erase(it);
}

// Buckets are ordered sets, so among several holders of the content the first path in byte order
// is the source. The path itself is passed over, as it may already be recorded with this hash.
std::string FileWatcher::findCopySource(const std::string& hash, const std::string& path) const {
  auto it = hash_to_paths_.find(hash);
  if (it == hash_to_paths_.end()) return "";
  for (const std::string& candidate : it->second) {
    if (candidate != path) return candidate;
  }
  return "";
}

void FileWatcher::markCopyEntry(journal::Entry& entry, const std::string& source) const {
  if (source.empty()) return;
  // An operation already set on the entry is kept, while the parent is set either way.
  if (entry.Operation.empty()) entry.Operation = "copy";
  entry.ParentID = source;
  logger_.Info("Detected copy", {{"filePath", entry.FilePath}, {"source", source}});
}

void FileWatcher::dropPendingCreate(const std::string& path) {
  auto it = pending_creates_by_path_.find(path);
  if (it == pending_creates_by_path_.end()) return;
  // The bucket is left first, because the hash that names it lives in the entry erased below. A
  // create seen empty has no hash and was never put in a bucket.
  if (!it->second.entry.ContentHash.empty()) {
    LeaveBucket(pending_creates_by_hash_, it->second.entry.ContentHash, path);
  }
  pending_creates_by_path_.erase(it);
}

void FileWatcher::dropPendingRename(const std::string& path) {
  auto it = pending_renames_by_path_.find(path);
  if (it == pending_renames_by_path_.end()) return;
  if (!it->second.hash.empty()) LeaveBucket(pending_renames_by_hash_, it->second.hash, path);
  pending_renames_by_path_.erase(it);
}

// Takes the held change out of the table under large_mu_ and finalizes it once that lock is
// released. Both signal handlers call this first, so a change still being held is dealt with
// before the path's removal or move.
void FileWatcher::commitHeldLargeChange(const std::string& path) {
  std::optional<DebouncedChange> change;
  {
    std::lock_guard lock(large_mu_);
    auto it = large_pending_.find(path);
    if (it == large_pending_.end()) return;
    it->second.timer.Stop();
    change = std::move(it->second);
    large_pending_.erase(it);
  }
  finalizeHeldChange(std::move(*change));
}

void FileWatcher::handleDeleteSignal(const std::string& path) {
  commitHeldLargeChange(path);
  // Only a path journalled as a file is journalled as deleted: a path never
  // journalled (created and removed within its create window, or one the
  // watcher never knew, such as a folder) leaves nothing behind, as a delete
  // would give it a document of its own.
  auto renamed = pending_renames_by_path_.find(path);
  // Worked out before the drops below: they erase the hash, the known mark and the pending records
  // it is read from, and dropPendingRename would leave the iterator dangling. A path whose rename
  // is still waiting counts through that record's own flag, since its hash and known mark are
  // already gone.
  const bool known =
      !neverRecorded(path) || (renamed != pending_renames_by_path_.end() && renamed->second.known);
  dropPendingCreate(path);
  dropPendingRename(path);
  removeKnownFile(path);
  removeHash(path);
  if (!known) {
    logger_.Debug("Ignored removal of a path not known as a file", {{"path", path}});
    return;
  }
  // The delete waits out its window instead of being journalled at once, so that a create of the
  // same path can still turn the pair into a modification.
  PendingDelete pending{buildEntry(path, "delete", std::nullopt, std::nullopt),
                        clock_->SteadyNow()};
  pending_deletes_by_path_.insert_or_assign(path, std::move(pending));
  wakeFlushLocked();
}

// Pairs the old name with a pending create of the same content, or leaves a pending rename for a
// create that comes later. Whichever signal arrives second makes the pair: here the create came
// first and the reason is "rename"; in queuePendingCreate the rename came first and it is
// "rename-late".
void FileWatcher::handleRenameSignal(const std::string& path) {
  commitHeldLargeChange(path);
  // Created and moved away within its create window (the temporary name of
  // an atomic save, or a file renamed at once): the content is recorded where
  // it lands, as that path's create or modification; the name itself gets
  // nothing. Nor does a path the watcher never knew.
  if (neverRecorded(path)) {
    dropPendingCreate(path);
    logger_.Debug("Rename of a path never recorded", {{"path", path}});
    return;
  }
  const bool known = true;
  std::string hash;
  if (auto it = last_hashes_.find(path); it != last_hashes_.end()) hash = it->second;

  std::string target;
  if (!hash.empty()) {
    if (auto bucket = pending_creates_by_hash_.find(hash);
        bucket != pending_creates_by_hash_.end()) {
      for (const std::string& candidate : bucket->second) {
        // A path is never paired with itself: a create under the same name is an atomic save, not
        // a move.
        if (candidate != path) {
          target = candidate;
          break;
        }
      }
    }
  }
  if (!target.empty()) {
    // Copied out before commitRename takes it out of the tables.
    PendingCreate create = pending_creates_by_path_.at(target);
    commitRename(path, create, "rename");
  } else {
    // An older pending rename of this path may sit in another hash's bucket; dropping it first
    // keeps that bucket from holding a stale path.
    dropPendingRename(path);
    pending_renames_by_path_.insert_or_assign(
        path, PendingRename{path, hash, clock_->SteadyNow(), known});
    // Without a recorded hash the rename cannot be matched by content and just waits for its
    // window to end.
    if (!hash.empty()) pending_renames_by_hash_[hash].insert(path);
    wakeFlushLocked();
  }
  // The old name leaves the index even while its rename is pending, so it is not offered as a copy
  // source. The pending record holds its own copy of the hash for pairing.
  removeKnownFile(path);
  removeHash(path);
}

// Returns true if a delete was waiting and its window is still open; the delete is then discarded.
// If the window has run out but no flush has come yet, the delete is journalled here, ahead of
// whatever the caller records next. With a 750 ms window, an age of 749 ms collapses and 750 ms
// commits, which matches the >= test in flushPendingDeletes.
bool FileWatcher::tryCollapsePendingDelete(const std::string& path) {
  auto it = pending_deletes_by_path_.find(path);
  if (it == pending_deletes_by_path_.end()) return false;
  PendingDelete pending = std::move(it->second);
  pending_deletes_by_path_.erase(it);
  if (clock_->SteadyNow() - pending.recorded_at < effectivePendingDeleteTTL()) return true;
  commitDelete(pending);
  return false;
}

void FileWatcher::queuePendingCreate(const std::string& abs_path,
                                     const std::optional<FileInfo>& info, journal::Entry entry) {
  PendingCreate create{std::move(entry), info, abs_path, clock_->SteadyNow(), false, false};
  // The path is copied because the create is moved into the table at the end. The hash is a
  // reference into the create, so its last use has to come before that move.
  const std::string path = create.entry.FilePath;
  const std::string& hash = create.entry.ContentHash;

  if (!hash.empty()) {
    if (auto bucket = pending_renames_by_hash_.find(hash);
        bucket != pending_renames_by_hash_.end()) {
      std::string old_path;
      for (const std::string& candidate : bucket->second) {
        if (candidate != path) {
          old_path = candidate;
          break;
        }
      }
      if (!old_path.empty()) {
        commitRename(old_path, create, "rename-late");
        // commitRename clears the pending create but not the pending rename. Left in the table,
        // the rename would be flushed later and the old path journalled as deleted on top of the
        // move.
        dropPendingRename(old_path);
        return;
      }
    }
  }
  if (pending_renames_by_path_.contains(path)) {
    create.same_path_rename_candidate = true;
    logger_.Debug("Deferring same-path create until rename window closes", {{"path", path}});
  }
  // The old create goes before the new hash is indexed. When both have the same content, dropping
  // it afterwards would take the path out of the bucket it has just joined.
  dropPendingCreate(path);
  if (!hash.empty()) pending_creates_by_hash_[hash].insert(path);
  pending_creates_by_path_.insert_or_assign(path, std::move(create));
  wakeFlushLocked();
}

// Folds a write into a create that is still waiting, so the two become one entry; returns false
// when no create is pending for the path.
bool FileWatcher::updatePendingCreate(const std::string& path, const std::string& abs_path,
                                      const std::optional<FileInfo>& info,
                                      const std::string& content) {
  auto it = pending_creates_by_path_.find(path);
  if (it == pending_creates_by_path_.end()) return false;
  PendingCreate& create = it->second;
  const SteadyTime now = clock_->SteadyNow();
  if (content.empty()) {
    // The file reads empty (still being written, or unreadable): keep what
    // the create had and give it a fresh window.
    create.entry.Timestamp = clock_->Now();
    create.info = info;
    create.abs_path = abs_path;
    create.recorded_at = now;
    return true;
  }

  const std::string old_hash = create.entry.ContentHash;
  const SteadyTime recorded_at = create.recorded_at;
  create.entry.Payload = content;
  create.entry.ContentHash = base::Sha256Hex(content);
  create.entry.Timestamp = clock_->Now();
  create.info = info;
  create.abs_path = abs_path;
  create.recorded_at = now;
  create.finalized = true;
  // A same-path candidate keeps the fresh time set above, so each write extends its wait. With a
  // 450 ms window, a create at 0 written at 300 ms is due at 450 ms if plain, but at 750 ms if it
  // is a candidate.
  if (!create.same_path_rename_candidate) {
    // The create's window counts from the create: a rename away within it
    // (an atomic save's temporary name) still finds the create unjournalled.
    create.recorded_at = recorded_at;
  }
  // The create moves to the bucket of its new content, where a rename signal that comes later can
  // find it.
  if (old_hash != create.entry.ContentHash) {
    if (!old_hash.empty()) LeaveBucket(pending_creates_by_hash_, old_hash, path);
    pending_creates_by_hash_[create.entry.ContentHash].insert(path);
  }
  return true;
}

// Looks for a copy source among the paths recorded now. A name that was moved away has left the
// index, so a copy made after a move from a to b names b as its parent.
void FileWatcher::commitCreate(PendingCreate create) {
  journal::Entry& entry = create.entry;
  if (!entry.ContentHash.empty()) {
    if (std::string source = findCopySource(entry.ContentHash, entry.FilePath); !source.empty()) {
      markCopyEntry(entry, source);
    }
  }
  ensureFileKnown(entry.FilePath);
  recordHash(entry.FilePath, entry.ContentHash);
  countChange();
  appendEntry(entry, /*snapshot=*/true, create.info);
}

// Fills a create that has no payload from the file as it is now. True tells flushPendingCreates to
// go on and journal the create; false means there is nothing to journal or that it was handled
// here.
bool FileWatcher::readCreateFromDisk(PendingCreate& create) {
  const std::string path = create.entry.FilePath;
  auto info = internal::StatPath(create.abs_path, /*follow=*/true);
  // A missing file drops the create. Any other failure lets it go ahead with what it already has,
  // as does a file that is still empty.
  if (!info) return !info.error().Is(base::ErrNotExist);
  if (info->is_dir) return false;
  if (info->size == 0) return true;
  // The size is checked before the read, so a file over the limit is never loaded.
  if (info->size > kMaxFileSize) {
    logger_.Warn("Skipping file exceeding maximum blob size",
                 {{"path", path}, {"sizeBytes", info->size}, {"limitBytes", kMaxFileSize}});
    return false;
  }
  auto read = readWorkingTreeFile(create.abs_path);
  if (!read) return !read.error().Is(base::ErrNotExist);
  // Skipped content gets no entry but is still recorded as the path's content, so a later
  // notification with the same hash is a repeat and a different one is a change.
  if (skip_list_ != nullptr && skip_list_->ShouldSkip(create.abs_path, *read)) {
    ensureFileKnown(path);
    recordHash(path, base::Sha256Hex(*read));
    return false;
  }
  if (blob::IsBlobContent(*read)) {
    // An atomic save still in progress is the path's modification.
    const bool atomic_save =
        create.same_path_rename_candidate && pending_renames_by_path_.contains(path);
    if (atomic_save) dropPendingRename(path);
    handleBlobChange(path, *read, *info, atomic_save ? "modify" : "create");
    return false;
  }
  // The entry is rebuilt as a create even for an atomic save; the caller turns it into a
  // modification while the path's rename is still pending.
  create.entry = buildEntry(path, "create", *info, *read);
  create.info = *info;
  return true;
}

// Writes one rename entry for the new path, with the old path as its operation. The payload
// becomes the rename's metadata, while the content hash stays that of the file. The known mark and
// hash move from the old path to the new one, so later copies and repeats are judged against the
// new name.
void FileWatcher::commitRename(const std::string& old_path, const PendingCreate& create,
                               const std::string& reason) {
  const std::string new_path = create.entry.FilePath;
  // Taken out of the table so that the next flush does not journal the same file again as a
  // create.
  dropPendingCreate(new_path);

  journal::Entry entry = create.entry;
  entry.ChangeType = "rename";
  entry.Operation = old_path;
  entry.Payload = RenameMetadata(old_path, new_path, reason, clock_->Now());
  // A move keeps the file's modification time, which dates the content, not
  // the move: the rename happened when it was seen, and that is the time an
  // agent's hint of it is looked for around.
  entry.Timestamp = clock_->Now();

  removeKnownFile(old_path);
  removeHash(old_path);
  ensureFileKnown(new_path);
  recordHash(new_path, entry.ContentHash);
  countChange();
  appendEntry(entry, /*snapshot=*/true, create.info);
  logger_.Info("Recorded rename", {{"from", old_path}, {"to", new_path}});
}

// The entry was built when the removal was signalled, and handleDeleteSignal cleared the path's
// hash and known mark then, so just the journalling is left.
void FileWatcher::commitDelete(const PendingDelete& pending) {
  countChange();
  appendEntry(pending.entry, /*snapshot=*/true);
}

void FileWatcher::flushPendingCreates(bool all) {
  const SteadyTime now = clock_->SteadyNow();
  const Duration ttl = effectivePendingCreateTTL();
  // Due paths are gathered first, because handling them changes the tables being walked. Each is
  // looked up again below, as handling an earlier one may have removed it.
  std::vector<std::string> expired;
  for (const auto& [path, create] : pending_creates_by_path_) {
    if (all || now - create.recorded_at >= ttl) expired.push_back(path);
  }
  for (const std::string& path : expired) {
    auto it = pending_creates_by_path_.find(path);
    if (it == pending_creates_by_path_.end()) continue;
    PendingCreate create = std::move(it->second);
    pending_creates_by_path_.erase(it);
    if (!create.entry.ContentHash.empty()) {
      LeaveBucket(pending_creates_by_hash_, create.entry.ContentHash, path);
    }
    if (create.entry.Payload.empty()) {
      // Seen before anything was written: the file's create carries what it
      // holds now (a later notification of that write then repeats it).
      if (!readCreateFromDisk(create)) continue;
    }
    // If the path's rename is still waiting, the old file was moved aside and a new one written in
    // its place, which is one modification. The rename is dropped so that its own flush does not
    // report the path again. If the rename's window ended first, that flush has already read the
    // file back, and this is journalled as a create.
    if (create.same_path_rename_candidate && pending_renames_by_path_.contains(path)) {
      logger_.Info("Atomic save detected after pending window", {{"path", path}});
      dropPendingRename(path);
      create.entry.ChangeType = "modify";
      finalizeEntry(create.info, std::move(create.entry));
    } else {
      commitCreate(std::move(create));
    }
  }
}

void FileWatcher::flushPendingRenames(bool all) {
  const SteadyTime now = clock_->SteadyNow();
  const Duration ttl = effectivePendingRenameTTL();
  std::vector<std::string> expired;
  for (const auto& [path, rename] : pending_renames_by_path_) {
    if (all || now - rename.recorded_at >= ttl) expired.push_back(path);
  }
  for (const std::string& old_path : expired) {
    auto it = pending_renames_by_path_.find(old_path);
    if (it == pending_renames_by_path_.end()) continue;
    // Copied out, as dropPendingRename erases the record the iterator points to.
    const bool known = it->second.known;
    dropPendingRename(old_path);
    const std::string abs = absPath(old_path);
    // No create paired with this rename in time, so the disk decides. A path that cannot be looked
    // at is journalled as deleted, and one that is back is read as a modification. The second
    // check covers a path that stat found but the read back did not.
    if (!internal::StatPath(abs, /*follow=*/true)) {
      if (known) emitDelete(old_path);
    } else if (emitModifyFromDisk(old_path, abs) == ReadBack::kNotThere) {
      if (known) emitDelete(old_path);
    }
  }
}

void FileWatcher::flushPendingDeletes(bool all) {
  const SteadyTime now = clock_->SteadyNow();
  const Duration ttl = effectivePendingDeleteTTL();
  std::vector<std::string> expired;
  for (const auto& [path, pending] : pending_deletes_by_path_) {
    if (all || now - pending.recorded_at >= ttl) expired.push_back(path);
  }
  for (const std::string& path : expired) {
    auto it = pending_deletes_by_path_.find(path);
    if (it == pending_deletes_by_path_.end()) continue;
    // The pending delete is kept after it leaves the table, because its entry is still needed if
    // the path turns out to be gone. A path that came back without a notification is read as a
    // modification instead.
    PendingDelete pending = std::move(it->second);
    pending_deletes_by_path_.erase(it);
    const std::string abs = absPath(path);
    if (!internal::StatPath(abs, /*follow=*/true)) {
      commitDelete(pending);
    } else if (emitModifyFromDisk(path, abs) == ReadBack::kNotThere) {
      commitDelete(pending);
    }
  }
}

// The wake function is used once and then cleared, so several records queued before it is set
// again cause a single wake. It runs with pending_mu_ held and so must not wait for that mutex.
void FileWatcher::wakeFlushLocked() {
  if (flush_wake_) {
    flush_wake_();
    flush_wake_ = nullptr;
  }
}

bool FileWatcher::hasPendingLocked() const {
  return !pending_creates_by_path_.empty() || !pending_renames_by_path_.empty() ||
         !pending_deletes_by_path_.empty();
}

// Creates go first. When a same-path create and its rename fall due in one flush, the create must
// still find the rename pending to be journalled as a single modification. With renames first, the
// file would be read back as a modification and then journalled again as a create.
void FileWatcher::flushAllPending(bool all) {
  flushPendingCreates(all);
  flushPendingRenames(all);
  flushPendingDeletes(all);
}

}  // namespace quirn::service
