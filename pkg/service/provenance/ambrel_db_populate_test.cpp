/*
 * Tests the fill against a fake lister and a database that records what it is given. One test
 * walks 120 sessions over three pages, with a failing write, a session without exchanges and an
 * unparsable start among them; the other lets the second listing fail. Both compare the recorded
 * rows and the calls made to the lister.
 */
#include "pkg/service/provenance/ambrel_db_populate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/base/time.h"

namespace quirn::service {
namespace {

using base::Context;
using ::testing::ElementsAre;

// Appends each write instead of merging by id, so a session or exchange written twice would show
// up as an extra entry. A refused session is not recorded.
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

// The first exchange differs from the later ones in agent type, host and user, so a test can see
// which exchange the session row was filled from. MakeSession(0, 2) gives s0-x0 with host0 and
// s0-x1 with host1.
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
  // Two odd sessions on the first page: s7 has no exchanges to take agent and actor from, and s8
  // has a start that is not RFC 3339.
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
    // True at offsets 0 and 50; at 100 the sum is 150, so the third page, with 20 sessions, is the
    // last.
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
  // The exchanges of s3 must be missing too, though only its session write was refused.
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
  // Holds only while the fake clock stands still between the fill and this check.
  EXPECT_EQ(by_id("s8").StartedAt, clock.Now());

  // The second write overall is the second exchange of s0, which shows that exchanges keep their
  // order and their own agent type.
  EXPECT_EQ(db.exchanges[1].ExchangeID, "s0-x1");
  EXPECT_EQ(db.exchanges[1].Index, 1);
  EXPECT_EQ(db.exchanges[1].AgentType, "codex");
  EXPECT_EQ(db.exchanges[1].UserPrompt, "prompt");
}

// The first page claims that more follow, so the fill asks again at offset 50 and gets an error.
// Exactly two calls show that it neither retries nor goes on to the next page, and the session
// from the first page stays written.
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

}  // namespace
}  // namespace quirn::service
