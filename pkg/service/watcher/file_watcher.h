// The file watcher: turns inotify notifications from the project's working
// tree into "file_change" journal entries of source "filesystem".
//
// Every notification runs through one pipeline (ignore files, ignore rules,
// the system's own temporary files, editor artefacts, attribute-only events,
// the skip list, the size limit); removals, renames and creates then wait in
// short pending windows so that a rename (a path gone and the same content
// elsewhere), a copy (a new file with another tracked file's content) and an
// editor's atomic save (a path renamed away or removed and written again)
// each become one entry. Binary contents go to the blob cache and are
// journalled as a small pointer; text modifications of 512 KiB or more wait
// 750 ms for quiet, so a burst of saves of a large file is one entry.
// Created folders are watched and scanned; known files that vanish without a
// notification are found by a reconciliation once the initial sync is done:
// every 2 s it checks a slice of at most kReconcileSlice known files, so the
// whole set is covered round after round at bounded cost per tick. The
// pending windows are flushed every 100 ms while one is open; with none open
// the task sleeps until the next reconcile tick. Inside a git repository the
// git status filter stands between the notifier and the pipeline. Entries
// reach the journal in the order they were finalised, through a background
// appender; the catch-up snapshot learns of a change only once its entry is
// in the journal.
//
// Locks: `pending_mu_` serialises the pipeline, the pending windows, the
// content-hash index, the flushes and the blob-upload hook; `mu_` guards only
// the running state and the counters and is never held while the pipeline
// runs; `known_mu_` guards the known-file set; `large_mu_` the held large
// changes. `pending_mu_` may be held while `mu_`, `known_mu_` or `large_mu_`
// is taken, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/actor/actor.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/notifier.h"
#include "pkg/base/timer.h"
#include "pkg/blob/blob.h"
#include "pkg/journal/entry.h"
#include "pkg/journal/journal.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/log/log.h"
#include "pkg/service/watcher/git_status_filter.h"
#include "pkg/service/watcher/ignore_manager.h"
#include "pkg/service/watcher/journal_appender.h"
#include "pkg/service/watcher/rename_config.h"
#include "pkg/service/watcher/skip_list.h"

namespace quirn::service {

namespace testing {
class FileWatcherPeer;
}

// The catch-up manager's snapshot of the project tree, as the watcher keeps
// it current: one row per file, written after the file's entry is journalled.
// The service manager adapts the catch-up manager to this.
class CatchupManager {
 public:
  // One change of the snapshot: the row of `path`, or its removal.
  struct Change {
    std::string path;
    std::optional<journal::CatchupSnapshotFile> row;  // absent: removed
  };

  virtual ~CatchupManager() = default;
  virtual Status UpsertSnapshotEntry(const base::Context& ctx,
                                     const journal::CatchupSnapshotFile& file) = 0;
  virtual Status RemoveSnapshotEntry(const base::Context& ctx, const std::string& path) = 0;
  // The changes of one group of journalled entries, in order, as if applied
  // one by one; by default they are.
  virtual Status ApplySnapshotChanges(const base::Context& ctx, const std::vector<Change>& changes);
  // The content hash of every stored row by relative path: the tree as the
  // record held it when the watcher starts. None when no snapshot is kept
  // (the default).
  virtual Result<std::optional<std::map<std::string, std::string>>> StoredHashes(
      const base::Context& ctx) {
    (void)ctx;
    return std::optional<std::map<std::string, std::string>>();
  }
};

struct WatcherStats {
  int64_t FilesWatched = 0;                // folders under watch, the root included
  int64_t ChangesTracked = 0;              // entries handed to the journal append
  base::Time StartTime = base::kZeroTime;  // when the watcher was built
};

// What a stat (or the walk's lstat) said about a path.
struct FileInfo {
  bool is_dir = false;
  bool is_symlink = false;  // only an lstat says so
  bool is_regular = false;  // a regular file (through a link for a stat)
  int64_t size = 0;
  base::Time mod_time = base::kZeroTime;
  uint32_t mode = 0;  // permission bits
};

class FileWatcher {
 public:
  // Files larger than this are never read.
  static constexpr int64_t kMaxFileSize = 1073741824;
  static constexpr base::Clock::Duration kDefaultPendingCreateTTL = std::chrono::milliseconds(450);
  static constexpr base::Clock::Duration kDefaultPendingRenameTTL = std::chrono::milliseconds(750);
  static constexpr base::Clock::Duration kDefaultPendingDeleteTTL = std::chrono::milliseconds(750);
  static constexpr base::Clock::Duration kReconcileInterval = std::chrono::seconds(2);
  // Known files checked per reconcile tick.
  static constexpr size_t kReconcileSlice = 128;
  static constexpr base::Clock::Duration kPendingFlushEvery = std::chrono::milliseconds(100);
  static constexpr base::Clock::Duration kDeleteGrace = std::chrono::milliseconds(1500);
  // Text modifications with a payload this long or longer wait for quiet.
  static constexpr size_t kLargeChangeThreshold = 524288;
  static constexpr base::Clock::Duration kLargeChangeDebounce = std::chrono::milliseconds(750);
  static constexpr base::Clock::Duration kGitDebounceWindow = std::chrono::milliseconds(300);
  // How long Stop waits for the appends of what it committed.
  static constexpr base::Clock::Duration kStopAppendWait = std::chrono::seconds(5);

