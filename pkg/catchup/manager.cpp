// The catch-up manager: its state files, the bootstrap, the full refresh and
// the per-file updates made on behalf of the file watcher.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/path.h"
#include "pkg/catchup/catchup.h"
#include "pkg/log/log.h"

namespace quirn::catchup {
namespace {

// Whether a file exists, without following a link; errors other than a
// missing file are reported.
Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent. A permission error, for one, must not pass for a missing lock or
  // ready file, since that would change whether a bootstrap runs.
  if (errno == ENOENT) return false;
  return Fail(base::PathError("stat", path, errno));
}

Status RemoveIfExists(const std::string& path) {
  // A missing file counts as removed, so clearing a flag that was never written is no error.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  return Fail(base::PathError("remove", path, errno));
}

std::string NowText() { return base::FormatRFC3339Nano(base::Now()); }

}  // namespace

// Not base::WriteFileAtomic: that one syncs the file, and the dirty flag is
// written and removed around every per-file update on the watcher's path. A
// flag lost in a crash leaves at worst a stale snapshot row, which the next
// catch-up run compares with the disk anyway.
Status WriteStateFileAtomic(const std::string& path, std::string_view bytes) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (Status st = base::MakeDirs(dir, 0755); !st) {
    return Fail(Wrapf(st.error(), "ensure dir for {}", path));
  }
  auto random = base::RandomBytes(8);
  if (!random) return Fail(Wrapf(random.error(), "create temp for {}", path));
  uint64_t number = 0;
  std::memcpy(&number, random->data(), sizeof number);
  const std::string temp = base::path::Join(dir, fmt::format("tmp-{}", number));
  // O_EXCL makes an existing file of that name an error, so two writers cannot share a temporary
  // file. It lies in the target's folder because rename works only within one filesystem.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Wrapf(base::PathError("open", temp, errno), "create temp for {}", path));
  if (Status st = base::WriteFull(fd, bytes, temp); !st) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(Wrapf(st.error(), "write temp for {}", path));
  }
  if (::close(fd) != 0) {
    // Saved before unlink, which may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(Wrapf(base::PathError("close", temp, err), "close temp for {}", path));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(Wrapf(base::PathError("rename", temp, err), "rename temp for {}", path));
  }
  return Ok();
}

Result<std::shared_ptr<Manager>> NewManager(std::string project_root,
                                            std::shared_ptr<journal::Journal> store,
                                            std::shared_ptr<journal::OutboxWriter> outbox,
                                            IgnoreFunc ignore, IgnoreDirFunc ignore_dir,
                                            TraverseIgnoredDirFunc traverse_ignored_dir) {
  if (project_root.empty()) return Fail("project root required");
  if (!store) return Fail("journal store required");
  std::shared_ptr<Manager> m(new Manager());
  m->project_root_ = base::path::Clean(project_root);
  m->store_ = std::move(store);
  m->outbox_ = std::move(outbox);
  m->ignore_ = std::move(ignore);
  m->ignore_dir_ = std::move(ignore_dir);
  m->traverse_ignored_dir_ = std::move(traverse_ignored_dir);
  m->state_dir_ = base::path::Join(m->project_root_, ".quirn/state");
  m->dirty_flag_ = m->statePath(kDirtyFlagName);
  if (Status st = base::MakeDirs(m->state_dir_, 0755); !st) {
    return Fail(Wrap(st.error(), "ensure state directory"));
  }
  return m;
}

std::string Manager::statePath(std::string_view name) const {
  return base::path::Join(state_dir_, name);
}

// The presence of the flag is what counts; IsDirty does not read the time written in it. Callers
// hold mu_.
Status Manager::markDirtyLocked() { return WriteStateFileAtomic(dirty_flag_, NowText()); }

Status Manager::clearDirtyLocked() { return RemoveIfExists(dirty_flag_); }

Result<journal::CatchupSnapshotMeta> Manager::loadMeta(const base::Context& ctx) {
  auto meta = store_->GetCatchupSnapshotMeta(ctx);
  if (!meta) {
    // A journal without a snapshot yields an empty meta instead of an error; callers tell from the
    // missing manifest hash that none has been stored.
    if (meta.error().Is(journal::ErrEntryNotFound)) return journal::CatchupSnapshotMeta{};
    return Fail(meta.error());
  }
  return *meta;
}

Result<BootstrapResult> Manager::Bootstrap(const base::Context& ctx) {
  return bootstrap(ctx, false);
}

