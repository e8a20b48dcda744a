// The decision timeline screen in the shell: entering it, its keys, the
// fetch results, the refresh and pulse ticks and the errors, against the
// in-memory daemon and a fake clock.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/term/width.h"
#include "pkg/tui/exchange.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/model.h"
#include "pkg/tui/snapshot.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"
#include "pkg/tui/testing/lines.h"
#include "pkg/tui/timeline.h"

namespace quirn::tui {
namespace {

using client::TimelineEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Key;
using testing::Ran;
using testing::Step;

using namespace std::chrono_literals;

TimelineEntry Entry(const std::string& type, const std::string& id, base::Time at) {
  TimelineEntry e;
  e.Type = type;
  e.Timestamp = at;
  if (type == "exchange") e.ExchangeID = id;
  if (type == "snapshot") e.SnapshotID = id;
  if (type == "session") e.SessionID = id;
  if (type == "manual") e.InferredIntent = id;
  return e;
}

int Fetches(const testing::FakeDaemonClient& fake) {
  int n = 0;
  for (const std::string& call : fake.Calls()) n += call == "GetDecisionTimeline";
  return n;
}

class TimelineScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<testing::FakeDaemonClient>();
    SetEntries(Sample());
  }

  std::vector<TimelineEntry> Sample() {
    const base::Time now = clock_.Now();
    TimelineEntry session = Entry("session", "sess-1", now - 10min);
    session.Exchanges = {Entry("exchange", "ex-n1", now - 10min),
                         Entry("exchange", "ex-n2", now - 9min)};
    TimelineEntry exchange = Entry("exchange", "ex-1", now - 2min);
    exchange.SessionID = "sess-0";
    exchange.AgentType = "claude";
    exchange.UserPrompt = "Add the parser";
    exchange.AgentReply = "Done";
    exchange.FileChanges = {{"a.go", "modify", 2, 1, 0}, {"b.go", "create", 1, 3, 0}};
    return {exchange, Entry("snapshot", "snap-1", now - 5min), Entry("manual", "hand edit", now - 7min),
            session};
  }

  void SetEntries(std::vector<TimelineEntry> entries) {
    client::TimelineResponse response;
    response.Entries = std::move(entries);
    fake_->timeline = response;
  }

  Model Menu() {
    Model m = NewModel(fake_, base::Context::Background(), {});
    m.clock = &clock_;
    return m;
  }

  // The menu's entry opened, its answers delivered; the timers it armed
  // are kept in `ran`.
  Model Open(Ran* ran = nullptr) {
    Model m = Menu();
    auto [entered, first] = Step(m, Key("enter"));
    EXPECT_EQ(entered.view, kTimelineView);
    EXPECT_THAT(term::StripAnsi(entered.View()), HasSubstr("Loading timeline..."));
    Ran all = first;
    m = entered;
    for (const term::Msg& msg : first.msgs) {
      auto [next, more] = Step(m, msg);
      m = next;
      all.ticks.insert(all.ticks.end(), more.ticks.begin(), more.ticks.end());
    }
    if (ran) *ran = all;
    return m;
  }

  // A key, with its answers delivered in order.
  Model Press(const Model& m, const std::string& key, Ran* ran = nullptr) {
    auto [next, first] = Step(m, Key(key));
    Model out = next;
    Ran all = first;
    for (size_t i = 0; i < all.msgs.size(); ++i) {
      auto [after, more] = Step(out, all.msgs[i]);
      out = after;
      all.msgs.insert(all.msgs.end(), more.msgs.begin(), more.msgs.end());
      all.ticks.insert(all.ticks.end(), more.ticks.begin(), more.ticks.end());
    }
    if (ran) *ran = all;
    return out;
  }

  std::shared_ptr<testing::FakeDaemonClient> fake_;
  base::FakeClock clock_;
};