  // Use NewFileWatcherWithActor.
  FileWatcher(std::string project_root, std::shared_ptr<IgnoreManager> ignore_manager,
              std::shared_ptr<base::Notifier> notifier, std::shared_ptr<journal::Journal> journal,
              std::shared_ptr<journal::OutboxWriter> outbox_writer,
              std::shared_ptr<SkipList> skip_list, std::shared_ptr<CatchupManager> catchup_mgr,
              std::shared_ptr<actor::Resolver> actor_resolver,
              std::shared_ptr<blob::Cache> blob_cache, std::shared_ptr<base::Clock> clock);
  // Stops the watcher when it runs, then ends the appends still under way.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // The windows of the project configuration's "rename" settings, each
  // applied only when greater than zero. Call before Start.
  void ApplyRenameConfig(const RenameConfig& config);

  // Watches the root and every folder below it that is not ignored, and
  // records the files found as known; reads and journals nothing. The
  // notifications that arrive from then on wait, in order, until Start: a
  // start-up step that scans the tree between Arm and Start leaves no gap.
  // Nothing once armed; fails with the walk's error.
  Status Arm();
  // Arms the watcher when Arm has not, then starts handling notifications.
  Status Start();
  // Ends the watch, delivers what the git status filter holds, then
  // commits the held large changes and everything still pending as if their
  // windows had closed, and waits (at most kStopAppendWait of the clock) for
  // the appends under way. Nothing on a watcher that does not run; never
  // fails.
  Status Stop();

  // Installs the hook that receives the reference of each blob stored
  // (called in the pipeline, so it should hand slow work to a task of its
  // own). May be called while the watcher runs; an empty one removes it.
  void SetOnBlobUpload(std::function<void(const std::string& blob_ref)> callback);

  // What another writer of the record (the start-up's catch-up run) has
  // recorded for a path, relative, while the watcher was armed: its content
  // hash, or empty for a path recorded as gone. A notification still waiting
  // then records the same content, or the same removal, no second time.
  void NoteRecorded(const std::string& path, const std::string& content_hash);

  WatcherStats GetStats() const;
  // Lets reconciliation of vanished files run.
  void MarkInitialSyncDone();

  const std::string& projectRoot() const { return project_root_; }

 private:
  friend class testing::FileWatcherPeer;
  using SteadyTime = base::Clock::SteadyTime;
  using Duration = base::Clock::Duration;

  struct PendingCreate {
    journal::Entry entry;
    std::optional<FileInfo> info;
    std::string abs_path;
    SteadyTime recorded_at{};
    bool finalized = false;
    bool same_path_rename_candidate = false;
  };
  struct PendingRename {
    std::string old_path;
    std::string hash;
    SteadyTime recorded_at{};
    bool known = false;  // a file the watcher knew: only then is it journalled as deleted
  };
  struct PendingDelete {
    journal::Entry entry;
    SteadyTime recorded_at{};
  };
  // A large text change waiting for quiet, or a modification that read the
  // file empty (an in-place save caught between its truncation and its
  // write), which is read again when its wait ends.
  struct DebouncedChange {
    journal::Entry entry;
    std::optional<FileInfo> info;
    base::Timer timer;
    uint64_t generation = 0;  // of the latest change; its timer is the live one
    bool reread = false;
  };
  // What emitModifyFromDisk found.
  enum class ReadBack { kDone, kNotThere };

