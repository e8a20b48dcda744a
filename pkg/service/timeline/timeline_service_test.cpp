/*
 * These tests run TimelineService::GetTimeline against the manager and SQLite journal that the
 * fixture opens under its root. A test first stores changes, snapshots, digests or journal cards,
 * then builds a service over the same manager and journal and checks the entries that come back.
 * Session summaries come from FakeSessions, which also keeps the filters the service passed to it.
 * The impact and intent helpers are tested on plain lists without the fixture, and the last test
 * swaps the session reader while other threads are calling the service.
 */
#include "pkg/service/timeline/timeline_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pkg/crdt/manager_test_fixture.h"
#include "pkg/journal/sqlite_journal.h"

namespace quirn::service {
namespace {

using base::Context;
using types::TimelineEntry;
using types::TimelineRequest;

// Puts a clock time on one fixed UTC day, so tests compare times by hour alone. The parse result
// is dereferenced unchecked, so hms must be a full HH:MM:SS.
base::Time At(std::string_view hms) {
  return *base::ParseRFC3339(std::string("2025-03-01T") + std::string(hms) + "Z");
}

// Session summaries as a test sets them; records each filter it was asked with.
class FakeSessions final : public enrichment::SessionReader {
 public:
  explicit FakeSessions(std::vector<enrichment::SessionEnrichment> sessions)
      : sessions_(std::move(sessions)) {}
  // Scans in list order and returns the first match; an unknown ID is an error, not an empty
  // summary.
  Result<enrichment::SessionEnrichment> GetSessionEnrichment(const Context&,
                                                             const std::string& id) override {
    for (const auto& s : sessions_) {
      if (s.SessionID == id) return s;
    }
    return std::unexpected(Error("no such session"));
  }
  // Returns the whole list whatever the filter says, so a test sees what the service itself does
  // with the sessions. The filter is only recorded, under the lock, because the swapping test
  // calls this from several threads at once.
  Result<std::vector<enrichment::SessionEnrichment>> ListSessions(
      const Context&, const enrichment::SessionFilter& filter) override {
    std::lock_guard lock(mu_);
    filters_.push_back(filter);
    return sessions_;
  }
  // Returns a copy made under the lock, so the caller can index it without holding anything.
  std::vector<enrichment::SessionFilter> filters() {
    std::lock_guard lock(mu_);
    return filters_;
  }

 private:
  // Const after construction, so concurrent readers need no lock for it; mu_ guards filters_
  // alone.
  const std::vector<enrichment::SessionEnrichment> sessions_;
  std::mutex mu_;
  std::vector<enrichment::SessionFilter> filters_;
};

enrichment::SessionEnrichment Summary(std::string id, base::Time started, base::Time last,
                                      std::vector<std::string> exchange_ids) {
  enrichment::SessionEnrichment s;
  s.SessionID = std::move(id);
  // Built from s.SessionID because id has just been moved from.
  s.Title = "summary of " + s.SessionID;
  s.StartedAt = started;
  s.LastExchangeAt = last;
  // Must be read before exchange_ids is moved on the next line, or the count would no longer
  // describe the list.
  s.ExchangeCount = static_cast<int64_t>(exchange_ids.size());
  s.ExchangeIDs = std::move(exchange_ids);
  return s;
}

// Gives each test a manager from the base fixture plus a journal, and helpers that write to both
// with as few arguments as possible.
class TimelineServiceTest : public crdt::testing::ManagerTestFixture {
 protected:
  TimelineServiceTest() : ManagerTestFixture("timeline-test-") {}

  // The journal opens after the base setup because its path is built from root_.
  void SetUp() override {
    ManagerTestFixture::SetUp();
    journal_ = journal::NewSQLiteJournal(root_ + "/.quirn/journal.db").value();
  }
  // The journal is closed before the base fixture tears down the project around it. journal_ is
  // still null if SetUp ended early.
  void TearDown() override {
    if (journal_) (void)journal_->Close(Context::Background());
    ManagerTestFixture::TearDown();
  }

  // Each call makes a new service over the shared manager and journal, so it sees what the test
  // stored before. A null reader means no session enricher, and the episode name picks which
  // stored data is read.
  std::shared_ptr<TimelineService> Service(
      std::shared_ptr<enrichment::SessionReader> sessions = nullptr,
      const std::string& episode = "main") {
    return std::make_shared<TimelineService>(manager_, journal_, std::move(sessions), episode);
  }

