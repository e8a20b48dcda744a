#include "pkg/base/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

namespace quirn::base {
namespace {

using namespace std::chrono_literals;

// Blocks the termination signals on the calling thread only, so the rest of
// the test process keeps its signal handling.
void BlockOnThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
}

TEST(SignalsTest, WaitReturnsTheSignalThatArrived) {
  struct Case {
    std::string label;
    int signal;
    bool from_other_thread;
  };
  for (const Case& c : std::vector<Case>{
           {"raise SIGTERM", SIGTERM, false},
           {"raise SIGINT", SIGINT, false},
           {"SIGINT from another thread", SIGINT, true},
       }) {
    std::promise<pthread_t> ready;
    std::future<pthread_t> waiter_handle = ready.get_future();
    auto waited = std::async(std::launch::async, [&]() -> Result<int> {
      BlockOnThisThread();
      if (!c.from_other_thread) raise(c.signal);
      ready.set_value(pthread_self());
      auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
      return WaitForTerminationSignal(ctx);
    });
    pthread_t waiter = waiter_handle.get();
    if (c.from_other_thread) {
      ASSERT_EQ(pthread_kill(waiter, c.signal), 0);
    }
    Result<int> result = waited.get();
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error().message();
    EXPECT_EQ(*result, c.signal) << c.label;
  }
}

TEST(SignalsTest, WaitEndsWithTheContext) {
  struct Case {
    std::string label;
    bool cancel;  // else a deadline ends the wait
    const ErrorKind* kind;
  };
  for (const Case& c : std::vector<Case>{{"cancel", true, &ErrCanceled},
                                         {"deadline", false, &ErrDeadlineExceeded}}) {
    auto [ctx, cancel] =
        c.cancel ? WithCancel(Context::Background()) : WithTimeout(Context::Background(), 20ms);
    auto waited = std::async(std::launch::async, [&, ctx = ctx]() -> Result<int> {
      BlockOnThisThread();
      return WaitForTerminationSignal(ctx);
    });
    if (c.cancel) {
      std::this_thread::sleep_for(20ms);
      cancel();
    }
    Result<int> result = waited.get();
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_TRUE(result.error().Is(*c.kind)) << c.label << ": " << result.error().message();
  }
}

// In a child process (only one thread there), so that the process-wide effects
// of blocking and ignoring stay out of the other tests.
TEST(SignalsDeathTest, BlockedProcessSignalIsTakenByTheWaiterAndSigpipeIgnored) {
  EXPECT_EXIT(
      {
        if (!BlockTerminationSignals()) _exit(101);
        int fds[2];
        if (pipe(fds) != 0) _exit(102);
        close(fds[0]);
        // Would end the process with SIGPIPE unless it is ignored.
        if (write(fds[1], "x", 1) != -1 || errno != EPIPE) _exit(103);
        kill(getpid(), SIGTERM);
        auto result = WaitForTerminationSignal(Context::Background());
        _exit(result.has_value() ? *result : 104);
      },
      ::testing::ExitedWithCode(SIGTERM), "");
}

}  // namespace
}  // namespace quirn::base