// The lock file, not the mutex, marks an unfinished bootstrap. It is written before the scan and
// removed after the ready file is in place, so a failure or crash at a step between leaves it
// behind, and the next call scans again even if a hash or a ready file exists.
Result<BootstrapResult> Manager::bootstrap(const base::Context& ctx, bool locked) {
  const auto start = std::chrono::steady_clock::now();
  QUIRN_ASSIGN_OR_RETURN(journal::CatchupSnapshotMeta meta, loadMeta(ctx));
  const std::string lock_path = statePath(kBootstrapLockName);
  const std::string ready_path = statePath(kBootstrapReadyName);
  bool ready = !meta.ManifestHash.empty();
  if (!ready) {
    QUIRN_ASSIGN_OR_RETURN(ready, Exists(ready_path));
  }
  QUIRN_ASSIGN_OR_RETURN(bool rebuilt, Exists(lock_path));
  if (ready && !rebuilt) {
    BootstrapResult result;
    result.AlreadyReady = true;
    result.ManifestHash = meta.ManifestHash;
    return result;
  }
  if (Status st = WriteStateFileAtomic(lock_path, NowText()); !st) {
    return Fail(Wrap(st.error(), "write bootstrap lock"));
  }

  std::unique_lock<std::mutex> hold(mu_, std::defer_lock);
  // runLocked calls this with mu_ held, and std::mutex is not recursive, so the same thread must
  // not take it again.
  if (!locked) hold.lock();
  (void)markDirtyLocked();
  QUIRN_ASSIGN_OR_RETURN(ScanResult scan, ScanFilesystem(ctx));
  journal::CatchupSnapshotMeta fresh;
  fresh.Version = 1;
  fresh.ManifestHash = scan.ManifestHash;
  fresh.InitializedAt = base::Now();
  QUIRN_RETURN_IF_ERROR(store_->ReplaceCatchupSnapshot(ctx, scan.Rows, fresh));
  // Written only once the rows are stored, so that it does not announce a snapshot that failed to
  // be saved.
  QUIRN_RETURN_IF_ERROR(WriteStateFileAtomic(ready_path, scan.ManifestHash));
  if (Status st = RemoveIfExists(lock_path); !st) {
    return Fail(Wrap(st.error(), "remove bootstrap lock"));
  }
  (void)clearDirtyLocked();
  BootstrapResult result;
  result.FileCount = static_cast<int64_t>(scan.Rows.size());
  result.ManifestHash = scan.ManifestHash;
  result.Rebuilt = rebuilt;
  result.Duration = std::chrono::steady_clock::now() - start;
  return result;
}

// The same test as in bootstrap, to be changed along with it: the ready file can stand in for a
// missing hash, and a leftover lock overrides both. Nothing is written here.
Result<bool> Manager::BootstrapDue(const base::Context& ctx) {
  QUIRN_ASSIGN_OR_RETURN(journal::CatchupSnapshotMeta meta, loadMeta(ctx));
  bool ready = !meta.ManifestHash.empty();
  if (!ready) {
    QUIRN_ASSIGN_OR_RETURN(ready, Exists(statePath(kBootstrapReadyName)));
  }
  QUIRN_ASSIGN_OR_RETURN(bool locked, Exists(statePath(kBootstrapLockName)));
  return !ready || locked;
}

// Stricter than BootstrapDue: the ready file does not count, only a stored hash. It takes no
// mutex, which lets runLocked call it while holding mu_.
Result<bool> Manager::IsReady(const base::Context& ctx) {
  QUIRN_ASSIGN_OR_RETURN(journal::CatchupSnapshotMeta meta, loadMeta(ctx));
  QUIRN_ASSIGN_OR_RETURN(bool locked, Exists(statePath(kBootstrapLockName)));
  if (locked) return false;
  return !meta.ManifestHash.empty();
}

// Accepts the disk as it is without journalling the differences, so a later Run no longer sees
// them. The mutex is held from the scan to the replacement; otherwise a per-file update made in
// between would be overwritten by older rows.
Result<std::string> Manager::RefreshSnapshot(const base::Context& ctx) {
  std::lock_guard hold(mu_);
  (void)markDirtyLocked();
  // A failure from here on returns with the dirty flag in place. Failing to write that flag, by
  // contrast, does not stop the refresh.
  QUIRN_ASSIGN_OR_RETURN(ScanResult scan, ScanFilesystem(ctx));
  journal::CatchupSnapshotMeta meta;
  meta.ManifestHash = scan.ManifestHash;
  QUIRN_RETURN_IF_ERROR(store_->ReplaceCatchupSnapshot(ctx, scan.Rows, meta));
  (void)clearDirtyLocked();
  return scan.ManifestHash;
}

