// The decision card queue on a fake clock: a card once its exchange is
// quiet, runs off the caller's thread, a bound, and the state file that
// survives a stop.
#include "pkg/enrichment/card_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"

namespace quirn::enrichment {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Records each run; a run of a `held` exchange waits for Release (or for its
// context to end).
class Runs {
 public:
  CardQueue::Runner Runner() {
    return [this](const base::Context& ctx, const std::string& id) {
      {
        std::lock_guard lock(mu_);
        started_.push_back(id);
      }
      changed_.notify_all();
      if (held_.contains(id)) {
        auto wake = ctx.OnCancel([this] {
          std::lock_guard lock(mu_);
          changed_.notify_all();
        });
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return released_ || ctx.Done(); });
        if (ctx.Done()) cancelled_.push_back(id);
      }
      {
        std::lock_guard lock(mu_);
        finished_.push_back(id);
      }
      changed_.notify_all();
    };
  }
  void Hold(std::string id) { held_.insert(std::move(id)); }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Waits (a real-time safety net, not a measured time) for `n` runs to have started
  // or finished.
  bool WaitStarted(size_t n) {
    return WaitFor([&] { return started_.size() >= n; });
  }
  bool WaitFinished(size_t n) {
    return WaitFor([&] { return finished_.size() >= n; });
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::string> cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  template <typename P>
  bool WaitFor(P done) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, done);
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> held_;
  bool released_ = false;
  std::vector<std::string> started_, finished_, cancelled_;
};

class CardQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = base::MakeTempDir("", "card-queue-").value(); }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  CardQueueOptions Options(size_t capacity = 100) {
    return CardQueueOptions{.Clock = clock_,
                            .QuietInterval = 5s,
                            .Workers = 2,
                            .Capacity = capacity,
                            .StatePath = dir_ + "/card-queue.json"};
  }
  std::string State() { return base::ReadFile(dir_ + "/card-queue.json").value_or(""); }
  // Waits (a real-time safety net, not a measured time) for the queue to
  // have finished all its runs.
  static bool Drained(const CardQueue& queue) {
    for (int i = 0; i < 30000 && queue.Size() > 0; ++i) std::this_thread::sleep_for(1ms);
    return queue.Size() == 0;
  }
  // Moves time on once the queue's timer thread waits for it.
  void Advance(std::chrono::nanoseconds d) {
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    clock_->Advance(d);
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::string dir_;
};

TEST_F(CardQueueTest, AnExchangeIsCardedOnceAfterItsLastChangeWasQuiet) {
  Runs runs;
  auto queue = CardQueue::Start(runs.Runner(), Options());
  // Three matched changes of one exchange, each within the quiet interval
  // of the one before, then one change of another exchange.
  ASSERT_TRUE(queue->Schedule("s:1"));
  Advance(4s);
  ASSERT_TRUE(queue->Schedule("s:1"));
  Advance(4s);
  ASSERT_TRUE(queue->Schedule("s:1"));
  ASSERT_TRUE(queue->Schedule("s:2"));
  EXPECT_TRUE(runs.started().empty());
  EXPECT_EQ(queue->Size(), 2u);
  EXPECT_EQ(State(), "{\"exchanges\":[\"s:1\",\"s:2\"]}\n");
  Advance(5s);
  ASSERT_TRUE(runs.WaitFinished(2));
  EXPECT_THAT(runs.started(), UnorderedElementsAre("s:1", "s:2"));
}

TEST_F(CardQueueTest, ASlowCardHoldsNeitherTheCallerNorOtherCards) {
  Runs runs;
  runs.Hold("slow");
  auto queue = CardQueue::Start(runs.Runner(), Options());
  ASSERT_TRUE(queue->Schedule("slow"));
  Advance(5s);
  ASSERT_TRUE(runs.WaitStarted(1));
  // While the slow card runs, new exchanges are taken at once, one that is
  // running is not queued again, and the other worker writes the next card.
  ASSERT_TRUE(queue->Schedule("slow"));
  ASSERT_TRUE(queue->Schedule("quick"));
  EXPECT_EQ(State(), "{\"exchanges\":[\"slow\",\"quick\"]}\n");
  Advance(5s);
  ASSERT_TRUE(runs.WaitFinished(1));
  EXPECT_THAT(runs.started(), ElementsAre("slow", "quick"));
  runs.Release();
  ASSERT_TRUE(runs.WaitFinished(2));
}

