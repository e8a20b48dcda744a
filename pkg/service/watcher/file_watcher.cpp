// Construction, start and stop, the event task, the pipeline and the commit
// tail of the file watcher.
#include "pkg/service/watcher/file_watcher.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/notifier_stream.h"
#include "pkg/base/path.h"
#include "pkg/base/uuid.h"
#include "pkg/blob/blob.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/service/watcher/file_watcher_internal.h"

namespace quirn::service {
namespace {

constexpr std::string_view kComponent = "watcher";

// The receipt record's "mask" is the operation set as a number with these bits.
static_assert(static_cast<uint32_t>(base::FsOp::Create) == 1);
static_assert(static_cast<uint32_t>(base::FsOp::Write) == 2);
static_assert(static_cast<uint32_t>(base::FsOp::Remove) == 4);
static_assert(static_cast<uint32_t>(base::FsOp::Rename) == 8);
static_assert(static_cast<uint32_t>(base::FsOp::Chmod) == 16);

std::shared_ptr<base::Clock> OrRealClock(std::shared_ptr<base::Clock> clock) {
  if (clock) return clock;
  // The real clock lives for the process.
  return std::shared_ptr<base::Clock>(&base::RealClock(), [](base::Clock*) {});
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The change type of an operation set: the first of create, write, remove
// and rename that it holds.
std::string ChangeTypeOf(const base::FsEvent& event) {
  if (event.Has(base::FsOp::Create)) return "create";
  if (event.Has(base::FsOp::Write)) return "modify";
  if (event.Has(base::FsOp::Remove)) return "delete";
  if (event.Has(base::FsOp::Rename)) return "rename";
  return "";
}

}  // namespace

namespace internal {

bool isEditorArtifact(std::string_view name) {
  if (name == "4913") return true;
  if (name.ends_with(".swp") || name.ends_with(".swx") || name.ends_with("~")) return true;
  // The name without its last extension ("a~.txt" is a backup of "a.txt").
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    if (name.substr(0, dot).ends_with("~")) return true;
  }
  return name.starts_with('#') && name.ends_with('#');
}

bool isQuirnInternalTempPath(std::string_view path) {
  std::string_view name = BaseName(path);
  return name.find(".quirn-tmp") != std::string_view::npos ||
         name.find(".ambrel-tmp") != std::string_view::npos;
}

bool isUnrecordedName(std::string_view path) {
  const std::string_view name = BaseName(path);
  return name == ".quirnignore" || isQuirnInternalTempPath(path) || isEditorArtifact(name);
}

}  // namespace internal

Result<std::shared_ptr<FileWatcher>> NewFileWatcherWithActor(
    std::string_view project_root, std::shared_ptr<IgnoreManager> ignore_manager,
    std::shared_ptr<journal::Journal> journal, std::shared_ptr<journal::OutboxWriter> outbox_writer,
    std::shared_ptr<SkipList> skip_list, std::shared_ptr<CatchupManager> catchup_mgr,
    std::shared_ptr<actor::Resolver> actor_resolver, std::shared_ptr<blob::Cache> blob_cache,
    std::shared_ptr<base::Clock> clock) {
  const log::Logger logger = log::Default().With("component", kComponent);
  std::string root(project_root);
  if (auto canonical = pathutil::CanonicalProjectRoot(project_root); !canonical) {
    logger.Warn("Failed to canonicalize project root, using original",
                {{"projectRoot", project_root}, {"error", canonical.error()}});
  } else if (*canonical != root) {
    logger.Debug("Using canonical project root",
                 {{"originalRoot", project_root}, {"canonicalRoot", *canonical}});
    root = std::move(*canonical);
  }
  if (!ignore_manager) {
    // Built on the canonical root: the rules take the watcher's paths, which
    // all lie below it.
    auto made = NewIgnoreManagerWithGitIgnore(root, {}, false, true);
    if (!made) return Fail(Wrap(made.error(), "create ignore manager"));
    ignore_manager = std::move(*made);
  }
  auto notifier = base::NewNotifier();
  if (!notifier) return Fail(Wrap(notifier.error(), "create file system notifier"));
  if (!actor_resolver) actor_resolver = std::make_shared<actor::Resolver>();
  return std::make_shared<FileWatcher>(
      std::move(root), std::move(ignore_manager), std::move(*notifier), std::move(journal),
      std::move(outbox_writer), std::move(skip_list), std::move(catchup_mgr),
      std::move(actor_resolver), std::move(blob_cache), OrRealClock(std::move(clock)));
}

FileWatcher::FileWatcher(
    std::string project_root, std::shared_ptr<IgnoreManager> ignore_manager,
    std::shared_ptr<base::Notifier> notifier, std::shared_ptr<journal::Journal> journal,
    std::shared_ptr<journal::OutboxWriter> outbox_writer, std::shared_ptr<SkipList> skip_list,
    std::shared_ptr<CatchupManager> catchup_mgr, std::shared_ptr<actor::Resolver> actor_resolver,
    std::shared_ptr<blob::Cache> blob_cache, std::shared_ptr<base::Clock> clock)
    : project_root_(std::move(project_root)),
      ignore_manager_(std::move(ignore_manager)),
      watcher_(std::move(notifier)),
      journal_(std::move(journal)),
      outbox_writer_(std::move(outbox_writer)),
      skip_list_(std::move(skip_list)),
      catchup_mgr_(std::move(catchup_mgr)),
      actor_resolver_(std::move(actor_resolver)),
      blob_cache_(std::move(blob_cache)),
      clock_(OrRealClock(std::move(clock))),
      logger_(log::Default().With("component", kComponent)) {
  stats_.StartTime = clock_->Now();
  appender_ = std::make_unique<JournalAppender>(journal_, outbox_writer_, clock_, logger_,
                                                [this] { flushSnapshotChanges(); });
  large_timers_ = std::make_unique<base::TimerService>(*clock_);
  git_filter_ = NewGitStatusFilter(
      project_root_, kGitDebounceWindow, [this](const base::FsEvent& e) { handleFileEvent(e); },
      [this](const base::FsEvent& e) { watchCleanDirectory(e); }, clock_);
  git_filter_->SetDiffersFromRecord(
      [this](const base::FsEvent& e) { return differsFromRecord(e); });
  if (git_filter_->Enabled()) {
    logger_.Info("Git status filter enabled", {{"debounceWindow", kGitDebounceWindow}});
  }
}

FileWatcher::~FileWatcher() {
  (void)Stop();
  // Nothing runs the pipeline once these are gone.
  git_filter_.reset();
  large_timers_->Stop();
  appender_->Shutdown();
  watcher_->Close();
}

void FileWatcher::SetOnBlobUpload(std::function<void(const std::string& blob_ref)> callback) {
  std::lock_guard lock(pending_mu_);
  on_blob_upload_ = std::move(callback);
}

void FileWatcher::ApplyRenameConfig(const RenameConfig& config) {
  std::lock_guard lock(pending_mu_);
  if (config.PendingCreateTTLMillis > 0) {
    pending_create_ttl_ = std::chrono::milliseconds(config.PendingCreateTTLMillis);
  }
  if (config.PendingDeleteTTLMillis > 0) {
    pending_delete_ttl_ = std::chrono::milliseconds(config.PendingDeleteTTLMillis);
  }
}

std::string FileWatcher::absPath(const std::string& path) const {
  return base::path::Join(project_root_, path);
}

Status FileWatcher::Arm() {
  std::unique_lock lock(mu_);
  if (watching_) return Fail(Error("file watcher already running"));
  return armLocked();
}

Status FileWatcher::armLocked() {
  if (armed_) return Ok();
  if (Status st = watcher_->Add(project_root_); !st) {
    logger_.Error("Failed to watch project root", {{"path", project_root_}, {"error", st.error()}});
  } else {
    ++stats_.FilesWatched;
  }

  Status walked =
      internal::WalkTreeKinds(project_root_, [&](const std::string& path, const FileInfo& info) {
        if (info.is_dir) {
          if (ignore_manager_->ShouldIgnoreDir(path) && !ignore_manager_->ShouldTraverseDir(path)) {
            return internal::WalkAction::kSkipDir;
          }
          if (Status st = watcher_->Add(path); !st) {
            logger_.Error("Failed to watch path", {{"path", path}, {"error", st.error()}});
          } else {
            ++stats_.FilesWatched;
          }
          return internal::WalkAction::kContinue;
        }
        // Every file is taken as it is: testing each against the ignore
        // rules would cost more than the whole walk, and most are never
        // asked about (filePreviouslySeen tests the rules then).
        if (auto rel = base::path::Rel(project_root_, path)) {
          const SteadyTime now = clock_->SteadyNow();
          std::unique_lock known(known_mu_);
          if (known_files_.try_emplace(*rel, now).second) unchecked_known_.insert(*rel);
        }
        return internal::WalkAction::kContinue;
      });
  if (!walked) return Fail(Wrap(walked.error(), "walk project root"));
  armed_ = true;
  return Ok();
}

Status FileWatcher::Start() {
  // The tree as the catch-up run stored it, taken before mu_: the event path
  // holds pending_mu_ while it takes mu_, so the two are never taken the
  // other way round.
  if (catchup_mgr_ != nullptr && git_filter_->Enabled()) {
    auto stored = catchup_mgr_->StoredHashes(base::Context::Background());
    if (!stored) {
      logger_.Warn("Failed to read the catchup snapshot", {{"error", stored.error()}});
    } else if (stored->has_value()) {
      std::lock_guard pending(pending_mu_);
      stored_hashes_ = std::move(**stored);
      stored_whole_ = true;
    }
  }
  std::unique_lock lock(mu_);
  if (watching_) return Fail(Error("file watcher already running"));
  QUIRN_RETURN_IF_ERROR(armLocked());

  auto [stop_ctx, stop] = base::WithCancel(base::Context::Background());
  stop_ = std::move(stop);
  watch_task_ = std::thread([this, ctx = stop_ctx] { watchLoop(ctx); });
  reconcile_task_ = std::thread(
      [this, ctx = stop_ctx, start = clock_->SteadyNow()] { reconcileLoop(ctx, start); });
  watching_ = true;
  logger_.Info("Watcher started",
               {{"projectRoot", project_root_}, {"directoryCount", stats_.FilesWatched}});
  return Ok();
}

Status FileWatcher::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  {
    std::unique_lock lock(mu_);
    if (!watching_) {
      // Armed but never started: what waited is dropped with the watches.
      if (armed_) watcher_->Close();
      armed_ = false;
      return Ok();
    }
    stop_();
    // Close cannot fail here; it ends both streams of the notifier.
    watcher_->Close();
    watching_ = false;
    armed_ = false;
  }
  // The tasks take mu_ to count, so they are joined without it.
  if (watch_task_.joinable()) watch_task_.join();
  // No event reaches the filter any more: what it holds goes through the
  // pipeline here, in this thread.
  git_filter_->Flush();
  if (reconcile_task_.joinable()) reconcile_task_.join();
  // A large-change timer that has fired finishes; the others never fire.
  large_timers_->Stop();
  // What is still held or pending would otherwise never be journalled: the
  // manager closes the journal once the watcher has stopped. Held large
  // changes are older than any pending window of their path.
  flushAllLargeChanges();
  {
    std::lock_guard pending(pending_mu_);
    flushAllPending(/*all=*/true);
  }
  if (!appender_->WaitIdle(kStopAppendWait)) {
    logger_.Warn("Journal appends still running at stop", {{"wait", kStopAppendWait}});
  }
  return Ok();
}

