/*
 * Exercises Context through its public calls: cancellation, deadlines, callbacks, a readable
 * descriptor, an interruptible sleep and keyed values. Each test derives its contexts from
 * Context::Background(), ends some of them, and checks which ones report Done and which kind Err
 * carries. Err follows the Status convention: holding a value means the context is still live, and
 * error() may be read only once it has ended. Threads are joined before the results they affect
 * are checked.
 */
#include "pkg/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace quirn::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_EQ(ctx.Fd(), -1);
}

TEST(ContextTest, CancelWakesWaitersAndReportsCanceled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> woke{false};
  // The thread may reach Wait before or after cancel() runs, so Wait must also return on a context
  // that is already done, or the join below would hang.
  std::thread waiter([&, c = ctx] {
    c.Wait();
    woke = true;
  });
  cancel();
  waiter.join();
  EXPECT_TRUE(woke);
  ASSERT_FALSE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err().error().message(), "context canceled");
  EXPECT_TRUE(ctx.Err().error().Is(ErrCanceled));
}

TEST(ContextTest, ParentCancelReachesChildrenButNotTheOtherWay) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  // Cancelling the middle of the chain parent, child, grandchild shows both directions at once:
  // the end travels down but not up.
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());

  auto [other, cancel_other] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(other.Done());
  // Children of a done parent are done at once.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineExceededWakesWaitAndPropagates) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(child.Deadline().has_value());
  // The child has no timeout of its own, so this wait returns only if the parent's deadline
  // reaches it, along with the reason.
  child.Wait();
  ASSERT_FALSE(child.Err().has_value());
  EXPECT_EQ(child.Err().error().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().error().Is(ErrDeadlineExceeded));
  // A later cancel does not change the reason.
  cancel();
  EXPECT_TRUE(ctx.Err().error().Is(ErrDeadlineExceeded));
}

// Deadlines end their contexts whatever the order they were set in: one
// set behind a later one, one set behind an earlier one, and one equal to a
// pending one.
TEST(ContextTest, DeadlinesEndInAnyOrderTheyWereSet) {
  // A single clock reading serves all five deadlines, which makes early and same exactly equal.
  const auto now = Context::Clock::now();
  auto [far, cancel_far] = WithDeadline(Context::Background(), now + 1h);
  auto [late, cancel_late] = WithDeadline(Context::Background(), now + 60ms);
  auto [early, cancel_early] = WithDeadline(Context::Background(), now + 20ms);
  auto [same, cancel_same] = WithDeadline(Context::Background(), now + 20ms);
  auto [later, cancel_later] = WithDeadline(Context::Background(), now + 80ms);
  for (const Context* ctx : {&early, &same, &late, &later}) {
    // The one-minute bound turns a missed deadline into a test failure instead of a hang.
    ASSERT_TRUE(ctx->WaitFor(1min));
    EXPECT_TRUE(ctx->Err().error().Is(ErrDeadlineExceeded));
  }
  EXPECT_FALSE(far.Done());
}

TEST(ContextTest, PastDeadlineIsDoneImmediately) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextTest, WaitForTimesOutWhenNotCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  cancel();
  // An ended context must answer at once; the hour is only an upper limit.
  EXPECT_TRUE(ctx.WaitFor(1h));
}

TEST(ContextTest, OnCancelRunsOnceAndRegistrationCanBeDropped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int fired = 0, dropped = 0;
  auto reg = ctx.OnCancel([&] { ++fired; });
  {
    // This registration is destroyed at the closing brace, before cancel(), so its callback must
    // not run. The one held in reg stays active.
    auto gone = ctx.OnCancel([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // Registering on an ended context must run the callback within the call itself, since late is
  // checked straight afterwards.
  auto reg2 = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, FdBecomesReadableOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int fd = ctx.Fd();
  ASSERT_GE(fd, 0);
  uint64_t value = 0;
  // The read has to fail rather than block, so this relies on the descriptor being non-blocking.
  EXPECT_LT(::read(fd, &value, sizeof value), 0);  // not yet readable
  cancel();
  EXPECT_EQ(::read(fd, &value, sizeof value), static_cast<ssize_t>(sizeof value));
}

TEST(ContextTest, SleepForReturnsErrorWhenCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancellation may land before or during the sleep; SleepFor must return the error in both
  // cases.
  std::thread canceller([c = cancel] { c(); });
  Status st = SleepFor(ctx, 1h);
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrCanceled));
}

const ContextKey<std::string> kNameKey{"name"};
const ContextKey<std::string> kOtherNameKey{"name"};
const ContextKey<int> kCountKey{"count"};

TEST(ContextTest, ValuesAreFoundThroughParentsByTheirOwnKey) {
  const Context root = WithValue(Context::Background(), kNameKey, std::string("ask"));
  EXPECT_EQ(Context::Background().Value(kNameKey), nullptr);
  ASSERT_NE(root.Value(kNameKey), nullptr);
  EXPECT_EQ(*root.Value(kNameKey), "ask");
  // A key with the same name is another key.
  EXPECT_EQ(root.Value(kOtherNameKey), nullptr);

  // The lookup of kNameKey from child has to pass the timeout context and the one holding the
  // count before it reaches root.
  auto [child, cancel] = WithTimeout(WithValue(root, kCountKey, 3), 1h);
  ASSERT_NE(child.Value(kNameKey), nullptr);
  EXPECT_EQ(*child.Value(kNameKey), "ask");
  EXPECT_EQ(*child.Value(kCountKey), 3);
  // The nearest value wins; the parent keeps its own.
  const Context inner = WithValue(child, kNameKey, std::string("integrate"));
  EXPECT_EQ(*inner.Value(kNameKey), "integrate");
  EXPECT_EQ(*child.Value(kNameKey), "ask");
  EXPECT_EQ(root.Value(kCountKey), nullptr);

  // A value-carrying context shares its parent's cancellation.
  EXPECT_FALSE(inner.Done());
  // This ends child; inner was derived from it with WithValue and has no cancel function of its
  // own.
  cancel();
  EXPECT_TRUE(inner.Done());
  EXPECT_TRUE(inner.Err().error().Is(ErrCanceled));
}

}  // namespace
}  // namespace quirn::base
