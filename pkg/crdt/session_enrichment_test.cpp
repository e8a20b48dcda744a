/*
 * Exercises the manager's session enrichment methods through a fixture that pairs a temporary
 * project with an outbox store on a SQLite journal. Most tests save exchanges, change them through
 * the manager, then read the session back or parse the queued change events straight from the
 * outbox table. The store is attached after the base fixture has set up the manager, and it has to
 * be detached by closing the manager before the journal goes away. Two tests at the end need no
 * project: they build a manager on a bridge with a canned reply, to check how odd replies become
 * errors.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/crdt/document.h"
#include "pkg/crdt/manager_test_fixture.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::crdt {
namespace {

using base::Context;
using base::json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The prompt holds angle brackets and an ampersand on purpose: a storage or transport step that
// escaped them would show up when the session is read back and compared. Apart from the id, time
// and files, the values are the same for each exchange, so a test changes only what it is about.
SessionExchange MakeExchange(std::string id, int64_t unix_seconds,
                             std::vector<SessionFileChange> files = {}) {
  SessionExchange e;
  e.ExchangeID = std::move(id);
  e.Timestamp = base::FromUnixSeconds(unix_seconds);
  e.UserPrompt = "make <it> work & fast";
  e.AgentReply = "ok";
  e.AgentType = "claude";
  e.AgentModel = "opus";
  e.ActorHost = "host";
  e.ActorUsername = "ann";
  e.Files = std::move(files);
  return e;
}

// A manager over a temporary project with a real outbox store that is never
// started, so every queued event stays in its table.
class SessionEnrichmentTest : public testing::ManagerTestFixture {
 protected:
  SessionEnrichmentTest() : ManagerTestFixture("crdt-session-") {}
  void SetUp() override {
    ManagerTestFixture::SetUp();
    // A fatal failure in the base set-up returns from that function alone, so without this check
    // the lines below would go on to use a manager that may not exist.
    if (HasFatalFailure()) return;
    journal_ = journal::NewSQLiteJournal(root_ + "/journal.db").value();
    // The store works on the journal's own database handle, which is why Changed can query the
    // queued rows through journal_ without asking the manager.
    manager_->SetOutboxStore(outbox::NewStore(journal_->DB(), nullptr, {}).value());
  }
  void TearDown() override {
    // The order matters: the manager holds a store built on the journal's database, so it is
    // closed before the journal is released. The journal's file lies under root_, so the journal
    // goes before the base fixture tears down.
    CloseManager();
    journal_.reset();
    ManagerTestFixture::TearDown();
  }

  // The payloads of the queued "crdt.document"/"changed" events, in order.
  std::vector<Json> Changed() {
    std::vector<Json> out;
    // Each payload takes one line of the result. That works because JSON text escapes newlines
    // inside strings, so a raw newline can only separate rows as long as the payloads are stored
    // in compact form.
    std::string rows = sqlite::testing::QueryText(
        *journal_->DB(),
        "SELECT payload FROM outbox_messages WHERE topic = 'crdt.document' AND type = 'changed' "
        "ORDER BY id");
    size_t at = 0;
    while (at < rows.size()) {
      // The last row may lack a newline; find then gives npos and min cuts it to the length of the
      // text. For "A\nB" the first pass takes 0 to 1 and moves on to 2, the second takes 2 to 3
      // and moves on to 4, which ends the loop. Empty text never enters it, so no events gives an
      // empty list.
      size_t end = std::min(rows.find('\n', at), rows.size());
      out.push_back(base::json::Parse(rows.substr(at, end - at)).value());
      at = end + 1;
    }
    return out;
  }

  // An empty episode is passed on as it is, and the manager picks the active one. ASSERT_TRUE
  // leaves just this helper on failure; the calling test is marked as failed but keeps running.
  void Save(const std::string& session, const SessionExchange& e, std::string episode = "") {
    auto st = manager_->SaveSessionEnrichmentExchange(Context::Background(), episode, session, e);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Gives back the number of files the manager reports as newly added. A failed call gives -1,
  // which matches none of the counts the tests expect, so the caller's comparison fails as well.
  int64_t AddFile(const std::string& session, const std::string& exchange, std::string path) {
    auto n = manager_->AddFilesToSessionEnrichmentExchange(Context::Background(), "", session,
                                                           exchange, {{std::move(path), "modify"}});
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(-1);
  }
  // An empty result stands for a session that was not found, and also for a call that failed; the
  // failed call is told apart by the expectation here, which fails the test.
  std::optional<Session> Get(const std::string& session, std::string episode = "") {
    auto r = manager_->GetSessionEnrichment(Context::Background(), episode, session);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(std::nullopt);
  }
  SessionPage List(int64_t limit, int64_t offset) {
    auto r = manager_->ListSessionEnrichments(Context::Background(), "", limit, offset);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(SessionPage{});
  }

  std::shared_ptr<journal::SQLiteJournal> journal_;
};

// Builds a session through all four writers, then compares the whole record at once, so a field
// lost or altered on the way in or out fails the test. The times are whole hours: 1767261600 is
// 10:00 UTC on 1 January 2026, 1767265200 is 11:00 and 1767268800 is 12:00.
TEST_F(SessionEnrichmentTest, SessionReadsBackWhole) {
  SessionExchange first = MakeExchange("e1", 1767261600, {{"a.go", "create"}});
  SessionExchange second = MakeExchange("e2", 1767265200);
  // With the model left empty, the comparison also covers a blank field, which must come back
  // blank and not take over "opus" from the first exchange.
  second.AgentModel = "";
  Save("s1", first);
  Save("s1", second);
  SessionEnrichment summary;
  summary.Version = 3;
  summary.Title = "Fix <login>";
  summary.Intent = "i";
  summary.Approach = "a";
  summary.Scope = "s";
  summary.Technologies = {"go", "sql"};
  summary.KeyDecisions = {"k"};
  summary.Status = "done";
  summary.EnrichedAt = "2026-01-01T12:00:00Z";
  ASSERT_TRUE(manager_->UpdateSessionEnrichmentMetadata(Context::Background(), "", "s1", summary));
  ExchangeEnrichment card;
  card.ExchangeID = "e2";
  card.Title = "card";
  card.Intent = "in";
  card.Approach = "ap";
  card.Impact = "im";
  card.Tags = {"t1", "t2"};
  card.Phase = "build";
  card.Complexity = "low";
  card.GeneratedAt = base::FromUnixSeconds(1767268800);
  card.GeneratedBy = "model";
  ASSERT_TRUE(
      manager_->UpdateExchangeEnrichmentMetadata(Context::Background(), "", "s1", "e2", card));
  // The file is added after the summary and the card are in place, so the final comparison also
  // shows that adding a file leaves both of them alone.
  EXPECT_EQ(AddFile("s1", "e2", "b.go"), 1);

  std::optional<Session> got = Get("s1");
  ASSERT_TRUE(got);
  // The local copy is brought in line with the AddFile call above, since that call changed just
  // the stored exchange.
  second.Files = {{"b.go", "modify"}};
  Session want;
  want.SessionID = "s1";
  want.EpisodeID = "main";
  // Start and last exchange time are never set by the test; they are expected to follow from the
  // two exchange timestamps, as RFC 3339 text in UTC.
  want.StartedAt = "2026-01-01T10:00:00Z";
  want.LastExchangeAt = "2026-01-01T11:00:00Z";
  want.Exchanges = {first, second};
  want.Enrichment = summary;
  want.ExchangeEnrichments = {{"e2", card}};
  EXPECT_EQ(*got, want);
}

// Absence is a normal answer for both readers: Get expects a successful call with no session, and
// the membership check succeeds with false.
TEST_F(SessionEnrichmentTest, MissingSessionIsNotFound) {
  EXPECT_EQ(Get("nobody"), std::nullopt);
  auto in = manager_->IsExchangeInSessionEnrichment(Context::Background(), "", "nobody", "e1");
  ASSERT_TRUE(in);
  EXPECT_FALSE(*in);
}

TEST_F(SessionEnrichmentTest, IsExchangeInSessionEnrichmentFindsSavedExchanges) {
  Save("s1", MakeExchange("e1", 1767261600));
  for (auto [exchange, want] : {std::pair{"e1", true}, std::pair{"e2", false}}) {
    auto in = manager_->IsExchangeInSessionEnrichment(Context::Background(), "", "s1", exchange);
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(*in, want) << exchange;
  }
}

// Adding a file one call at a time must extend the stored list, not replace it. The repeated
// "a.go" counts as 0 and keeps its first place, so the order stays a, b, c.
TEST_F(SessionEnrichmentTest, FilesAddedOnePerCallAllSurviveAndAnnounceOnlyNewOnes) {
  Save("s1", MakeExchange("e1", 1767261600));
  EXPECT_EQ(AddFile("s1", "e1", "a.go"), 1);
  EXPECT_EQ(AddFile("s1", "e1", "b.go"), 1);
  EXPECT_EQ(AddFile("s1", "e1", "a.go"), 0);
  EXPECT_EQ(AddFile("s1", "e1", "c.go"), 1);

  std::optional<Session> got = Get("s1");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Exchanges.size(), 1u);
  std::vector<std::string> paths;
  for (const auto& f : got->Exchanges[0].Files) paths.push_back(f.FilePath);
  EXPECT_THAT(paths, ElementsAre("a.go", "b.go", "c.go"));

  // One event for the save, one per added file; none for the repeat.
  std::vector<Json> events = Changed();
  ASSERT_EQ(events.size(), 4u);
  // Starts at 1 because event 0 belongs to the save, which is not a file addition.
  for (size_t i = 1; i < events.size(); ++i) {
    // The default is a null Json, so an event without the member compares unequal to 1 and fails,
    // where a numeric default could hide the gap.
    EXPECT_EQ(events[i].value("filesAdded", Json()), 1) << events[i].dump();
    EXPECT_EQ(events[i].value("exchangeId", ""), "e1");
  }
}

// Three writers run in a fixed order, so the events can be told apart by index: 0 is the saved
// exchange, 1 the session summary, 2 the exchange card. The loop checks the members they share,
// the lines after it those that differ.
TEST_F(SessionEnrichmentTest, WritersQueueTheSessionChangeEvent) {
  Save("s1", MakeExchange("e1", 1767261600));
  SessionEnrichment summary;
  summary.Version = 7;
  ASSERT_TRUE(manager_->UpdateSessionEnrichmentMetadata(Context::Background(), "", "s1", summary));
  ExchangeEnrichment card;
  card.ExchangeID = "e1";
  ASSERT_TRUE(
      manager_->UpdateExchangeEnrichmentMetadata(Context::Background(), "", "s1", "e1", card));
  std::vector<Json> events = Changed();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.value("episode", ""), "main");
    EXPECT_EQ(e.value("documentId", ""), "session-s1");
    EXPECT_EQ(e.value("sessionId", ""), "s1");
    EXPECT_EQ(e.value("changeType", ""), "session");
    // A fraction of a second is optional, but when present it must end in a digit other than zero:
    // "12:00:00.12Z" matches, while "12:00:00.120Z" and "12:00:00.Z" do not.
    EXPECT_THAT(e.value("changedAt", ""),
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\\.[0-9]*[1-9])?Z"));
  }
  EXPECT_EQ(events[0].value("exchangeId", ""), "e1");
  EXPECT_EQ(events[1].value("enrichmentVersion", Json()), 7);
  EXPECT_EQ(events[2].value("exchangeId", ""), "e1");
}

// The card's own ExchangeID stays empty here, so both the key it is stored under and the id it
// reads back with must come from the method's argument.
TEST_F(SessionEnrichmentTest, CardWithoutItsOwnExchangeIDIsFiledUnderTheGivenExchange) {
  Save("s1", MakeExchange("e1", 1767261600));
  ExchangeEnrichment card;
  card.Title = "t";
  ASSERT_TRUE(
      manager_->UpdateExchangeEnrichmentMetadata(Context::Background(), "", "s1", "e1", card));
  std::optional<Session> got = Get("s1");
  ASSERT_TRUE(got);
  // Presence is asserted before the lookups below, since indexing a map with an absent key would
  // not report the absence.
  ASSERT_TRUE(got->ExchangeEnrichments.contains("e1"));
  EXPECT_EQ(got->ExchangeEnrichments["e1"].Title, "t");
  EXPECT_EQ(got->ExchangeEnrichments["e1"].ExchangeID, "e1");
}

// The summary and file writers must not create the session they are given. An event for a write
// that failed would announce a change that never happened, so the outbox has to stay empty.
TEST_F(SessionEnrichmentTest, WritesToMissingSessionFailAndQueueNothing) {
  auto st = manager_->UpdateSessionEnrichmentMetadata(Context::Background(), "", "nope", {});
  ASSERT_FALSE(st);
  // Only the start of the message is fixed: the manager's wrapping text, the engine's method name
  // and the document id, which is "session-" followed by the session id. The underlying cause
  // after that is left free.
  EXPECT_THAT(st.error().message(),
              StartsWith("failed to update session enrichment: update_session_enrichment_metadata: "
                         "load document session-nope"));
  auto n = manager_->AddFilesToSessionEnrichmentExchange(Context::Background(), "", "nope", "e1",
                                                         {{"a.go", "modify"}});
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().message(), StartsWith("failed to add files to session exchange: "));
  EXPECT_THAT(Changed(), IsEmpty());
}

// Three sessions with a page size of 2 give one full page with more to come and a last page of
// one. The checks on "s3" show that listed sessions carry their exchanges, not just their ids.
TEST_F(SessionEnrichmentTest, ListPagesWithHasMore) {
  for (std::string s : {"s1", "s2", "s3"}) Save(s, MakeExchange("e-" + s, 1767261600));
  auto ids = [](const SessionPage& page) {
    std::vector<std::string> out;
    for (const auto& s : page.Sessions) out.push_back(s.SessionID);
    return out;
  };
  SessionPage first = List(2, 0);
  EXPECT_THAT(ids(first), ElementsAre("s1", "s2"));
  EXPECT_TRUE(first.HasMore);
  SessionPage rest = List(2, 2);
  EXPECT_THAT(ids(rest), ElementsAre("s3"));
  EXPECT_FALSE(rest.HasMore);
  ASSERT_EQ(rest.Sessions[0].Exchanges.size(), 1u);
  EXPECT_EQ(rest.Sessions[0].Exchanges[0].ExchangeID, "e-s3");
  EXPECT_EQ(rest.Sessions[0].Exchanges[0].UserPrompt, "make <it> work & fast");
}

TEST_F(SessionEnrichmentTest, ListWithoutLimitReturnsEverySession) {
  constexpr int kSessions = 53;  // more than one engine page
  for (int i = 0; i < kSessions; ++i) {
    // Padding to two digits makes text order agree with number order; without it "s10" would sort
    // before "s2" and the checks on the first and last id would not hold.
    Save(fmt::format("s{:02}", i), MakeExchange("e", 1767261600));
  }
  // A limit of 0 stands for no limit, so the manager has to gather all 53 sessions, and HasMore
  // must then be false.
  SessionPage all = List(0, 0);
  ASSERT_EQ(all.Sessions.size(), static_cast<size_t>(kSessions));
  EXPECT_EQ(all.Sessions.front().SessionID, "s00");
  EXPECT_EQ(all.Sessions.back().SessionID, "s52");
  EXPECT_FALSE(all.HasMore);
}

// The session is saved without an episode name while "ep2" is active. Looking it up under both
// names shows that it landed there and not in "main".
TEST_F(SessionEnrichmentTest, EmptyEpisodeMeansTheActiveOne) {
  ASSERT_TRUE(manager_->SetActiveEpisode("ep2"));
  Save("s1", MakeExchange("e1", 1767261600));
  EXPECT_TRUE(Get("s1", "ep2"));
  EXPECT_EQ(Get("s1", "main"), std::nullopt);
}

// Answers every call with a fixed reply.
class FixedBridge final : public BridgeClient {
 public:
  // The method name and parameters are ignored, so one instance can stand behind several manager
  // methods in a row.
  explicit FixedBridge(ValueMap reply) : reply_(std::move(reply)) {}
  Result<ValueMap> Call(std::string_view, const ValueMap&) override { return reply_; }
  Result<ValueMap> CallContext(const Context&, std::string_view, const ValueMap&) override {
    return reply_;
  }
  Status FlushEpisodeDocuments(const std::string&) override { return Ok(); }
  Status Shutdown() override { return Ok(); }

 private:
  ValueMap reply_;
};

// The bridge call itself succeeds here; it is the "status" member that reports trouble. Each
// writer has to inspect it and name its own operation in the message, instead of taking a
// delivered reply for success.
TEST(SessionEnrichmentReplies, StatusOtherThanOkFailsEveryWriter) {
  Manager m(std::make_unique<FixedBridge>(ValueMap{{"status", "error"}}), nullptr, "/nonexistent");
  auto ctx = Context::Background();
  EXPECT_EQ(m.SaveSessionEnrichmentExchange(ctx, "main", "s", {}).error().message(),
            "session exchange save failed with status: error");
  EXPECT_EQ(m.AddFilesToSessionEnrichmentExchange(ctx, "main", "s", "e", {}).error().message(),
            "add files to session exchange failed with status: error");
  EXPECT_EQ(m.UpdateSessionEnrichmentMetadata(ctx, "main", "s", {}).error().message(),
            "session enrichment update failed with status: error");
  EXPECT_EQ(m.UpdateExchangeEnrichmentMetadata(ctx, "main", "s", "e", {}).error().message(),
            "exchange enrichment update failed with status: error");
}

// "found" is true but "session" holds text, so the manager must report an error and not treat the
// session as absent.
TEST(SessionEnrichmentReplies, FoundSessionThatIsNotAMapIsAnError) {
  Manager m(std::make_unique<FixedBridge>(ValueMap{{"found", true}, {"session", "x"}}), nullptr,
            "/nonexistent");
  auto r = m.GetSessionEnrichment(Context::Background(), "main", "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid session data format");
}

}  // namespace
}  // namespace quirn::crdt
