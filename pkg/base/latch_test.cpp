/*
 * Exercises the latch across threads: release by Set, timed waits, and waits ended by their
 * context. Blocking waits are bounded by a long timeout, so a lost wake-up shows up as a failed
 * check rather than a hung run. Results written by waiter threads are read only after those
 * threads are joined.
 */
#include "pkg/base/latch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quirn::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kSafetyNet = 30s;

TEST(LatchTest, SetReleasesEveryWaiterNowAndLater) {
  Latch latch;
  EXPECT_FALSE(latch.IsSet());
  auto [net, cancel_net] = WithTimeout(Context::Background(), kSafetyNet);
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<Status> got(4);
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < got.size(); ++i) {
    waiters.emplace_back([&, i, net = net] { got[i] = latch.Wait(net); });
  }
  // Nothing holds Set back until the waiters block, so some may arrive only afterwards; both
  // orders must succeed.
  latch.Set();
  latch.Set();  // later calls do nothing
  for (auto& t : waiters) t.join();
  for (const Status& s : got) EXPECT_TRUE(s.has_value()) << s.error().message();

  EXPECT_TRUE(latch.IsSet());
  EXPECT_TRUE(latch.WaitFor(0s));
  // A set latch answers even a done context.
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  // Wait tests the latch before it looks at the context, so success wins here.
  EXPECT_TRUE(latch.Wait(done).has_value());
}

TEST(LatchTest, WaitForGivesUpWhenNeverSet) {
  Latch latch;
  EXPECT_FALSE(latch.WaitFor(1ms));
}

TEST(LatchTest, WaitForSeesSetFromAnotherThread) {
  Latch latch;
  std::thread setter([&] { latch.Set(); });
  EXPECT_TRUE(latch.WaitFor(kSafetyNet));
  setter.join();
}

enum class End { kCancel, kDeadline, kAlreadyCancelled };

struct WakeCase {
  std::string name;
  End end;
  const ErrorKind* want;
};

class LatchWakeTest : public testing::TestWithParam<WakeCase> {};

TEST_P(LatchWakeTest, EndingContextWakesWait) {
  const WakeCase& tc = GetParam();
  Latch latch;
  auto [net, cancel_net] = WithTimeout(Context::Background(), kSafetyNet);
  auto [ctx, cancel] = tc.end == End::kDeadline ? WithTimeout(net, 20ms) : WithCancel(net);
  if (tc.end == End::kAlreadyCancelled) cancel();
  Status got;
  std::thread waiter([&, ctx = ctx] { got = latch.Wait(ctx); });
  if (tc.end == End::kCancel) {
    std::this_thread::sleep_for(10ms);  // lets the wait block first (not required to pass)
    cancel();
  }
  waiter.join();
  ASSERT_FALSE(got.has_value());
  // The kind tells the endings apart: if the cancel were missed, the outer 30 s deadline would end
  // the wait with a different error.
  EXPECT_TRUE(got.error().Is(*tc.want)) << got.error().message();
  EXPECT_FALSE(latch.IsSet());
}

// The names become test name suffixes, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, LatchWakeTest,
                         testing::Values(WakeCase{"Cancel", End::kCancel, &ErrCanceled},
                                         WakeCase{"Deadline", End::kDeadline, &ErrDeadlineExceeded},
                                         WakeCase{"AlreadyCancelled", End::kAlreadyCancelled,
                                                  &ErrCanceled}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quirn::base