WatcherStats FileWatcher::GetStats() const {
  std::shared_lock lock(mu_);
  return stats_;
}

void FileWatcher::countChange() {
  std::unique_lock lock(mu_);
  ++stats_.ChangesTracked;
}

void FileWatcher::addWatchCounted(const std::string& dir) {
  if (Status st = watcher_->Add(dir); !st) {
    logger_.Error("Failed to watch new directory", {{"path", dir}, {"error", st.error()}});
    return;
  }
  std::unique_lock lock(mu_);
  ++stats_.FilesWatched;
}

void FileWatcher::watchLoop(const base::Context& stop) {
  base::NotifierStream stream(watcher_);
  for (;;) {
    auto item = stream.Next(stop);
    if (!item) return;  // stopped
    switch (item->kind) {
      case base::NotifierItem::Kind::kEvent:
        // Outside a git repository the filter hands events straight on.
        git_filter_->Add(item->event);
        break;
      case base::NotifierItem::Kind::kError:
        logger_.Error("Watcher error", {{"error", item->error}});
        break;
      case base::NotifierItem::Kind::kEventsClosed:
      case base::NotifierItem::Kind::kErrorsClosed:
        return;
    }
  }
}

Result<std::string> FileWatcher::readWorkingTreeFile(const std::string& abs_path) const {
  std::call_once(real_root_once_, [&] {
    if (char* resolved = ::realpath(project_root_.c_str(), nullptr); resolved != nullptr) {
      real_root_ = resolved;
      std::free(resolved);
    }
  });
  // A root that could not be resolved once is resolved (and refused) per read.
  if (real_root_.empty()) return pathutil::ReadFileInsideRoot(project_root_, abs_path);
  return pathutil::ReadFileInsideRealRoot(project_root_, real_root_, abs_path);
}

