/*
 * Exercises Channel's blocking calls (Push, Receive) and non-blocking ones (TryPush, TryReceive),
 * on one thread for order, capacity and close rules and on several for wake-ups and delivery.
 * Calls on worker threads run under a context derived from a long real-time timeout, so a lost
 * wake-up ends in an error instead of a hang. Workers write their results into variables or vector
 * slots owned by the test body, which reads them only after joining the threads. Two parameterized
 * suites repeat one body over the blocked-call cases and over several capacities.
 */
#include "pkg/base/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quirn::base {
namespace {

using namespace std::chrono_literals;

// Long enough never to end a passing test; ends a hung one with a wrong error.
constexpr auto kSafetyNet = 30s;

enum class Blocked { kReceiveOnEmpty, kPushOnFull };
enum class End { kCancel, kDeadline };

struct WakeCase {
  // Becomes the test name's suffix, so it must be unique within the suite and hold only letters,
  // digits and underscores.
  std::string name;
  Blocked op;
  End end;
  const ErrorKind* want;
};

class ChannelWakeTest : public testing::TestWithParam<WakeCase> {};

TEST_P(ChannelWakeTest, EndingContextWakesBlockedCall) {
  const WakeCase& tc = GetParam();
  Channel<int> ch(1);
  // With capacity 1, this single item is enough to make the Push below block.
  if (tc.op == Blocked::kPushOnFull) {
    ASSERT_TRUE(ch.TryPush(1));
  }

  auto [net, cancel_net] = WithTimeout(Context::Background(), kSafetyNet);
  // In the cancel cases a missed wake-up would last until the net's 30s pass and then give
  // ErrDeadlineExceeded, which does not match ErrCanceled.
  auto [ctx, cancel] = tc.end == End::kCancel ? WithCancel(net) : WithTimeout(net, 20ms);
  Status got;
  std::thread blocked([&, ctx = ctx] {
    if (tc.op == Blocked::kReceiveOnEmpty) {
      // A received item becomes a success Status, so an unexpected one fails the has_value check
      // after the join.
      auto r = ch.Receive(ctx);
      got = r ? Status() : Fail(r.error());
    } else {
      got = ch.Push(ctx, 2);
    }
  });
  if (tc.end == End::kCancel) {
    std::this_thread::sleep_for(10ms);  // lets the call block first (not required to pass)
    cancel();
  }
  blocked.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(*tc.want)) << got.error().message();
  // The full channel kept its item and took no other.
  EXPECT_EQ(ch.Size(), tc.op == Blocked::kPushOnFull ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelWakeTest,
    testing::Values(
        WakeCase{"ReceiveCancel", Blocked::kReceiveOnEmpty, End::kCancel, &ErrCanceled},
        WakeCase{"ReceiveDeadline", Blocked::kReceiveOnEmpty, End::kDeadline, &ErrDeadlineExceeded},
        WakeCase{"PushCancel", Blocked::kPushOnFull, End::kCancel, &ErrCanceled},
        WakeCase{"PushDeadline", Blocked::kPushOnFull, End::kDeadline, &ErrDeadlineExceeded}),
    [](const auto& info) { return info.param.name; });

TEST(ChannelTest, CloseDrainsRemainingItemsThenReportsClosed) {
  Channel<std::string> ch;
  ASSERT_TRUE(ch.Push(Context::Background(), "a").has_value());
  ASSERT_TRUE(ch.TryPush("b"));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.IsClosed());

  auto push = ch.Push(Context::Background(), "c");
  ASSERT_FALSE(push.has_value());
  EXPECT_TRUE(push.error().Is(ErrChannelClosed));
  EXPECT_FALSE(ch.TryPush("c"));

  // One item leaves through each kind of receive, and they come out in push order although Push
  // added one and TryPush the other.
  EXPECT_EQ(ch.Receive(Context::Background()).value(), "a");
  EXPECT_EQ(ch.TryReceive().value(), "b");
  auto r = ch.Receive(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrChannelClosed));
  EXPECT_EQ(r.error().message(), "channel closed");
  EXPECT_FALSE(ch.TryReceive().has_value());
}

// Two calls block on each channel, so a Close that woke just one waiter would leave the other to
// end with the net's deadline error.
TEST(ChannelTest, CloseWakesBlockedReceiversAndPushers) {
  Channel<int> empty(1);
  Channel<int> full(1);
  ASSERT_TRUE(full.TryPush(1));
  auto [net, cancel_net] = WithTimeout(Context::Background(), kSafetyNet);
  // Slots 0 and 1 belong to the receivers, 2 and 3 to the pushers. Each thread writes its own
  // element and the vector is not resized, so no lock is needed.
  std::vector<Status> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i, net = net] {
      auto r = empty.Receive(net);
      got[i] = r ? Status() : Fail(r.error());
    });
    threads.emplace_back([&, i, net = net] { got[2 + i] = full.Push(net, 2); });
  }
  std::this_thread::sleep_for(10ms);  // lets the calls block first (not required to pass)
  empty.Close();
  full.Close();
  for (auto& t : threads) t.join();
  for (const Status& s : got) {
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(ErrChannelClosed)) << s.error().message();
  }
  // The item pushed before Close is still delivered.
  EXPECT_EQ(full.Receive(Context::Background()).value(), 1);
}