  // --- tasks ---
  // Arm with mu_ held.
  Status armLocked();
  void watchLoop(const base::Context& stop);
  // Ticks count from `start`, the time of Start.
  void reconcileLoop(const base::Context& stop, SteadyTime start);

  // --- the pipeline ---
  void handleFileEvent(const base::FsEvent& event);
  // A created folder that the git status filter found clean: watched with
  // what is below it and its files made known, as at start, without entries.
  void watchCleanDirectory(const base::FsEvent& event);

  // --- large files and blobs ---
  // True when it held the entry back: a create or modification whose
  // payload is kLargeChangeThreshold bytes or longer.
  bool maybeScheduleLargeChange(const std::optional<FileInfo>& info, const journal::Entry& entry);
  void scheduleLargeChange(const std::optional<FileInfo>& info, const journal::Entry& entry,
                           bool reread = false);
  // A newer change of the path supersedes the one held for it, if any.
  void dropHeldChange(const std::string& path);
  // Finalises a held change; one that read the file empty takes what the
  // file holds now.
  void finalizeHeldChange(DebouncedChange change);
  // The timer of `generation` fired: finalises the held change when it is
  // still that one.
  void flushLargeChange(const std::string& path, uint64_t generation);
  // Stop: finalises every held change, oldest first.
  void flushAllLargeChanges();
  // A path removed or renamed away: its held change happened before, and
  // its content is what a rename carries, so it is journalled first.
  void commitHeldLargeChange(const std::string& path);
  // Stores the content in the blob cache and journals the pointer. With
  // `may_wait`, a create waits in the pending-create window as a text create
  // does (a rename or an atomic save may still pair it).
  void handleBlobChange(const std::string& path, const std::string& content,
                        const std::optional<FileInfo>& info, std::string change_type,
                        bool may_wait = false);
  // The content of a working-tree file, read only when it lies inside the
  // project (pathutil::ReadFileInsideRoot).
  Result<std::string> readWorkingTreeFile(const std::string& abs_path) const;
  void addWatchCounted(const std::string& dir);

  // --- entries and commit ---
  journal::Entry buildEntry(const std::string& path, const std::string& change_type,
                            const std::optional<FileInfo>& info,
                            const std::optional<std::string>& content) const;
  void finalizeEntry(const std::optional<FileInfo>& info, journal::Entry entry);
  // Queues the append; with `snapshot`, the catch-up snapshot is updated
  // once the entry is in the journal.
  void appendEntry(const journal::Entry& entry, bool snapshot,
                   const std::optional<FileInfo>& info = std::nullopt);
  // Notes the snapshot change of a journalled entry; the appender writes the
  // notes of each group it appended at once (flushSnapshotChanges).
  void recordSnapshotChange(const std::optional<FileInfo>& info, const journal::Entry& entry);
  // The system's own write (a hash) or removal or move away (none) of a
  // path, seen by the watcher: its snapshot row follows at once, as no
  // journal entry carries it.
  void noteOwnWrite(const std::string& path, const std::optional<FileInfo>& info,
                    const std::optional<std::string>& content_hash);
  journal::CatchupSnapshotFile snapshotRow(const std::string& path, const std::string& content_hash,
                                           const FileInfo& info) const;
  void flushSnapshotChanges();
  void countChange();

  // --- known-file set ---
  bool filePreviouslySeen(const std::string& path) const;
  void ensureFileKnown(const std::string& path);
  void removeKnownFile(const std::string& path);
  void updateKnownFiles(const std::string& path, const std::string& change_type);

