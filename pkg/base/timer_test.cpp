/*
 * Drives the timer service and its tickers with a fake clock, so a test decides when time passes
 * and then reads what ran as ids from a channel. A test arms timers, waits where it matters until
 * the timer thread sleeps on the clock, advances the clock and receives the reports. To show that
 * something did not run, it sends a marker through the same worker and then looks at what else
 * arrived. Two tests use the real clock instead.
 */
#include "pkg/base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "pkg/base/latch.h"

namespace quirn::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kSafetyNet = 30s;

// A fake clock and a service on it; callbacks report on `fired`.
class TimerTest : public testing::Test {
 protected:
  std::function<void()> Report(int id) {
    return [this, id] { (void)fired.TryPush(id); };
  }
  // The next reported id; -1 when none comes within the safety net.
  int NextFired() {
    auto [net, cancel] = WithTimeout(Context::Background(), kSafetyNet);
    auto r = fired.Receive(net);
    return r ? *r : -1;
  }
  // Waits until every callback due so far has run: a later timer on the
  // same worker runs after them.
  void Flush() {
    // Due at once but with the newest sequence number, so it sorts behind every timer already due.
    // An unread report would come out before the marker and fail the check, so expected ids must
    // be received first.
    timers.After(0s, Report(kFlushed));
    ASSERT_EQ(NextFired(), kFlushed);
  }

  // Must differ from every id a test reports.
  static constexpr int kFlushed = 1000;
  FakeClock clock;
  Channel<int> fired;  // outlives the service's worker
  // Declared last and so destroyed first: its destructor joins both threads while the clock and
  // channel they use still exist.
  TimerService timers{clock};
};

TEST_F(TimerTest, FiresWhenTheClockReachesItsTime) {
  timers.After(5s, Report(1));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(4s);
  // Without this pass through the worker, an empty channel could just mean that the callback was
  // late.
  Flush();
  EXPECT_EQ(fired.Size(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(NextFired(), 1);
}

TEST_F(TimerTest, CallbacksRunInDueOrder) {
  timers.After(3s, Report(3));
  timers.After(1s, Report(1));
  timers.After(2s, Report(2));
  timers.After(2s, Report(22));  // same time: in the order they were made
  // Due times were fixed when the timers were made, so one jump is enough: the pending map yields
  // 1s, both 2s entries by sequence number, then 3s.
  clock.Advance(3s);
  EXPECT_EQ(NextFired(), 1);
  EXPECT_EQ(NextFired(), 2);
  EXPECT_EQ(NextFired(), 22);
  EXPECT_EQ(NextFired(), 3);
}

TEST_F(TimerTest, EarlierTimerInterruptsWaitForLaterOne) {
  timers.After(1h, Report(2));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  // Due before the 1h the timer thread waits for, so arming it must cancel that wait; advancing by
  // 1s alone would not end it.
  timers.After(1s, Report(1));
  clock.Advance(1s);
  EXPECT_EQ(NextFired(), 1);
}

TEST_F(TimerTest, StopReportsWhetherItStoppedThePendingTimer) {
  Timer stopped = timers.After(1s, Report(1));
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());

  Timer fired_timer = timers.After(1s, Report(2));
  clock.Advance(1s);
  // Both timers were due at 1s and the stopped one was made first, so its 1 would have come before
  // this 2.
  EXPECT_EQ(NextFired(), 2);  // the stopped timer never ran before it
  EXPECT_FALSE(fired_timer.Stop());

  Timer inert;
  EXPECT_FALSE(inert.Stop());
  EXPECT_FALSE(inert.Reset(1s));
}

TEST_F(TimerTest, ResetMovesPendingTimerAndRearmsFiredOne) {
  Timer timer = timers.After(1s, Report(1));
  EXPECT_TRUE(timer.Reset(5s));
  clock.Advance(1s);
  Flush();
  EXPECT_EQ(fired.Size(), 0u);
  // 1s + 4s reaches the 5s set by Reset, counted from the time of that call.
  clock.Advance(4s);
  EXPECT_EQ(NextFired(), 1);

  EXPECT_FALSE(timer.Reset(2s));  // fired: re-armed, was not pending
  clock.Advance(2s);
  EXPECT_EQ(NextFired(), 1);

  EXPECT_FALSE(timer.Reset(1s));  // fired again
  EXPECT_TRUE(timer.Stop());
  clock.Advance(1s);
  Flush();
  EXPECT_EQ(fired.Size(), 0u);
}

TEST_F(TimerTest, SlowCallbackDoesNotHoldUpFiring) {
  Latch release;
  Latch running;
  timers.After(1s, [&] {
    running.Set();
    (void)release.WaitFor(kSafetyNet);
  });
  Timer second = timers.After(2s, Report(2));
  timers.After(3s, Report(3));
  clock.Advance(2s);
  // Once this callback runs, the wait for the 1s timer is over, so the next waiter can only be the
  // one for 3s.
  ASSERT_TRUE(running.WaitFor(kSafetyNet));
  // The service now waits for the 3s timer, so the 2s one has fired although
  // the first callback still runs.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_FALSE(second.Stop());
  release.Set();
  // Callbacks run one at a time, so this report also proves that the first one has returned and is
  // done with the latches.
  EXPECT_EQ(NextFired(), 2);
}

TEST_F(TimerTest, CallbackMayUseTheServiceAndItsTimer) {
  Timer self;
  std::atomic<bool> stop_result{true};
  // The handle is assigned before the clock moves, so the callback sees it complete.
  self = timers.After(1s, [&] {
    stop_result = self.Stop();
    // Armed before 1 is reported, because the test advances the clock on that report; the new
    // timer is thus due at 2s.
    timers.After(1s, Report(2));
    (void)fired.TryPush(1);
  });
  clock.Advance(1s);
  EXPECT_EQ(NextFired(), 1);
  EXPECT_FALSE(stop_result);
  clock.Advance(1s);
  EXPECT_EQ(NextFired(), 2);
}

TEST_F(TimerTest, StoppedServiceDropsPendingTimersAndRefusesNewOnes) {
  Timer pending = timers.After(1s, Report(1));
  timers.Stop();
  timers.Stop();  // idempotent
  EXPECT_FALSE(pending.Stop());
  EXPECT_FALSE(pending.Reset(1s));
  Timer late = timers.After(0s, Report(2));
  EXPECT_FALSE(late.Stop());
  // Both threads are joined by now, so nothing can report later; Flush would fail here, as its
  // timer is refused.
  clock.Advance(1h);
  EXPECT_EQ(fired.Size(), 0u);
}

TEST(TimerServiceTest, HandleOutlivesService) {
  FakeClock clock;
  Timer timer;
  {
    TimerService timers(clock);
    timer = timers.After(1s, [] {});
  }
  // The handle holds only a weak pointer to the service state, which is gone here.
  EXPECT_FALSE(timer.Stop());
  EXPECT_FALSE(timer.Reset(1s));
}

TEST(TimerServiceTest, FiresOnTheRealClock) {
  TimerService timers;
  Latch fired;
  timers.After(1ms, [&] { fired.Set(); });
  Timer never = timers.After(1h, [] {});
  EXPECT_TRUE(fired.WaitFor(kSafetyNet));
  EXPECT_TRUE(never.Stop());
}

class TickerTest : public TimerTest {
 protected:
  Result<Time> NextTick(Ticker& ticker) {
    auto [net, cancel] = WithTimeout(Context::Background(), kSafetyNet);
    return ticker.C().Receive(net);
  }
};

TEST_F(TickerTest, TicksEveryPeriodWithTheWallTime) {
  Ticker ticker(timers, 1s);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(1s);
    auto tick = NextTick(ticker);
    ASSERT_TRUE(tick.has_value()) << tick.error().message();
    // The callback reads the clock when it runs, and the clock stands still until the tick is
    // received.
    EXPECT_EQ(*tick, clock.Now());
  }
}

