// Catch-up: a stored snapshot of the project tree (one row per file with its
// hash, size, time and mode, and a manifest hash over them all), kept in the
// episode's journal, and the run that compares it with the disk at daemon
// start to journal the changes made while no daemon ran.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/blob/blob.h"
#include "pkg/journal/entry.h"
#include "pkg/journal/journal.h"
#include "pkg/journal/outbox_writer.h"

namespace quirn::catchup {

// Tests of an absolute path against the ignore rules.
using IgnoreFunc = std::function<bool(const std::string& absolute_path)>;
using IgnoreDirFunc = std::function<bool(const std::string& absolute_path)>;
using TraverseIgnoredDirFunc = std::function<bool(const std::string& absolute_path)>;

// The state files in <root>/.quirn/state, shared by every episode.
inline constexpr std::string_view kDirtyFlagName = "catchup-dirty.flag";
inline constexpr std::string_view kBootstrapLockName = "catchup-bootstrap.lock";
inline constexpr std::string_view kBootstrapReadyName = "catchup-bootstrap.ready";

// Flags of the file mode word; the low nine bits are the permissions.
inline constexpr uint32_t kModeDir = 1u << 31;
inline constexpr uint32_t kModeSymlink = 1u << 27;
inline constexpr uint32_t kModeDevice = 1u << 26;
inline constexpr uint32_t kModeNamedPipe = 1u << 25;
inline constexpr uint32_t kModeSocket = 1u << 24;
inline constexpr uint32_t kModeSetuid = 1u << 23;
inline constexpr uint32_t kModeSetgid = 1u << 22;
inline constexpr uint32_t kModeCharDevice = 1u << 21;
inline constexpr uint32_t kModeSticky = 1u << 20;

// The mode word of a stat record's st_mode.
uint32_t ModeWord(uint32_t st_mode);

// Lower-case hex SHA-256 over one "path:hash:size:mtime-micros:mode\n" line
// per row, in the order given.
std::string ManifestHash(const std::vector<journal::CatchupSnapshotFile>& rows);

struct BootstrapResult {
  bool AlreadyReady = false;
  int64_t FileCount = 0;  // rows recorded by this bootstrap
  std::string ManifestHash;
  bool Rebuilt = false;  // an unfinished earlier bootstrap was found
  std::chrono::nanoseconds Duration{0};
};

using OperationType = std::string;
inline const OperationType kOpCreate = "create";
inline const OperationType kOpModify = "modify";
inline const OperationType kOpDelete = "delete";
inline const OperationType kOpRename = "rename";

struct Operation {
  OperationType Type;
  std::string Path;         // relative; the new path of a rename
  std::string PrevPath;     // the old path of a rename; Path for a delete
  std::string ContentHash;  // for a delete the baseline's
  int64_t Size = 0;         // zero for a delete
  uint32_t Mode = 0;        // zero for a delete
  base::Time Timestamp = base::kZeroTime;
  std::string Content;  // create and modify only

