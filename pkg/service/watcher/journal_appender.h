// The file watcher's road into the journal: entries are appended in the
// order they were handed over, each with up to three attempts, while the
// caller never waits. One ordered queue keeps a file's changes (and a rename
// after the earlier changes of its old path) in the order they happened, so
// the outbox, read in id order, replays them in that order too; SQLite has
// one writer at a time, so concurrent appends would gain nothing. With an
// outbox writer, the entries queued behind the one being written go in
// together: one transaction for the lot (group commit), each entry in a
// savepoint, so an entry that fails is retried alone and the order holds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/journal/entry.h"
#include "pkg/journal/journal.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/log/log.h"

namespace quirn::service {

class JournalAppender {
 public:
  static constexpr int kMaxAttempts = 3;
  static constexpr base::Clock::Duration kAttemptTimeout = std::chrono::seconds(15);
  // The wait after attempt n is n times this.
  static constexpr base::Clock::Duration kRetryStep = std::chrono::milliseconds(500);
  // Entries written in one transaction at most.
  static constexpr size_t kMaxBatch = 256;

  // Appends through `writer` when there is one, else through `journal`.
  // Deadlines and waits read `clock`. `after_group`, when set, runs on the
  // appender's thread after the callbacks of each group taken from the
  // queue, before the appender counts as idle again.
  JournalAppender(std::shared_ptr<journal::Journal> journal,
                  std::shared_ptr<journal::OutboxWriter> writer, std::shared_ptr<base::Clock> clock,
                  log::Logger logger, std::function<void()> after_group = nullptr);
  // Shutdown().
  ~JournalAppender();
  JournalAppender(const JournalAppender&) = delete;
  JournalAppender& operator=(const JournalAppender&) = delete;

  // Queues a copy of `entry`; `on_appended` runs on the appender's thread
  // once the entry is in the journal (never when every attempt failed).
  void Enqueue(journal::Entry entry, std::function<void()> on_appended = nullptr);

  // Waits until every entry handed over has been appended or given up, or
  // until `timeout` of the clock has passed; true when nothing is left.
  bool WaitIdle(base::Clock::Duration timeout);
  bool Idle() const;

  // Ends the work at once: an attempt or a wait under way is cut short and
  // entries still queued are dropped (and counted in a warning). Idempotent.
  void Shutdown();

 private:
  struct Job {
    journal::Entry entry;
    std::function<void()> on_appended;
  };

  void Run();
  void Append(const Job& job);
  // Appends `jobs` in order: together while they go through, the first one
  // that fails alone with its retries, then the rest together again.
  void AppendGroup(std::vector<Job>& jobs);
  // One attempt under its own deadline on the clock.
  Status Attempt(const journal::Entry& entry, bool* timed_out);
  Status AttemptWith(const std::function<Status(const base::Context&)>& fn, bool* timed_out);
  void NotifyIdleLocked();

  const std::shared_ptr<journal::Journal> journal_;
  const std::shared_ptr<journal::OutboxWriter> writer_;
  const std::shared_ptr<base::Clock> clock_;
  const log::Logger logger_;
  const std::function<void()> after_group_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<Job> queue_;
  bool busy_ = false;      // the worker holds a job taken from the queue
  bool stopping_ = false;  // Shutdown was called
  // Wakes the callers of WaitIdle when the queue runs dry.
  std::map<uint64_t, base::CancelFunc> idle_waiters_;
  uint64_t next_waiter_ = 0;

  std::pair<base::Context, base::CancelFunc> work_ctx_;
  std::mutex shutdown_mu_;
  std::thread worker_;
};

}  // namespace quirn::service