void FileWatcher::handleFileEvent(const base::FsEvent& event) {
  const std::string& abs = event.name;
  logger_.Debug("Received file event", {{"path", abs},
                                        {"operation", base::FsOpString(event.op)},
                                        {"mask", static_cast<uint32_t>(event.op)}});

  // Ignore files: a change reloads the rules and is not itself recorded,
  // except a .gitignore below the root, which is an ordinary file.
  auto rel_for_ignore = base::path::Rel(project_root_, abs);
  if (rel_for_ignore && (*rel_for_ignore == ".quirnignore" || *rel_for_ignore == ".gitignore")) {
    logger_.Info("Detected project ignore file change, reloading ignore rules",
                 {{"path", *rel_for_ignore}});
    ignore_manager_->ReloadProjectIgnores();
    return;
  }
  if (BaseName(abs) == ".quirnignore") {
    logger_.Info("Detected .quirnignore change, reloading ignore rules");
    ignore_manager_->ReloadProjectIgnores();
    return;
  }

  if (ignore_manager_->ShouldIgnore(abs)) {
    // A folder may still hold something a negation re-includes.
    auto info = internal::StatPath(abs, /*follow=*/true);
    if (!(info && info->is_dir && ignore_manager_->ShouldTraverseDir(abs))) {
      logger_.Debug("Ignoring path", {{"path", abs}, {"reason", "ignore"}});
      return;
    }
  } else if (auto info = internal::StatPath(abs, /*follow=*/true);
             info && info->is_dir && ignore_manager_->ShouldIgnoreDir(abs) &&
             !ignore_manager_->ShouldTraverseDir(abs)) {
    logger_.Debug("Ignoring directory", {{"path", abs}, {"reason", "ignore"}});
    return;
  }

  if (internal::isUnrecordedName(abs)) {
    logger_.Debug("Ignoring temporary file or editor artifact", {{"path", abs}});
    return;
  }
  if (event.op == base::FsOp::Chmod) {
    logger_.Debug("Skipping chmod-only event", {{"path", abs}});
    return;
  }
  auto rel_or = base::path::Rel(project_root_, abs);
  if (!rel_or) {
    logger_.Warn("Unable to resolve relative path", {{"path", abs}, {"error", rel_or.error()}});
    return;
  }
  const std::string rel = std::move(*rel_or);

  std::lock_guard pending(pending_mu_);
  flushPendingCreates();
  flushPendingRenames();
  flushPendingDeletes();

  std::string change_type = ChangeTypeOf(event);
  if (change_type.empty()) {
    logger_.Debug("Unsupported file operation",
                  {{"path", abs}, {"operation", base::FsOpString(event.op)}});
    return;
  }
  const bool previously_seen = change_type == "create" && filePreviouslySeen(rel);

  std::optional<FileInfo> info;
  if (change_type == "create" || change_type == "modify") {
    auto stat = internal::StatPath(abs, /*follow=*/true);
    if (stat) {
      info = *stat;
    } else if (stat.error().Is(base::ErrNotExist)) {
      change_type = "delete";
    } else {
      logger_.Warn("stat failed for path", {{"path", abs}, {"error", stat.error()}});
      return;
    }
  }
  const bool is_dir = info && info->is_dir;
  // A path the watcher never saw or recorded is new, whatever the
  // notification says: the git status filter hands on a burst's create and
  // write as the write alone.
  if (change_type == "modify" && !is_dir && !filePreviouslySeen(rel) &&
      !pending_creates_by_path_.contains(rel) && !last_hashes_.contains(rel)) {
    change_type = "create";
  }

  if (skip_list_ != nullptr && skip_list_->ShouldSkip(abs, std::nullopt)) {
    if ((change_type == "create" || change_type == "modify") && is_dir) {
      logger_.Debug("Ignored dir change (skiplist)", {{"path", abs}});
      return;
    }
    if (change_type == "rename") {
      logger_.Debug("Ignored rename (skiplist)", {{"path", abs}});
      noteOwnWrite(rel, std::nullopt, std::nullopt);
      return;
    }
    if (change_type == "delete") {
      logger_.Debug("Ignored delete (skiplist)", {{"path", abs}});
      noteOwnWrite(rel, std::nullopt, std::nullopt);
      return;
    }
  }

  if (change_type == "delete") {
    handleDeleteSignal(rel);
    return;
  }
  if (change_type == "rename") {
    handleRenameSignal(rel);
    return;
  }

  if (is_dir) {
    if (change_type == "create") {
      // A link to a folder is not entered, as at start: it may lead out of
      // the project, and its files are watched where they really are.
      auto link = internal::StatPath(abs, /*follow=*/false);
      if (link && link->is_symlink) {
        logger_.Debug("Not watching linked directory", {{"path", abs}});
        return;
      }
      addWatchCounted(abs);
      scanNewDirectory(abs);
    }
    return;
  }

  // The stat above followed links: a regular file, or a link to one.
  if (!info->is_regular) {
    logger_.Debug("Skipping entry that is not a regular file", {{"path", abs}});
    return;
  }
  if (info->size > kMaxFileSize) {
    logger_.Warn("Skipping file exceeding maximum blob size",
                 {{"path", rel}, {"sizeBytes", info->size}, {"limitBytes", kMaxFileSize}});
    return;
  }

  std::optional<std::string> content;
  if (auto read = readWorkingTreeFile(abs)) {
    content = std::move(*read);
  } else if (read.error().Is(base::ErrNotExist)) {
    // Gone since the stat, or a link that leads out of the project: either
    // way no content of it is recorded. A file the watcher knew is gone for
    // it; an unknown one is simply not there.
    if (filePreviouslySeen(rel) || previously_seen || pending_creates_by_path_.contains(rel)) {
      handleDeleteSignal(rel);
    }
    return;
  }
  if (content && static_cast<int64_t>(content->size()) != info->size) {
    // Written between the stat and the read (an in-place save's truncation
    // and its write): the snapshot row must describe the content it hashes,
    // or the next start takes the recorded edit for an offline one.
    if (auto again = internal::StatPath(abs, /*follow=*/true); again && again->is_regular) {
      info = *again;
    }
  }
  if (skip_list_ != nullptr && skip_list_->ShouldSkip(abs, content)) {
    // The system's own write: the path holds what its writer recorded.
    if (content) {
      const std::string hash = content->empty() ? std::string() : base::Sha256Hex(*content);
      ensureFileKnown(rel);
      recordHash(rel, hash);
      // The snapshot describes the tree, whoever wrote it: a start that then
      // finds the file gone takes it for a deletion made while no daemon ran.
      noteOwnWrite(rel, info, hash);
    }
    return;
  }

  if (change_type == "create") {
    if (tryCollapsePendingDelete(rel)) {
      change_type = "modify";
    } else if (previously_seen) {
      change_type = "modify";
    }
  }

  if (content && blob::IsBlobContent(*content)) {
    if (change_type == "create" && pending_renames_by_path_.contains(rel)) {
      logger_.Info("Atomic save detected for blob (rename+create at same path)", {{"path", rel}});
      dropPendingRename(rel);
      change_type = "modify";
    }
    handleBlobChange(rel, *content, info, change_type, /*may_wait=*/true);
    return;
  }

  journal::Entry entry = buildEntry(rel, change_type, info, content);
  if (change_type == "create") {
    queuePendingCreate(abs, info, std::move(entry));
    return;
  }
  if (updatePendingCreate(rel, abs, info, content.value_or(std::string()))) return;
  // One write often reaches the watcher as several notifications: the
  // second read finds what the first recorded.
  if (repeatsRecorded(rel, entry.ContentHash)) {
    dropHeldChange(rel);
    logger_.Debug("Content unchanged since last recorded", {{"path", rel}});
    return;
  }
  if (content && content->empty()) {
    // Read between an in-place save's truncation and its write: wait for
    // the write, and take what the file holds then.
    scheduleLargeChange(info, entry, /*reread=*/true);
    return;
  }
  if (!maybeScheduleLargeChange(info, entry)) {
    dropHeldChange(rel);
    finalizeEntry(info, std::move(entry));
  }
}