  bool operator==(const Operation&) const = default;
};

struct RunOptions {
  std::string Reason;
  std::string Hostname;
  std::string Username;
  base::Time OfflineStart = base::kZeroTime;  // zero when unknown
  base::Time OfflineEnd = base::kZeroTime;    // zero when unknown
};

struct RunResult {
  journal::CatchupSession Session;  // zero when there was nothing to record
  std::vector<Operation> Ops;       // in journal order
  std::string Manifest;
};

// The stored snapshot by relative path.
using Baseline = std::map<std::string, journal::CatchupSnapshotFile>;

// The operations that turn `baseline` into `scanned` (rows in ascending path
// order); created and modified files are read from below `project_root`.
Result<std::vector<Operation>> DiffOperations(
    const base::Context& ctx, const std::string& project_root, Baseline baseline,
    const std::vector<journal::CatchupSnapshotFile>& scanned);

// One change of the stored snapshot: the row of `Path`, or its removal.
struct SnapshotChange {
  std::string Path;
  std::optional<journal::CatchupSnapshotFile> Row;  // absent: removed
};

// Whether the record holds the path with this content (lower-case hex
// SHA-256) as its newest version; an empty hash asks whether the record holds
// the path as absent (deleted, or never recorded).
using RecordedFunc =
    std::function<bool(const std::string& relative_path, const std::string& content_hash)>;

class Manager {
 public:
  // First full snapshot unless one is complete.
  Result<BootstrapResult> Bootstrap(const base::Context& ctx);
  // Whether a bootstrap is complete (a hash is stored and no lock is left).
  Result<bool> IsReady(const base::Context& ctx);
  // Whether Bootstrap would scan the tree now (no complete bootstrap, or
  // one left unfinished).
  Result<bool> BootstrapDue(const base::Context& ctx);
  // Rescans the tree and replaces the stored snapshot; the new manifest hash.
  Result<std::string> RefreshSnapshot(const base::Context& ctx);
  // Rescans the tree but takes from it only what the record holds: a file
  // that differs from its stored row, or that has none, gets the scanned row
  // only when `recorded` says the record holds that content; a stored row
  // of a file that is gone is dropped only when the record holds it absent.
  // Everything else keeps its stored state, so the next run still finds the
  // change. The new manifest hash.
  Result<std::string> RefreshSnapshotFromRecord(const base::Context& ctx,
                                                const RecordedFunc& recorded);
  // Whether a change of the stored snapshot began and did not finish.
  Result<bool> IsDirty();
  // The stored snapshot's rows by relative path.
  Result<Baseline> StoredSnapshot(const base::Context& ctx) { return loadBaseline(ctx); }
  Status UpsertSnapshotEntry(const base::Context& ctx, journal::CatchupSnapshotFile file);
  Status RemoveSnapshotEntry(const base::Context& ctx, const std::string& path);
  // Several changes, in order, with the end state of applying them one by
  // one: the last change of each path wins. One dirty mark for all of them,
  // the removals in one transaction and the rows in another.
  Status ApplySnapshotChanges(const base::Context& ctx, const std::vector<SnapshotChange>& changes);
  // Journals the changes between the stored snapshot and the disk as one
  // catch-up session, then stores the scan as the new snapshot.
  Result<RunResult> Run(const base::Context& ctx, const RunOptions& options);
  // Where Run keeps the contents that are not text: their entries carry a
  // {"blobRef","blobSize"} pointer, as the watcher's do. Without a cache the
  // content itself is the payload.
  void SetBlobCache(std::shared_ptr<blob::Cache> cache);

  struct ScanResult {
    std::vector<journal::CatchupSnapshotFile> Rows;  // ascending byte order of Path
    std::string ManifestHash;
  };
  // The rows of every recorded file under the root; exposed for tests.
  Result<ScanResult> ScanFilesystem(const base::Context& ctx) const;

  const std::string& StateDir() const { return state_dir_; }

 private:
  friend Result<std::shared_ptr<Manager>> NewManager(std::string, std::shared_ptr<journal::Journal>,
                                                     std::shared_ptr<journal::OutboxWriter>,
                                                     IgnoreFunc, IgnoreDirFunc,
                                                     TraverseIgnoredDirFunc);
  Manager() = default;

  std::string statePath(std::string_view name) const;
  Status markDirtyLocked();
  Status clearDirtyLocked();
  Result<journal::CatchupSnapshotMeta> loadMeta(const base::Context& ctx);
  // The bootstrap; `locked` tells that the caller holds mu_ already.
  Result<BootstrapResult> bootstrap(const base::Context& ctx, bool locked);
  Result<Baseline> loadBaseline(const base::Context& ctx);
  Result<RunResult> runLocked(const base::Context& ctx, const RunOptions& options);

  std::string project_root_;
  std::shared_ptr<journal::Journal> store_;
  std::shared_ptr<journal::OutboxWriter> outbox_;  // may be null
  IgnoreFunc ignore_;                              // may be empty
  IgnoreDirFunc ignore_dir_;                       // may be empty
  TraverseIgnoredDirFunc traverse_ignored_dir_;    // may be empty
  std::string state_dir_;
  std::mutex mu_;
  std::string dirty_flag_;
  std::shared_ptr<blob::Cache> blob_cache_;  // may be null; guarded by mu_
};

Result<std::shared_ptr<Manager>> NewManager(std::string project_root,
                                            std::shared_ptr<journal::Journal> store,
                                            std::shared_ptr<journal::OutboxWriter> outbox,
                                            IgnoreFunc ignore, IgnoreDirFunc ignore_dir,
                                            TraverseIgnoredDirFunc traverse_ignored_dir);

// Writes `bytes` to a temporary file beside `path` and renames it over it.
Status WriteStateFileAtomic(const std::string& path, std::string_view bytes);

}  // namespace quirn::catchup