Result<std::string> Manager::RefreshSnapshotFromRecord(const base::Context& ctx,
                                                       const RecordedFunc& recorded) {
  std::lock_guard hold(mu_);
  (void)markDirtyLocked();
  QUIRN_ASSIGN_OR_RETURN(ScanResult scan, ScanFilesystem(ctx));
  QUIRN_ASSIGN_OR_RETURN(Baseline baseline, loadBaseline(ctx));
  // Keyed by path, so the rows come out in the scan's byte order.
  std::map<std::string, journal::CatchupSnapshotFile> rows;
  for (journal::CatchupSnapshotFile& row : scan.Rows) {
    auto stored = baseline.find(row.Path);
    // The modification time is left out, so a file that was only touched takes its new row without
    // the record being asked.
    const bool same = stored != baseline.end() && stored->second.ContentHash == row.ContentHash &&
                      stored->second.Size == row.Size && stored->second.Mode == row.Mode;
    // Example: the stored row has hash H1 and the disk H2. If the record holds H2, the scanned row
    // is stored; if not, the H1 row stays and the next Run finds the modification. A file with
    // neither a stored row nor a record is left out, so that Run still finds it as new. An empty
    // `recorded` acts like a record that holds nothing.
    if (same || (recorded && recorded(row.Path, row.ContentHash))) {
      std::string path = row.Path;
      rows[path] = std::move(row);
    } else if (stored != baseline.end()) {
      rows[stored->first] = stored->second;
    }
    // What remains in the baseline after the loop are the rows of files missing from the scan.
    if (stored != baseline.end()) baseline.erase(stored);
  }
  for (auto& [path, row] : baseline) {
    if (!recorded || !recorded(path, "")) rows[path] = row;
  }
  std::vector<journal::CatchupSnapshotFile> kept;
  kept.reserve(rows.size());
  for (auto& [path, row] : rows) kept.push_back(std::move(row));
  journal::CatchupSnapshotMeta meta;
  // Computed over the kept rows, since scan.ManifestHash describes the disk and not the mix of
  // scanned and stored rows.
  meta.ManifestHash = ManifestHash(kept);
  QUIRN_RETURN_IF_ERROR(store_->ReplaceCatchupSnapshot(ctx, kept, meta));
  (void)clearDirtyLocked();
  return meta.ManifestHash;
}

Result<bool> Manager::IsDirty() {
  std::lock_guard hold(mu_);
  return Exists(dirty_flag_);
}

Status Manager::UpsertSnapshotEntry(const base::Context& ctx, journal::CatchupSnapshotFile file) {
  std::lock_guard hold(mu_);
  if (base::IsZero(file.UpdatedAt)) file.UpdatedAt = base::Now();
  // The order of mark, change and clear matters: if the store fails, the early return leaves the
  // flag and IsDirty reports an unfinished change. Unlike in the refreshes, a failed mark stops
  // the change before the store is touched.
  QUIRN_RETURN_IF_ERROR(markDirtyLocked());
  QUIRN_RETURN_IF_ERROR(store_->UpsertCatchupSnapshotFiles(ctx, {file}));
  return clearDirtyLocked();
}

Status Manager::RemoveSnapshotEntry(const base::Context& ctx, const std::string& path) {
  std::lock_guard hold(mu_);
  QUIRN_RETURN_IF_ERROR(markDirtyLocked());
  QUIRN_RETURN_IF_ERROR(store_->RemoveCatchupSnapshotFiles(ctx, {path}));
  return clearDirtyLocked();
}

// Example: the changes a with row 1, b removed, a removed, b with row 2 leave a to be removed and
// row 2 to be stored for b. The two lists share no path, so running the removals first cannot undo
// a later change.
Status Manager::ApplySnapshotChanges(const base::Context& ctx,
                                     const std::vector<SnapshotChange>& changes) {
  if (changes.empty()) return Ok();
  std::map<std::string, const SnapshotChange*> last;
  for (const SnapshotChange& change : changes) last[change.Path] = &change;
  std::vector<std::string> removed;
  std::vector<journal::CatchupSnapshotFile> rows;
  const base::Time now = base::Now();
  for (const auto& [path, change] : last) {
    if (!change->Row) {
      removed.push_back(path);
      continue;
    }
    rows.push_back(*change->Row);
    if (base::IsZero(rows.back().UpdatedAt)) rows.back().UpdatedAt = now;
  }
  std::lock_guard hold(mu_);
  QUIRN_RETURN_IF_ERROR(markDirtyLocked());
  if (!removed.empty()) QUIRN_RETURN_IF_ERROR(store_->RemoveCatchupSnapshotFiles(ctx, removed));
  if (!rows.empty()) QUIRN_RETURN_IF_ERROR(store_->UpsertCatchupSnapshotFiles(ctx, rows));
  return clearDirtyLocked();
}

}  // namespace quirn::catchup