bool FileWatcher::differsFromRecord(const base::FsEvent& event) {
  const std::string& abs = event.name;
  auto rel = base::path::Rel(project_root_, abs);
  if (!rel || internal::isUnrecordedName(abs) || ignore_manager_->ShouldIgnore(abs)) return false;
  auto info = internal::StatPath(abs, /*follow=*/true);
  if (!info || !info->is_regular) return false;  // gone (its removal passes), or a folder
  auto content = readWorkingTreeFile(abs);
  if (!content) return false;
  const std::string hash = base::Sha256Hex(*content);
  std::lock_guard pending(pending_mu_);
  if (auto it = last_hashes_.find(*rel); it != last_hashes_.end()) return it->second != hash;
  if (auto it = stored_hashes_.find(*rel); it != stored_hashes_.end()) return it->second != hash;
  // A file new to the record (a checkout made it) is a change; without a
  // snapshot to tell, git's judgement stands.
  return stored_whole_;
}

void FileWatcher::watchCleanDirectory(const base::FsEvent& event) {
  if (!event.Has(base::FsOp::Create)) return;
  const std::string& abs = event.name;
  auto link = internal::StatPath(abs, /*follow=*/false);
  if (!link || !link->is_dir) return;  // gone, a file, or a link (never entered)
  if (internal::isUnrecordedName(abs)) return;
  if ((ignore_manager_->ShouldIgnore(abs) || ignore_manager_->ShouldIgnoreDir(abs)) &&
      !ignore_manager_->ShouldTraverseDir(abs)) {
    return;
  }
  logger_.Debug("Watching directory git reports clean", {{"path", abs}});
  std::vector<std::string> files;
  std::unique_lock pending(pending_mu_);
  addWatchCounted(abs);
  Status walked = internal::WalkTree(abs, [&](const std::string& path, const FileInfo& info) {
    if (info.is_dir) {
      if (ignore_manager_->ShouldIgnoreDir(path) && !ignore_manager_->ShouldTraverseDir(path)) {
        return internal::WalkAction::kSkipDir;
      }
      if (Status st = watcher_->Add(path); !st) {
        logger_.Error("Failed to watch subdirectory", {{"path", path}, {"error", st.error()}});
      } else {
        std::unique_lock lock(mu_);
        ++stats_.FilesWatched;
      }
      return internal::WalkAction::kContinue;
    }
    if (!ignore_manager_->ShouldIgnore(path)) files.push_back(path);
    return internal::WalkAction::kContinue;
  });
  if (!walked) {
    logger_.Error("Failed to scan new directory", {{"path", abs}, {"error", walked.error()}});
  }
  pending.unlock();
  // Clean to git, yet what the record lacks is still a change; the rest is
  // known as it stands.
  for (const std::string& path : files) {
    base::FsEvent created{path, base::FsOp::Create};
    if (differsFromRecord(created)) {
      handleFileEvent(created);
    } else if (auto rel = base::path::Rel(project_root_, path)) {
      ensureFileKnown(*rel);
    }
  }
}

