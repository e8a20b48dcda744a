// The decision timeline model over seven entries (two sessions, one with
// three nested exchanges; an exchange; a manual change; two snapshots; a
// digest): the filter, the digest keys and the messages they yield, the
// picking of sessions and a snapshot range, the moves through nested rows,
// the sort; and the fetch as the daemon receives it.
#include "pkg/tui/timeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/tui/messages.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"

namespace quirn::tui {
namespace {

using client::TimelineEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Key;
using ::testing::UnorderedElementsAre;

TimelineEntry Entry(const std::string& type, const std::string& id) {
  TimelineEntry e;
  e.Type = type;
  if (type == "session") e.SessionID = id;
  if (type == "exchange") e.ExchangeID = id;
  if (type == "snapshot") e.SnapshotID = id;
  if (type == "digest") e.DigestID = id;
  return e;
}

std::vector<TimelineEntry> Seven(const std::string& digest_status = "draft") {
  TimelineEntry s1 = Entry("session", "sess-one");
  client::SessionEnrichment card;
  card.Title = "Parser work";
  card.Technologies = {"Tree-sitter"};
  s1.SessionEnrichment = card;
  for (const char* p : {"nested alpha", "nested beta", "nested gamma"}) {
    TimelineEntry x = Entry("exchange", p);
    x.UserPrompt = p;
    s1.Exchanges.push_back(x);
  }
  TimelineEntry s2 = Entry("session", "sess-two");
  TimelineEntry ex = Entry("exchange", "ex-1");
  ex.UserPrompt = "Fix the Lexer";
  client::DecisionEnrichment decision;
  decision.Tags = {"Ünicode"};
  ex.Enrichment = decision;
  TimelineEntry manual = Entry("manual", "");
  manual.FileChanges = {{"docs/README.md", "modify", 2, 1, 0}};
  TimelineEntry digest = Entry("digest", "dig-1");
  digest.DigestTitle = "Week one";
  digest.DigestStatus = digest_status;
  return {s1, s2, ex, manual, Entry("snapshot", "snap-a"), Entry("snapshot", "snap-b"), digest};
}

// The messages of one key's command.
testing::Ran Press(TimelineModel& t, const std::string& key) {
  return testing::Run(t.Update(Key(key)));
}

void Keys(TimelineModel& t, const std::vector<std::string>& keys) {
  for (const auto& k : keys) Press(t, k);
}

struct Indices {
  int selected, expanded, nested, expandedNested;
  bool operator==(const Indices&) const = default;
};
Indices Of(const TimelineModel& t) {
  return {t.selectedIdx, t.expandedIdx, t.selectedNestedIdx, t.expandedNestedIdx};
}
void PrintTo(const Indices& i, std::ostream* os) {
  *os << "{" << i.selected << ", " << i.expanded << ", " << i.nested << ", " << i.expandedNested
      << "}";
}

TEST(TimelineModelTest, NewModelStartsAsTheScreenExpects) {
  const TimelineModel t = NewTimelineModel(Seven(), 100, 30);
  EXPECT_EQ(Of(t), (Indices{0, -1, -1, -1}));
  EXPECT_TRUE(t.ShowSnapshots());
  EXPECT_TRUE(t.autoRefresh);
  EXPECT_FALSE(t.filterMode);
  EXPECT_FALSE(t.filterInput.Focused());
  EXPECT_EQ(t.filterInput.Placeholder, "Type to filter timeline...");
  EXPECT_EQ(t.filterInput.CharLimit, 100);
  EXPECT_EQ(t.filterInput.Width, 96);
  EXPECT_EQ(t.SelectedItem().first.SessionID, "sess-one");
  EXPECT_TRUE(testing::Run(TimelineModel(t).Update(term::WindowSizeMsg{1, 1})).msgs.empty());
}

TEST(TimelineModelTest, TheFilter) {
  TimelineModel t = NewTimelineModel(Seven(), 100, 30);
  Keys(t, {"enter", "down", "down"});  // session one expanded, its second row
  ASSERT_EQ(Of(t), (Indices{0, 0, 1, -1}));
  Keys(t, {"/", "l", "E"});
  // Every key resets the selection; expansion and nested rows stay.
  EXPECT_EQ(Of(t), (Indices{0, 0, 1, -1}));
  EXPECT_EQ(t.filterValue, "lE");
  Keys(t, {"X"});
  ASSERT_EQ(t.filterValue, "lEX");
  // Capitals match as small letters: the exchange's prompt.
  ASSERT_EQ(t.getFilteredEntries().size(), 1u);
  EXPECT_EQ(t.getFilteredEntries()[0].ExchangeID, "ex-1");

  struct Case {
    std::string filter;
    std::vector<std::string> types;
  } cases[] = {
      {"readme", {"manual"}},        // a file path
      {"ÜNICODE", {"exchange"}},     // a tag, lower-cased beyond ASCII
      {"tree-sitter", {"session"}},  // a session card's technology
      {"SNAP-", {"snapshot", "snapshot"}},
      {"week", {"digest"}},
      {"nested beta", {}},  // nested prompts are not searched
      {"sess-", {"session", "session"}},
  };
  for (const Case& c : cases) {
    TimelineModel f = NewTimelineModel(Seven(), 100, 30);
    f.filterValue = c.filter;
    std::vector<std::string> types;
    for (const auto& e : f.getFilteredEntries()) types.push_back(e.Type);
    EXPECT_EQ(types, c.types) << c.filter;
  }

  // enter keeps the filter and leaves filter mode; esc drops it.
  Press(t, "enter");
  EXPECT_FALSE(t.filterMode);
  EXPECT_EQ(t.filterValue, "lEX");
  Keys(t, {"/"});
  EXPECT_EQ(t.filterInput.Value(), "lEX");
  Keys(t, {"q", "esc"});
  EXPECT_FALSE(t.filterMode);
  EXPECT_EQ(t.filterValue, "");
  EXPECT_EQ(t.filterInput.Value(), "");
  EXPECT_EQ(t.getFilteredEntries().size(), 7u);
}

TEST(TimelineModelTest, AnEmptyFilteredList) {
  TimelineModel t = NewTimelineModel(Seven(), 100, 30);
  t.filterValue = "nothing matches";
  Keys(t, {"up", "down", "enter", "j", "k", " "});
  EXPECT_EQ(Of(t), (Indices{0, -1, -1, -1}));
  EXPECT_FALSE(t.SelectedItem().second);
  Press(t, "s");
  EXPECT_TRUE(t.sortAscending);
  EXPECT_EQ(t.selectedIdx, 0);
  EXPECT_EQ(t.entries.front().Type, "digest");
  // "d" and the digest keys find no entry.
  EXPECT_TRUE(Press(t, "d").msgs.empty());
  EXPECT_TRUE(Press(t, "f").msgs.empty());
}

TEST(TimelineModelTest, DigestKeysAndTheirMessages) {
  struct Case {
    std::string status;
    std::string key;
    std::string status_update;  // the NewStatus sent, or empty
    bool finalize;
  } cases[] = {
      {"draft", "o", "", false},          {"archived", "a", "", false},
      {"finalized", "f", "", false},      {"finalized", "a", "archived", false},
      {"finalized", "o", "draft", false}, {"archived", "o", "draft", false},
      {"draft", "f", "", true},           {"draft", "F", "", true},
      {"draft", "a", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + c.key);
    TimelineModel t = NewTimelineModel(Seven(c.status), 100, 30);
    t.selectedIdx = 6;
    const testing::Ran ran = Press(t, c.key);
    const auto* update = ran.Find<digestStatusUpdateMsg>();
    const auto* finalize = ran.Find<digestFinalizeRequestMsg>();
    EXPECT_EQ(ran.msgs.size(), c.status_update.empty() && !c.finalize ? 0u : 1u);
    if (!c.status_update.empty()) {
      ASSERT_NE(update, nullptr);
      EXPECT_EQ(update->DigestID, "dig-1");
      EXPECT_EQ(update->NewStatus, c.status_update);
    }
    if (c.finalize) {
      ASSERT_NE(finalize, nullptr);
      EXPECT_EQ(finalize->DigestID, "dig-1");
      EXPECT_EQ(finalize->Title, "Week one");
    }
  }
  // The same keys on a session do nothing.
  TimelineModel t = NewTimelineModel(Seven("finalized"), 100, 30);
  for (const char* k : {"a", "o", "f", "d"}) EXPECT_TRUE(Press(t, k).msgs.empty()) << k;
}

TEST(TimelineModelTest, FocusSnapshotsAndRefreshKeys) {
  TimelineModel t = NewTimelineModel(Seven(), 100, 30);
  // "d" on a digest focuses it; "d" anywhere clears the focus.
  t.selectedIdx = 6;
  EXPECT_NE(Press(t, "d").Find<timelineRefetchMsg>(), nullptr);
  EXPECT_EQ(t.FocusDigestID(), "dig-1");
  t.selectedIdx = 0;
  EXPECT_NE(Press(t, "d").Find<timelineRefetchMsg>(), nullptr);
  EXPECT_EQ(t.FocusDigestID(), "");
  EXPECT_TRUE(Press(t, "d").msgs.empty());
  // "n" always asks for a refetch.
  EXPECT_NE(Press(t, "n").Find<timelineRefetchMsg>(), nullptr);
  EXPECT_FALSE(t.ShowSnapshots());
  EXPECT_NE(Press(t, "n").Find<timelineRefetchMsg>(), nullptr);
  EXPECT_TRUE(t.ShowSnapshots());
  EXPECT_TRUE(Press(t, "r").msgs.empty());
  EXPECT_FALSE(t.autoRefresh);
}

TEST(TimelineModelTest, PickingSessionsAndASnapshotRange) {
  std::vector<TimelineEntry> entries = Seven();
  entries[6] = Entry("snapshot", "snap-c");
  TimelineModel t = NewTimelineModel(entries, 100, 30);
  Press(t, "c");
  ASSERT_TRUE(t.InSelectionMode());
  auto pick = [&](int idx) {
    t.selectedIdx = idx;
    Press(t, " ");
  };
  pick(4);
  pick(5);
  EXPECT_EQ(t.SelectedBaselineSnapshotID(), "snap-a");
  EXPECT_EQ(t.SelectedCurrentSnapshotID(), "snap-b");
  EXPECT_TRUE(t.HasSnapshotRangeSelected());
  pick(4);
  EXPECT_EQ(t.SelectedBaselineSnapshotID(), "");
  EXPECT_FALSE(t.HasSnapshotRangeSelected());
  pick(6);
  EXPECT_EQ(t.SelectedBaselineSnapshotID(), "snap-c");
  EXPECT_EQ(t.SelectedCurrentSnapshotID(), "snap-b");
  pick(0);
  pick(1);
  EXPECT_THAT(t.SelectedSessionIDs(), UnorderedElementsAre("sess-one", "sess-two"));
  pick(0);
  EXPECT_THAT(t.SelectedSessionIDs(), ElementsAre("sess-two"));
  // Space on an exchange expands it, as enter does; nothing is picked.
  pick(2);
  EXPECT_EQ(t.expandedIdx, 2);
  EXPECT_THAT(t.SelectedSessionIDs(), ElementsAre("sess-two"));
  // "c" off and on again starts empty.
  Keys(t, {"c", "c"});
  EXPECT_TRUE(t.InSelectionMode());
  EXPECT_THAT(t.SelectedSessionIDs(), IsEmpty());
  EXPECT_EQ(t.SelectedBaselineSnapshotID(), "");
  EXPECT_EQ(t.SelectedCurrentSnapshotID(), "");
  // Outside selection mode space on a snapshot expands it.
  Press(t, "c");
  pick(4);
  EXPECT_EQ(t.expandedIdx, 4);
  EXPECT_EQ(t.SelectedBaselineSnapshotID(), "");
  t.selectedSessionIDs.insert("x");
  t.ClearSelection();
  EXPECT_THAT(t.SelectedSessionIDs(), IsEmpty());
}

TEST(TimelineModelTest, MovesThroughNestedRows) {
  TimelineModel t = NewTimelineModel(Seven(), 100, 30);
  struct Step {
    std::string key;
    Indices after;
  } steps[] = {
      {"down", {1, -1, -1, -1}},  // a collapsed session has no nested rows
      {"up", {0, -1, -1, -1}},   {"enter", {0, 0, -1, -1}},
      {"down", {0, 0, 0, -1}},                             // into the first nested row
      {"up", {0, 0, -1, -1}},                              // back to the session's row
      {"j", {0, 0, 0, -1}},      {"enter", {0, 0, 0, 0}},  // a nested row opens
      {"enter", {0, 0, 0, -1}},  {" ", {0, 0, 0, 0}},
      {"down", {0, 0, 1, -1}},   {"down", {0, 0, 2, -1}},
      {"down", {1, 0, -1, -1}},  // from the last nested row to the next entry
      {"up", {0, 0, 2, -1}},     // and back onto the last nested row
      {"down", {1, 0, -1, -1}},  {"down", {2, 0, -1, -1}},
      {"enter", {2, 2, -1, -1}},  // expanding another closes the session
      {"k", {1, 2, -1, -1}},     {"up", {0, 2, -1, -1}},
      {"up", {0, 2, -1, -1}},
  };
  for (const Step& s : steps) {
    Press(t, s.key);
    EXPECT_EQ(Of(t), s.after) << "after " << s.key;
  }
  // With a nested row selected the selected item is the session.
  Keys(t, {"enter", "down"});
  ASSERT_EQ(Of(t), (Indices{0, 0, 0, -1}));
  EXPECT_EQ(t.SelectedItem().first.SessionID, "sess-one");
}

TEST(TimelineModelTest, SortReversesInPlaceAndKeepsTheNumbers) {
  TimelineModel t = NewTimelineModel(Seven(), 100, 30);
  Keys(t, {"down", "down", "enter"});
  Press(t, "s");
  EXPECT_TRUE(t.sortAscending);
  EXPECT_EQ(Of(t), (Indices{2, 2, -1, -1}));
  EXPECT_EQ(t.SelectedItem().first.SnapshotID, "snap-a");
  t.selectedIdx = 0;
  EXPECT_EQ(t.SelectedItem().first.DigestID, "dig-1");
  // With a filter the selection is kept within the filtered list.
  t.selectedIdx = 6;
  t.filterValue = "snap";
  Press(t, "s");
  EXPECT_EQ(t.selectedIdx, 1);
  EXPECT_EQ(t.entries.front().SessionID, "sess-one");
}

class TimelineFetchTest : public ::testing::Test {
 protected:
  client::Json Sent() {
    const auto calls = fake_->Calls();
    EXPECT_THAT(calls, ElementsAre("GetDecisionTimeline"));
    fake_->ClearCalls();
    EXPECT_FALSE(fake_->timelineRequests.empty());
    const client::Json json = client::ToJson(fake_->timelineRequests.back());
    fake_->timelineRequests.clear();
    return json;
  }
  std::shared_ptr<testing::FakeDaemonClient> fake_ = std::make_shared<testing::FakeDaemonClient>();
};

TEST_F(TimelineFetchTest, TheRequestFollowsTheModel) {
  fake_->timeline = client::TimelineResponse{Seven(), 7, false};
  Model m = NewModel(fake_, base::Context::Background(), {});
  const testing::Ran ran = testing::Run(fetchTimelineCmd(m));
  const auto* got = ran.Find<timelineMsg>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->entries.size(), 7u);
  const client::Json first = Sent();
  EXPECT_EQ(first.value("limit", 0), 50);
  EXPECT_EQ(first.value("viewMode", ""), "sessions");
  EXPECT_TRUE(first.value("expandSessions", false));
  EXPECT_TRUE(first.value("includeDigests", false));
  EXPECT_TRUE(first.value("includeManual", false));
  EXPECT_TRUE(first.value("includeSnapshots", false));
  EXPECT_FALSE(first.contains("focusDigestId"));
  for (const char* absent : {"since", "until", "filePattern", "agentType"}) {
    EXPECT_FALSE(first.contains(absent)) << absent;
  }

  // The values are those of the model when the command is made.
  m.timelineModel = std::make_shared<TimelineModel>(NewTimelineModel(Seven(), 100, 30));
  Press(*m.timelineModel, "n");
  const Cmd after_n = fetchTimelineCmd(m);
  m.timelineModel->selectedIdx = 6;
  Press(*m.timelineModel, "d");
  testing::Run(after_n);
  EXPECT_FALSE(Sent().contains("includeSnapshots"));
  testing::Run(fetchTimelineCmd(m));
  EXPECT_EQ(Sent().value("focusDigestId", ""), "dig-1");

  fake_->timeline.reset();
  const testing::Ran answer = testing::Run(fetchTimelineCmd(m));
  const auto* failed = answer.Find<errMsg>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->err.message(), "RPC error: no answer for GetDecisionTimeline");
}

}  // namespace
}  // namespace quirn::tui