  // Stores one version of a file. The ASSERT_TRUE inside leaves only this helper: the failure is
  // recorded, but the calling test runs on.
  void Save(const std::string& path, const std::string& exchange, const std::string& change,
            base::Time at, const std::string& agent = "claude", const std::string& session = "",
            const std::string& host = "", const std::string& episode = "main") {
    crdt::FileChange c;
    c.FilePath = path;
    c.ExchangeID = exchange;
    c.ChangeType = change;
    // Path, time and change type all go into the content, so saves that differ in one of them also
    // differ in content.
    c.Content = path + "@" + base::json::EncodeTime(at) + change;
    c.Timestamp = at;
    c.SessionID = session;
    c.AgentType = agent;
    c.ActorHost = host;
    // Derived from the exchange ID, so a test can tell that an entry carries the prompt of its own
    // exchange.
    c.UserPrompt = "prompt of " + exchange;
    auto saved = manager_->SaveFileChangeToEpisode(Context::Background(), episode, c);
    ASSERT_TRUE(saved) << saved.error().message();
  }
  // Every manual save shares one exchange ID and one agent type, so groups can't be told apart by
  // exchange; only time and host separate them.
  void SaveManual(const std::string& path, const std::string& change, base::Time at,
                  const std::string& host = "", const std::string& episode = "main") {
    Save(path, "manual-change", change, at, "manual", "", host, episode);
  }
  // Appends an enrichment card for an exchange. The entry ID comes from the title, so titles must
  // differ within a test, and both strings are pasted into the JSON unescaped, so they must hold
  // no quotes or backslashes. The number among the tags is deliberate input: readers are expected
  // to keep only "a" and "b".
  void Card(const std::string& exchange, const std::string& title, base::Time at) {
    journal::Entry e;
    e.ID = "card-" + title;
    e.Timestamp = at;
    e.Source = "enrichment_service";
    e.Type = std::string(journal::kTypeDecisionEnrichment);
    e.ExchangeID = exchange;
    e.Payload = R"({"exchangeId":")" + exchange + R"(","enrichment":{"title":")" + title +
                R"(","tags":["a",3,"b"],"generatedAt":"2025-03-01T12:00:00Z"}})";
    ASSERT_TRUE(journal_->Append(Context::Background(), e));
  }

  // Reports a failed call without stopping the test and hands back an empty response, whose
  // Entries is unset.
  types::TimelineResponse Get(TimelineService& svc, TimelineRequest req) {
    auto resp = svc.GetTimeline(Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : types::TimelineResponse{};
  }

  std::shared_ptr<journal::SQLiteJournal> journal_;
};

// The pointers lead into r, so r must outlive them. The response order is kept, and unset Entries
// gives an empty list.
std::vector<const TimelineEntry*> OfType(const types::TimelineResponse& r, std::string_view type) {
  std::vector<const TimelineEntry*> out;
  if (!r.Entries) return out;
  for (const auto& e : *r.Entries) {
    if (e.Type == type) out.push_back(&e);
  }
  return out;
}

// Looks at top-level entries only. An exchange nested in a session's Exchanges is not found, which
// is how the tests tell covered exchanges from standalone ones.
const TimelineEntry* Find(const types::TimelineResponse& r, std::string_view exchange_id) {
  if (!r.Entries) return nullptr;
  for (const auto& e : *r.Entries) {
    if (e.ExchangeID == exchange_id) return &e;
  }
  return nullptr;
}

// With nothing stored, Entries stays unset rather than empty, and the encoded response shows it as
// null instead of [].
TEST_F(TimelineServiceTest, EmptyEpisodeHasNoEntries) {
  auto resp = Get(*Service(), {});
  EXPECT_FALSE(resp.Entries);
  EXPECT_EQ(resp.TotalCount, 0);
  EXPECT_FALSE(resp.HasMore);
  EXPECT_EQ(base::json::Encode(types::ToJson(resp)),
            R"({"Entries":null,"TotalCount":0,"HasMore":false})");
}