bool FileWatcher::maybeScheduleLargeChange(const std::optional<FileInfo>& info,
                                           const journal::Entry& entry) {
  if (entry.ChangeType != "create" && entry.ChangeType != "modify") return false;
  if (entry.Payload.size() < kLargeChangeThreshold) return false;
  scheduleLargeChange(info, entry);
  return true;
}

void FileWatcher::scheduleLargeChange(const std::optional<FileInfo>& info,
                                      const journal::Entry& entry, bool reread) {
  std::lock_guard lock(large_mu_);
  auto [it, fresh] = large_pending_.try_emplace(entry.FilePath);
  DebouncedChange& held = it->second;
  if (fresh) {
    logger_.Debug(reread ? "Holding empty read until the write settles" : "Debouncing large change",
                  {{"path", entry.FilePath}, {"payloadSize", entry.Payload.size()}});
  } else {
    held.timer.Stop();
  }
  held.entry = entry;
  held.info = info;
  held.reread = reread;
  held.generation = ++large_generation_;
  held.timer = large_timers_->After(kLargeChangeDebounce,
                                    [this, path = entry.FilePath, generation = held.generation] {
                                      flushLargeChange(path, generation);
                                    });
}

void FileWatcher::dropHeldChange(const std::string& path) {
  std::lock_guard lock(large_mu_);
  auto it = large_pending_.find(path);
  if (it == large_pending_.end()) return;
  it->second.timer.Stop();
  large_pending_.erase(it);
}

