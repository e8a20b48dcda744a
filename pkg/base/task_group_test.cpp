/*
 * Runs real threads whose tasks either return at once or block until their context ends or a latch
 * opens. The cancellation tests collect the reason each task ended in a Recorder and read it after
 * Wait has joined the threads. In those tests the Recorder is declared before the group, so it
 * outlives the tasks that the group's destructor joins.
 */
#include "pkg/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "pkg/base/latch.h"

namespace quirn::base {
namespace {

using namespace std::chrono_literals;

// Bounds waits that should end much sooner, so a cancellation that never arrives shows up as a
// failed check and not as a hang.
constexpr auto kSafetyNet = 30s;

// Each task waits for its context and records why it ended.
struct Recorder {
  std::mutex mu;
  std::vector<Status> ends;

  std::function<void(const Context&)> Task() {
    return [this](const Context& ctx) {
      ctx.WaitFor(kSafetyNet);
      std::lock_guard lock(mu);
      ends.push_back(ctx.Err());
    };
  }
  void ExpectAll(size_t n, const ErrorKind& kind) {
    std::lock_guard lock(mu);
    // ASSERT leaves only this helper, not the calling test, and keeps the loop from passing on an
    // empty list.
    ASSERT_EQ(ends.size(), n);
    for (const Status& s : ends) {
      ASSERT_FALSE(s.has_value());
      EXPECT_TRUE(s.error().Is(kind)) << s.error().message();
    }
  }
};

TEST(TaskGroupTest, CancelReachesEveryTask) {
  Recorder rec;
  TaskGroup group;
  for (int i = 0; i < 5; ++i) group.Spawn(rec.Task());
  EXPECT_FALSE(group.context().Done());
  group.Cancel();
  group.Wait();
  rec.ExpectAll(5, ErrCanceled);
  EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroupTest, ParentEndingReachesTasks) {
  Recorder rec;
  auto [parent, cancel] = WithTimeout(Context::Background(), 20ms);
  TaskGroup group(parent);
  for (int i = 0; i < 3; ++i) group.Spawn(rec.Task());
  group.Wait();
  rec.ExpectAll(3, ErrDeadlineExceeded);
}

TEST(TaskGroupTest, TaskSpawnedAfterCancelStartsDone) {
  Recorder rec;
  TaskGroup group;
  group.Cancel();
  group.Spawn(rec.Task());
  group.Wait();
  rec.ExpectAll(1, ErrCanceled);
}

TEST(TaskGroupTest, WaitForReportsWhetherAllFinished) {
  Latch release;
  TaskGroup group;
  std::atomic<int> finished{0};
  group.Spawn([&](const Context&) { ++finished; });
  group.Spawn([&](const Context& ctx) {
    (void)release.Wait(ctx);
    ++finished;
  });
  EXPECT_FALSE(group.WaitFor(1ms));
  // The first task may or may not have finished by now; the second is still blocked on the latch,
  // so one is the lowest count.
  EXPECT_GE(group.Running(), 1u);
  release.Set();
  EXPECT_TRUE(group.WaitFor(kSafetyNet));
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_EQ(finished, 2);
  // Joined already; a later Wait returns at once.
  group.Wait();
}

TEST(TaskGroupTest, DestructorCancelsAndJoins) {
  // Shared with the task by value, so the flag can be read after the group is gone.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    TaskGroup group;
    group.Spawn([ended](const Context& ctx) {
      ctx.WaitFor(kSafetyNet);
      *ended = ctx.Done();
    });
  }
  EXPECT_TRUE(*ended);
}

TEST(TaskGroupTest, WaitJoinsTasksSpawnedByTasks) {
  std::atomic<int> ran{0};
  TaskGroup group;
  group.Spawn([&](const Context&) {
    for (int i = 0; i < 3; ++i) {
      // Spawn raises the running count before the outer task ends and lowers its own share, so
      // WaitFor cannot see zero while an inner task is pending.
      group.Spawn([&](const Context&) { ++ran; });
    }
    ++ran;
  });
  // Without Cancel: every task ends by itself.
  EXPECT_TRUE(group.WaitFor(kSafetyNet));
  group.Wait();
  EXPECT_EQ(ran, 4);
}

TEST(TaskGroupTest, ManyShortTasksAllRun) {
  std::atomic<int> ran{0};
  TaskGroup group;
  for (int i = 0; i < 200; ++i) group.Spawn([&](const Context&) { ++ran; });
  group.Wait();
  EXPECT_EQ(ran, 200);
}

TEST(TaskGroupTest, JoinWaitsForOneTaskAndLeavesTheOthersRunning) {
  // Declared before the group, which joins its tasks when it goes.
  Latch release;
  std::atomic<bool> first_done{false};
  TaskGroup group;
  const uint64_t first = group.Spawn([&](const Context&) { first_done = true; });
  group.Spawn([&](const Context& ctx) { (void)release.Wait(ctx); });
  group.Join(first);
  EXPECT_TRUE(first_done);
  EXPECT_EQ(group.Running(), 1u);
  group.Join(first);  // a second join of the same task returns at once
  release.Set();
}

}  // namespace
}  // namespace quirn::base
