#include "pkg/service/timeline/document_readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/base/files.h"

namespace quirn::service {
namespace {

using base::Context;
using ::testing::ElementsAre;

class RecordingDB final : public AmbrelDB {
 public:
  std::vector<DBSession> sessions;
  std::vector<DBExchange> exchanges;
  std::string fail_session;  // this session's upsert fails

  Status UpsertSession(const DBSession& s) override {
    if (s.SessionID == fail_session) return Fail("disk full");
    sessions.push_back(s);
    return Ok();
  }
  Status UpsertExchange(const DBExchange& e) override {
    exchanges.push_back(e);
    return Ok();
  }
  Status Close() override { return Ok(); }
};

crdt::Session MakeSession(int i, int exchanges) {
  crdt::Session s;
  s.SessionID = "s" + std::to_string(i);
  s.StartedAt = "2025-03-01T10:00:00Z";
  for (int j = 0; j < exchanges; ++j) {
    crdt::SessionExchange e;
    e.ExchangeID = s.SessionID + "-x" + std::to_string(j);
    e.AgentType = j == 0 ? "claude-code" : "codex";
    e.AgentModel = "m";
    e.ActorHost = "host" + std::to_string(j);
    e.ActorUsername = "user" + std::to_string(j);
    e.UserPrompt = "prompt";
    e.AgentReply = "reply";
    s.Exchanges.push_back(e);
  }
  return s;
}

TEST(PopulateAmbrelDBTest, ReadsAllSessionsInPagesOf50) {
  std::vector<crdt::Session> all;
  for (int i = 0; i < 120; ++i) all.push_back(MakeSession(i, 2));
  all[7].Exchanges.clear();
  all[8].StartedAt = "yesterday";
  std::vector<int64_t> offsets;
  SessionLister list = [&](const Context&, const std::string& episode, int64_t limit,
                           int64_t offset) -> Result<crdt::SessionPage> {
    EXPECT_EQ(episode, "main");
    EXPECT_EQ(limit, 50);
    offsets.push_back(offset);
    crdt::SessionPage page;
    for (int64_t i = offset; i < offset + limit && i < 120; ++i) page.Sessions.push_back(all[i]);
    page.HasMore = offset + limit < 120;
    return page;
  };
  RecordingDB db;
  db.fail_session = "s3";
  base::FakeClock clock;
  PopulateAmbrelDB(Context::Background(), db, list, "main", clock);

  EXPECT_THAT(offsets, ElementsAre(0, 50, 100));
  ASSERT_EQ(db.sessions.size(), 119u);  // s3 failed
  // 120 sessions of two exchanges, less s3's and s7's.
  EXPECT_EQ(db.exchanges.size(), 2u * 118u);
  EXPECT_TRUE(std::none_of(db.exchanges.begin(), db.exchanges.end(),
                           [](const DBExchange& e) { return e.SessionID == "s3"; }));

  const DBSession& first = db.sessions[0];
  EXPECT_EQ(first.SessionID, "s0");
  EXPECT_EQ(first.AgentType, "claude-code");
  EXPECT_EQ(first.ActorHost, "host0");
  EXPECT_EQ(first.ActorUsername, "user0");
  EXPECT_EQ(first.StartedAt, base::ParseRFC3339("2025-03-01T10:00:00Z").value());
  auto by_id = [&](const std::string& id) {
    return *std::find_if(db.sessions.begin(), db.sessions.end(),
                         [&](const DBSession& s) { return s.SessionID == id; });
  };
  const DBSession empty = by_id("s7");
  EXPECT_EQ(empty.AgentType, "");
  EXPECT_EQ(empty.ActorHost, "");
  EXPECT_EQ(by_id("s8").StartedAt, clock.Now());

  EXPECT_EQ(db.exchanges[1].ExchangeID, "s0-x1");
  EXPECT_EQ(db.exchanges[1].Index, 1);
  EXPECT_EQ(db.exchanges[1].AgentType, "codex");
  EXPECT_EQ(db.exchanges[1].UserPrompt, "prompt");
}

TEST(PopulateAmbrelDBTest, FailedListingEndsTheFill) {
  int calls = 0;
  SessionLister list = [&](const Context&, const std::string&, int64_t,
                           int64_t offset) -> Result<crdt::SessionPage> {
    ++calls;
    if (offset > 0) return Fail("context canceled");
    return crdt::SessionPage{.Sessions = {MakeSession(0, 1)}, .HasMore = true};
  };
  RecordingDB db;
  base::FakeClock clock;
  PopulateAmbrelDB(Context::Background(), db, list, "main", clock);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(db.sessions.size(), 1u);
}

class DocumentReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTempDir("", "quirn-doc-readers-").value();
    crdt_ = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
    ASSERT_TRUE(crdt_->SetActiveEpisode("main"));
  }
  void TearDown() override {
    (void)crdt_->Shutdown();
    (void)base::RemoveAll(root_);
  }
  void Save(const std::string& path, const std::string& exchange, const std::string& session,
            const std::string& agent, const std::string& prompt = "") {
    crdt::FileChange change;
    change.FilePath = path;
    change.Content = "content of " + path + " by " + exchange + "\n";
    change.ChangeType = "modify";
    change.ExchangeID = exchange;
    change.SessionID = session;
    change.AgentType = agent;
    change.UserPrompt = prompt;
    change.Timestamp = base::RealClock().Now();
    ASSERT_TRUE(crdt_->SaveFileChangeToEpisode(Context::Background(), "main", change));
  }