void FileWatcher::finalizeHeldChange(DebouncedChange change) {
  if (!change.reread) {
    finalizeEntry(change.info, std::move(change.entry));
    return;
  }
  const std::string path = change.entry.FilePath;
  const std::string abs = absPath(path);
  auto info = internal::StatPath(abs, /*follow=*/true);
  // Gone: the removal's own notification records that.
  if (!info || info->is_dir) return;
  if (info->size > 0) {
    (void)emitFromDisk(path, abs, "modify");
    return;
  }
  finalizeEntry(*info, std::move(change.entry));
}

void FileWatcher::flushLargeChange(const std::string& path, uint64_t generation) {
  DebouncedChange change;
  {
    std::lock_guard lock(large_mu_);
    auto it = large_pending_.find(path);
    // Taken already, or replaced by a later change with a timer of its own.
    if (it == large_pending_.end() || it->second.generation != generation) return;
    change = std::move(it->second);
    large_pending_.erase(it);
  }
  std::lock_guard pending(pending_mu_);
  finalizeHeldChange(std::move(change));
}

void FileWatcher::flushAllLargeChanges() {
  std::vector<DebouncedChange> held;
  {
    std::lock_guard lock(large_mu_);
    for (auto& [path, change] : large_pending_) {
      change.timer.Stop();
      held.push_back(std::move(change));
    }
    large_pending_.clear();
  }
  std::sort(held.begin(), held.end(), [](const DebouncedChange& a, const DebouncedChange& b) {
    return a.generation < b.generation;
  });
  std::lock_guard pending(pending_mu_);
  for (DebouncedChange& change : held) finalizeHeldChange(std::move(change));
}

