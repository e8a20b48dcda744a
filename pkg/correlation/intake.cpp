// The roads by which file changes reach a decision: the stream intake, the
// poll loop and the fallback timers, and the per-event decision they share.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "pkg/correlation/engine.h"
#include "pkg/log/log.h"

namespace quirn::correlation {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kComponent = "correlation";

// Event ids appear in the log by their first 8 characters.
std::string_view ShortID(std::string_view id) { return id.substr(0, 8); }

}  // namespace

// Retries back off by doubling from one second: counts 0, 1, 2 and 3 give 1, 2, 4 and 8 seconds,
// up to kMaxFallbackDelay. Only the first wait looks at the event's age.
std::chrono::nanoseconds fallbackDelay(int retry_count, std::chrono::nanoseconds age,
                                       std::chrono::nanoseconds manual_fallback_window) {
  std::chrono::nanoseconds delay = 1s;
  for (int i = 0; i < retry_count; ++i) {
    // Tested before doubling, so the delay never passes the cap and a huge retry count ends the
    // loop early instead of overflowing.
    if (delay * 2 >= kMaxFallbackDelay) {
      delay = kMaxFallbackDelay;
      break;
    }
    delay *= 2;
  }
  // The first timer aims at the end of the manual window, since an earlier look could only find
  // the event still too young. With a window of 30 s and an age of 5 s it waits 25 s; at an age of
  // 29.5 s the one-second minimum stands. The cap does not apply to this wait.
  if (retry_count == 0 && manual_fallback_window > 0ns && manual_fallback_window - age > delay) {
    delay = manual_fallback_window - age;
  }
  return delay;
}

// A ticket for work that Stop must wait for. The stop flag is read and the count raised under one
// lock, so work is either refused or already counted when Stop starts waiting. Callers must test
// the ticket before doing anything.
Engine::Work::Work(Engine& engine) : engine_(engine) {
  std::lock_guard lock(engine_.work_mu_);
  admitted_ = !engine_.stopped_;
  if (admitted_) ++engine_.active_work_;
}

Engine::Work::~Work() {
  // A refused ticket was never counted, so it must not lower the count.
  if (!admitted_) return;
  std::lock_guard lock(engine_.work_mu_);
  if (--engine_.active_work_ == 0) engine_.work_cv_.notify_all();
}

// Shuts down in stages: refuse new work, end Run, drop the timers, wait for admitted work, then
// end the fallback tasks. It must not be called by code that holds a Work ticket, because it would
// wait for that ticket for ever.
void Engine::Stop() {
  {
    std::lock_guard lock(work_mu_);
    stopped_ = true;
  }
  // The same news for code that polls a flag without taking work_mu_, such as the batch loops, the
  // scheduler and the fallback workers.
  stopping_.store(true);
  stop_.second();  // ends Run
  {
    // The flag is already set here, and scheduleManualFallback checks it under this same lock. A
    // timer is therefore either in the map in time to be cleared or not created at all.
    std::lock_guard lock(fallback_mu_);
    for (auto& [id, timer] : fallback_timers_) timer.Timer.Stop();
    fallback_timers_.clear();
  }
  // Drops what is still pending and joins the timer threads; a timer that
  // fired meanwhile starts work that is refused.
  if (timers_) timers_->Stop();
  {
    std::unique_lock lock(work_mu_);
    work_cv_.wait(lock, [this] { return active_work_ == 0; });
  }
  // The fallback tasks end once they see the stop; what they did not take
  // yet would be refused.
  {
    // Taking this lock also closes a gap: a worker that tested the flag before it was set is
    // asleep by the time the lock is free, so the notification below reaches it.
    std::lock_guard lock(fallback_queue_mu_);
    fallback_queue_.clear();
  }
  fallback_queue_cv_.notify_all();
  fallback_tasks_.Wait();
}

// Returns true when the event has no path and the caller should go no further. That holds even if
// marking fails or there is no journal or id to mark with; the failure is only logged.
bool Engine::closePathless(const base::Context& ctx, const journal::Entry& entry) {
  if (!entry.FilePath.empty()) return false;
  log::Warn("Filesystem event without a path, marking it processed",
            {{"component", kComponent}, {"eventId", ShortID(entry.ID)}});
  if (journal_ != nullptr && !entry.ID.empty()) {
    if (auto marked = journal_->MarkProcessed(ctx, entry.ID); !marked) {
      log::Warn(
          "Failed to mark event without a path processed",
          {{"component", kComponent}, {"eventId", ShortID(entry.ID)}, {"error", marked.error()}});
    }
  }
  return true;
}