TEST_F(TickerTest, JumpOverSeveralPeriodsGivesOneTickAndKeepsPhase) {
  std::atomic<int> calls{0};
  Ticker ticker(timers, 1s, [&] { (void)fired.TryPush(++calls); });
  // The 1s tick is handled 2.5s late: 2 whole periods fit, plus 1 makes 3, so the next is due at
  // 1s + 3s = 4s.
  clock.Advance(3500ms);
  EXPECT_EQ(NextFired(), 1);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(499ms);  // next tick is due at 4s, not 4.5s
  Flush();
  EXPECT_EQ(fired.Size(), 0u);
  clock.Advance(1ms);
  EXPECT_EQ(NextFired(), 2);
}

TEST_F(TickerTest, TicksDuringSlowCallbackMergeIntoOneCall) {
  Latch release;
  std::atomic<int> calls{0};
  Ticker ticker(timers, 1s, [&] {
    if (++calls == 1) (void)release.WaitFor(kSafetyNet);
  });
  for (int i = 0; i < 3; ++i) {
    // Lets each tick be handled before the next second passes; otherwise the ticks could collapse
    // into one jump instead of merging behind the running call.
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(1s);
  }
  ASSERT_TRUE(clock.WaitForWaiters(1));  // the third tick was handled
  release.Set();
  // The worker makes the merged call before it takes the next queue entry, so the marker comes
  // after it.
  Flush();
  EXPECT_EQ(calls, 2);
}

TEST_F(TickerTest, StopEndsTicksAndClosesTheChannel) {
  Ticker ticker(timers, 1s);
  Result<Time> got;
  // Whether the reader blocks before Stop or arrives after it, it finds the channel closed and
  // empty.
  std::thread reader([&] { got = NextTick(ticker); });
  ticker.Stop();
  reader.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrChannelClosed));

  std::atomic<int> calls{0};
  Ticker counted(timers, 1s, [&] { ++calls; });
  clock.Advance(1s);
  Flush();
  EXPECT_EQ(calls, 1);
  counted.Stop();
  counted.Stop();  // idempotent
  clock.Advance(5s);
  Flush();
  EXPECT_EQ(calls, 1);
}

TEST_F(TickerTest, NonPositivePeriodNeverTicks) {
  std::atomic<int> calls{0};
  // The constructor returns before arming anything.
  Ticker ticker(timers, 0s, [&] { ++calls; });
  clock.Advance(1h);
  Flush();
  EXPECT_EQ(calls, 0);
}

TEST(TickerRealClockTest, Ticks) {
  TimerService timers;
  Ticker ticker(timers, 1ms);
  auto [net, cancel] = WithTimeout(Context::Background(), kSafetyNet);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ticker.C().Receive(net).has_value());
}

}  // namespace
}  // namespace quirn::base