TEST_F(TimelineScreenTest, FirstResultMakesTheModelAndStartsTheRefresh) {
  Ran ran;
  const Model m = Open(&ran);
  ASSERT_TRUE(m.timelineModel);
  const TimelineModel& t = *m.timelineModel;
  EXPECT_EQ(t.selectedIdx, 0);
  EXPECT_EQ(t.expandedIdx, -1);
  EXPECT_TRUE(t.showSnapshots);
  EXPECT_TRUE(t.autoRefresh);
  EXPECT_EQ(t.entries.size(), 4u);
  // The running indicator is backed by a running refresh: one tick and one
  // pulse armed with the model.
  EXPECT_EQ(ran.TickMillis(), (std::vector<long>{3000, 500}));
  EXPECT_EQ(m.pendingTicks, 1);
  EXPECT_EQ(m.pendingPulses, 1);
  const std::string text = term::StripAnsi(m.View());
  EXPECT_THAT(text, HasSubstr("Decision Timeline [📸] [●]"));
  EXPECT_THAT(text, HasSubstr("4 entries • Sorted: newest first"));
  // Entering again with both timers on their way arms no more.
  Model menu = Press(m, "esc");
  auto [again, cmd] = Step(menu, Key("enter"));
  EXPECT_TRUE(cmd.ticks.empty());
  EXPECT_EQ(again.pendingTicks, 1);
}

TEST_F(TimelineScreenTest, AResultWhileAnotherScreenIsShownArmsNothing) {
  Model m = Menu();
  m.view = kMainMenuView;
  auto [next, ran] = Step(m, timelineMsg{Sample()});
  ASSERT_TRUE(next.timelineModel);
  EXPECT_TRUE(ran.ticks.empty());
}

TEST_F(TimelineScreenTest, BackKeysGoToTheMenu) {
  for (const char* key : {"h", "left", "esc", "b"}) {
    SCOPED_TRACE(key);
    Model m = Open();
    m.err = Error("kept");
    Model back = Press(m, key);
    EXPECT_EQ(back.view, kMainMenuView);
    // The model is kept for the next visit.
    EXPECT_EQ(back.timelineModel, m.timelineModel);
  }
  // Without a model (a failed first fetch) the way back works too.
  fake_->timeline.reset();
  Model failed = Open();
  EXPECT_FALSE(failed.timelineModel);
  ASSERT_TRUE(failed.err);
  EXPECT_THAT(term::StripAnsi(failed.View()), HasSubstr("Loading timeline..."));
  EXPECT_EQ(Press(failed, "esc").view, kMainMenuView);
}

TEST_F(TimelineScreenTest, InFilterModeEveryKeyButCtrlCIsText) {
  Model m = Press(Open(), "/");
  ASSERT_TRUE(m.timelineModel->filterMode);
  for (const char* key : {"h", "e", "D", "R", "q", "B", "E", "b"}) m = Press(m, key);
  EXPECT_EQ(m.view, kTimelineView);
  EXPECT_FALSE(m.quitting);
  EXPECT_EQ(m.timelineModel->filterValue, "heDRqBEb");
  EXPECT_EQ(Fetches(*fake_), 1);
  // esc cancels the filter and stays on the screen.
  m = Press(m, "esc");
  EXPECT_EQ(m.view, kTimelineView);
  EXPECT_FALSE(m.timelineModel->filterMode);
  EXPECT_EQ(m.timelineModel->filterValue, "");
  m = Press(m, "/");
  auto [quit, ran] = Step(m, Key("ctrl+c"));
  EXPECT_TRUE(ran.quit);
}

TEST_F(TimelineScreenTest, AfterSortEveryResultIsShownOldestFirst) {
  Model m = Press(Open(), "s");
  ASSERT_TRUE(m.timelineModel->sortAscending);
  ASSERT_EQ(m.timelineModel->entries.front().Type, "session");
  m = Press(m, "R");
  const auto& entries = m.timelineModel->entries;
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.front().Type, "session");
  EXPECT_EQ(entries.back().ExchangeID, "ex-1");
  EXPECT_THAT(term::StripAnsi(m.View()), HasSubstr("Sorted: oldest first"));
  EXPECT_FALSE(m.timelineModel->refreshing);
  EXPECT_EQ(m.timelineModel->lastRefresh, clock_.Now());
}

