/*
 * Keeps two time-stamped tables keyed by path: one of announced writes and removals, one of
 * changes seen in the file system. In the first, an announcement goes through Put, and a later
 * question hashes the event's content and compares it with the stored hash, or falls back on
 * elapsed time when there is no content. A background thread, started by the constructor, drops
 * old entries from that table until Stop ends it. The second table has no thread and shrinks when
 * its owner calls Cleanup. Lookups take a shared lock and changes an exclusive one.
 */
#include "pkg/service/watcher/skip_list.h"

#include "pkg/base/hash.h"

namespace quirn::service {
namespace {

// The pointer made for a null clock has a deleter that does nothing, because the object behind it
// is not owned here.
std::shared_ptr<base::Clock> OrRealClock(std::shared_ptr<base::Clock> clock) {
  if (clock) return clock;
  // The real clock lives for the process.
  return std::shared_ptr<base::Clock>(&base::RealClock(), [](base::Clock*) {});
}

}  // namespace

// The thread starts in the body, once all members are built, since SweepLoop uses the clock, the
// lock and the table at once.
SkipList::SkipList(std::shared_ptr<base::Clock> clock) : clock_(OrRealClock(std::move(clock))) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_sweep_ = std::move(cancel);
  sweeper_ = std::thread([this, ctx = std::move(ctx)] { SweepLoop(ctx); });
}

SkipList::~SkipList() { Stop(); }

// Cancelling must come before the join: SweepLoop ends when WaitUntil returns false, so a join
// alone would wait forever. A second caller blocks on the lock until the first has joined, then
// finds nothing joinable.
void SkipList::Stop() {
  std::lock_guard lock(stop_mu_);
  if (cancel_sweep_) cancel_sweep_();
  if (sweeper_.joinable()) sweeper_.join();
}

void SkipList::SweepLoop(const base::Context& ctx) {
  // A ticker: every interval after the start, whatever a sweep took.
  auto next = clock_->SteadyNow() + kSweepInterval;
  while (clock_->WaitUntil(ctx, next)) {
    Sweep();
    next += kSweepInterval;
  }
}

void SkipList::Sweep() {
  const auto now = clock_->SteadyNow();
  std::unique_lock lock(mu_);
  // With the 2 s window an entry stays at exactly 62 s and goes at the first sweep after that.
  std::erase_if(entries_, [&](const auto& item) {
    const SkipEntry& e = item.second;
    return now - e.SteadyTimestamp > e.SkipDuration + kSweepGrace;
  });
}

void SkipList::Put(std::string_view path, std::string hash, base::Clock::Duration window,
                   bool removal) {
  SkipEntry entry;
  entry.Path = std::string(path);
  entry.ContentHash = std::move(hash);
  entry.SkipDuration = window;
  entry.Removal = removal;
  // The times are read under the lock, so of two announcements for one path the one that stays
  // also has the later stamp.
  std::unique_lock lock(mu_);
  entry.Timestamp = clock_->Now();
  entry.SteadyTimestamp = clock_->SteadyNow();
  entries_.insert_or_assign(entry.Path, std::move(entry));
}

void SkipList::Add(std::string_view path, std::optional<std::string_view> content) {
  AddWithDuration(path, content, default_skip_duration_);
}

void SkipList::AddPath(std::string_view path) {
  Put(path, std::string(), default_skip_duration_, true);
}

void SkipList::AddWithDuration(std::string_view path, std::optional<std::string_view> content,
                               base::Clock::Duration window) {
  Put(path, base::Md5Hex(content.value_or(std::string_view())), window, !content.has_value());
}

bool SkipList::ShouldSkip(std::string_view path, std::optional<std::string_view> content) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return false;
  const SkipEntry& e = it->second;
  // Only the announced content is the daemon's own: whatever else is there,
  // a moment after the write or not, the user put there.
  if (!content) {
    return e.Removal && clock_->SteadyNow() - e.SteadyTimestamp < e.SkipDuration;
  }
  // An MD5 text is never empty, so the answer would be the same without this line; it saves
  // hashing the content.
  if (e.ContentHash.empty()) return false;
  return base::Md5Hex(*content) == e.ContentHash;
}

void SkipList::Remove(std::string_view path) {
  std::unique_lock lock(mu_);
  // Erasing by iterator lets the lookup use the view as it is, without building a string.
  if (auto it = entries_.find(path); it != entries_.end()) entries_.erase(it);
}

size_t SkipList::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::shared_ptr<SkipList> NewSkipList(std::shared_ptr<base::Clock> clock) {
  return std::make_shared<SkipList>(std::move(clock));
}

LocalChangeTracker::LocalChangeTracker(std::shared_ptr<base::Clock> clock)
    : clock_(OrRealClock(std::move(clock))) {}

void LocalChangeTracker::RecordLocalChange(std::string_view path) {
  std::unique_lock lock(mu_);
  const Change change{clock_->Now(), clock_->SteadyNow()};
  if (auto it = changes_.find(path); it != changes_.end()) {
    it->second = change;
  } else {
    changes_.emplace(std::string(path), change);
  }
}

bool LocalChangeTracker::HasRecentLocalChange(std::string_view path,
                                              base::Clock::Duration window) const {
  std::shared_lock lock(mu_);
  auto it = changes_.find(path);
  if (it == changes_.end()) return false;
  return clock_->SteadyNow() - it->second.steady < window;
}

void LocalChangeTracker::Cleanup(base::Clock::Duration max_age) {
  std::unique_lock lock(mu_);
  const auto cutoff = clock_->SteadyNow() - max_age;
  std::erase_if(changes_, [&](const auto& item) { return item.second.steady < cutoff; });
}

size_t LocalChangeTracker::Size() const {
  std::shared_lock lock(mu_);
  return changes_.size();
}

std::shared_ptr<LocalChangeTracker> NewLocalChangeTracker(std::shared_ptr<base::Clock> clock) {
  return std::make_shared<LocalChangeTracker>(std::move(clock));
}

}  // namespace quirn::service
