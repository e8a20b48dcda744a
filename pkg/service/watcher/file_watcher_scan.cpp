// The watcher's work beyond single notifications: scans of created folders,
// the flush and reconcile task, synthetic deletes of files that vanished
// without a notification, and the entries the pending windows emit when they
// close.
#include <algorithm>
#include <utility>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/blob/blob.h"
#include "pkg/service/watcher/file_watcher.h"
#include "pkg/service/watcher/file_watcher_internal.h"

namespace quirn::service {
namespace {

// The first whole period after `now`, keeping the phase of `last`.
base::Clock::SteadyTime NextTick(base::Clock::SteadyTime last, base::Clock::Duration period,
                                 base::Clock::SteadyTime now) {
  if (now < last) return last;
  return last + period * ((now - last) / period + 1);
}

}  // namespace

void FileWatcher::scanNewDirectory(const std::string& dir) {
  Status walked = internal::WalkTree(dir, [&](const std::string& abs, const FileInfo& info) {
    if (info.is_dir) {
      if (ignore_manager_->ShouldIgnoreDir(abs) && !ignore_manager_->ShouldTraverseDir(abs)) {
        return internal::WalkAction::kSkipDir;
      }
    } else if (ignore_manager_->ShouldIgnore(abs)) {
      return internal::WalkAction::kContinue;
    }
    auto rel_or = base::path::Rel(project_root_, abs);
    if (!rel_or) {
      logger_.Warn("Unable to resolve relative path", {{"path", abs}, {"error", rel_or.error()}});
      return internal::WalkAction::kContinue;
    }
    const std::string& rel = *rel_or;

    if (info.is_dir) {
      if (Status st = watcher_->Add(abs); !st) {
        logger_.Error("Failed to watch subdirectory", {{"path", abs}, {"error", st.error()}});
      } else {
        {
          std::unique_lock lock(mu_);
          ++stats_.FilesWatched;
        }
        logger_.Info("Added watch for subdirectory", {{"path", rel}});
      }
      return internal::WalkAction::kContinue;
    }

    // What a notification would leave out, the scan leaves out too: a file
    // can land in the folder before or after its watch takes.
    if (internal::isUnrecordedName(abs)) {
      logger_.Debug("Skipping file that is not recorded", {{"path", rel}});
      return internal::WalkAction::kContinue;
    }
    if (!internal::IsRecordableFile(abs)) {
      logger_.Debug("Skipping entry that is not a regular file", {{"path", abs}});
      return internal::WalkAction::kContinue;
    }
    ensureFileKnown(rel);
    if (info.size > kMaxFileSize) {
      logger_.Warn("Skipping file exceeding maximum blob size",
                   {{"path", rel}, {"sizeBytes", info.size}, {"limitBytes", kMaxFileSize}});
      return internal::WalkAction::kContinue;
    }
    std::optional<std::string> content;
    if (auto read = readWorkingTreeFile(abs)) {
      content = std::move(*read);
    } else if (read.error().Is(base::ErrNotExist)) {
      // Gone already, or a link that leads out of the project: not there.
      removeKnownFile(rel);
      return internal::WalkAction::kContinue;
    }
    if (skip_list_ != nullptr && skip_list_->ShouldSkip(abs, content)) {
      logger_.Debug("Skipping file (skiplist)", {{"path", rel}});
      return internal::WalkAction::kContinue;
    }
    if (content && blob::IsBlobContent(*content)) {
      handleBlobChange(rel, *content, info, "create");
      return internal::WalkAction::kContinue;
    }

    journal::Entry entry = buildEntry(rel, "create", info, content);
    if (!entry.ContentHash.empty()) {
      if (std::string source = findCopySource(entry.ContentHash, rel); !source.empty()) {
        markCopyEntry(entry, source);
      }
    }
    recordHash(rel, entry.ContentHash);
    countChange();
    appendEntry(entry, /*snapshot=*/true, info);
    logger_.Info("Tracked existing file in new directory", {{"path", rel}});
    return internal::WalkAction::kContinue;
  });
  if (!walked) {
    logger_.Error("Failed to scan new directory", {{"path", dir}, {"error", walked.error()}});
  }
}

void FileWatcher::reconcileLoop(const base::Context& stop, SteadyTime start) {
  const Duration flush_every =
      pending_flush_every_ > Duration::zero() ? pending_flush_every_ : kPendingFlushEvery;
  SteadyTime next_flush = start + flush_every;
  SteadyTime next_reconcile = start + reconcile_interval_;
  for (;;) {
    // With no pending window open there is nothing to flush: sleep until the
    // reconcile tick, or until a window opens (the pipeline wakes us).
    base::Context wait = stop;
    base::CancelFunc cancel_wait;
    bool pending_open = true;
    {
      std::lock_guard pending(pending_mu_);
      pending_open = hasPendingLocked();
      if (!pending_open) {
        auto [ctx, cancel] = base::WithCancel(stop);
        wait = ctx;
        cancel_wait = cancel;
        flush_wake_ = cancel;
      }
    }
    (void)clock_->WaitUntil(wait,
                            pending_open ? std::min(next_flush, next_reconcile) : next_reconcile);
    if (cancel_wait) {
      std::lock_guard pending(pending_mu_);
      flush_wake_ = nullptr;
      cancel_wait();
    }
    if (stop.Done()) return;
    const SteadyTime now = clock_->SteadyNow();
    if (now >= next_flush) {
      {
        std::lock_guard pending(pending_mu_);
        flushAllPending();
      }
      next_flush = NextTick(next_flush, flush_every, now);
    }
    if (now >= next_reconcile) {
      reconcileSlice();
      next_reconcile = NextTick(next_reconcile, reconcile_interval_, now);
    }
  }
}

void FileWatcher::MarkInitialSyncDone() {
  initial_sync_done_ = true;
  logger_.Info("Initial sync complete, reconciler unblocked");
}

void FileWatcher::reconcileMissingFiles() {
  if (project_root_.empty() || !initial_sync_done_) return;
  std::vector<std::pair<std::string, SteadyTime>> known;
  {
    std::shared_lock lock(known_mu_);
    known.assign(known_files_.begin(), known_files_.end());
  }
  reconcilePaths(known);
}

void FileWatcher::reconcileSlice() {
  if (project_root_.empty() || !initial_sync_done_) return;
  std::vector<std::pair<std::string, SteadyTime>> slice;
  {
    std::shared_lock lock(known_mu_);
    // A new round takes the names of the set as it is now; files that come
    // later are checked in the next round.
    if (reconcile_round_.empty()) {
      reconcile_round_.reserve(known_files_.size());
      for (const auto& [path, last_seen] : known_files_) reconcile_round_.push_back(path);
    }
    while (!reconcile_round_.empty() && slice.size() < kReconcileSlice) {
      auto it = known_files_.find(reconcile_round_.back());
      if (it != known_files_.end()) slice.emplace_back(it->first, it->second);
      reconcile_round_.pop_back();
    }
  }
  reconcilePaths(slice);
}

void FileWatcher::reconcilePaths(const std::vector<std::pair<std::string, SteadyTime>>& known) {
  const SteadyTime now = clock_->SteadyNow();
  for (const auto& [path, last_seen] : known) {
    if (now - last_seen < delete_grace_) continue;
    auto info = internal::StatPath(absPath(path), /*follow=*/false);
    // A dangling link still exists; other lookup failures prove nothing.
    if (info || !info.error().Is(base::ErrNotExist)) continue;
    // One the arming found but the ignore rules leave out was never a file
    // of the record.
    if (!filePreviouslySeen(path)) {
      removeKnownFile(path);
      continue;
    }
    recordSyntheticDelete(path);
  }
}

void FileWatcher::recordSyntheticDelete(const std::string& path) {
  {
    const SteadyTime now = clock_->SteadyNow();
    std::unique_lock lock(known_mu_);
    auto it = known_files_.find(path);
    // A change recorded meanwhile wins.
    if (it == known_files_.end() || now - it->second < delete_grace_) return;
    known_files_.erase(it);
  }
  // Under pending_mu_ throughout, so the entry takes its place in the
  // journal's order among the pipeline's.
  std::lock_guard pending(pending_mu_);
  removeHash(path);
  if (skip_list_ != nullptr && skip_list_->ShouldSkip(absPath(path), std::nullopt)) {
    logger_.Debug("Skipped synthetic delete (skiplist)", {{"path", path}});
    return;
  }
  journal::Entry entry = buildEntry(path, "delete", std::nullopt, std::nullopt);
  countChange();
  appendEntry(entry, /*snapshot=*/false);
}

void FileWatcher::emitDelete(const std::string& path) {
  if (path.empty()) return;
  removeHash(path);
  journal::Entry entry = buildEntry(path, "delete", std::nullopt, std::nullopt);
  countChange();
  appendEntry(entry, /*snapshot=*/true);
  logger_.Info("Emitted delete for stale path", {{"path", path}});
}

FileWatcher::ReadBack FileWatcher::emitModifyFromDisk(const std::string& path,
                                                      const std::string& abs_path) {
  return emitFromDisk(path, abs_path, "modify");
}

FileWatcher::ReadBack FileWatcher::emitFromDisk(const std::string& path,
                                                const std::string& abs_path,
                                                const std::string& change_type) {
  auto info = internal::StatPath(abs_path, /*follow=*/true);
  if (!info) return info.error().Is(base::ErrNotExist) ? ReadBack::kNotThere : ReadBack::kDone;
  // The pipeline's limit: a file this large is never read.
  if (info->size > kMaxFileSize) {
    logger_.Warn("Skipping file exceeding maximum blob size",
                 {{"path", path}, {"sizeBytes", info->size}, {"limitBytes", kMaxFileSize}});
    return ReadBack::kDone;
  }
  auto read = readWorkingTreeFile(abs_path);
  if (!read) {
    // Gone meanwhile, or a link that leads out of the project: for the
    // journal the path is not there.
    return read.error().Is(base::ErrNotExist) ? ReadBack::kNotThere : ReadBack::kDone;
  }
  const std::string& content = *read;
  if (skip_list_ != nullptr && skip_list_->ShouldSkip(abs_path, content)) {
    logger_.Debug("Atomic save modify suppressed by skip list", {{"path", path}});
    ensureFileKnown(path);
    return ReadBack::kDone;
  }
  if (blob::IsBlobContent(content)) {
    handleBlobChange(path, content, *info, change_type);
    return ReadBack::kDone;
  }
  journal::Entry entry = buildEntry(path, change_type, *info, content);
  if (repeatsRecorded(path, entry.ContentHash)) {
    ensureFileKnown(path);
    return ReadBack::kDone;
  }
  finalizeEntry(*info, std::move(entry));
  logger_.Info("Emitted modify from disk for atomic save", {{"path", path}});
  return ReadBack::kDone;
}

}  // namespace quirn::service