TEST_F(TimelineScreenTest, OpeningTheSelectedEntry) {
  // The exchange: its detail from the entry's own values.
  Ran ran;
  Model ex = Press(Open(), "e", &ran);
  EXPECT_EQ(ex.view, kExchangeView);
  ASSERT_TRUE(ex.exchangeModel && ex.exchangeModel->selectedExchange);
  const client::Exchange& opened = *ex.exchangeModel->selectedExchange;
  EXPECT_EQ(opened.ExchangeID, "ex-1");
  EXPECT_EQ(opened.SessionID, "sess-0");
  EXPECT_EQ(opened.AgentType, "claude");
  EXPECT_EQ(opened.UserPrompt, "Add the parser");
  EXPECT_EQ(opened.AgentReply, "Done");
  EXPECT_EQ(opened.StartTime, clock_.Now() - 2min);
  EXPECT_EQ(opened.FileCount, 2);
  EXPECT_TRUE(base::IsZero(opened.EndTime));
  // Its files, and the exchange whole: the entry's reply may be partial.
  EXPECT_THAT(fake_->Calls(), ::testing::IsSupersetOf({"GetExchangeFiles ex-1", "GetExchange ex-1"}));
  // esc returns to the timeline it was opened from.
  const Model back = Press(ex, "esc", &ran);
  EXPECT_EQ(back.view, kTimelineView);
  EXPECT_EQ(back.exchangeModel->mode, kExchangeListMode);

  // The snapshot: screen 14 asking for it.
  Model snap = Press(Press(Open(), "j"), "e");
  EXPECT_EQ(snap.view, kSnapshotView);
  EXPECT_EQ(snap.snapshotID, "snap-1");
  EXPECT_EQ(fake_->Calls().back(), "GetSnapshot snap-1");

  // A manual change, a session and a nested row open nothing.
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  } cases[] = {
      {"manual", {"j", "j"}},
      {"session", {"j", "j", "j"}},
      {"nested exchange", {"j", "j", "j", "enter", "j"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = Open();
    for (const std::string& k : c.keys) m = Press(m, k);
    fake_->ClearCalls();
    Model after = Press(m, "e");
    EXPECT_EQ(after.view, kTimelineView);
    EXPECT_TRUE(fake_->Calls().empty());
  }
  // A snapshot entry without an id opens nothing either.
  SetEntries({Entry("snapshot", "", clock_.Now())});
  EXPECT_EQ(Press(Open(), "e").view, kTimelineView);
}

TEST_F(TimelineScreenTest, RefreshNowRunsOneFetchAtATime) {
  Model m = Open();
  fake_->ClearCalls();
  auto [first, one] = Step(m, Key("R"));
  EXPECT_TRUE(first.timelineModel->refreshing);
  auto [second, two] = Step(first, Key("R"));
  EXPECT_EQ(one.msgs.size(), 1u);
  EXPECT_TRUE(two.msgs.empty());
  EXPECT_EQ(Fetches(*fake_), 1);
  // "R" arms no tick.
  EXPECT_TRUE(one.ticks.empty());
  Model done = Step(second, one.msgs[0]).first;
  EXPECT_FALSE(done.timelineModel->refreshing);
}

TEST_F(TimelineScreenTest, SnapshotsAndFocusKeysFetchWhileAnotherFetchRuns) {
  Model m = Open();
  m = Step(m, Key("R")).first;
  ASSERT_TRUE(m.timelineModel->refreshing);
  fake_->ClearCalls();
  m = Press(m, "n");
  EXPECT_EQ(Fetches(*fake_), 1);
  EXPECT_FALSE(fake_->timelineRequests.back().IncludeSnapshots);
  // "d" on a digest focuses it and fetches with the focus.
  TimelineEntry digest = Entry("digest", "", clock_.Now());
  digest.DigestID = "dig-1";
  SetEntries({digest});
  m = Press(m, "R");
  m = Step(m, Key("R")).first;
  ASSERT_TRUE(m.timelineModel->refreshing);
  m = Press(m, "d");
  EXPECT_EQ(fake_->timelineRequests.back().FocusDigestID, "dig-1");
  EXPECT_FALSE(m.timelineModel->refreshing);
}

TEST_F(TimelineScreenTest, AutoRefreshToggle) {
  Model m = Open();
  // Off: the tick on its way stops the chain, the pulse stops too.
  m = Press(m, "r");
  ASSERT_FALSE(m.timelineModel->autoRefresh);
  fake_->ClearCalls();
  auto [ticked, none] = Step(m, tickMsg{clock_.Now()});
  EXPECT_TRUE(none.ticks.empty());
  EXPECT_TRUE(none.msgs.empty());
  EXPECT_EQ(ticked.pendingTicks, 0);
  auto [pulsed, still] = Step(ticked, animTickMsg{clock_.Now()});
  EXPECT_TRUE(still.ticks.empty());
  EXPECT_EQ(Fetches(*fake_), 0);
  // On: a refresh tick at once.
  Ran ran;
  Model on = Press(pulsed, "r", &ran);
  EXPECT_TRUE(on.timelineModel->autoRefresh);
  EXPECT_EQ(ran.TickMillis(), (std::vector<long>{3000}));
  auto [refreshed, fetch] = Step(on, tickMsg{clock_.Now()});
  EXPECT_EQ(fetch.TickMillis(), (std::vector<long>{3000}));
  ASSERT_EQ(fetch.msgs.size(), 1u);
  EXPECT_TRUE(refreshed.timelineModel->refreshing);
}

TEST_F(TimelineScreenTest, AnErrorOnAnotherScreenLeavesTheRefreshMarked) {
  Model m = Open();
  m = Step(m, Key("R")).first;
  m.view = kMainMenuView;
  m = Step(m, errMsg{Error("boom")}).first;
  EXPECT_TRUE(m.timelineModel->refreshing);
  EXPECT_FALSE(m.timelineModel->refreshError);
  // Back on the screen a tick starts no fetch while the mark stands.
  m.view = kTimelineView;
  fake_->ClearCalls();
  auto [ticked, ran] = Step(m, tickMsg{clock_.Now()});
  EXPECT_TRUE(ran.msgs.empty());
  // The next result clears it.
  m = Step(ticked, timelineMsg{Sample()}).first;
  EXPECT_FALSE(m.timelineModel->refreshing);

  // On screen 9 the error ends the refresh and shows in the list.
  m = Step(m, Key("R")).first;
  m = Step(m, errMsg{Error("RPC error: down")}).first;
  EXPECT_FALSE(m.timelineModel->refreshing);
  ASSERT_TRUE(m.timelineModel->refreshError);
  const std::string text = term::StripAnsi(m.View());
  EXPECT_THAT(text, HasSubstr("Decision Timeline [📸] [!]"));
  EXPECT_THAT(text, HasSubstr("Last refresh failed: RPC error: down"));
  EXPECT_THAT(text, HasSubstr("Error: RPC error: down"));
}

// Timers fired when the fake clock reaches them, keys pressed every 100 ms:
// never more than one tick-driven fetch per 3 s.
TEST_F(TimelineScreenTest, FastKeysNeverSpeedUpTheRefresh) {
  struct Timer {
    base::Time due;
    term::TickRequest request;
  };
  std::vector<Timer> timers;
  std::vector<term::Msg> answers;
  auto take = [&](const Ran& ran) {
    for (const auto& t : ran.ticks) timers.push_back({clock_.Now() + t.After, t});
    answers.insert(answers.end(), ran.msgs.begin(), ran.msgs.end());
  };
  Ran opened;
  Model m = Open(&opened);
  for (const auto& t : opened.ticks) timers.push_back({clock_.Now() + t.After, t});
  const base::Time start = clock_.Now();
  std::vector<base::Time> fetches;
  for (int step = 0; step < 100; ++step) {
    clock_.Advance(100ms);
    auto [pressed, ran] = Step(m, Key(step % 2 == 0 ? "j" : "k"));
    m = pressed;
    take(ran);
    for (size_t i = 0; i < timers.size();) {
      if (timers[i].due > clock_.Now()) {
        ++i;
        continue;
      }
      const term::Msg fired = timers[i].request.Fire(clock_.Now());
      timers.erase(timers.begin() + static_cast<long>(i));
      const int before = Fetches(*fake_);
      auto [next, more] = Step(m, fired);
      m = next;
      take(more);
      if (Fetches(*fake_) > before) fetches.push_back(clock_.Now());
    }
    for (const term::Msg& answer : answers) m = Step(m, answer).first;
    answers.clear();
  }
  ASSERT_FALSE(fetches.empty());
  EXPECT_LE(fetches.size(), 4u);
  for (size_t i = 1; i < fetches.size(); ++i) {
    EXPECT_GE(fetches[i] - fetches[i - 1], 3s) << i;
  }
  EXPECT_GE(fetches.front() - start, 3s);
  EXPECT_LE(m.pendingTicks, 1);
  EXPECT_LE(m.pendingPulses, 1);
}

TEST_F(TimelineScreenTest, StartingOnTheScreenRunsTheFetchAlone) {
  Model m = NewModel(fake_, base::Context::Background(), {.View = kTimelineView});
  const Ran ran = testing::Run(m.Init());
  EXPECT_TRUE(ran.ticks.empty());
  ASSERT_EQ(fake_->timelineRequests.size(), 1u);
  EXPECT_TRUE(fake_->timelineRequests[0].IncludeSnapshots);
  EXPECT_EQ(fake_->timelineRequests[0].FocusDigestID, "");
}

TEST_F(TimelineScreenTest, TheDaemonsNoticeShowsWhileItsLLMFeaturesAreOff) {
  const std::string notice =
      "decision cards and summaries are off: set ANTHROPIC_API_KEY or llm.anthropicApiKey, or "
      "install the claude program";
  struct Case {
    base::json::Json status;
    bool shown;
  } cases[] = {
      {{{"llm", {{"enabled", false}, {"notice", notice}}}}, true},
      {{{"llm", {{"enabled", true}}}}, false},
      // An older daemon says nothing of it.
      {{{"projectRoot", "/p"}}, false},
  };
  for (const Case& c : cases) {
    fake_->status = c.status;
    for (const bool empty : {false, true}) {
      if (empty) SetEntries({});
      const std::string screen = term::StripAnsi(Open().View());
      // Wrapped to the window: the words as the daemon sent them.
      EXPECT_EQ(testing::Words(screen).find(notice) != std::string::npos, c.shown)
          << c.status.dump() << screen;
      if (empty) SetEntries(Sample());
    }
  }
  // A daemon that cannot answer the status call leaves the screen as it was.
  fake_->status.reset();
  const Model m = Open();
  EXPECT_FALSE(m.err.has_value());
  EXPECT_THAT(term::StripAnsi(m.View()), ::testing::Not(HasSubstr("are off")));
}

TEST_F(TimelineScreenTest, PageAndJumpKeysReachTheFarEntries) {
  std::vector<TimelineEntry> many;
  for (int i = 0; i < 40; ++i)
    many.push_back(Entry("exchange", fmt::format("ex-{}", i), clock_.Now()));
  many[0] = Sample().back();  // a session with two nested exchanges
  SetEntries(many);
  Model m = Step(Open(), term::WindowSizeMsg{100, 40}).first;
  const int page = (40 - 14) / 4;
  struct Case {
    std::string key;
    int want;
  } cases[] = {{"pgdown", page}, {"pgdown", 2 * page}, {"pgup", page}, {"end", 39}, {"pgdown", 39},
               {"home", 0},      {"pgup", 0},          {"G", 39},      {"g", 0}};
  for (const Case& c : cases) {
    m = Press(m, c.key);
    EXPECT_EQ(m.timelineModel->selectedIdx, c.want) << c.key;
  }
  // The far end is on the screen, selected.
  m = Press(m, "end");
  EXPECT_THAT(term::StripAnsi(m.View()), HasSubstr("(showing "));
  EXPECT_THAT(term::StripAnsi(m.View()), HasSubstr("-40)"));
  // From a row inside an expanded session the keys move whole entries.
  m = Press(Press(Press(m, "home"), "enter"), "down");
  ASSERT_EQ(m.timelineModel->selectedNestedIdx, 0);
  m = Press(m, "pgdown");
  EXPECT_EQ(m.timelineModel->selectedNestedIdx, -1);
  EXPECT_EQ(m.timelineModel->selectedIdx, page);
}

TEST_F(TimelineScreenTest, ResizeReachesTheModel) {
  Model m = Open();
  m = Step(m, term::WindowSizeMsg{120, 50}).first;
  EXPECT_EQ(m.timelineModel->width, 120);
  EXPECT_EQ(m.timelineModel->height, 50);
}

}  // namespace
}  // namespace quirn::tui