  // --- content-hash index and pending windows (pending_mu_ held) ---
  void recordHash(const std::string& path, const std::string& hash);
  // Whether `hash` (non-empty) is the content last recorded for the path:
  // a notification that repeats it adds nothing.
  bool repeatsRecorded(const std::string& path, const std::string& hash) const;
  // Whether the journal holds nothing of the path from this watcher and the
  // path was not there at start: no recorded hash, not known, and at most a
  // plain pending create (not an atomic save in progress).
  bool neverRecorded(const std::string& path) const;
  void removeHash(const std::string& path);
  // Whether the file holds content other than what the record last held for
  // the path (or the record holds it as gone): a git burst's event of it is
  // a change even when git reports it clean. A path the record does not know
  // is left to git's judgement; ignored paths never differ.
  bool differsFromRecord(const base::FsEvent& event);
  std::string findCopySource(const std::string& hash, const std::string& path) const;
  void markCopyEntry(journal::Entry& entry, const std::string& source) const;
  void handleDeleteSignal(const std::string& path);
  void handleRenameSignal(const std::string& path);
  bool tryCollapsePendingDelete(const std::string& path);
  void queuePendingCreate(const std::string& abs_path, const std::optional<FileInfo>& info,
                          journal::Entry entry);
  bool updatePendingCreate(const std::string& path, const std::string& abs_path,
                           const std::optional<FileInfo>& info, const std::string& content);
  void commitCreate(PendingCreate create);
  // Fills a create that was seen empty with what the file holds now; false
  // when nothing is to be committed for it (gone, the system's own write, or
  // binary content, which is journalled through the blob path here).
  bool readCreateFromDisk(PendingCreate& create);
  void commitRename(const std::string& old_path, const PendingCreate& create,
                    const std::string& reason);
  void commitDelete(const PendingDelete& pending);
  // With `all`, every item counts as expired (Stop).
  void flushPendingCreates(bool all = false);
  void flushPendingRenames(bool all = false);
  void flushPendingDeletes(bool all = false);
  void flushAllPending(bool all = false);
  void dropPendingCreate(const std::string& path);
  void dropPendingRename(const std::string& path);
  Duration effectivePendingCreateTTL() const;
  Duration effectivePendingRenameTTL() const;
  Duration effectivePendingDeleteTTL() const;

  // --- new folders and reconciliation ---
  void scanNewDirectory(const std::string& dir);
  void reconcileMissingFiles();
  // The reconcile tick's share: at most kReconcileSlice known files, taking
  // up where the last tick stopped, so the whole set is checked over many
  // ticks at bounded cost per tick.
  void reconcileSlice();
  // Checks `paths` (with their last-seen times) and records the vanished.
  void reconcilePaths(const std::vector<std::pair<std::string, SteadyTime>>& paths);
  // Wakes the flush and reconcile task: a pending window opened. Under
  // pending_mu_.
  void wakeFlushLocked();
  bool hasPendingLocked() const;
  void recordSyntheticDelete(const std::string& path);
  void emitDelete(const std::string& path);
  ReadBack emitModifyFromDisk(const std::string& path, const std::string& abs_path);
  // Journals what the file holds now as `change_type`, unless the skip list
  // names it or it repeats the recorded content.
  ReadBack emitFromDisk(const std::string& path, const std::string& abs_path,
                        const std::string& change_type);

  std::string absPath(const std::string& path) const;

  // The project root as realpath gives it, resolved on first use (the
  // reads of working-tree files check their target against it).
  mutable std::once_flag real_root_once_;
  mutable std::string real_root_;

  const std::string project_root_;
  const std::shared_ptr<IgnoreManager> ignore_manager_;
  const std::shared_ptr<base::Notifier> watcher_;
  const std::shared_ptr<journal::Journal> journal_;
  const std::shared_ptr<journal::OutboxWriter> outbox_writer_;
  const std::shared_ptr<SkipList> skip_list_;
  const std::shared_ptr<CatchupManager> catchup_mgr_;
  const std::shared_ptr<actor::Resolver> actor_resolver_;
  const std::shared_ptr<blob::Cache> blob_cache_;
  const std::shared_ptr<base::Clock> clock_;
  const log::Logger logger_;

  mutable std::shared_mutex mu_;
  bool armed_ = false;  // watches added; notifications wait for Start
  bool watching_ = false;
  base::CancelFunc stop_;  // ends the tasks of the current run
  WatcherStats stats_;
  std::thread watch_task_;
  std::thread reconcile_task_;
  std::mutex stop_mu_;  // one Stop at a time

