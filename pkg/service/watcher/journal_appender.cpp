/*
 * Appends journal entries on one worker thread, so that callers of Enqueue do not wait for the
 * write. The worker takes entries from the queue in order, as a group when there is an outbox
 * writer, and falls back to single appends with retries for an entry that fails. Each attempt has
 * a deadline, and shutdown cancels the attempt under way. The queue, the busy and stopping flags
 * and the idle waiters are shared under mu_, which is released while entries are written and
 * callbacks run.
 */
#include "pkg/service/watcher/journal_appender.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace quirn::service {

// The worker starts in the body, after all the initialisers, because Run uses those members at
// once.
JournalAppender::JournalAppender(std::shared_ptr<journal::Journal> journal,
                                 std::shared_ptr<journal::OutboxWriter> writer,
                                 std::shared_ptr<base::Clock> clock, log::Logger logger,
                                 std::function<void()> after_group)
    : journal_(std::move(journal)),
      writer_(std::move(writer)),
      clock_(std::move(clock)),
      logger_(std::move(logger)),
      after_group_(std::move(after_group)),
      work_ctx_(base::WithCancel(base::Context::Background())) {
  worker_ = std::thread([this] { Run(); });
}

JournalAppender::~JournalAppender() { Shutdown(); }

// on_appended runs on the worker thread once the entry is written. It is not called for an entry
// that is dropped, whether here, at shutdown or after the last retry.
void JournalAppender::Enqueue(journal::Entry entry, std::function<void()> on_appended) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      logger_.Warn("Journal entry dropped: appender stopped", {{"filePath", entry.FilePath}});
      return;
    }
    queue_.push_back(Job{std::move(entry), std::move(on_appended)});
  }
  work_cv_.notify_one();
}

bool JournalAppender::Idle() const {
  std::lock_guard lock(mu_);
  // Entries being written have left the queue already, so an empty queue alone does not mean idle.
  return queue_.empty() && !busy_;
}

bool JournalAppender::WaitIdle(base::Clock::Duration timeout) {
  const auto deadline = clock_->SteadyNow() + timeout;
  // Idle may be announced and then ended by a new entry before this waiter
  // looks again (another thread's timer hands one over): wait again until
  // the queue is really empty or the time is up.
  for (;;) {
    // Read before the queue is looked at, so a queue that empties just at the deadline still
    // counts as idle.
    const bool expired = clock_->SteadyNow() >= deadline;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() && !busy_) return true;
      if (expired) return false;
      id = next_waiter_++;
      // Registered under the same lock as the idle check. The worker cannot become idle between
      // the two, so no wake-up is lost.
      idle_waiters_.emplace(id, cancel);
    }
    (void)clock_->WaitUntil(ctx, deadline);
    std::lock_guard lock(mu_);
    // Needed after a timeout; when the worker woke this waiter, the map was already cleared and
    // this does nothing.
    idle_waiters_.erase(id);
  }
}

// The caller holds mu_. Cancelling a waiter's context ends its WaitUntil early.
void JournalAppender::NotifyIdleLocked() {
  for (auto& [id, cancel] : idle_waiters_) cancel();
  idle_waiters_.clear();
}

// May be called again, as the destructor does: shutdown_mu_ lets one caller join at a time, and
// the next finds nothing to join. Not for use from a callback, which runs on the worker and would
// have it join itself.
void JournalAppender::Shutdown() {
  std::lock_guard shutdown_lock(shutdown_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_ctx_.second();
  work_cv_.notify_all();
  // Joined without mu_, which the worker needs to see stopping_ and leave.
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(mu_);
  busy_ = false;
  if (!queue_.empty()) {
    logger_.Warn("Journal entries dropped at shutdown", {{"count", queue_.size()}});
    queue_.clear();
  }
  // Waiters now find an empty queue and WaitIdle returns true, even if entries were dropped.
  NotifyIdleLocked();
}

void JournalAppender::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping comes before the entries still queued, which Shutdown then counts and drops.
    if (stopping_) return;
    std::vector<Job> jobs;
    // The queue is not empty here. Groups need the outbox writer; without it entries go one by
    // one.
    const size_t take = writer_ != nullptr ? std::min(queue_.size(), kMaxBatch) : 1;
    jobs.reserve(take);
    for (size_t i = 0; i < take; ++i) {
      jobs.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Set under the lock that took the entries out, so Idle cannot see a gap between the two.
    busy_ = true;
    lock.unlock();
    if (jobs.size() == 1) {
      Append(jobs.front());
    } else {
      AppendGroup(jobs);
    }
    // Called without the lock and before busy_ is cleared, so an idle waiter returns after it; it
    // also runs when appends failed.
    if (after_group_) after_group_();
    lock.lock();
    busy_ = false;
    if (queue_.empty()) NotifyIdleLocked();
  }
}