TEST_F(CardQueueTest, AFullQueueRefusesNewExchangesButTakesKnownOnes) {
  Runs runs;
  auto queue = CardQueue::Start(runs.Runner(), Options(2));
  ASSERT_TRUE(queue->Schedule("a"));
  ASSERT_TRUE(queue->Schedule("b"));
  Status full = queue->Schedule("c");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrCardQueueFull));
  EXPECT_TRUE(queue->Schedule("a"));
  queue->Stop();
  EXPECT_FALSE(queue->Schedule("d"));
}

TEST_F(CardQueueTest, WaitingAndCutShortExchangesSurviveAStop) {
  {
    Runs runs;
    runs.Hold("running");
    auto queue = CardQueue::Start(runs.Runner(), Options());
    ASSERT_TRUE(queue->Schedule("running"));
    Advance(5s);
    ASSERT_TRUE(runs.WaitStarted(1));
    ASSERT_TRUE(queue->Schedule("waiting"));
    // The stop cancels the running card's context and waits for it.
    queue->Stop();
    EXPECT_THAT(runs.cancelled(), ElementsAre("running"));
  }
  EXPECT_EQ(State(), "{\"exchanges\":[\"running\",\"waiting\"]}\n");

  Runs again;
  auto queue = CardQueue::Start(again.Runner(), Options());
  EXPECT_EQ(queue->Size(), 2u);
  Advance(5s);
  ASSERT_TRUE(again.WaitFinished(2));
  EXPECT_THAT(again.started(), UnorderedElementsAre("running", "waiting"));
}

// The session summaries' use: an id scheduled while it runs is run once
// more after that run, and stays in the state file (under the queue's own
// key) until then; a card's exchange is not.
TEST_F(CardQueueTest, AnIdScheduledWhileItRunsRunsAgainOnlyWhenAsked) {
  for (bool rerun : {true, false}) {
    SCOPED_TRACE(rerun ? "rerun" : "once");
    Runs runs;
    runs.Hold("s");
    CardQueueOptions options = Options();
    options.Name = "session summary";
    options.StateKey = "sessions";
    options.RerunIfScheduledWhileRunning = rerun;
    auto queue = CardQueue::Start(runs.Runner(), options);
    ASSERT_TRUE(queue->Schedule("s"));
    Advance(5s);
    ASSERT_TRUE(runs.WaitStarted(1));
    ASSERT_TRUE(queue->Schedule("s"));
    ASSERT_TRUE(queue->Schedule("s"));
    EXPECT_EQ(queue->Size(), 1u);
    runs.Release();
    ASSERT_TRUE(runs.WaitFinished(1));
    if (rerun) {
      Advance(5s);
      ASSERT_TRUE(runs.WaitFinished(2));
    }
    ASSERT_TRUE(Drained(*queue));
    queue->Stop();
    const std::vector<std::string> expected(rerun ? 2 : 1, "s");
    EXPECT_EQ(runs.started(), expected);
    EXPECT_EQ(State(), "{\"sessions\":[]}\n");
    EXPECT_EQ(queue->Schedule("t").error().message(), "session summary queue stopped");
  }
}

TEST_F(CardQueueTest, AnUnreadableStateFileStartsEmpty) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/card-queue.json", "{not json", 0600));
  Runs runs;
  auto queue = CardQueue::Start(runs.Runner(), Options());
  EXPECT_EQ(queue->Size(), 0u);
}

}  // namespace
}  // namespace quirn::enrichment