void FileWatcher::handleBlobChange(const std::string& path, const std::string& content,
                                   const std::optional<FileInfo>& info, std::string change_type,
                                   bool may_wait) {
  if (blob_cache_ == nullptr) {
    logger_.Debug("Skipping binary file (blob cache not available)", {{"path", path}});
    return;
  }
  if (pending_creates_by_path_.contains(path)) {
    // The text create never reached the journal; this is the file's create.
    dropPendingCreate(path);
    change_type = "create";
  }
  const std::string blob_ref = blob::ComputeBlobRef(content);
  if (change_type == "modify" && repeatsRecorded(path, blob_ref)) {
    dropHeldChange(path);
    logger_.Debug("Content unchanged since last recorded", {{"path", path}});
    return;
  }
  if (Status st = blob_cache_->Store(blob_ref, content); !st) {
    logger_.Error("Failed to store blob in cache",
                  {{"path", path}, {"blobRef", blob_ref}, {"error", st.error()}});
    return;
  }
  if (on_blob_upload_) on_blob_upload_(blob_ref);

  journal::Entry entry = buildEntry(path, change_type, info, std::nullopt);
  const auto size = static_cast<int64_t>(content.size());
  entry.Payload = blob::EncodeBlobMeta(blob::BlobMeta{blob_ref, size});
  entry.ContentHash = blob_ref;
  logger_.Info(
      "Tracked blob file",
      {{"path", path}, {"blobRef", blob_ref}, {"blobSize", size}, {"changeType", change_type}});
  if (change_type == "create" && may_wait) {
    // Paired like a text create: the blob is stored already, the pointer
    // waits for a rename or an atomic save that may still claim it.
    queuePendingCreate(absPath(path), info, std::move(entry));
    return;
  }
  dropHeldChange(path);
  recordHash(path, blob_ref);
  updateKnownFiles(path, change_type);
  countChange();
  appendEntry(entry, /*snapshot=*/true, info);
}

journal::Entry FileWatcher::buildEntry(const std::string& path, const std::string& change_type,
                                       const std::optional<FileInfo>& info,
                                       const std::optional<std::string>& content) const {
  journal::Entry entry;
  entry.ID = base::NewUuidString();
  entry.Timestamp = info ? info->mod_time : clock_->Now();
  entry.Source = std::string(journal::kSourceFilesystem);
  entry.Type = std::string(journal::kTypeFileChange);
  entry.FilePath = path;
  if (content && !content->empty()) entry.ContentHash = base::Sha256Hex(*content);
  entry.ChangeType = change_type;
  const actor::Info actor = actor_resolver_->Get();
  entry.ActorHost = actor.Hostname;
  entry.ActorUsername = actor.Username;
  if (content) entry.Payload = *content;
  return entry;
}

void FileWatcher::finalizeEntry(const std::optional<FileInfo>& info, journal::Entry entry) {
  if (!entry.ContentHash.empty()) {
    if (std::string source = findCopySource(entry.ContentHash, entry.FilePath); !source.empty()) {
      markCopyEntry(entry, source);
    }
  }
  recordHash(entry.FilePath, entry.ContentHash);
  updateKnownFiles(entry.FilePath, entry.ChangeType);
  countChange();
  logger_.Debug("Enqueued change", {{"path", entry.FilePath},
                                    {"changeType", entry.ChangeType},
                                    {"payloadSize", entry.Payload.size()}});
  appendEntry(entry, /*snapshot=*/true, info);
}