// Blocks until the caller's context ends or Stop is called. Otherwise it decides one batch at once
// and then one per tick.
void Engine::Run(const base::Context& ctx) {
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  // Links Stop to this run: cancelling stop_ cancels run_ctx, just as the caller's own context
  // does.
  auto on_stop = stop_.first.OnCancel(cancel);

  // With polling off the call still blocks, so whoever runs it sees the same lifetime. The switch
  // is read once; turning polling on later does not start a loop here.
  if (!polling_enabled_.load()) {
    run_ctx.Wait();
    cancel();
    return;
  }

  std::chrono::nanoseconds interval(poll_interval_.load());
  base::Ticker ticker(*timers_, std::chrono::duration_cast<base::Clock::Duration>(interval));
  log::Info("Correlation engine started", {{"component", kComponent}, {"threshold", threshold_}});
  // Changes a killed daemon journalled but never decided have no timer and
  // no outbox message left: they would otherwise wait a whole interval.
  {
    Work work(*this);
    if (work) processUnmatchedEvents(run_ctx);
  }
  for (;;) {
    if (!ticker.C().Receive(run_ctx)) break;
    // A ticket covers one batch, not the wait between ticks, so Stop waits only for a batch that
    // is already under way.
    Work work(*this);
    if (!work) break;
    processUnmatchedEvents(run_ctx);
  }
  log::Info("Correlation engine stopped", {{"component", kComponent}});
  ticker.Stop();
  cancel();
}

// Decides what is still open without waiting out the manual window and without setting timers. One
// ticket is held for the whole run.
void Engine::DecideOpenChanges(const base::Context& ctx) {
  Work work(*this);
  if (!work) return;
  // Batch after batch, until nothing is open or a batch decides nothing
  // (its changes failing or in flight: those stay open for the next engine).
  while (!ctx.Done() && !stopping_.load()) {
    // With a batch size of 100 and 250 distinct changes that all succeed, the passes decide 100,
    // 100, 50 and then 0, which ends the loop. Stopping at 0 also prevents endless passes over
    // changes that keep failing.
    if (processUnmatchedEvents(ctx, /*final_decision=*/true) == 0) break;
  }
}