  std::string root_;
  std::shared_ptr<crdt::Manager> crdt_;
};

TEST_F(DocumentReadersTest, ExchangeSessionComesFromTheFirstListedFile) {
  Save("a.txt", "ex-1", "sess-a", "claude-code");
  Save("b.txt", "ex-1", "sess-b", "codex");
  Save("b.txt", "ex-2", "sess-b", "codex");
  auto paths = crdt_->ListDocumentPaths("main").value();
  ASSERT_EQ(paths.size(), 2u);
  auto found = FindExchangeSession(*crdt_, "main", "ex-1");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->SessionID, paths[0] == "a.txt" ? "sess-a" : "sess-b");
  EXPECT_EQ(FindExchangeSession(*crdt_, "main", "ex-2")->AgentType, "codex");

  auto missing = FindExchangeSession(*crdt_, "main", "ex-none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exchange ex-none not found in CRDT");
}

TEST_F(DocumentReadersTest, ExchangeTitlePrefersTheSessionsTitleThenThePrompt) {
  const std::string prompt =
      "Please refactor the authentication module so that tokens are refreshed in the background";
  Save("auth.go", "ex-1", "sess-1", "claude-code", prompt);
  const auto ctx = Context::Background();
  crdt::SessionExchange exchange;
  exchange.ExchangeID = "ex-1";
  ASSERT_TRUE(crdt_->SaveSessionEnrichmentExchange(ctx, "main", "sess-1", exchange));

  // An empty title falls back to the prompt, cut at its last space.
  crdt::ExchangeEnrichment untitled;
  untitled.ExchangeID = "ex-1";
  ASSERT_TRUE(crdt_->UpdateExchangeEnrichmentMetadata(ctx, "main", "sess-1", "ex-1", untitled));
  EXPECT_EQ(ExchangeTitle(ctx, *crdt_, "main", "ex-1", "sess-1"),
            "Please refactor the authentication module so that tokens...");

  crdt::ExchangeEnrichment titled = untitled;
  titled.Title = "Background token refresh";
  ASSERT_TRUE(crdt_->UpdateExchangeEnrichmentMetadata(ctx, "main", "sess-1", "ex-1", titled));
  EXPECT_EQ(ExchangeTitle(ctx, *crdt_, "main", "ex-1", "sess-1"), "Background token refresh");
  EXPECT_EQ(ExchangeTitle(ctx, *crdt_, "main", "ex-1", ""),
            "Please refactor the authentication module so that tokens...");
  EXPECT_EQ(ExchangeTitle(ctx, *crdt_, "main", "ex-unknown", "sess-1"), "");
}

TEST(TruncatePromptTest, CutsAtALateSpaceElseAtTheLimitOnACharacter) {
  auto with_space_at = [](size_t pos) {
    std::string s(100, 'a');
    s[pos] = ' ';
    return s;
  };
  std::string exact(60, 'b');
  // "é" takes the bytes 59 and 60.
  std::string accented = std::string(59, 'c') + "\xc3\xa9" + std::string(20, 'c');
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {with_space_at(45), std::string(45, 'a') + "..."},
      {with_space_at(20), std::string(20, 'a') + " " + std::string(39, 'a') + "..."},
      {with_space_at(30), std::string(30, 'a') + " " + std::string(29, 'a') + "..."},
      {with_space_at(31), std::string(31, 'a') + "..."},
      {"  " + exact + "\n", exact},
      {accented, std::string(59, 'c') + "..."},
      {"short", "short"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncatePrompt(c.in, 60), c.want) << c.in;
}

}  // namespace
}  // namespace quirn::service