// Works through the group from next on. With five jobs and two appended by the batch, the third
// goes through Append and the last two form a new batch.
void JournalAppender::AppendGroup(std::vector<Job>& jobs) {
  size_t next = 0;
  while (next < jobs.size()) {
    if (work_ctx_.first.Done()) {
      logger_.Warn("Journal entries dropped at shutdown", {{"count", jobs.size() - next}});
      return;
    }
    if (jobs.size() - next == 1) {
      Append(jobs[next]);
      return;
    }
    std::vector<const journal::Entry*> entries;
    entries.reserve(jobs.size() - next);
    // The pointers stay good because jobs is not resized while the batch runs.
    for (size_t i = next; i < jobs.size(); ++i) entries.push_back(&jobs[i].entry);
    journal::OutboxWriter::BatchResult result;
    bool timed_out = false;
    (void)AttemptWith(
        [&](const base::Context& ctx) -> Status {
          result = writer_->AppendBatch(ctx, entries);
          return result.failure;
        },
        &timed_out);
    // The entries appended are the first ones of the batch, so their callbacks run in queue order.
    for (size_t i = 0; i < result.appended; ++i) {
      const Job& job = jobs[next + i];
      logger_.Debug("Journal entry appended",
                    {{"filePath", job.entry.FilePath}, {"entryID", job.entry.ID}});
      if (job.on_appended) job.on_appended();
    }
    next += result.appended;
    if (next < jobs.size()) {
      // The one that failed (or all, when the commit did) goes alone, with
      // the attempts and waits of a single append; the rest follow it.
      if (work_ctx_.first.Done()) continue;
      Append(jobs[next]);
      // Moves on even if Append gave up, so one bad entry does not hold back the rest.
      ++next;
    }
  }
}

Status JournalAppender::Attempt(const journal::Entry& entry, bool* timed_out) {
  if (writer_ == nullptr && journal_ == nullptr) return Fail(Error("journal not initialised"));
  return AttemptWith(
      [&](const base::Context& ctx) {
        return journal::AppendWithOutbox(ctx, writer_.get(), *journal_, entry);
      },
      timed_out);
}

// Runs fn under a context that ends at the deadline or at shutdown. timed_out is set only when fn
// failed and the deadline had passed.
Status JournalAppender::AttemptWith(const std::function<Status(const base::Context&)>& fn,
                                    bool* timed_out) {
  if (clock_.get() == &base::RealClock()) {
    // On the real clock the process's deadline service ends the attempt: no
    // thread of its own for every group appended.
    auto [attempt_ctx, cancel_attempt] = base::WithTimeout(
        work_ctx_.first,
        std::chrono::duration_cast<base::Context::Clock::duration>(kAttemptTimeout));
    Status status = fn(attempt_ctx);
    *timed_out = !status && attempt_ctx.Done() && !work_ctx_.first.Done();
    cancel_attempt();
    return status;
  }
  auto [attempt_ctx, cancel_attempt] = base::WithCancel(work_ctx_.first);
  // Any other clock (a test's) measures the deadline itself, so a second
  // thread waits for it and cuts the attempt short; it ends as soon as the
  // attempt does.
  auto [watch_ctx, end_watch] = base::WithCancel(base::Context::Background());
  const auto deadline = clock_->SteadyNow() + kAttemptTimeout;
  std::atomic<bool> expired{false};
  std::thread watch([&, watch_ctx = watch_ctx, cancel_attempt = cancel_attempt] {
    if (clock_->WaitUntil(watch_ctx, deadline)) {
      expired = true;
      cancel_attempt();
    }
  });

  Status status = fn(attempt_ctx);
  // Wakes the watching thread first; otherwise the join would last until the deadline.
  end_watch();
  watch.join();
  *timed_out = !status && expired.load();
  return status;
}

void JournalAppender::Append(const Job& job) {
  const journal::Entry& entry = job.entry;
  Error last;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    bool timed_out = false;
    Status status = Attempt(entry, &timed_out);
    if (status) {
      logger_.Debug("Journal entry appended",
                    {{"filePath", entry.FilePath}, {"entryID", entry.ID}});
      if (job.on_appended) job.on_appended();
      return;
    }
    // The failure comes from the cancelled context, so it is neither logged nor retried.
    if (work_ctx_.first.Done()) return;  // shutting down
    if (timed_out) {
      // Names the deadline as the cause in place of the error that the cut-short attempt returned.
      last = Error(base::ErrDeadlineExceeded);
      logger_.Warn(
          "Journal append timed out, retrying",
          {{"filePath", entry.FilePath}, {"attempt", attempt}, {"timeout", kAttemptTimeout}});
    } else {
      last = status.error();
      logger_.Warn("Journal append failed, retrying",
                   {{"filePath", entry.FilePath}, {"attempt", attempt}, {"error", last}});
    }
    if (attempt < kMaxAttempts) {
      // The wait grows by one step each time: one after the first failure, two after the second.
      // Shutdown ends it early.
      if (!clock_->SleepFor(work_ctx_.first, kRetryStep * attempt)) return;
    }
  }
  logger_.Error("Failed to append journal entry after retries",
                {{"filePath", entry.FilePath}, {"attempts", kMaxAttempts}, {"error", last}});
}

}  // namespace quirn::service