// Takes one batch of open changes, folds duplicates together and decides the newest of each group.
// The return value counts groups decided, not events fetched; a failed query returns 0.
int Engine::processUnmatchedEvents(const base::Context& ctx, bool final_decision) {
  if (journal_ == nullptr) return 0;
  journal::Filter filter;
  filter.Source = std::string(journal::kSourceFilesystem);
  filter.Matched = false;
  filter.Processed = false;
  filter.OrderBy = "timestamp ASC";
  filter.Limit = batch_size_;
  auto events = journal_->Query(ctx, filter);
  if (!events) {
    // A stop interrupts the query it cancels: that is no failure.
    if (ctx.Done() || stopping_.load()) {
      log::Debug("Correlation query ended by the stop",
                 {{"component", kComponent}, {"error", events.error()}});
      return 0;
    }
    log::Error("Correlation query failure", {{"component", kComponent}, {"error", events.error()}});
    return 0;
  }
  if (events->empty()) return 0;
  log::Info("Fetched unmatched filesystem events",
            {{"component", kComponent}, {"count", static_cast<int64_t>(events->size())}});

  // Groups in the order of their first entry; each keeps query order, so its
  // last entry is its newest.
  std::vector<std::vector<const journal::Entry*>> groups;
  std::map<std::string, size_t> group_of;
  for (const auto& event : *events) {
    if (closePathless(ctx, event)) continue;
    // Two events are duplicates only if path, content hash and change type all agree. Two
    // modifications of a.txt with the same hash form one group; a different hash starts another.
    std::string key = event.FilePath + "::" + event.ContentHash + "::" + event.ChangeType;
    // The index offered for a new key is the current number of groups, which is where the next
    // line places the new group. A known key keeps its old index.
    auto [it, inserted] = group_of.try_emplace(key, groups.size());
    if (inserted) groups.emplace_back();
    // The groups point into the query result, which must stay alive and unchanged until the loop
    // below is done.
    groups[it->second].push_back(&event);
  }

  int suppressed = 0;
  int decided = 0;
  for (const auto& group : groups) {
    // Groups not reached stay open in the journal. A final pass also checks its context here,
    // between groups.
    if (stopping_.load() || (final_decision && ctx.Done())) break;
    const journal::Entry& kept = *group.back();
    // The bound leaves out the last entry: in a group of three, the first two are marked with the
    // third's id, and a group of one marks nothing. A failed mark does not hold up the decision.
    for (size_t i = 0; i + 1 < group.size(); ++i) {
      ++suppressed;
      auto marked =
          journal_->MarkSuppressed(ctx, group[i]->ID, kept.ID, "superseded-by-newer-event");
      if (!marked) {
        log::Warn("Failed to mark suppressed event", {{"component", kComponent},
                                                      {"eventId", ShortID(group[i]->ID)},
                                                      {"error", marked.error()}});
      }
    }
    if (group.size() > 1) {
      log::Info("Suppressed duplicate events",
                {{"component", kComponent},
                 {"suppressedCount", static_cast<int64_t>(group.size() - 1)},
                 {"filePath", kept.FilePath},
                 {"keptEventId", ShortID(kept.ID)}});
    }
    Decision decision = processFilesystemEvent(ctx, kept, final_decision);
    // A Status is true on success, so !decision.Err means there was an error. A file in flight is
    // an expected delay that processFilesystemEvent has already logged at debug level, so it
    // raises no warning.
    if (!decision.Err && !decision.Err.error().Is(ErrFileInFlight)) {
      log::Warn("processFilesystemEvent failed", {{"component", kComponent},
                                                  {"eventId", ShortID(kept.ID)},
                                                  {"error", decision.Err.error()}});
    }
    if (decision.Done) ++decided;
    // Undecided events get a first timer, including those that failed. One that already has a
    // timer keeps it. A final pass sets none, as no later look by this engine is intended.
    if (!decision.Done && decision.Pending && !final_decision) scheduleManualFallback(0, kept);
  }

  log::Info("Processed correlation batch", {{"component", kComponent},
                                            {"events", static_cast<int64_t>(events->size())},
                                            {"groups", static_cast<int64_t>(groups.size())},
                                            {"suppressed", suppressed}});
  return decided;
}

// Decides one delivered change at once. A change that is only too young counts as handled, with a
// timer taking over; failures go back to the caller.
Status Engine::ProcessStreamEvent(const base::Context& ctx, const journal::Entry& entry) {
  if (entry.Source != journal::kSourceFilesystem) return Ok();
  Work work(*this);
  if (!work) return Fail(ErrEngineStopped);
  if (journal_ == nullptr) return Fail("journal not initialised");
  if (closePathless(ctx, entry)) return Ok();
  // Another road decided it while this message waited; older entries of the
  // path were superseded at its first delivery.
  if (entry.ProcessedAt.has_value()) return Ok();

  journal::Filter filter;
  filter.Source = std::string(journal::kSourceFilesystem);
  // Selects by path alone, so a newer change supersedes older open ones here whatever their
  // content, whereas the poll loop groups by hash and type as well.
  filter.FilePath = entry.FilePath;
  filter.Matched = false;
  filter.Processed = false;
  filter.OrderBy = "timestamp ASC, id ASC";
  auto open = journal_->Query(ctx, filter);
  if (!open) {
    return Fail(Wrap(open.error(), fmt::format("query duplicates for {}", entry.FilePath)));
  }

  int suppressed = 0;
  for (const auto& other : *open) {
    if (other.ID == entry.ID) continue;
    if (other.Timestamp > entry.Timestamp) continue;
    // Equal timestamps are ordered by id, so two changes of the same instant cannot each supersede
    // the other. For entry "b" at 12:00:05, an open "a" of that second is suppressed, while "c" of
    // that second and anything later are left alone.
    if (other.Timestamp == entry.Timestamp && other.ID >= entry.ID) continue;
    auto marked = journal_->MarkSuppressed(ctx, other.ID, entry.ID, "superseded-by-stream");
    if (!marked) {
      log::Warn(
          "Failed to suppress duplicate event",
          {{"component", kComponent}, {"eventId", ShortID(other.ID)}, {"error", marked.error()}});
      // The older entry simply stays open; the new change is decided regardless.
      continue;
    }
    ++suppressed;
  }
  if (suppressed > 0) {
    log::Info(
        "Suppressed duplicate events via streaming",
        {{"component", kComponent}, {"suppressed", suppressed}, {"filePath", entry.FilePath}});
  }

  Decision decision = processFilesystemEvent(ctx, entry);
  // This includes a file in flight. No timer is set on this path, so trying again is up to the
  // caller.
  if (!decision.Err) return decision.Err;
  if (!decision.Done && decision.Pending) scheduleManualFallback(0, entry);
  return Ok();
}