// The five-minute window is measured from a group's first change, not its latest. In the first
// case 10:06 is two minutes after b.c but six after a.c, so c.c opens a new group; a change at
// exactly five minutes still joins.
TEST_F(TimelineServiceTest, ManualChangesGroupFromTheFirstChangeAndByHost) {
  struct Change {
    std::string path, time, host;
  };
  struct Group {
    std::string time, host;
    std::vector<std::string> files;
  };
  struct Case {
    std::string name;
    std::vector<Change> changes;
    std::vector<Group> want;  // oldest first
  };
  // An empty host matches any host, but two different named hosts never share a group. In the last
  // case the group starts with no host, takes "A" from b.c, and so turns away "B" a minute later
  // although it is within the window.
  const std::vector<Case> cases = {
      {"window-from-first-change",
       {{"a.c", "10:00:00", "h"}, {"b.c", "10:04:00", "h"}, {"c.c", "10:06:00", "h"}},
       {{"10:00:00", "h", {"a.c", "b.c"}}, {"10:06:00", "h", {"c.c"}}}},
      {"exactly-five-minutes-joins",
       {{"a.c", "10:00:00", ""}, {"b.c", "10:05:00", ""}},
       {{"10:00:00", "", {"a.c", "b.c"}}}},
      {"hosts-must-agree",
       {{"a.c", "10:00:00", "A"}, {"b.c", "10:01:00", ""}, {"c.c", "10:02:00", "B"}},
       {{"10:00:00", "A", {"a.c", "b.c"}}, {"10:02:00", "B", {"c.c"}}}},
      {"empty-host-takes-the-joiner's",
       {{"a.c", "10:00:00", ""}, {"b.c", "10:01:00", "A"}, {"c.c", "10:02:00", "B"}},
       {{"10:00:00", "A", {"a.c", "b.c"}}, {"10:02:00", "B", {"c.c"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes to an episode named after itself, since all cases share one manager and
    // would otherwise see each other's changes.
    for (const auto& ch : c.changes) SaveManual(ch.path, "modify", At(ch.time), ch.host, c.name);
    TimelineRequest req;
    req.IncludeManual = true;
    req.ViewMode = "flat";
    auto resp = Get(*Service(nullptr, c.name), req);
    auto groups = OfType(resp, "manual");
    // Fatal, because the loop below indexes groups by the expected count.
    ASSERT_EQ(groups.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const TimelineEntry& g = *groups[groups.size() - 1 - i];  // response is newest first
      EXPECT_EQ(g.Timestamp, At(c.want[i].time));
      EXPECT_EQ(g.ActorHost, c.want[i].host);
      EXPECT_EQ(g.AgentType, "manual");
      EXPECT_EQ(g.AgentModel, "manual");
      ASSERT_TRUE(g.FileChanges);
      std::vector<std::string> files;
      for (const auto& f : *g.FileChanges) files.push_back(f.FilePath);
      // Compared as a list, so the order of paths within a group is checked as well as their
      // presence.
      EXPECT_EQ(files, c.want[i].files);
    }
  }
}

// Covers two functions that need no storage. A uniform create or modify of one file names that
// file, while mixed kinds fall back to the generic session text. "rename" counts as neither
// created, modified nor deleted, so its summary is "Affected 1 file(s)".
TEST(TimelineImpact, IntentsAndSummaries) {
  using FC = std::vector<types::FileChange>;
  struct Case {
    FC files;
    std::string intent, summary;
  };
  const std::vector<Case> cases = {
      {{{"a.c", "create"}}, "Created a.c", "Created 1 file(s)"},
      {{{"a.c", "create"}, {"b.c", "modify"}},
       "Manual edit session (2 files)",
       "Changed 2 file(s)"},
      {{{"a.c", "rename"}}, "Manual edit session (1 files)", "Affected 1 file(s)"},
      {{{"a.c", "delete"}, {"b.c", "delete"}}, "Deleted 2 file(s)", "Deleted 2 file(s)"},
      {{{"a.c", "modify"}}, "Modified a.c", "Modified 1 file(s)"},
      // "edit" and "restore" count as modifications in the impact only.
      {{{"a.c", "edit"}, {"b.c", "restore"}},
       "Manual edit session (2 files)",
       "Modified 2 file(s)"},
      {{}, "Manual changes", "Affected 0 file(s)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inferIntentFromFiles(c.files), c.intent);
    EXPECT_EQ(calculateImpact(c.files).Summary, c.summary);
  }
}

// Several versions of one file within an exchange collapse to one change: create then modify stays
// "create", create then delete becomes "delete". The entry's time comes from the last version in
// the first listed document, not from the latest version overall.
TEST_F(TimelineServiceTest, ExchangesMergeChangeTypesAndTakeTheFirstDocumentsTime) {
  Save("a.c", "s1:0", "create", At("10:00:00"));
  Save("a.c", "s1:0", "modify", At("10:00:01"));
  Save("b.c", "s1:0", "create", At("10:00:02"));
  Save("b.c", "s1:0", "delete", At("10:00:03"));
  // Placed on a.c, which the exchange also touched, so the manual version has to be left out by
  // version and not by document.
  Save("a.c", "manual-change", "modify", At("10:01:00"), "manual");

  TimelineRequest req;
  req.ViewMode = "flat";
  auto resp = Get(*Service(), req);
  ASSERT_EQ(resp.TotalCount, 1) << "the manual version must not yield an exchange";
  const TimelineEntry& e = resp.Entries->front();
  EXPECT_EQ(e.ExchangeID, "s1:0");
  EXPECT_EQ(e.UserPrompt, "prompt of s1:0");
  ASSERT_TRUE(e.FileChanges);
  // Keyed by path, so the comparison doesn't depend on the order of the file changes.
  std::map<std::string, std::string> types;
  for (const auto& f : *e.FileChanges) types[f.FilePath] = f.ChangeType;
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"a.c", "create"}, {"b.c", "delete"}}));
  // The path order is asked of the manager instead of assumed: if a.c comes first the time is that
  // of its modify, 10:00:01, otherwise that of the delete of b.c, 10:00:03.
  auto paths = manager_->ListDocumentPaths("main").value();
  const std::string first = paths.front();
  EXPECT_EQ(e.Timestamp, first == "a.c" ? At("10:00:01") : At("10:00:03"));
  // One created and one deleted file are mixed kinds, hence "Changed" with the total.
  EXPECT_EQ(e.Impact.Summary, "Changed 2 file(s)");
}

// Asking for "claude" drops the standalone "codex" exchange, but manual groups, snapshots and
// digests stay, and so does a "codex" exchange nested in a session.
TEST_F(TimelineServiceTest, AgentTypeHidesOnlyOtherAgentsOutsideSessions) {
  Save("a.c", "x:0", "create", At("10:00:00"), "claude");
  Save("b.c", "y:0", "create", At("10:01:00"), "codex");
  SaveManual("c.c", "create", At("10:02:00"));
  snapshot::Snapshot snap;
  snap.SnapshotID = "snap-1";
  snap.Timestamp = At("10:03:00");
  snap.TriggerType = "manual";
  snap.Title = "before";
  ASSERT_TRUE(manager_->CreateSnapshot(Context::Background(), "main", snap));
  digest::Digest d;
  d.DigestID = "dig-1";
  d.Title = "week";
  d.Status = "draft";
  d.CreatedAt = At("10:04:00");
  ASSERT_TRUE(manager_->CreateDigest(Context::Background(), "main", d));
  // Stored as an exchange of session "s" and not through Save, so it can reach the timeline only
  // by expanding that session.
  crdt::SessionExchange nested;
  nested.ExchangeID = "s:0";
  nested.Timestamp = At("09:00:00");
  nested.AgentType = "codex";
  ASSERT_TRUE(manager_->SaveSessionEnrichmentExchange(Context::Background(), "main", "s", nested));
  auto sessions = std::make_shared<FakeSessions>(
      std::vector{Summary("s", At("09:00:00"), At("09:30:00"), {"s:0"})});

  TimelineRequest req;
  req.AgentType = "claude";
  req.IncludeManual = true;
  req.IncludeSnapshots = true;
  req.IncludeDigests = true;
  req.ExpandSessions = true;
  auto resp = Get(*Service(sessions), req);
  EXPECT_TRUE(Find(resp, "x:0"));
  EXPECT_FALSE(Find(resp, "y:0"));
  EXPECT_EQ(OfType(resp, "manual").size(), 1u);
  EXPECT_EQ(OfType(resp, "snapshot").size(), 1u);
  EXPECT_EQ(OfType(resp, "digest").size(), 1u);
  auto s = OfType(resp, "session");
  ASSERT_EQ(s.size(), 1u);
  ASSERT_TRUE(s[0]->Exchanges);
  ASSERT_EQ(s[0]->Exchanges->size(), 1u);
  EXPECT_EQ(s[0]->Exchanges->front().AgentType, "codex");
  // One timeline call asks for the session list once. The agent filter is handed on to the reader,
  // and as the fake ignores it, the session still appears here.
  ASSERT_EQ(sessions->filters().size(), 1u);
  EXPECT_EQ(sessions->filters()[0].AgentType, "claude");
  EXPECT_EQ(sessions->filters()[0].EpisodeID, "main");
}

// Three exchanges and one session make four entries, or three in the flat view, which has no
// sessions. TotalCount is taken before the cut, HasMore is true only when something was cut, and a
// limit of 0 or -1 cuts nothing.
TEST_F(TimelineServiceTest, LimitCountsBeforeCuttingAndUnknownViewsReadAsSessions) {
  for (int i = 0; i < 3; ++i) {
    Save("f" + std::to_string(i), "x:" + std::to_string(i), "create",
         At("10:0" + std::to_string(i) + ":00"));
  }
  // The summary covers no exchange, so all three keep their own entries. Its 11:00 start makes it
  // the newest entry, which is why it survives a limit of 3.
  auto sessions =
      std::make_shared<FakeSessions>(std::vector{Summary("s", At("11:00:00"), At("11:00:00"), {})});
  auto svc = Service(sessions);
  struct Case {
    std::string view;
    int64_t limit;
    size_t returned;
    bool has_more;
  };
  for (const auto& c : std::vector<Case>{{"", 4, 4, false},
                                         {"sessions", 3, 3, true},
                                         {"no-such-view", 0, 4, false},
                                         {"flat", 3, 3, false},
                                         {"flat", 2, 2, true},
                                         {"flat", -1, 3, false}}) {
    SCOPED_TRACE(c.view + " " + std::to_string(c.limit));
    TimelineRequest req;
    req.ViewMode = c.view;
    req.Limit = c.limit;
    auto resp = Get(*svc, req);
    ASSERT_TRUE(resp.Entries);
    EXPECT_EQ(resp.Entries->size(), c.returned);
    EXPECT_EQ(resp.HasMore, c.has_more);
    EXPECT_EQ(resp.TotalCount, c.view == "flat" ? 3 : 4);
    EXPECT_EQ(OfType(resp, "session").size(), c.view == "flat" ? 0u : 1u);
    // Neighbours are compared pairwise to prove newest-first order; equal times are allowed.
    for (size_t i = 1; i < resp.Entries->size(); ++i) {
      EXPECT_GE((*resp.Entries)[i - 1].Timestamp, (*resp.Entries)[i].Timestamp);
    }
  }
}

// Two exchanges belong to sessions, one stands alone and one change is manual, so the unfocused
// view holds four entries: two sessions, the lone exchange and a manual group.
TEST_F(TimelineServiceTest, SessionFirstViewCoversFocusesAndExpands) {
  Save("a.c", "s1:0", "create", At("10:00:00"), "claude", "s1");
  Save("b.c", "s2:0", "create", At("10:10:00"), "claude", "s2");
  Save("c.c", "lone:0", "create", At("10:20:00"), "claude");
  SaveManual("d.c", "modify", At("10:30:00"));
  // Expansion reads these stored session exchanges, so each session has one to nest later in the
  // test.
  for (const auto& [sid, xid] : {std::pair{"s1", "s1:0"}, std::pair{"s2", "s2:0"}}) {
    crdt::SessionExchange x;
    x.ExchangeID = xid;
    x.Timestamp = At("10:00:00");
    x.Files = {{"a.c", "create"}};
    ASSERT_TRUE(manager_->SaveSessionEnrichmentExchange(Context::Background(), "main", sid, x));
  }
  digest::Digest d;
  d.DigestID = "dig-1";
  d.Title = "only s1";
  d.Status = "finalized";
  d.CreatedAt = At("12:00:00");
  digest::DigestSession member;
  member.SessionID = "s1";
  d.Sessions = {member};
  ASSERT_TRUE(manager_->CreateDigest(Context::Background(), "main", d));
  auto sessions = std::make_shared<FakeSessions>(std::vector{
      Summary("s1", At("10:00:00"), At("10:05:00"), {"s1:0"}),
      Summary("s2", At("10:10:00"), base::kZeroTime, {"s2:0"}),
  });
  auto svc = Service(sessions);

  // Covered exchanges have no entry of their own; the lone one does.
  TimelineRequest req;
  req.IncludeManual = true;
  auto full = Get(*svc, req);
  EXPECT_FALSE(Find(full, "s1:0"));
  EXPECT_FALSE(Find(full, "s2:0"));
  EXPECT_TRUE(Find(full, "lone:0"));
  EXPECT_EQ(OfType(full, "manual").size(), 1u);
  auto s = OfType(full, "session");
  ASSERT_EQ(s.size(), 2u);
  std::map<std::string, int64_t> durations;
  for (const auto* e : s) {
    durations[e->SessionID] = e->Duration.count();
    ASSERT_TRUE(e->Exchanges);
    // Without ExpandSessions the list is set but empty, which encodes as [] and not as null.
    EXPECT_TRUE(e->Exchanges->empty());
  }
  // From 10:00 to 10:05 is 300 seconds, and Duration counts nanoseconds.
  EXPECT_EQ(durations["s1"], int64_t{300} * 1000000000);
  EXPECT_EQ(durations["s2"], 0) << "no last exchange time: no duration";

  // A focus digest keeps its sessions only, with no outside exchanges or
  // manual groups, and marks them.
  req.FocusDigestID = "dig-1";
  // Digests are switched on here, yet the focused view must still hold one entry: the focus digest
  // marks its session but gets no entry itself.
  req.IncludeDigests = true;
  auto focused = Get(*svc, req);
  ASSERT_TRUE(focused.Entries);
  ASSERT_EQ(focused.Entries->size(), 1u);
  EXPECT_EQ(focused.Entries->front().SessionID, "s1");
  EXPECT_EQ(focused.Entries->front().BelongsToDigestID, "dig-1");
  EXPECT_EQ(focused.Entries->front().BelongsToDigestStatus, "finalized");

  // An unknown focus: the full view, without digest entries.
  req.FocusDigestID = "nope";
  auto unknown = Get(*svc, req);
  // The full view was fetched without digests, so equal totals also show that no digest entry was
  // added.
  EXPECT_EQ(unknown.TotalCount, full.TotalCount);
  EXPECT_TRUE(OfType(unknown, "digest").empty());

  // Expanding nests the exchanges, except in the sessions-only view.
  TimelineRequest expand;
  // A fresh request, so the focus set above doesn't carry over and both sessions are in view.
  expand.ExpandSessions = true;
  for (const auto& [view, nested] : {std::pair{"sessions", 1u}, std::pair{"sessions-only", 0u}}) {
    expand.ViewMode = view;
    auto resp = Get(*svc, expand);
    for (const auto* e : OfType(resp, "session")) {
      ASSERT_TRUE(e->Exchanges);
      EXPECT_EQ(e->Exchanges->size(), nested) << view;
    }
  }
}

// Runs without a session enricher, so even in the "sessions" view s1:0 has an entry of its own,
// although it was saved with a session ID.
TEST_F(TimelineServiceTest, JournalCardsGoToEveryExchangeAndTheLaterWins) {
  Save("a.c", "lone:0", "create", At("10:00:00"), "claude");
  Save("b.c", "s1:0", "create", At("10:01:00"), "claude", "s1");
  Card("lone:0", "older", At("11:00:00"));
  Card("lone:0", "newer", At("11:05:00"));
  Card("s1:0", "in a session", At("11:00:00"));
  // Its enrichment is a string and not an object. The journal accepts the entry, and the timeline
  // must pass over it and leave the good cards of lone:0 in effect.
  journal::Entry junk;
  junk.ID = "card-junk";
  junk.Source = "enrichment_service";
  junk.Type = std::string(journal::kTypeDecisionEnrichment);
  junk.Payload = R"({"exchangeId":"lone:0","enrichment":"not an object"})";
  ASSERT_TRUE(journal_->Append(Context::Background(), junk));

  for (const char* view : {"flat", "sessions"}) {
    SCOPED_TRACE(view);
    TimelineRequest req;
    req.ViewMode = view;
    auto resp = Get(*Service(), req);
    const TimelineEntry* lone = Find(resp, "lone:0");
    ASSERT_TRUE(lone);
    ASSERT_TRUE(lone->Enrichment);
    EXPECT_EQ(lone->Enrichment->Title, "newer");
    // The number 3 written by Card is dropped and the strings around it keep their order.
    EXPECT_EQ(lone->Enrichment->Tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(lone->Enrichment->GeneratedAt, At("12:00:00"));
    const TimelineEntry* in_session = Find(resp, "s1:0");
    ASSERT_TRUE(in_session);
    ASSERT_TRUE(in_session->Enrichment);
    EXPECT_EQ(in_session->Enrichment->Title, "in a session");
  }
}

// Stores one item of each kind and checks which lists encode as [] and which as null.
TEST_F(TimelineServiceTest, ResponseJsonMarksEachKindsLists) {
  Save("a.c", "lone:0", "create", At("10:00:00"), "claude");
  SaveManual("b.c", "modify", At("10:30:00"));
  snapshot::Snapshot snap;
  snap.SnapshotID = "snap-1";
  snap.Timestamp = At("10:40:00");
  ASSERT_TRUE(manager_->CreateSnapshot(Context::Background(), "main", snap));
  digest::Digest d;
  d.DigestID = "dig-1";
  d.CreatedAt = At("10:50:00");
  ASSERT_TRUE(manager_->CreateDigest(Context::Background(), "main", d));
  auto sessions = std::make_shared<FakeSessions>(
      std::vector{Summary("s", At("09:00:00"), base::kZeroTime, {})});
  TimelineRequest req;
  req.IncludeManual = req.IncludeSnapshots = req.IncludeDigests = true;
  auto j = *base::json::Parse(base::json::Encode(types::ToJson(Get(*Service(sessions), req))));
  ASSERT_EQ(j["Entries"].size(), 5u);
  std::map<std::string, base::json::Json> by_type;
  // The five entries have five different types, so no entry overwrites another in the map.
  for (const auto& e : j["Entries"]) by_type[e["Type"]] = e;
  EXPECT_EQ(by_type["session"]["Exchanges"], base::json::Json::array());
  // A zero last exchange time is still written as a time string, while the duration falls to 0.
  EXPECT_EQ(by_type["session"]["SessionEnrichment"]["lastExchangeAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(by_type["session"]["Duration"], 0);
  EXPECT_TRUE(by_type["exchange"]["Exchanges"].is_null());
  EXPECT_EQ(by_type["manual"]["InferredIntent"], "Modified b.c");
  EXPECT_TRUE(by_type["snapshot"]["FileChanges"].is_null());
  EXPECT_EQ(by_type["digest"]["DigestSessionIDs"], base::json::Json::array());
  for (const auto& [type, e] : by_type) {
    EXPECT_TRUE(e["CollabDecisions"].is_null()) << type;
    // Every kind writes the same full set of keys, so adding or removing a key in the
    // TimelineEntry encoder means changing this number.
    EXPECT_EQ(e.size(), 36u) << type;
  }
}

// Four readers query while the main thread installs and clears the enricher 200 times. The one
// exchange is covered by the one session, so either state yields exactly one entry, and a call
// that mixed the two states would show up as another count.
TEST_F(TimelineServiceTest, SwappingTheEnricherWhileCallsRun) {
  Save("a.c", "s1:0", "create", At("10:00:00"), "claude", "s1");
  auto svc = Service();
  auto one = std::make_shared<FakeSessions>(
      std::vector{Summary("s1", At("10:00:00"), At("10:01:00"), {"s1:0"})});
  std::atomic<bool> stop{false};
  // Readers only count failures; the check itself waits until they have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto resp = svc->GetTimeline(Context::Background(), {});
        // Either no enricher (the exchange alone) or the whole one (the
        // session covering it): never both, never neither.
        if (!resp || resp->TotalCount != 1) failures.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 200; ++i) svc->SetSessionEnricher(i % 2 ? nullptr : one);
  // Stopping and joining comes before the test returns, because the threads hold references to its
  // local variables.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quirn::service
