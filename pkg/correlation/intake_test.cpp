/*
 * Checks how the correlation engine takes in journalled file changes and settles each as matched
 * to a hinted exchange, manual, superseded or closed for lack of a path. A change reaches a
 * decision through the stream, a poll, a fallback timer that fires, or the sweep over open changes
 * before a stop. The tests typically append entries to the journal, hand one to the engine or
 * trigger a poll, advance the test clock and let the engine settle. They then read the outcome
 * back from the journal, the client's saves, the pending timers and the captured log. Time inside
 * the engine moves with that clock, so ages and delays can be compared exactly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/correlation/engine_test_fixture.h"

namespace quirn::correlation {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::EnginePeer;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::T0;

// Waits (bounded, in real time) for work that runs on the engine's threads.
bool Eventually(const std::function<bool()>& condition) {
  // Measured on the real steady clock, because the engine's own clock stands still until a test
  // advances it. A condition that already holds returns without sleeping, and one that never holds
  // gives false after about 20 s instead of hanging the test.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Adds shorthands for reading an entry's fate back from the journal, so assertions look at stored
// state and not at what the engine reported.
class IntakeTest : public testing::EngineTest {
 protected:
  // Entries must be stamped from the engine's clock, since their age against it decides between a
  // timer and an immediate decision.
  base::Time Now() { return clock_->Now(); }
  // "suppressed|suppressedBy|reason" of a superseded entry's payload.
  std::string Suppression(const std::string& id) {
    auto payload = base::json::Parse(Get(id).Payload);
    // "none" also covers a payload that does not parse or is no object, so it means that no
    // suppression was recorded, not that the payload is sound.
    if (!payload || !payload->is_object() || !payload->contains("suppressed")) return "none";
    return fmt::format("{}|{}|{}", payload->at("suppressed").get<bool>(),
                       payload->at("suppressedBy").get<std::string>(),
                       payload->at("reason").get<std::string>());
  }
  // Tells that an entry is closed but not why: a match, a manual decision and the closing of a
  // path-less entry all set ProcessedAt.
  bool Processed(const std::string& id) { return Get(id).ProcessedAt.has_value(); }
};

TEST(FallbackDelayTest, DoublesToTheCapAndWaitsForTheManualWindowFirst) {
  struct Case {
    int retry;
    std::chrono::nanoseconds age;
    std::chrono::nanoseconds window;
    std::chrono::nanoseconds want;
  };
  // For retry 0 the delay is the window minus the age, at least 1 s: 3 s - 1.5 s = 1.5 s, while 3
  // s - 2.5 s = 0.5 s is raised to 1 s. Later retries ignore the window and take 2^retry seconds
  // up to 300 s, so retry 8 gives 256 s and retry 9 gives 300 s, not 512 s. Retry 99 must reach
  // the cap too, although 2^99 seconds would not fit in 64 bits.
  const Case cases[] = {
      {0, 0s, 3s, 3s},          // fires when the event turns 3 s old
      {0, 1500ms, 3s, 1500ms},  // what is left of the window
      {0, 2500ms, 3s, 1s},      // never under 1 s
      {0, 10s, 3s, 1s},         // already old enough
      {0, -2s, 3s, 5s},         // a change stamped in the future waits longer
      {0, 0s, 0s, 1s},          // no window: the plain first delay
      {1, 0s, 3s, 2s},          // only the first timer waits for the window
      {7, 0s, 3s, 128s},       {8, 0s, 3s, 256s},  {9, 0s, 3s, 300s},
      {20, 0s, 3s, 300s},      {99, 0s, 3s, 300s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fallbackDelay(c.retry, c.age, c.window), c.want)
        << "retry " << c.retry << " age " << c.age.count();
  }
}

TEST_F(IntakeTest, YoungChangeWithoutHintBecomesManualWhenItsTimerFiresAtThreeSeconds) {
  WriteFile("a.c", "int a;");
  journal::Entry fc = FileChange("fs-young-1", "a.c", "int a;", Now());
  Append(fc);

  // Success here means only that the change was accepted. With an age of zero and no hint, it
  // stays open and waits for its timer.
  ASSERT_TRUE(engine_->ProcessStreamEvent(base::Context::Background(), fc));
  EXPECT_FALSE(Processed("fs-young-1"));
  auto timers = EnginePeer::FallbackTimers(*engine_);
  ASSERT_THAT(timers, SizeIs(1));
  // A timer is recorded as its delay and its retry number, keyed by event id.
  EXPECT_EQ(timers["fs-young-1"], std::make_pair(std::chrono::nanoseconds(3s), 0));

  // Stops 100 ms short of the window, to show that nothing is decided early; the next step lands
  // exactly on 3 s, which must be enough.
  clock_->Advance(2900ms);
  ASSERT_TRUE(EnginePeer::Settle(*engine_));
  EXPECT_FALSE(Processed("fs-young-1"));
  EXPECT_THAT(Matches("manual"), IsEmpty());

  clock_->Advance(100ms);
  ASSERT_TRUE(EnginePeer::Settle(*engine_));
  EXPECT_TRUE(Processed("fs-young-1"));
  EXPECT_THAT(Matches("manual"), SizeIs(1));
  EXPECT_THAT(Versions("a.c"), ElementsAre("manual-change"));
  EXPECT_THAT(EnginePeer::FallbackTimers(*engine_), IsEmpty());
  // The manual decision counts once, in the second field, and leaves the other counters at zero.
  EXPECT_EQ(engine_->Stats(), (StatsSnapshot{0, 1, 0, 0}));
}

TEST_F(IntakeTest, StreamChangeWithJournalledHintMatchesAtOnceWithoutTimer) {
  WriteFile("b.c", "int b;");
  // The hint is 2 s older than the change and already journalled, so the stream intake can match
  // at once although the change itself is brand new.
  journal::Entry hint = Hint("hint-b-1", "b.c", Now() - 2s);
  journal::Entry fc = FileChange("fs-b-1", "b.c", "int b;", Now());
  Append(hint);
  Append(fc);

  testing::LogCapture logs;
  ASSERT_TRUE(engine_->ProcessStreamEvent(base::Context::Background(), fc));
  // Only the first eight characters are compared, which cover the leading flag, the exchange id
  // and the flag after it. The leading flag is 0 on entries that are still open.
  EXPECT_EQ(Row("fs-b-1").substr(0, 8), "1|ex-1|1");
  EXPECT_THAT(Versions("b.c"), ElementsAre("ex-1"));
  EXPECT_THAT(EnginePeer::FallbackTimers(*engine_), IsEmpty());
  auto match = logs.Find("Correlation match");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->attrs["eventId"], "fs-b-1");
  EXPECT_EQ(match->attrs["exchangeId"], "ex-1");
}

TEST_F(IntakeTest, TimerDecidesAgainstHintsJournalledMeanwhile) {
  // A hint that reached the journal without passing the hint intake is still
  // found by the timer's decision.
  WriteFile("c.c", "int c;");
  journal::Entry fc = FileChange("fs-c-1", "c.c", "int c;", Now());
  Append(fc);
  ASSERT_TRUE(engine_->ProcessStreamEvent(base::Context::Background(), fc));
  // The hint is stamped 1 s after the change and still matches, so a hint need not come before the
  // change it explains. Its own exchange id, "ex-late", shows that the version came from this
  // hint.
  Append(Hint("hint-c-1", "c.c", Now() + 1s, "ex-late"));

  clock_->Advance(3s);
  ASSERT_TRUE(EnginePeer::Settle(*engine_));
  EXPECT_THAT(Versions("c.c"), ElementsAre("ex-late"));
  EXPECT_THAT(Matches("manual"), IsEmpty());
}

TEST_F(IntakeTest, RescheduleKeepsTheFirstTimerAndTheRetryLimitSchedulesNothing) {
  journal::Entry fc = FileChange("fs-d-1", "d.c", "x", Now());
  testing::LogCapture logs;

  EnginePeer::ScheduleFallback(*engine_, 0, fc);
  // On its own, retry 5 would ask for 32 s. The pending timer wins, so the delay stays 3 s and the
  // retry number stays 0.
  EnginePeer::ScheduleFallback(*engine_, 5, fc);
  EXPECT_EQ(EnginePeer::FallbackTimers(*engine_)["fs-d-1"],
            std::make_pair(std::chrono::nanoseconds(3s), 0));
  EXPECT_TRUE(logs.Find("Fallback timer already scheduled"));

  journal::Entry other = FileChange("fs-e-1", "e.c", "x", Now());
  // The delay table still answers for retry 99, so giving up is decided in the scheduling and not
  // in the delay calculation.
  EnginePeer::ScheduleFallback(*engine_, 100, other);
  EXPECT_FALSE(EnginePeer::FallbackTimers(*engine_).contains("fs-e-1"));
  auto warn = logs.Find("Manual fallback retry limit reached, giving up");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->attrs["retries"], "100");

  // Timers are keyed by event id, so an entry without one gets none; the single timer left is that
  // of "fs-d-1".
  journal::Entry no_id = FileChange("", "f.c", "x", Now());
  EnginePeer::ScheduleFallback(*engine_, 0, no_id);
  EXPECT_THAT(EnginePeer::FallbackTimers(*engine_), SizeIs(1));
}

TEST_F(IntakeTest, FiredTimerOfAnEventDecidedMeanwhileEndsQuietly) {
  journal::Entry fc = FileChange("fs-g-1", "g.c", "x", Now());
  Append(fc);
  EnginePeer::ScheduleFallback(*engine_, 0, fc);
  // Closes the entry directly in the journal, behind the engine's back, so the timer stays pending
  // and has to notice the change when it fires.
  ASSERT_TRUE(journal_->MarkProcessed(base::Context::Background(), "fs-g-1"));

  testing::LogCapture logs;
  clock_->Advance(3s);
  ASSERT_TRUE(EnginePeer::Settle(*engine_));
  EXPECT_TRUE(logs.Find("Fallback aborted: event already processed"));
  // The check comes before any save: the client must not even see an attempt.
  EXPECT_EQ(client_->Attempts(), 0u);
  EXPECT_THAT(EnginePeer::FallbackTimers(*engine_), IsEmpty());
}

TEST_F(IntakeTest, PollSupersedesOlderEntriesOfOneGroupAndDecidesTheNewest) {
  // Old enough to be called manual at once.
  base::Time at = Now() - 60s;
  WriteFile("h.c", "same");
  for (int i = 1; i <= 3; ++i) {
    // The entries lie 1, 2 and 3 s after the base time, so "fs-h-3" is the newest of its group and
    // the one to keep.
    Append(FileChange(fmt::format("fs-h-{}", i), "h.c", "same", at + std::chrono::seconds(i)));
  }
  // Same path, other content: a group of its own.
  Append(FileChange("fs-h-9", "h.c", "other", at + 10s));

  testing::LogCapture logs;
  // The poll groups by path and content. "fs-h-9" is newer than the other three but has other
  // content, so it supersedes none of them and gets a decision of its own.
  EnginePeer::ProcessUnmatched(*engine_);

  EXPECT_EQ(Suppression("fs-h-1"), "true|fs-h-3|superseded-by-newer-event");
  EXPECT_EQ(Suppression("fs-h-2"), "true|fs-h-3|superseded-by-newer-event");
  EXPECT_TRUE(Processed("fs-h-3"));
  EXPECT_TRUE(Processed("fs-h-9"));
  EXPECT_THAT(Matches("manual"), SizeIs(2));

  auto dup = logs.Find("Suppressed duplicate events");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->attrs["suppressedCount"], "2");
  EXPECT_EQ(dup->attrs["keptEventId"], "fs-h-3");
  auto batch = logs.Find("Processed correlation batch");
  ASSERT_TRUE(batch);
  // The figures add up: 4 entries in 2 groups leave one kept entry per group and 4 - 2 = 2
  // suppressed.
  EXPECT_EQ(batch->attrs["events"], "4");
  EXPECT_EQ(batch->attrs["groups"], "2");
  EXPECT_EQ(batch->attrs["suppressed"], "2");
}

TEST_F(IntakeTest, PollOfThreeEqualEntriesReportsOneGroupTwoSuppressed) {
  base::Time at = Now() - 60s;
  for (int i = 1; i <= 3; ++i) {
    Append(FileChange(fmt::format("fs-i-{}", i), "i.c", "same", at + std::chrono::seconds(i)));
  }
  testing::LogCapture logs;
  EnginePeer::ProcessUnmatched(*engine_);
  auto batch = logs.Find("Processed correlation batch");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->attrs["groups"], "1");
  EXPECT_EQ(batch->attrs["suppressed"], "2");
  // One save for three entries: superseded entries are closed without reaching the client.
  EXPECT_EQ(client_->Saves().size(), 1u);
}

TEST_F(IntakeTest, PollGivesYoungEntriesATimer) {
  clock_->Set(T0());  // whole microseconds, as the journal keeps them
  Append(FileChange("fs-j-1", "j.c", "x", Now() - 1s));
  EnginePeer::ProcessUnmatched(*engine_);
  EXPECT_FALSE(Processed("fs-j-1"));
  // The poll uses the same delay rule as the stream: an entry 1 s old waits for the remaining 3 s
  // - 1 s = 2 s.
  EXPECT_EQ(EnginePeer::FallbackTimers(*engine_)["fs-j-1"],
            std::make_pair(std::chrono::nanoseconds(2s), 0));
}

TEST_F(IntakeTest, StreamSupersedesOlderEntriesByTimeThenIdButNeverLaterOnes) {
  // The new entry is "fs-k-5" at `at`; every other entry is of the same path.
  base::Time at = Now() - 60s;
  struct Case {
    std::string id;
    std::chrono::milliseconds offset;
    bool superseded;
  };
  // Entries are ordered by time and then by id, so two changes stamped alike still have one clear
  // winner and cannot supersede each other.
  const Case cases[] = {
      {"fs-k-9", -1000ms, true},  // earlier, whatever its id
      {"fs-k-1", 0ms, true},      // same time, smaller id
      {"fs-k-7", 0ms, false},     // same time, larger id
      {"fs-k-0", 1ms, false},     // later
  };
  // Each entry has its own content, yet the older ones are superseded all the same. The stream
  // goes by path alone, unlike the poll, which also compares content.
  for (const auto& c : cases) Append(FileChange(c.id, "k.c", "old " + c.id, at + c.offset));
  // Another path is never touched.
  Append(FileChange("fs-other", "other.c", "o", at - 5s));
  Append(FileChange("fs-k-5", "k.c", "new", at));
  // As the subscriber hands it over: read back, at the journal's precision.
  journal::Entry fresh = Get("fs-k-5");

  testing::LogCapture logs;
  ASSERT_TRUE(engine_->ProcessStreamEvent(base::Context::Background(), fresh));
  for (const auto& c : cases) {
    EXPECT_EQ(Suppression(c.id), c.superseded ? "true|fs-k-5|superseded-by-stream" : "none")
        << c.id;
  }
  EXPECT_EQ(Suppression("fs-other"), "none");
  EXPECT_FALSE(Processed("fs-other"));
  auto info = logs.Find("Suppressed duplicate events via streaming");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->attrs["suppressed"], "2");
  // The new entry itself was old enough to be decided.
  EXPECT_TRUE(Processed("fs-k-5"));
}

TEST_F(IntakeTest, StreamIgnoresOtherSourcesAndRefusesInFlightPathWithoutTimer) {
  journal::Entry hint = Hint("hint-l-1", "l.c", Now());
  Append(hint);
  // A hint given to the stream intake is no error; it is passed over without a save, which lets a
  // caller forward entries of mixed sources.
  ASSERT_TRUE(engine_->ProcessStreamEvent(base::Context::Background(), hint));
  EXPECT_EQ(client_->Attempts(), 0u);

  journal::Entry fc = FileChange("fs-l-1", "l.c", "x", Now());
  Append(fc);
  // Claims the path as another attribution would; it stays taken until ClearInFlight releases it.
  ASSERT_TRUE(EnginePeer::CheckInFlight(*engine_, "l.c"));
  auto refused = engine_->ProcessStreamEvent(base::Context::Background(), fc);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrFileInFlight));
  // The refusal leaves the entry open and without a timer, so the caller has to act on the error
  // and offer the change again.
  EXPECT_THAT(EnginePeer::FallbackTimers(*engine_), IsEmpty());
  EXPECT_FALSE(Processed("fs-l-1"));

  // Offered again once the other attribution is over, it matches.
  EnginePeer::ClearInFlight(*engine_, "l.c");
  WriteFile("l.c", "x");
  ASSERT_TRUE(engine_->ProcessStreamEvent(base::Context::Background(), fc));
  EXPECT_THAT(Versions("l.c"), ElementsAre("ex-1"));
}

TEST_F(IntakeTest, FiredTimerOnInFlightPathReschedulesWithTheNextRetry) {
  journal::Entry fc = FileChange("fs-m-1", "m.c", "x", Now() - 10s);
  Append(fc);
  // The change is already 10 s old, so its first delay is the 1 s minimum and not the 3 s window.
  EnginePeer::ScheduleFallback(*engine_, 0, fc);
  ASSERT_TRUE(EnginePeer::CheckInFlight(*engine_, "m.c"));
  clock_->Advance(1s);
  ASSERT_TRUE(EnginePeer::Settle(*engine_));
  // A fired timer has no caller to hand an error to, so it schedules itself again. Retry 1 doubles
  // the delay to 2 s, counted from the moment of firing.
  EXPECT_EQ(EnginePeer::FallbackTimers(*engine_)["fs-m-1"],
            std::make_pair(std::chrono::nanoseconds(2s), 1));
  EXPECT_FALSE(Processed("fs-m-1"));

  EnginePeer::ClearInFlight(*engine_, "m.c");
  clock_->Advance(2s);
  ASSERT_TRUE(EnginePeer::Settle(*engine_));
  EXPECT_TRUE(Processed("fs-m-1"));
  EXPECT_THAT(EnginePeer::FallbackTimers(*engine_), IsEmpty());
}

TEST_F(IntakeTest, EntryWithoutPathIsClosedWithoutTouchingOtherPaths) {
  base::Time at = Now() - 60s;
  // Open changes and hints of real paths that a path-less query would reach.
  WriteFile("n.c", "n");
  // Placed 1 s before the path-less change, so that it would be superseded if an empty path were
  // taken to mean every path. The hint below would be open to a match in the same way.
  Append(FileChange("fs-n-1", "n.c", "n", at - 1s));
  Append(Hint("hint-n-1", "n.c", at));
  journal::Entry pathless = FileChange("fs-nopath-1", "", "x", at);
  Append(pathless);
  journal::Entry pathless_hint = Hint("hint-nopath", "", at);
  Append(pathless_hint);

  testing::LogCapture logs;
  // Both intakes report success for an entry without a path, since offering it again could not
  // change the outcome.
  ASSERT_TRUE(engine_->ProcessStreamEvent(base::Context::Background(), pathless));
  ASSERT_TRUE(engine_->ProcessHintEvent(base::Context::Background(), pathless_hint));

  EXPECT_TRUE(Processed("fs-nopath-1"));
  EXPECT_EQ(Suppression("fs-nopath-1"), "none");
  EXPECT_EQ(Row("fs-n-1"), "0|NULL|0|n");
  EXPECT_EQ(Row("hint-n-1").substr(0, 6), "0|ex-1");
  EXPECT_EQ(client_->Attempts(), 0u);
  EXPECT_THAT(Matches("manual"), IsEmpty());
  EXPECT_THAT(Matches("completed"), IsEmpty());
  EXPECT_THAT(EnginePeer::FallbackTimers(*engine_), IsEmpty());
  auto warn = logs.Find("Filesystem event without a path, marking it processed");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, log::Level::kWarn);
  // The log carries only the first eight characters of the id: "fs-nopath-1" becomes "fs-nopat".
  // The ids in the other log checks are short enough to appear whole.
  EXPECT_EQ(warn->attrs["eventId"], "fs-nopat");
  EXPECT_TRUE(logs.Find("Ignoring provenance hint without a path"));
}

TEST_F(IntakeTest, PollClosesEntriesWithoutPathOutsideTheGroups) {
  base::Time at = Now() - 60s;
  Append(FileChange("fs-p-1", "", "same", at));
  // Equal in path and content, the two would form one group if the empty path counted as a path.
  // Both are closed singly instead, and the batch reports zero groups.
  Append(FileChange("fs-p-2", "", "same", at + 1s));
  testing::LogCapture logs;
  EnginePeer::ProcessUnmatched(*engine_);
  EXPECT_EQ(Suppression("fs-p-1"), "none");
  EXPECT_TRUE(Processed("fs-p-1"));
  EXPECT_TRUE(Processed("fs-p-2"));
  EXPECT_EQ(client_->Attempts(), 0u);
  auto batch = logs.Find("Processed correlation batch");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->attrs["groups"], "0");
}

TEST_F(IntakeTest, RunPollsAtOnceAndThenOncePerIntervalUntilItsContextEnds) {
  // Left open by a daemon killed before its timer fired: no timer and no
  // message will bring it back, so the first poll does not wait.
  WriteFile("q.c", "q");
  Append(FileChange("fs-q-1", "q.c", "q", Now() - 60s));
  testing::LogCapture logs;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture gives the thread its own copy of ctx; before C++20 a lambda could not capture
  // a structured binding directly.
  std::thread run([&, ctx = ctx] { engine_->Run(ctx); });
  EXPECT_TRUE(Eventually([&] { return Processed("fs-q-1"); }));
  // Run must be waiting on the clock before the test advances it. Otherwise the 5 s could pass
  // before the wait begins, and the second poll would not come.
  ASSERT_TRUE(clock_->WaitForWaiters(1));

  WriteFile("p.c", "p");
  Append(FileChange("fs-p-1", "p.c", "p", Now() - 60s));
  ASSERT_TRUE(EnginePeer::Settle(*engine_));
  EXPECT_FALSE(Processed("fs-p-1"));  // the next poll is one interval away
  clock_->Advance(5s);
  EXPECT_TRUE(Eventually([&] { return Processed("fs-p-1"); }));
  // Run returns only once its context ends or the engine is stopped, so the cancel has to come
  // before the join.
  cancel();
  run.join();
  auto started = logs.Find("Correlation engine started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->attrs["threshold"], "70");
  EXPECT_TRUE(logs.Find("Correlation engine stopped"));
}

// Before a stop: nothing is left for a timer that dies with the engine.
TEST_F(IntakeTest, DecidingOpenChangesCallsTheYoungOnesManualUnlessAHintIsKnown) {
  WriteFile("m.c", "by hand");
  WriteFile("h.c", "by agent");
  journal::Entry manual = FileChange("fs-m-1", "m.c", "by hand", Now());
  journal::Entry agent = FileChange("fs-h-1", "h.c", "by agent", Now());
  Append(Hint("hint-h-1", "h.c", Now() - 1s));
  Append(manual);
  Append(agent);
  // Only the manual change goes through the stream and gets a timer. The other is merely
  // journalled, so the sweep has to find it in the journal and not among the timers.
  ASSERT_TRUE(engine_->ProcessStreamEvent(base::Context::Background(), manual));
  ASSERT_THAT(EnginePeer::FallbackTimers(*engine_), SizeIs(1));

  // Decides whatever the age: both changes are brand new and would otherwise wait out the 3 s
  // window.
  engine_->DecideOpenChanges(base::Context::Background());
  EXPECT_TRUE(Processed("fs-m-1"));
  EXPECT_THAT(Versions("m.c"), ElementsAre("manual-change"));
  EXPECT_EQ(Row("fs-h-1").substr(0, 8), "1|ex-1|1");
  EXPECT_THAT(Versions("h.c"), ElementsAre("ex-1"));
  EXPECT_THAT(EnginePeer::FallbackTimers(*engine_), IsEmpty());
  EXPECT_EQ(engine_->Stats().Unmatched, 1);
  EXPECT_EQ(engine_->Stats().Matched, 1);

  // A stopped engine decides nothing more.
  Append(FileChange("fs-m-2", "m.c", "again", Now()));
  // Stop has to come after the sweep, because a stopped engine leaves open entries as they are.
  engine_->Stop();
  engine_->DecideOpenChanges(base::Context::Background());
  EXPECT_FALSE(Processed("fs-m-2"));
}

TEST_F(IntakeTest, RunWithoutPollingOnlyWaits) {
  engine_->SetPollingEnabled(false);
  Append(FileChange("fs-r-1", "r.c", "r", Now() - 60s));
  testing::LogCapture logs;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, ctx = ctx] { engine_->Run(ctx); });
  // Covers twelve intervals of 5 s, and the entry is old enough to be called manual by the first
  // poll, so an entry still open shows that no poll ran.
  clock_->Advance(60s);
  ASSERT_TRUE(EnginePeer::Settle(*engine_));
  cancel();
  run.join();
  EXPECT_FALSE(Processed("fs-r-1"));
  for (const auto& r : logs.Records()) {
    // Records without a component count as an empty string, because at() would throw on a missing
    // key. Run must not log even its start message here.
    EXPECT_NE(r.attrs.count("component") ? r.attrs.at("component") : "", "correlation")
        << r.message;
  }
}

TEST_F(IntakeTest, StoppedEngineLeavesItsTimersToTheEngineThatReplacesIt) {
  // The daemon replaces a running engine with a new one over the same
  // journal; the old engine's timer must not decide beside the new one.
  WriteFile("s.c", "s");
  journal::Entry fc = FileChange("fs-s-1", "s.c", "s", Now());
  Append(fc);
  ASSERT_TRUE(engine_->ProcessStreamEvent(base::Context::Background(), fc));
  ASSERT_THAT(EnginePeer::FallbackTimers(*engine_), SizeIs(1));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, ctx = ctx] { engine_->Run(ctx); });
  // The new thread may not have entered Run yet, so Run has to return both when stopped while
  // waiting and when started on a stopped engine.
  engine_->Stop();
  run.join();  // Stop ends Run without its context
  cancel();
  EXPECT_THAT(EnginePeer::FallbackTimers(*engine_), IsEmpty());
  // Both intakes refuse with ErrEngineStopped, which tells the caller that the entry was not taken
  // and still has to go to another engine.
  auto refused = engine_->ProcessStreamEvent(base::Context::Background(), fc);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrEngineStopped));
  EXPECT_TRUE(engine_->ProcessHintEvent(base::Context::Background(), Hint("h", "s.c", Now()))
                  .error()
                  .Is(ErrEngineStopped));
  engine_->Stop();  // idempotent

  // Shares the journal, client and clock with the stopped engine, so a decision by either one
  // would show up in the same places.
  auto replacement = NewEngine(journal_, std::static_pointer_cast<crdtClient>(client_), "main",
                               WithProjectRoot(root_), WithClock(clock_));
  replacement->SetOutboxStore(store_);
  ASSERT_TRUE(replacement->ProcessStreamEvent(base::Context::Background(), fc));
  // Goes past the 3 s at which both engines' timers were due, so a surviving old timer would show
  // up as a second save or in the old engine's counters.
  clock_->Advance(4s);
  ASSERT_TRUE(EnginePeer::Settle(*replacement));
  EXPECT_EQ(client_->Saves().size(), 1u);
  EXPECT_THAT(Matches("manual"), SizeIs(1));
  EXPECT_EQ(engine_->Stats(), (StatsSnapshot{}));
  EXPECT_EQ(replacement->Stats(), (StatsSnapshot{0, 1, 0, 0}));
}

}  // namespace
}  // namespace quirn::correlation