// The shared decision. It returns done, or pending without an error when the change is too young,
// or pending with an error when a step failed. A good hint is applied at any age; only manual
// attribution has to wait.
Engine::Decision Engine::processFilesystemEvent(const base::Context& ctx,
                                                const journal::Entry& entry, bool final_decision) {
  if (journal_ == nullptr) return {false, true, Fail("journal not initialised")};
  if (closePathless(ctx, entry)) return {true, false, Ok()};

  journal::Filter filter;
  filter.Source = std::string(journal::kSourceAgent);
  filter.Type = std::string(journal::kTypeProvenanceHint);
  filter.FilePath = entry.FilePath;
  filter.Matched = false;
  // Hints are sought on both sides of the change, as they may be journalled before or after it.
  // With a window of 10 s, a change at 12:00:30 looks from 12:00:20 to 12:00:40.
  auto start = std::chrono::time_point_cast<base::Time::duration>(entry.Timestamp - hint_window_);
  auto end = std::chrono::time_point_cast<base::Time::duration>(entry.Timestamp + hint_window_);
  filter.TimeRange = journal::TimeRange{start, end};
  filter.OrderBy = "timestamp ASC";
  auto hints = journal_->Query(ctx, filter);
  if (!hints) {
    log::Warn("Hint query failed", {{"component", kComponent},
                                    {"filePath", entry.FilePath},
                                    {"sessionId", entry.SessionID},
                                    {"error", hints.error()}});
    return {false, true, Fail(hints.error())};
  }

  BestMatch best;
  if (!hints->empty()) best = findBestMatch(*hints, entry);
  // The threshold itself is enough: with 70, a score of 70 matches and 69 does not.
  if (best.Hint && best.Score >= threshold_) {
    const journal::Entry& hint = *best.Hint;
    log::Info("Correlation match", {{"component", kComponent},
                                    {"eventId", ShortID(entry.ID)},
                                    {"sessionId", hint.SessionID},
                                    {"exchangeId", hint.ExchangeID},
                                    {"score", best.Score}});
    auto matched = applyMatch(ctx, best.Score, entry, hint);
    if (!matched) {
      if (matched.error().Is(ErrFileInFlight)) {
        log::Debug("Deferring correlation match because exchange is in-flight",
                   {{"component", kComponent},
                    {"filePath", entry.FilePath},
                    {"exchangeId", hint.ExchangeID}});
      } else {
        log::Error("Failed to apply correlation match", {{"component", kComponent},
                                                         {"sessionId", hint.SessionID},
                                                         {"exchangeId", hint.ExchangeID},
                                                         {"error", matched.error()}});
      }
      return {false, true, Fail(matched.error())};
    }
    // Cancelled only after the match has been applied, so a failure above leaves a pending timer
    // in place.
    cancelManualFallback(entry.ID);
    return {true, false, Ok()};
  }

  // Too young to be called manual: a hint may still come.
  auto age = clock_->Now() - entry.Timestamp;
  // The limit is inclusive: with a window of 5 s, an age of exactly 5 s still waits. A timestamp
  // ahead of the clock gives a negative age and waits too, while a window of zero means no
  // waiting.
  if (!final_decision && manual_fallback_window_ > 0ns && age <= manual_fallback_window_) {
    return {false, true, Ok()};
  }

  // Reached with hints only when none scored high enough, so the log tells this apart from a
  // change that had no hints at all.
  if (!hints->empty()) {
    log::Info("Correlation timeout, falling back to manual attribution",
              {{"component", kComponent},
               {"eventId", ShortID(entry.ID)},
               {"sessionId", entry.SessionID},
               {"score", best.Hint ? best.Score : 0}});
  }
  auto manual = applyManual(ctx, entry);
  if (!manual) {
    if (manual.error().Is(ErrFileInFlight)) {
      log::Debug("Deferring manual attribution because file is in-flight",
                 {{"component", kComponent}, {"filePath", entry.FilePath}});
    } else {
      log::Error("Failed to apply manual attribution", {{"component", kComponent},
                                                        {"sessionId", entry.SessionID},
                                                        {"filePath", entry.FilePath},
                                                        {"error", manual.error()}});
    }
    return {false, true, Fail(manual.error())};
  }
  cancelManualFallback(entry.ID);
  return {true, false, Ok()};
}

