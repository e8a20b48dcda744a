/*
 * Checks that callbacks run one at a time, that waiting snapshots of one session shrink to the
 * newest, and that a throwing callback does not end delivery. Snapshot puts a version into Slug,
 * so the values received show which state of a session arrived.
 */
#include "tarnwick-cli/pkg/spi/session_delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tarnwick::spi {
namespace {

AgentChatSession Snapshot(const std::string& session, const std::string& version) {
  AgentChatSession s;
  s.SessionID = session;
  s.Slug = version;
  return s;
}

// While one delivery runs, later snapshots wait; a waiting snapshot of a
// session is replaced by its newer one, and sessions keep their turn.
TEST(SessionDeliveryTest, OneAtATimeInOrderNewestSnapshotOfASessionWins) {
  // Declared outside the inner block so that they outlive the delivery, whose callback refers to
  // them.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool first_running = false;
  std::vector<std::string> got;
  int running = 0;
  int most_running = 0;
  {
    SessionDelivery delivery(
        [&](const AgentChatSession& s) {
          std::unique_lock lock(mu);
          most_running = std::max(most_running, ++running);
          got.push_back(s.SessionID + "@" + s.Slug);
          // Only a@1 blocks here. The wait gives up mu, which lets the test thread see
          // first_running and later set release.
          if (s.Slug == "1" && s.SessionID == "a") {
            first_running = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
          }
          --running;
        },
        "test");
    delivery.Deliver(Snapshot("a", "1"));
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return first_running; });
    }
    // With a@1 held in the callback, a@2 queues, b@1 queues behind it, and a@3 replaces a@2 in its
    // place. So a@3 arrives before b@1, and a@2 never does.
    delivery.Deliver(Snapshot("a", "2"));
    delivery.Deliver(Snapshot("b", "1"));
    delivery.Deliver(Snapshot("a", "3"));
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    delivery.Wait();
    delivery.Deliver(Snapshot("b", "2"));
  }  // the destructor waits for the last one
  EXPECT_THAT(got, ::testing::ElementsAre("a@1", "a@3", "b@1", "b@2"));
  EXPECT_EQ(most_running, 1);
}

TEST(SessionDeliveryTest, AThrowingCallbackDoesNotStopLaterDeliveries) {
  std::vector<std::string> got;
  SessionDelivery delivery(
      [&](const AgentChatSession& s) {
        got.push_back(s.SessionID);
        if (s.SessionID == "bad") throw std::runtime_error("boom");
      },
      "test");
  delivery.Deliver(Snapshot("bad", "1"));
  // Makes sure the exception has been thrown before the next snapshot is handed over.
  delivery.Wait();
  delivery.Deliver(Snapshot("good", "1"));
  delivery.Wait();
  EXPECT_THAT(got, ::testing::ElementsAre("bad", "good"));
}

}  // namespace
}  // namespace tarnwick::spi