void FileWatcher::appendEntry(const journal::Entry& entry, bool snapshot,
                              const std::optional<FileInfo>& info) {
  if (!snapshot || catchup_mgr_ == nullptr) {
    appender_->Enqueue(entry);
    return;
  }
  // The snapshot follows the journal, never leads it: a change whose append
  // is given up stays different from the snapshot, so catch-up finds it.
  appender_->Enqueue(entry, [this, info, entry] { recordSnapshotChange(info, entry); });
}

journal::CatchupSnapshotFile FileWatcher::snapshotRow(const std::string& path,
                                                      const std::string& content_hash,
                                                      const FileInfo& info) const {
  journal::CatchupSnapshotFile row;
  row.Path = path;
  row.ContentHash = content_hash;
  row.Size = info.size;
  row.MTime = info.mod_time;
  row.Mode = info.mode;
  row.UpdatedAt = clock_->Now();
  return row;
}

void FileWatcher::recordSnapshotChange(const std::optional<FileInfo>& info,
                                       const journal::Entry& entry) {
  if (catchup_mgr_ == nullptr) return;
  auto upsert = [&] {
    if (!info) return;
    snapshot_changes_.push_back(
        {entry.FilePath, snapshotRow(entry.FilePath, entry.ContentHash, *info)});
  };
  auto remove = [&](const std::string& path) { snapshot_changes_.push_back({path, std::nullopt}); };
  std::lock_guard lock(snapshot_mu_);
  if (entry.ChangeType == "create" || entry.ChangeType == "modify") {
    upsert();
  } else if (entry.ChangeType == "rename") {
    if (!entry.Operation.empty()) remove(entry.Operation);
    upsert();
  } else if (entry.ChangeType == "delete") {
    remove(entry.FilePath);
  }
}

void FileWatcher::noteOwnWrite(const std::string& path, const std::optional<FileInfo>& info,
                               const std::optional<std::string>& content_hash) {
  if (catchup_mgr_ == nullptr) return;
  {
    std::lock_guard lock(snapshot_mu_);
    if (content_hash && info) {
      snapshot_changes_.push_back({path, snapshotRow(path, *content_hash, *info)});
    } else if (!content_hash) {
      snapshot_changes_.push_back({path, std::nullopt});
    }
  }
  flushSnapshotChanges();
}

void FileWatcher::flushSnapshotChanges() {
  // One flush at a time, so that the rows land in the order they were noted.
  std::lock_guard flushing(snapshot_flush_mu_);
  std::vector<CatchupManager::Change> changes;
  {
    std::lock_guard lock(snapshot_mu_);
    changes.swap(snapshot_changes_);
  }
  if (changes.empty() || catchup_mgr_ == nullptr) return;
  if (Status st = catchup_mgr_->ApplySnapshotChanges(base::Context::Background(), changes); !st) {
    logger_.Error(
        "Catchup snapshot update failed",
        {{"filePath", changes.front().path}, {"changes", changes.size()}, {"error", st.error()}});
  }
}

Status CatchupManager::ApplySnapshotChanges(const base::Context& ctx,
                                            const std::vector<Change>& changes) {
  Status result = Ok();
  for (const Change& change : changes) {
    Status st =
        change.row ? UpsertSnapshotEntry(ctx, *change.row) : RemoveSnapshotEntry(ctx, change.path);
    if (!st && result) result = st;
  }
  return result;
}

bool FileWatcher::filePreviouslySeen(const std::string& path) const {
  {
    std::shared_lock lock(known_mu_);
    if (!known_files_.contains(path)) return false;
    if (!unchecked_known_.contains(path)) return true;
  }
  // Found by the arming's walk, which leaves the ignore rules to the first
  // question about the file.
  return !ignore_manager_->ShouldIgnore(absPath(path));
}

void FileWatcher::ensureFileKnown(const std::string& path) {
  std::unique_lock lock(known_mu_);
  known_files_.insert_or_assign(path, clock_->SteadyNow());
  unchecked_known_.erase(path);
}

void FileWatcher::removeKnownFile(const std::string& path) {
  std::unique_lock lock(known_mu_);
  known_files_.erase(path);
  unchecked_known_.erase(path);
}

void FileWatcher::updateKnownFiles(const std::string& path, const std::string& change_type) {
  if (change_type == "delete" || change_type == "rename") {
    removeKnownFile(path);
  } else {
    ensureFileKnown(path);
  }
}

}  // namespace quirn::service
