/*
 * Checks when the watcher takes snapshots and what it passes to the creator, using a fake clock
 * and a creator that records its calls. Snapshots caused by a new exchange or by Stop are made
 * inside the call, so those tests look at the records at once. Idle snapshots come from the timer
 * service after the clock is advanced, so the tests first wait for a record or, when creation
 * fails, for a log message.
 */
#include "pkg/service/provenance/exchange_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/service/testing/manager_test_fixture.h"

namespace quirn::service {
namespace {

using namespace std::chrono_literals;

// Records every Create; fails while `fail` is set.
class RecordingSnapshots final : public snapshot::SnapshotCreator {
 public:
  Result<snapshot::Snapshot> Create(const base::Context&,
                                    const snapshot::CreateOptions& options) override {
    std::lock_guard lock(mu_);
    // A failed call leaves no record, so Created and WaitFor count successes alone.
    if (fail) return Fail("store unavailable");
    created_.push_back(options);
    cv_.notify_all();
    return snapshot::Snapshot{.SnapshotID = "snap-" + std::to_string(created_.size())};
  }
  void SetActiveEpisode(const std::string&) override {}

  // Returns a copy, so a test can inspect it without the lock while a timer run may still add
  // records.
  std::vector<snapshot::CreateOptions> Created() {
    std::lock_guard lock(mu_);
    return created_;
  }
  // Waits (real time, as a safety net only) until `n` snapshots exist.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so a snapshot made before this call counts. The
    // result is false if 30 s pass first.
    return cv_.wait_for(lock, 30s, [&] { return created_.size() >= n; });
  }
  void SetFail(bool f) {
    std::lock_guard lock(mu_);
    fail = f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<snapshot::CreateOptions> created_;
  bool fail = false;
};

// An id without an entry gives an empty title, which sends the watcher to its fallback. The map
// has no lock, so a title must be entered before the match that leads to its use.
class FixedTitles final : public ExchangeTitleProvider {
 public:
  std::map<std::string, std::string> titles;
  std::string GetExchangeTitle(const base::Context&, const std::string&,
                               const std::string& exchange_id, const std::string&) override {
    auto it = titles.find(exchange_id);
    return it == titles.end() ? "" : it->second;
  }
};

class ExchangeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<base::FakeClock>();
    timers_ = std::make_shared<base::TimerService>(*clock_);
    snapshots_ = std::make_shared<RecordingSnapshots>();
    titles_ = std::make_shared<FixedTitles>();
    watcher_ = NewExchangeWatcher(
        snapshots_, titles_,
        std::make_shared<actor::Resolver>(actor::Info{.Username = "ana", .Hostname = "box"}),
        kExchangeIdleTimeout, timers_);
    watcher_->Start();
  }
  void TearDown() override {
    // The watcher goes first because it stops its idle timer, which runs on the service stopped
    // next. After a test that already stopped the watcher, this call does nothing.
    watcher_->Stop();
    timers_->Stop();
  }

  // Declared before timers_ and so destroyed after it, as the timer service is built on the clock
  // object itself.
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<base::TimerService> timers_;
  std::shared_ptr<RecordingSnapshots> snapshots_;
  std::shared_ptr<FixedTitles> titles_;
  std::shared_ptr<ExchangeWatcher> watcher_;
};

TEST_F(ExchangeWatcherTest, NextExchangeSnapshotsThePreviousOneOnce) {
  watcher_->OnCorrelationMatch("exchange-A-123456", "session-A", "a.txt");
  watcher_->OnCorrelationMatch("exchange-A-123456", "session-A", "b.txt");
  EXPECT_TRUE(snapshots_->Created().empty());
  watcher_->OnCorrelationMatch("exchange-B", "session-B", "a.txt");

  auto created = snapshots_->Created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].TriggerType, "exchange");
  EXPECT_EQ(created[0].SessionID, "session-A");
  EXPECT_EQ(created[0].EpisodeName, "main");
  // The first eight characters of "exchange-A-123456" are "exchange", hence the doubled word.
  EXPECT_EQ(created[0].Title, "Exchange exchange");
  EXPECT_EQ(created[0].ActorUsername, "ana");
  EXPECT_EQ(created[0].ActorHost, "box");
  EXPECT_TRUE(created[0].GitCommitSHA.empty());
}

TEST_F(ExchangeWatcherTest, QuietSpellTakesAnIdleSnapshotTitledByProviderOrFallback) {
  struct Case {
    std::string exchange;
    std::string provider_title;
    std::string want_title;
  };
  const Case cases[] = {
      {"abcdefgh-1234", "", "Exchange abcdefgh (idle)"},
      {"abc", "", "Exchange abc (idle)"},
      {"with-title-1", "Add the login form", "Add the login form"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    if (!c.provider_title.empty()) titles_->titles[c.exchange] = c.provider_title;
    watcher_->OnCorrelationMatch(c.exchange, "s", "f.txt");
    clock_->Advance(29s);
    // Idle time is now 29 + 1 = 30 s, equal to the timeout; the watcher re-arms only when it is
    // below.
    clock_->Advance(1s);
    // The count runs on over the cases: 1, 2, 3. The wait may end before the watcher has cleared
    // its ids, but it still holds its mutex then, so the next match or Stop comes after the
    // clearing.
    ASSERT_TRUE(snapshots_->WaitFor(++n)) << c.exchange;
    auto last = snapshots_->Created().back();
    EXPECT_EQ(last.TriggerType, "exchange_idle");
    EXPECT_EQ(last.Title, c.want_title);
  }
  // The idle snapshot forgot the exchange: a stop takes nothing more.
  watcher_->Stop();
  EXPECT_EQ(snapshots_->Created().size(), n);
}

TEST_F(ExchangeWatcherTest, StopTakesOneFinalSnapshotOfATrackedExchange) {
  watcher_->SetActiveEpisode("feature");
  watcher_->OnCorrelationMatch("ex-1", "s-1", "a.txt");
  watcher_->Stop();
  watcher_->Stop();
  watcher_->OnCorrelationMatch("ex-2", "s-2", "a.txt");  // ignored once stopped
  // Twice the timeout passes, so a timer left armed by Stop would have come due.
  clock_->Advance(60s);

  auto created = snapshots_->Created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].TriggerType, "exchange_idle");
  EXPECT_EQ(created[0].EpisodeName, "feature");
  EXPECT_EQ(created[0].SessionID, "s-1");
}

TEST_F(ExchangeWatcherTest, StopWithNothingTrackedTakesNone) {
  watcher_->Stop();
  EXPECT_TRUE(snapshots_->Created().empty());
}

TEST_F(ExchangeWatcherTest, FailedIdleSnapshotKeepsTheExchangeForStop) {
  testing::LogCapture logs;
  snapshots_->SetFail(true);
  watcher_->OnCorrelationMatch("ex-1", "s-1", "a.txt");
  clock_->Advance(30s);
  // Wait for the timer's attempt through its log record.
  for (int i = 0;
       i < 3000 && logs.WithMessage("Failed to create idle exchange snapshot").size() == 0; ++i) {
    // WaitFor is no use here, since failed calls are not recorded. 3000 rounds of 10 ms give up
    // after about 30 s.
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(logs.WithMessage("Failed to create idle exchange snapshot").size(), 1u);
  snapshots_->SetFail(false);
  // The failed attempt left the exchange tracked without a timer, so this call makes the one
  // snapshot that succeeds.
  watcher_->Stop();
  auto created = snapshots_->Created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].TriggerType, "exchange_idle");
}

}  // namespace
}  // namespace quirn::service
