#include "pkg/base/timer.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace quirn::base {
namespace internal {

struct TimerEntry {
  std::function<void()> fn;  // set once, before the entry is armed
  Clock::Duration period{};  // positive for a ticker
  // The rest is guarded by the service's mutex.
  bool armed = false;         // in `pending`
  bool in_flight = false;     // a ticker's callback is queued or running
  bool tick_pending = false;  // a ticker ticked again meanwhile
  bool cancelled = false;     // a stopped ticker: queued callbacks are skipped
  Clock::SteadyTime when{};
  uint64_t seq = 0;
};

struct TimerServiceState {
  using Key = std::pair<Clock::SteadyTime, uint64_t>;

  explicit TimerServiceState(Clock& c) : clock(c) {}

  Clock& clock;
  std::mutex mu;
  std::condition_variable idle_cv;  // the timer thread, while nothing is pending
  std::condition_variable work_cv;  // the worker
  std::map<Key, std::shared_ptr<TimerEntry>> pending;
  std::deque<std::shared_ptr<TimerEntry>> ready;
  uint64_t next_seq = 1;
  bool stopping = false;
  bool joined = false;
  // Set while the timer thread waits on the clock for `waiting_until`;
  // `wake` ends that wait early.
  bool waiting = false;
  Clock::SteadyTime waiting_until{};
  CancelFunc wake;
  // Started with the first timer: a service that never arms one (a client
  // that never syncs a document, say) costs no threads, and building one
  // does not start two threads beside whatever its owner starts next.
  std::jthread timer_thread;
  std::jthread worker_thread;

  void StartLocked() {
    if (timer_thread.joinable()) return;
    // Both threads are joined by Stop before the state is released.
    timer_thread = std::jthread([this] { RunTimers(); });
    worker_thread = std::jthread([this] { RunCallbacks(); });
  }

  void ArmLocked(const std::shared_ptr<TimerEntry>& entry, Clock::SteadyTime when) {
    StartLocked();
    entry->when = when;
    entry->seq = next_seq++;
    entry->armed = true;
    pending.emplace(Key{when, entry->seq}, entry);
    // The timer thread must look again when this timer is due before the one
    // it waits for, or when it waits for none.
    if (!waiting) {
      idle_cv.notify_one();
    } else if (when < waiting_until && wake) {
      wake();
      wake = nullptr;
    }
  }

  bool DisarmLocked(TimerEntry& entry) {
    if (!entry.armed) return false;
    pending.erase(Key{entry.when, entry.seq});
    entry.armed = false;
    return true;
  }

  void RunTimers() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (pending.empty()) {
        idle_cv.wait(lock);
        continue;
      }
      auto now = clock.SteadyNow();
      auto first = pending.begin();
      auto when = first->first.first;
      if (when > now) {
        // WaitUntil takes a context only; a fresh one per wait lets a new
        // earlier timer or Stop interrupt it.
        auto [ctx, cancel] = WithCancel(Context::Background());
        waiting = true;
        waiting_until = when;
        wake = cancel;
        lock.unlock();
        (void)clock.WaitUntil(ctx, when);
        lock.lock();
        waiting = false;
        wake = nullptr;
        continue;
      }
      std::shared_ptr<TimerEntry> entry = first->second;
      pending.erase(first);
      entry->armed = false;
      if (entry->period > Clock::Duration::zero()) {
        // The first whole period after now, keeping the ticker's phase.
        auto behind = now - when;
        ArmLocked(entry, when + entry->period * (behind / entry->period + 1));
        if (entry->in_flight) {
          entry->tick_pending = true;
          continue;
        }
        entry->in_flight = true;
      }
      ready.push_back(std::move(entry));
      work_cv.notify_one();
    }
  }

  void RunCallbacks() {
    std::unique_lock lock(mu);
    for (;;) {
      work_cv.wait(lock, [&] { return !ready.empty() || stopping; });
      if (ready.empty()) return;  // stopping, and every fired callback ran
      std::shared_ptr<TimerEntry> entry = std::move(ready.front());
      ready.pop_front();
      if (entry->cancelled) continue;
      lock.unlock();
      entry->fn();
      lock.lock();
      // Ticks that came during the call make one more call, at once, so a
      // tick after the callback's last action is never lost.
      while (entry->tick_pending && !entry->cancelled) {
        entry->tick_pending = false;
        lock.unlock();
        entry->fn();
        lock.lock();
      }
      entry->in_flight = false;
    }
  }
};

}  // namespace internal

bool Timer::Stop() {
  auto service = service_.lock();
  if (!service || !entry_) return false;
  std::lock_guard lock(service->mu);
  return service->DisarmLocked(*entry_);
}

bool Timer::Reset(Clock::Duration d) {
  auto service = service_.lock();
  if (!service || !entry_) return false;
  auto when = service->clock.SteadyNow() + d;
  std::lock_guard lock(service->mu);
  if (service->stopping) return false;
  bool was_pending = service->DisarmLocked(*entry_);
  service->ArmLocked(entry_, when);
  return was_pending;
}

TimerService::TimerService(Clock& clock)
    : clock_(clock), state_(std::make_shared<internal::TimerServiceState>(clock)) {}

TimerService::~TimerService() { Stop(); }

Timer TimerService::After(Clock::Duration d, std::function<void()> fn) {
  auto entry = std::make_shared<internal::TimerEntry>();
  entry->fn = std::move(fn);
  auto when = clock_.SteadyNow() + d;
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return Timer();
  state_->ArmLocked(entry, when);
  return Timer(state_, std::move(entry));
}

void TimerService::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->joined) return;
    state_->joined = true;
    state_->stopping = true;
    for (auto& [key, entry] : state_->pending) entry->armed = false;
    state_->pending.clear();
    if (state_->wake) state_->wake();
    state_->wake = nullptr;
  }
  state_->idle_cv.notify_all();
  state_->work_cv.notify_all();
  // Not started when no timer was ever armed; none starts once stopping.
  if (state_->timer_thread.joinable()) state_->timer_thread.join();
  if (state_->worker_thread.joinable()) state_->worker_thread.join();
}

Ticker::Ticker(TimerService& timers, Clock::Duration period) : Ticker(timers, period, nullptr) {}

Ticker::Ticker(TimerService& timers, Clock::Duration period, std::function<void()> fn)
    : ticks_(std::make_shared<Channel<Time>>(1)), service_(timers.state_) {
  if (!fn) {
    std::weak_ptr<Channel<Time>> weak = ticks_;
    Clock* clock = &timers.clock();  // outlives the service's worker
    fn = [weak, clock] {
      if (auto ticks = weak.lock()) ticks->TryPush(clock->Now());
    };
  }
  entry_ = std::make_shared<internal::TimerEntry>();
  entry_->fn = std::move(fn);
  entry_->period = period;
  if (period <= Clock::Duration::zero()) return;  // never ticks
  auto when = timers.clock().SteadyNow() + period;
  std::lock_guard lock(timers.state_->mu);
  if (!timers.state_->stopping) timers.state_->ArmLocked(entry_, when);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  if (auto service = service_.lock()) {
    std::lock_guard lock(service->mu);
    service->DisarmLocked(*entry_);
    entry_->cancelled = true;
  }
  ticks_->Close();
}

}  // namespace quirn::base