// Keeps at most one timer per event id. The retry count sets the delay and travels with the timer
// until it fires.
void Engine::scheduleManualFallback(int retry_count, const journal::Entry& entry) {
  if (entry.ID.empty()) {
    log::Debug("Skipping fallback schedule: empty event ID", {{"component", kComponent}});
    return;
  }
  // Counts from 0 to kMaxFallbackRetries - 1 get a timer. Giving up does not close the event: it
  // stays open in the journal, where a poll can still find it.
  if (retry_count >= kMaxFallbackRetries) {
    log::Warn("Manual fallback retry limit reached, giving up", {{"component", kComponent},
                                                                 {"eventId", ShortID(entry.ID)},
                                                                 {"filePath", entry.FilePath},
                                                                 {"retries", retry_count}});
    return;
  }
  auto delay = fallbackDelay(retry_count, clock_->Now() - entry.Timestamp, manual_fallback_window_);

  std::lock_guard lock(fallback_mu_);
  if (stopping_.load()) return;
  if (fallback_timers_.contains(entry.ID)) {
    log::Debug(
        "Fallback timer already scheduled",
        {{"component", kComponent}, {"eventId", ShortID(entry.ID)}, {"filePath", entry.FilePath}});
    return;
  }
  // Tells this timer from a later one for the same event, so a job that ran late does not remove
  // its successor's entry.
  uint64_t generation = next_generation_++;
  // The callback outlives this call and the caller's entry, so it carries its own copy of the id.
  std::string id = entry.ID;
  // The timer thread only hands the work to a task, so one slow decision
  // never holds back the other timers. Stop joins both before the engine goes.
  base::Timer timer = timers_->After(std::chrono::duration_cast<base::Clock::Duration>(delay),
                                     [this, id, generation, retry_count] {
                                       queueFallback({id, generation, retry_count});
                                     });
  // Still under the lock that reprocessForManual takes first, so even a timer that fires at once
  // finds its entry in place.
  fallback_timers_[entry.ID] = FallbackTimer{timer, generation, delay, retry_count};
  log::Debug("Scheduled fallback timer", {{"component", kComponent},
                                          {"eventId", ShortID(entry.ID)},
                                          {"filePath", entry.FilePath},
                                          {"delay", delay},
                                          {"retryCount", retry_count}});
}

// Runs on the timer thread and only queues. Whether to start a worker is settled under the lock,
// but the spawn or the wake-up happens after it is released.
void Engine::queueFallback(FallbackJob job) {
  bool start = false;
  {
    std::lock_guard lock(fallback_queue_mu_);
    if (stopping_.load()) return;  // its work would be refused
    fallback_queue_.push_back(std::move(job));
    // Workers are started on demand: with one busy worker and none idle, a second is started if
    // the limit allows. At the limit the job waits until a worker comes back for it.
    if (fallback_idle_ == 0 && fallback_workers_ < kFallbackWorkers) {
      // Counted here and not in the worker, so two calls in quick succession cannot both take the
      // last free place.
      ++fallback_workers_;
      start = true;
    }
  }
  if (start) {
    fallback_tasks_.Spawn([this](const base::Context& ctx) { drainFallbacks(ctx); });
  } else {
    fallback_queue_cv_.notify_one();
  }
}