  mutable std::shared_mutex known_mu_;
  std::unordered_map<std::string, SteadyTime> known_files_;  // path -> last seen
  // Those of known_files_ that the arming's walk found and nothing has
  // asked about since: the ignore rules are tested when something does.
  std::unordered_set<std::string> unchecked_known_;

  const Duration reconcile_interval_ = kReconcileInterval;
  const Duration pending_flush_every_ = kPendingFlushEvery;
  const Duration delete_grace_ = kDeleteGrace;
  std::atomic<bool> initial_sync_done_{false};
  // The reconcile task's own: the paths still to check in this round.
  std::vector<std::string> reconcile_round_;

  // Everything below down to pending_deletes_by_path_ is guarded by pending_mu_.
  std::mutex pending_mu_;
  std::map<std::string, std::string> last_hashes_;
  std::map<std::string, std::set<std::string>> hash_to_paths_;
  // The stored snapshot's hashes at start, for paths this watcher has not
  // recorded yet; a recorded removal leaves an empty hash: gone.
  std::map<std::string, std::string> stored_hashes_;
  // Whether stored_hashes_ holds a whole snapshot: then a path it lacks is
  // one the record does not hold at all.
  bool stored_whole_ = false;
  Duration pending_create_ttl_ = kDefaultPendingCreateTTL;
  Duration pending_rename_ttl_ = kDefaultPendingRenameTTL;
  Duration pending_delete_ttl_ = kDefaultPendingDeleteTTL;
  std::map<std::string, PendingCreate> pending_creates_by_path_;
  // hash -> the paths of pending creates with that hash (only non-empty hashes)
  std::map<std::string, std::set<std::string>> pending_creates_by_hash_;
  std::map<std::string, PendingRename> pending_renames_by_path_;
  std::map<std::string, std::set<std::string>> pending_renames_by_hash_;
  std::map<std::string, PendingDelete> pending_deletes_by_path_;
  // Set while the flush and reconcile task sleeps with no window open.
  base::CancelFunc flush_wake_;
  std::function<void(const std::string&)> on_blob_upload_;

  std::mutex snapshot_mu_;
  std::mutex snapshot_flush_mu_;                          // held across a whole flush
  std::vector<CatchupManager::Change> snapshot_changes_;  // guarded by snapshot_mu_

  std::mutex large_mu_;
  std::map<std::string, DebouncedChange> large_pending_;
  uint64_t large_generation_ = 0;

  // Shut down before the members its callbacks use.
  std::unique_ptr<JournalAppender> appender_;
  // Last: their callbacks run the pipeline, which reaches everything above.
  std::unique_ptr<base::TimerService> large_timers_;
  std::unique_ptr<GitStatusFilter> git_filter_;
};

// Builds a watcher of `project_root` (canonicalised). An absent ignore
// manager is replaced by the default rules of the root; an absent actor
// resolver by one that only detects; an absent clock by the real one. The
// outbox writer, skip list, catch-up manager and blob cache may be absent;
// without a blob cache binary files are not journalled.
Result<std::shared_ptr<FileWatcher>> NewFileWatcherWithActor(
    std::string_view project_root, std::shared_ptr<IgnoreManager> ignore_manager,
    std::shared_ptr<journal::Journal> journal, std::shared_ptr<journal::OutboxWriter> outbox_writer,
    std::shared_ptr<SkipList> skip_list, std::shared_ptr<CatchupManager> catchup_mgr,
    std::shared_ptr<actor::Resolver> actor_resolver,
    std::shared_ptr<blob::Cache> blob_cache = nullptr,
    std::shared_ptr<base::Clock> clock = nullptr);

namespace internal {
// Names that editors write beside a file while saving it.
bool isEditorArtifact(std::string_view base_name);
// The temporary names of the system's own writes.
bool isQuirnInternalTempPath(std::string_view path);
// A path whose name alone keeps it out of the record, however the watcher
// meets it: a .quirnignore (rules, not content), our temporary files and
// editor artefacts.
bool isUnrecordedName(std::string_view path);
}  // namespace internal

}  // namespace quirn::service
