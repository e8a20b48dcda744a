// Clocks: every window, TTL and backoff reads time and waits through a Clock,
// so tests drive it with a FakeClock instead of sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace quirn::base {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // Wall time, for timestamps that are stored or shown.
  virtual Time Now() const = 0;
  // Monotonic time, for measuring intervals and for deadlines of waits.
  virtual SteadyTime SteadyNow() const = 0;

  // Blocks until the clock's steady time reaches `when`, or the context is
  // done first; then the context's error.
  virtual Status WaitUntil(const Context& ctx, SteadyTime when) = 0;

  // Waits for `d` of this clock's time; the context's error if it ends first.
  Status SleepFor(const Context& ctx, Duration d) { return WaitUntil(ctx, SteadyNow() + d); }
};

// The system clocks. Process-wide; never destroyed.
Clock& RealClock();

namespace internal {
struct FakeClockState;
}

// A clock that moves only when told to. Waits on it end when Advance brings
// its steady time to their deadline, or when their context ends.
class FakeClock final : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z wall time.
  FakeClock();
  explicit FakeClock(Time start);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Time Now() const override;
  SteadyTime SteadyNow() const override;
  Status WaitUntil(const Context& ctx, SteadyTime when) override;

  // Moves wall and steady time forward by `d` (a negative `d` is ignored) and
  // wakes every wait whose deadline has come.
  void Advance(Duration d);
  // Sets the wall time only, as when a system clock is set: steady time and
  // the waits on it are unaffected.
  void Set(Time t);

  // The number of waits currently blocked on this clock (deadline not reached).
  size_t Waiters() const;
  // Blocks until at least `n` waits are blocked on this clock, so a test can
  // advance time knowing the code under test already waits. The real-time
  // `timeout` is a safety net; false when it passed first.
  bool WaitForWaiters(size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(30));

 private:
  std::shared_ptr<internal::FakeClockState> state_;
};

}  // namespace quirn::base