void Engine::drainFallbacks(const base::Context& ctx) {
  auto wake = ctx.OnCancel([this] {
    { std::lock_guard lock(fallback_queue_mu_); }
    fallback_queue_cv_.notify_all();
  });
  std::unique_lock lock(fallback_queue_mu_);
  for (;;) {
    // Raised before the wait and lowered after it, both under the lock, so the count takes in only
    // workers that are ready for a job.
    ++fallback_idle_;
    fallback_queue_cv_.wait(
        lock, [&] { return !fallback_queue_.empty() || stopping_.load() || ctx.Done(); });
    --fallback_idle_;
    // Stopping wins over queued jobs, which are left where they are. The loop exits with the lock
    // held, as the count below it needs.
    if (stopping_.load() || ctx.Done()) break;
    FallbackJob job = std::move(fallback_queue_.front());
    fallback_queue_.pop_front();
    // Released while the job runs, so timers can queue more and other workers can take them
    // meanwhile.
    lock.unlock();
    reprocessForManual(job.id, job.generation, job.retry_count);
    lock.lock();
  }
  --fallback_workers_;
}

// Takes a second look at one event after its timer fired. Only the id came with the job, so the
// event is read afresh and may turn out to be decided already.
void Engine::reprocessForManual(const std::string& event_id, uint64_t generation, int retry_count) {
  log::Debug(
      "Fallback timer fired",
      {{"component", kComponent}, {"eventId", ShortID(event_id)}, {"retryCount", retry_count}});
  {
    // The entry has to go before the decision, since scheduleManualFallback refuses an event that
    // still has one and the retry below would be lost.
    std::lock_guard lock(fallback_mu_);
    auto it = fallback_timers_.find(event_id);
    // If this job has generation 4 and the map now holds 7, the newer timer stays. The job itself
    // goes on either way.
    if (it != fallback_timers_.end() && it->second.Generation == generation) {
      fallback_timers_.erase(it);
    }
  }
  Work work(*this);
  if (!work || journal_ == nullptr) return;

  // The work hangs on no caller's context, so the timeout is what limits it; Stop waits for it
  // through the ticket. Each return path below cancels the context.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kFallbackWorkTimeout);
  journal::Filter filter;
  filter.IDs = {event_id};
  filter.OrderBy = "timestamp ASC";
  auto rows = journal_->Query(ctx, filter);
  if (!rows) {
    log::Warn("Manual fallback requery failed",
              {{"component", kComponent}, {"eventId", ShortID(event_id)}, {"error", rows.error()}});
    cancel();
    return;
  }
  if (rows->empty()) {
    log::Debug("Fallback aborted: event not found",
               {{"component", kComponent}, {"eventId", ShortID(event_id)}});
    cancel();
    return;
  }
  const journal::Entry entry = rows->front();
  // The stream or a poll may have decided the event while the timer ran or the job was queued.
  if (entry.ProcessedAt.has_value()) {
    log::Debug(
        "Fallback aborted: event already processed",
        {{"component", kComponent}, {"eventId", ShortID(event_id)}, {"filePath", entry.FilePath}});
    cancel();
    return;
  }

  log::Debug("Fallback reprocessing event", {{"component", kComponent},
                                             {"eventId", ShortID(event_id)},
                                             {"filePath", entry.FilePath},
                                             {"retryCount", retry_count}});
  Decision decision = processFilesystemEvent(ctx, entry);
  cancel();
  if (!decision.Err) {
    // A file in flight is retried without a warning. The higher count lengthens the wait: after a
    // first timer, count 1 gives 2 s, or the cap if that is lower.
    if (decision.Err.error().Is(ErrFileInFlight)) {
      log::Debug("Fallback deferred: file in-flight", {{"component", kComponent},
                                                       {"eventId", ShortID(event_id)},
                                                       {"filePath", entry.FilePath}});
      scheduleManualFallback(retry_count + 1, entry);
      return;
    }
    log::Warn("Manual fallback reprocess failed", {{"component", kComponent},
                                                   {"eventId", ShortID(event_id)},
                                                   {"error", decision.Err.error()}});
  }
  // Other failures arrive here too, as they are also marked pending, so they are retried on the
  // same schedule until the retry limit.
  if (!decision.Done && decision.Pending) {
    log::Debug("Fallback rescheduling: not yet matched", {{"component", kComponent},
                                                          {"eventId", ShortID(event_id)},
                                                          {"filePath", entry.FilePath},
                                                          {"retryCount", retry_count + 1}});
    scheduleManualFallback(retry_count + 1, entry);
    return;
  }
  if (decision.Done) {
    log::Debug(
        "Fallback completed successfully",
        {{"component", kComponent}, {"eventId", ShortID(event_id)}, {"filePath", entry.FilePath}});
  }
}

}  // namespace quirn::correlation
