// Timers on a Clock: one thread waits for the next due timer and hands its
// callback to a worker thread, so a slow callback never delays the others' firing.
#pragma once

#include <functional>
#include <memory>

#include "pkg/base/channel.h"
#include "pkg/base/clock.h"

namespace quirn::base {

namespace internal {
struct TimerServiceState;
struct TimerEntry;
}  // namespace internal

// A handle on one pending callback. Copies share the timer; a default one is
// inert. Safe to use after its service stopped (it then does nothing).
class Timer {
 public:
  Timer() = default;

  // Prevents the callback from running. True when this stopped a pending
  // timer; false when it had already fired (its callback runs or ran) or was
  // stopped before.
  bool Stop();
  // Schedules the callback to run `d` from now, whether it is pending, fired
  // or stopped. True when it was still pending.
  bool Reset(Clock::Duration d);

 private:
  friend class TimerService;
  Timer(std::weak_ptr<internal::TimerServiceState> service,
        std::shared_ptr<internal::TimerEntry> entry)
      : service_(std::move(service)), entry_(std::move(entry)) {}

  std::weak_ptr<internal::TimerServiceState> service_;
  std::shared_ptr<internal::TimerEntry> entry_;
};

class TimerService {
 public:
  // `clock` must outlive the service.
  explicit TimerService(Clock& clock = RealClock());
  // Stop()s the service.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs `fn` once on the service's worker thread, `d` from now. Callbacks
  // run one at a time in firing order and should not block for long. On a
  // stopped service `fn` never runs and the handle is inert.
  Timer After(Clock::Duration d, std::function<void()> fn);

  // Drops pending timers, lets the worker finish the callbacks that already
  // fired, and joins both threads. Idempotent. Must not be called from a
  // callback.
  void Stop();

  Clock& clock() const { return clock_; }

 private:
  friend class Ticker;

  Clock& clock_;
  std::shared_ptr<internal::TimerServiceState> state_;
};

// Periodic ticks on a TimerService: every `period` of the service's clock.
// When the clock jumps over several periods (or the process falls behind),
// the missed ticks are dropped and the next tick is the first whole period
// after the present; ticks keep to the original phase. A period that is not
// positive never ticks.
class Ticker {
 public:
  // Ticks into C() with the clock's wall time. The channel holds one tick; a
  // tick is dropped while the previous one is unread, so a slow reader never
  // builds a backlog.
  Ticker(TimerService& timers, Clock::Duration period);
  // Calls `fn` on the service's worker thread for each tick. Ticks that come
  // while the previous call still runs merge into one call made when it returns.
  Ticker(TimerService& timers, Clock::Duration period, std::function<void()> fn);
  // Stop()s the ticker.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // The ticks of a ticker made without a callback; one with a callback
  // leaves it empty.
  Channel<Time>& C() { return *ticks_; }

  // Ends the ticks and closes C(), so a receiver blocked on it wakes with
  // ErrChannelClosed after the last unread tick. No callback starts after
  // Stop returns; one already running may still finish. Idempotent.
  void Stop();

 private:
  std::shared_ptr<Channel<Time>> ticks_;
  std::weak_ptr<internal::TimerServiceState> service_;
  std::shared_ptr<internal::TimerEntry> entry_;
};

}  // namespace quirn::base