TEST(ChannelTest, BoundedChannelRefusesWhenFullAndBlockedPushResumesOnReceive) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  EXPECT_TRUE(ch.TryPush(1));
  EXPECT_TRUE(ch.TryPush(2));
  EXPECT_FALSE(ch.TryPush(3));
  EXPECT_EQ(ch.Size(), 2u);

  auto [net, cancel_net] = WithTimeout(Context::Background(), kSafetyNet);
  Status pushed;
  // This Push blocks on the two queued items, or finds room if the Receive below runs first. Both
  // orders pass, because the items must come out as 1, 2, 3 either way.
  std::thread pusher([&, net = net] { pushed = ch.Push(net, 3); });
  EXPECT_EQ(ch.Receive(net).value(), 1);
  pusher.join();
  EXPECT_TRUE(pushed.has_value());
  EXPECT_EQ(ch.Receive(net).value(), 2);
  EXPECT_EQ(ch.Receive(net).value(), 3);
}

// A requested capacity of 0 is raised to 1, so TryPush succeeds with no receiver waiting.
TEST(ChannelTest, ZeroCapacityHoldsOneItem) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.Capacity(), 1u);
  EXPECT_TRUE(ch.TryPush(1));
  EXPECT_FALSE(ch.TryPush(2));
}

// Both calls could complete at once: one item is ready and one of two slots is free. The final
// size of 1 shows that neither touched the queue.
TEST(ChannelTest, DoneContextWinsOverReadyItemsAndRoom) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.TryPush(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = ch.Receive(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  auto p = ch.Push(ctx, 2);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Is(ErrCanceled));
  EXPECT_EQ(ch.Size(), 1u);
}

// A unique_ptr cannot be copied, so this compiles only while items are moved in and out.
TEST(ChannelTest, MoveOnlyItems) {
  Channel<std::unique_ptr<int>> ch;
  ASSERT_TRUE(ch.TryPush(std::make_unique<int>(7)));
  auto r = ch.Receive(Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 7);
}

// Every item pushed by several producers reaches exactly one consumer, with
// receivers that give up (cancelled) competing for the same wake-ups.
class ChannelDeliveryTest : public testing::TestWithParam<size_t> {};

TEST_P(ChannelDeliveryTest, EveryItemDeliveredOnceDespiteCancelledReceivers) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  constexpr int kConsumers = 3;
  Channel<int> ch(GetParam());
  auto [net, cancel_net] = WithTimeout(Context::Background(), kSafetyNet);

  std::atomic<bool> stop_quitters{false};
  std::vector<std::thread> quitters;
  for (int i = 0; i < 3; ++i) {
    // Receivers that keep blocking and being cancelled; any item they get goes back.
    quitters.emplace_back([&, net = net] {
      while (!stop_quitters) {
        // The short timeout makes these receivers give up over and over while items arrive. If a
        // wake-up were lost on one that is leaving, an item could sit queued while a consumer
        // sleeps.
        auto [ctx, cancel] = WithTimeout(net, 1ms);
        auto r = ch.Receive(ctx);
        if (r) {
          // Uses net because ctx may already be done, which would refuse the push and lose the
          // item. A failed ASSERT here ends only this thread's lambda, not the test.
          ASSERT_TRUE(ch.Push(net, *r).has_value());
        }
      }
    });
  }
  std::vector<std::vector<int>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c, net = net] {
      for (;;) {
        auto r = ch.Receive(net);
        if (!r) {
          EXPECT_TRUE(r.error().Is(ErrChannelClosed)) << r.error().message();
          return;
        }
        received[c].push_back(*r);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p, net = net] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Producer p pushes its own range, for example 4000 to 5999 for p = 2, so together the
        // four cover 0 to 7999 without overlap.
        ASSERT_TRUE(ch.Push(net, p * kPerProducer + i).has_value());
      }
    });
  }
  // The order matters: quitters may still be returning an item, so they are joined before Close,
  // which would refuse that push. Consumers keep making room until then and leave once the closed
  // channel is drained.
  for (auto& t : producers) t.join();
  stop_quitters = true;
  for (auto& t : quitters) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();

  std::vector<int> all;
  for (auto& r : received) all.insert(all.end(), r.begin(), r.end());
  std::sort(all.begin(), all.end());
  // A size of 8000 together with all[i] == i after sorting rules out both lost and doubled items.
  ASSERT_EQ(all.size(), size_t{kProducers * kPerProducer});
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChannelDeliveryTest,
                         testing::Values(size_t{1}, size_t{8}, Channel<int>::kUnbounded),
                         [](const auto& info) {
                           // The unbounded case gets a word for its name; the others read like
                           // Capacity8.
                           return info.param == Channel<int>::kUnbounded
                                      ? std::string("Unbounded")
                                      : "Capacity" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace quirn::base
