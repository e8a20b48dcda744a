#include "pkg/base/clock.h"

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <set>

namespace quirn::base {
namespace {

class SystemClock final : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  Status WaitUntil(const Context& ctx, SteadyTime when) override {
    if (ctx.WaitUntil(when)) return ctx.Err();
    return {};
  }
};

}  // namespace

Clock& RealClock() {
  static auto* clock = new SystemClock();  // lives for the process
  return *clock;
}

namespace internal {

// Shared with cancel callbacks, which may still run after a wait returned.
struct FakeClockState {
  mutable std::mutex mu;
  std::condition_variable cv;
  Time wall;
  Clock::SteadyTime steady{std::chrono::hours(1)};
  std::multiset<Clock::SteadyTime> waits;  // deadlines of the blocked waits

  size_t BlockedLocked() const {
    return static_cast<size_t>(std::distance(waits.upper_bound(steady), waits.end()));
  }
};

}  // namespace internal

FakeClock::FakeClock() : FakeClock(Time(std::chrono::seconds(1704067200))) {}

FakeClock::FakeClock(Time start) : state_(std::make_shared<internal::FakeClockState>()) {
  state_->wall = start;
}

FakeClock::~FakeClock() = default;

Time FakeClock::Now() const {
  std::lock_guard lock(state_->mu);
  return state_->wall;
}

Clock::SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lock(state_->mu);
  return state_->steady;
}

Status FakeClock::WaitUntil(const Context& ctx, SteadyTime when) {
  // Registered before taking the lock: OnCancel runs the callback at once on
  // this thread when the context is already done. Taking the lock in the
  // callback orders the wake-up after a waiter's check of Done().
  std::weak_ptr<internal::FakeClockState> weak = state_;
  CancelRegistration registration = ctx.OnCancel([weak] {
    if (auto state = weak.lock()) {
      { std::lock_guard lock(state->mu); }
      state->cv.notify_all();
    }
  });
  std::unique_lock lock(state_->mu);
  auto it = state_->waits.insert(when);
  state_->cv.notify_all();  // for WaitForWaiters
  Status result;
  for (;;) {
    if (ctx.Done()) {
      result = ctx.Err();
      break;
    }
    if (state_->steady >= when) break;
    state_->cv.wait(lock);
  }
  state_->waits.erase(it);
  return result;
}

void FakeClock::Advance(Duration d) {
  if (d <= Duration::zero()) return;
  std::shared_ptr<internal::FakeClockState> state = state_;  // outlives a woken owner
  {
    std::lock_guard lock(state->mu);
    state->steady += d;
    state->wall += std::chrono::duration_cast<Time::duration>(d);
  }
  state->cv.notify_all();
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(state_->mu);
  state_->wall = t;
}

size_t FakeClock::Waiters() const {
  std::lock_guard lock(state_->mu);
  return state_->BlockedLocked();
}

bool FakeClock::WaitForWaiters(size_t n, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->BlockedLocked() >= n; });
}

}  // namespace quirn::base
