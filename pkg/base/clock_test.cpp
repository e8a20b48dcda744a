/*
 * Checks that FakeClock moves only through Advance and Set, that sleeps end at their steady
 * deadline or with their context, and that RealClock follows the same context rules. Where a test
 * must act on sleeps that are already blocked, it calls WaitForWaiters first. Context timeouts run
 * on real time even when the clock is fake, so they bound a sleep that no Advance would end.
 */
#include "pkg/base/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quirn::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kSafetyNet = 30s;

TEST(FakeClockTest, AdvanceMovesBothClocksAndSetMovesWallOnly) {
  const Time start = Time(std::chrono::seconds(1700000000));
  FakeClock clock(start);
  const auto steady = clock.SteadyNow();
  EXPECT_EQ(clock.Now(), start);

  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now(), start + 1500ms);
  EXPECT_EQ(clock.SteadyNow(), steady + 1500ms);

  clock.Advance(-1s);  // time never runs backwards
  EXPECT_EQ(clock.SteadyNow(), steady + 1500ms);

  // Wall time may step backwards through Set, while intervals measured on the steady clock stay
  // correct.
  clock.Set(start - 1h);
  EXPECT_EQ(clock.Now(), start - 1h);
  EXPECT_EQ(clock.SteadyNow(), steady + 1500ms);
}

TEST(FakeClockTest, DefaultStartIsFixed) {
  EXPECT_EQ(FakeClock().Now(), Time(std::chrono::seconds(1704067200)));  // 2024-01-01T00:00:00Z
}

TEST(FakeClockTest, WaitsEndWhenAdvanceReachesTheirDeadline) {
  FakeClock clock;
  auto [net, cancel_net] = WithTimeout(Context::Background(), kSafetyNet);
  const std::vector<Clock::Duration> sleeps = {1s, 2s, 3s};
  std::vector<Status> got(sleeps.size());
  std::vector<std::thread> sleepers;
  for (size_t i = 0; i < sleeps.size(); ++i) {
    sleepers.emplace_back([&, i, net = net] { got[i] = clock.SleepFor(net, sleeps[i]); });
  }
  // SleepFor computes its deadline from the current steady time, so all three must be registered
  // before the first Advance; a late thread would sleep past the times checked below.
  ASSERT_TRUE(clock.WaitForWaiters(3));

  // This passes the 1s deadline and stops 1ms short of 2s. Waiters counts deadlines still ahead of
  // steady time, so the count drops at once, even before the woken thread has run.
  clock.Advance(1999ms);
  EXPECT_EQ(clock.Waiters(), 2u);
  clock.Advance(1ms);
  EXPECT_EQ(clock.Waiters(), 1u);  // deadline 2s reached exactly
  clock.Set(clock.Now() + 1h);     // a wall clock jump wakes nobody
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(1s);
  EXPECT_EQ(clock.Waiters(), 0u);
  for (auto& t : sleepers) t.join();
  for (const Status& s : got) EXPECT_TRUE(s.has_value()) << s.error().message();
}

TEST(FakeClockTest, WaitForPastDeadlineReturnsAtOnce) {
  FakeClock clock;
  // A deadline equal to the present already counts as reached. No other thread could call Advance
  // here, so blocking would hang the test.
  EXPECT_TRUE(clock.WaitUntil(Context::Background(), clock.SteadyNow()).has_value());
  EXPECT_TRUE(clock.SleepFor(Context::Background(), -1s).has_value());
}

TEST(FakeClockTest, WaitForWaitersTimesOut) {
  FakeClock clock;
  EXPECT_FALSE(clock.WaitForWaiters(1, 1ms));
}

enum class End { kCancel, kDeadline, kAlreadyCancelled };

struct WakeCase {
  std::string name;
  bool fake;
  End end;
  const ErrorKind* want;
};

class ClockWakeTest : public testing::TestWithParam<WakeCase> {};

// A long sleep (which a fake clock never reaches) ends with the context.
TEST_P(ClockWakeTest, EndingContextEndsSleep) {
  const WakeCase& tc = GetParam();
  FakeClock fake;
  Clock& clock = tc.fake ? static_cast<Clock&>(fake) : RealClock();
  auto [net, cancel_net] = WithTimeout(Context::Background(), kSafetyNet);
  auto [ctx, cancel] = tc.end == End::kDeadline ? WithTimeout(net, 20ms) : WithCancel(net);
  // The sleep then starts on a context that is already done, so it must return without any later
  // wake-up.
  if (tc.end == End::kAlreadyCancelled) cancel();

  Status got;
  std::thread sleeper([&, ctx = ctx] { got = clock.SleepFor(ctx, 1h); });
  if (tc.end == End::kCancel) {
    // Only the fake clock can report its waiters. With the real one, cancel may come before or
    // during the sleep, and both give ErrCanceled.
    if (tc.fake) {
      EXPECT_TRUE(fake.WaitForWaiters(1));
    }
    cancel();
  }
  sleeper.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(*tc.want)) << got.error().message();
  // The 1h deadline is never reached on the fake clock, so a wait that left its entry behind when
  // cancelled would still be counted.
  EXPECT_EQ(fake.Waiters(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockWakeTest,
    testing::Values(WakeCase{"FakeCancel", true, End::kCancel, &ErrCanceled},
                    WakeCase{"FakeDeadline", true, End::kDeadline, &ErrDeadlineExceeded},
                    WakeCase{"FakeAlreadyCancelled", true, End::kAlreadyCancelled, &ErrCanceled},
                    WakeCase{"RealCancel", false, End::kCancel, &ErrCanceled},
                    WakeCase{"RealDeadline", false, End::kDeadline, &ErrDeadlineExceeded},
                    WakeCase{"RealAlreadyCancelled", false, End::kAlreadyCancelled, &ErrCanceled}),
    [](const auto& info) { return info.param.name; });

TEST(RealClockTest, IsProcessWideAndSleeps) {
  Clock& clock = RealClock();
  EXPECT_EQ(&clock, &RealClock());
  EXPECT_TRUE(clock.SleepFor(Context::Background(), 1ms).has_value());
  EXPECT_GT(clock.Now(), Time(std::chrono::seconds(1704067200)));
}

}  // namespace
}  // namespace quirn::base
