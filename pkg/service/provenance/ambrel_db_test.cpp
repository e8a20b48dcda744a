/*
 * Runs the SQLite store of sessions, exchanges, file line ranges and the index marker against real
 * database files. The fixture makes a temporary directory for each test and removes it afterwards.
 * Tests write through the store and read back either through its getters or through Query, which
 * opens the same file over a second connection and so shows the stored form, or plants values such
 * as an old creation time. Opens that must fail call OpenAmbrelDB directly, because the fixture's
 * Open records a failure as a test error.
 */
#include "pkg/service/provenance/ambrel_db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::service {
namespace {

using namespace std::chrono_literals;

DBSession Session(std::string id, std::string agent, base::Time started, std::string host = "",
                  std::string user = "") {
  DBSession s;
  s.SessionID = std::move(id);
  s.AgentType = std::move(agent);
  s.StartedAt = started;
  s.ActorHost = std::move(host);
  s.ActorUsername = std::move(user);
  return s;
}

// The session id is plain text here: no session row has to exist for it. The defaults let ordering
// tests give just the ids and an index.
DBExchange Exchange(std::string id, std::string session, int64_t index = 0,
                    base::Time when = base::FromUnixSeconds(0)) {
  DBExchange e;
  e.ExchangeID = std::move(id);
  e.SessionID = std::move(session);
  e.Index = index;
  e.Timestamp = when;
  return e;
}

class AmbrelDBTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = base::MakeTempDir("", "quirn-ambreldb-").value(); }
  // Runs after the test body's locals are destroyed, so the test's own store handle is gone before
  // its file is removed. A failed removal is ignored.
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // A failed open is recorded with its message and gives null. ASSERT macros cannot be used here,
  // as they need a function that returns void.
  std::shared_ptr<SQLiteAmbrelDB> Open(const std::string& folder) {
    auto db = OpenAmbrelDB(folder);
    EXPECT_TRUE(db) << (db ? "" : db.error().message());
    return db ? *db : nullptr;
  }
  // SetUp does not make "nested", so opening this folder has to create two levels.
  std::string Folder() const { return base::path::Join(dir_, "nested/.quirn"); }

  // Reads the file through a connection of its own.
  std::string Query(const std::string& sql) {
    // Being a separate connection, it sees what the store has committed, and its updates show up
    // in the store's next read. Columns come back joined by "|".
    auto pool = sqlite::Pool::Create(base::path::Join(Folder(), "ambrel.db"), {});
    std::string out = sqlite::testing::QueryText(*pool, sql);
    (void)pool->Close();
    return out;
  }

  std::string dir_;
};

TEST_F(AmbrelDBTest, OpenCreatesTheFolderAndReopenKeepsTheRows) {
  auto db = Open(Folder());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Path(), base::path::Join(Folder(), "ambrel.db"));
  EXPECT_TRUE(base::FileExists(db->Path()));
  ASSERT_TRUE(db->UpsertSession(Session("s1", "claude-code", base::FromUnixSeconds(100))));
  ASSERT_TRUE(db->InsertExchangeFileRange("s1:0", "c", "f", 1, 2));
  ASSERT_TRUE(db->SetLastIndexedCommit("c"));
  // Closing first means the values checked below must come from the file and not from a live
  // connection.
  ASSERT_TRUE(db->Close());
  EXPECT_TRUE(db->Close());          // closing again is harmless
  EXPECT_FALSE(db->SessionCount());  // a closed handle answers with an error

  auto again = Open(Folder());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SessionCount().value(), 1);
  EXPECT_EQ(again->GetLastIndexedCommit().value(), "c");
  EXPECT_EQ(again->GetFileRangesForExchange("s1:0").value().size(), 1u);
  // SQLite records WAL mode in the database file itself, so it outlives the connection that set
  // it.
  EXPECT_EQ(Query("PRAGMA journal_mode"), "wal");
  ASSERT_TRUE(again->Close());
}

TEST_F(AmbrelDBTest, OpenFailsWhereTheFolderCannotBeMade) {
  // A regular file stands where a parent directory would be needed, so making "file/sub" fails
  // whatever rights the user running the test has.
  ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(dir_, "file"), "x", 0644));
  auto db = OpenAmbrelDB(base::path::Join(dir_, "file/sub"));
  ASSERT_FALSE(db);
  // Just the prefix is compared, which leaves the wording of the underlying error free to vary.
  EXPECT_TRUE(db.error().message().starts_with("create ambrel db directory: "))
      << db.error().message();
}

TEST_F(AmbrelDBTest, OpenFailsOnAFileThatIsNoDatabase) {
  ASSERT_TRUE(base::MakeDirs(Folder(), 0755));
  // The file needs wrong content, since SQLite takes an empty file for a new database. SQLite
  // reads the header lazily, so the error comes from the first statements run on it and not from
  // the open call.
  ASSERT_TRUE(
      base::WriteFileAtomic(base::path::Join(Folder(), "ambrel.db"), std::string(4096, 'x'), 0644));
  auto db = OpenAmbrelDB(Folder());
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("configure ambrel db: ")) << db.error().message();
}

TEST_F(AmbrelDBTest, SessionUpsertKeepsTheFirstCreationTime) {
  auto db = Open(Folder());
  ASSERT_TRUE(db->UpsertSession(Session("s1", "a", base::FromUnixSeconds(100), "h1", "u1")));
  // A first insertion long ago, so a second one now would differ.
  Query("UPDATE sessions SET created_at = 42");
  // Every value passed differs from the first upsert, so the row must change in four columns while
  // 42 survives. Deleting and reinserting the row would lose the 42.
  ASSERT_TRUE(db->UpsertSession(Session("s1", "b", base::FromUnixSeconds(200), "h2", "u2")));
  EXPECT_EQ(Query("SELECT session_id, agent_type, started_at, actor_host, actor_username, "
                  "created_at FROM sessions"),
            "s1|b|200|h2|u2|42");
  auto got = db->GetSession("s1").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AgentType, "b");
  EXPECT_EQ(got->StartedAt, base::FromUnixSeconds(200));
  EXPECT_EQ(got->ActorUsername, "u2");
  // An unknown id is a successful result holding no session, not an error.
  EXPECT_FALSE(db->GetSession("nope").value());
}

TEST_F(AmbrelDBTest, ExchangesAreStoredWithoutTheirSessionAndUpsertReplacesEveryColumn) {
  auto db = Open(Folder());
  DBExchange first = Exchange("s9:1", "s9", 1, base::FromUnixSeconds(10));
  first.AgentType = "a";
  first.UserPrompt = "first";
  ASSERT_TRUE(db->UpsertExchange(first));
  // Same exchange id but another index: the id alone decides which row is replaced.
  DBExchange second = Exchange("s9:1", "s9", 3, base::FromUnixSeconds(20));
  second.AgentType = "b";
  second.AgentModel = "m";
  second.ActorHost = "h";
  second.ActorUsername = "u";
  second.UserPrompt = "second";
  second.AgentReply = "reply";
  ASSERT_TRUE(db->UpsertExchange(second));
  // The upserts named session "s9" without creating it, and were not refused for its absence.
  EXPECT_EQ(db->SessionCount().value(), 0);
  EXPECT_EQ(db->ExchangeCount().value(), 1);
  auto got = db->GetExchange("s9:1").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Index, 3);
  EXPECT_EQ(got->Timestamp, base::FromUnixSeconds(20));
  EXPECT_EQ(got->AgentModel, "m");
  EXPECT_EQ(got->UserPrompt, "second");
  EXPECT_EQ(got->AgentReply, "reply");
  EXPECT_FALSE(db->GetExchange("s9:2").value());
}

TEST_F(AmbrelDBTest, TimesAreStoredAsWholeSeconds) {
  auto db = Open(Folder());
  // 750 ms lies past the half second, so rounding to nearest would store 1700000001, while
  // dropping the fraction stores 1700000000.
  base::Time when = base::FromUnixSeconds(1700000000) + 750ms;
  ASSERT_TRUE(db->UpsertSession(Session("s", "a", when)));
  ASSERT_TRUE(db->UpsertExchange(Exchange("s:0", "s", 0, when)));
  EXPECT_EQ(Query("SELECT started_at FROM sessions"), "1700000000");
  EXPECT_EQ(Query("SELECT timestamp FROM exchanges"), "1700000000");
  EXPECT_EQ(db->GetSession("s").value()->StartedAt, base::FromUnixSeconds(1700000000));
  EXPECT_EQ(db->GetExchange("s:0").value()->Timestamp, base::FromUnixSeconds(1700000000));
}

TEST_F(AmbrelDBTest, NullTextsReadAsEmptyAndSessionExchangesComeByIndex) {
  auto db = Open(Folder());
  // Inserted as 2, 0, 1, so returning rows in insertion order would fail the check below.
  for (int64_t i : {2, 0, 1}) {
    ASSERT_TRUE(db->UpsertExchange(Exchange("s:" + std::to_string(i), "s", i)));
  }
  ASSERT_TRUE(db->UpsertExchange(Exchange("t:0", "t")));
  // A NULL in either column must not make reading the row fail.
  Query("UPDATE exchanges SET user_prompt = NULL, agent_model = NULL");
  auto rows = db->GetExchangesForSession("s").value();
  ASSERT_EQ(rows.size(), 3u);
  for (int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].Index, i);
    EXPECT_EQ(rows[i].ExchangeID, "s:" + std::to_string(i));
    EXPECT_EQ(rows[i].UserPrompt, "");
  }
  EXPECT_TRUE(db->GetExchangesForSession("none").value().empty());
}

TEST_F(AmbrelDBTest, MarkerIsEmptyUntilSetThenReplaced) {
  auto db = Open(Folder());
  EXPECT_EQ(db->GetLastIndexedCommit().value(), "");
  ASSERT_TRUE(db->SetLastIndexedCommit("aaa"));
  ASSERT_TRUE(db->SetLastIndexedCommit("bbb"));
  EXPECT_EQ(db->GetLastIndexedCommit().value(), "bbb");
  // One row comes back, so the second call replaced the marker and did not add another.
  EXPECT_EQ(Query("SELECT key, value FROM trace_index_meta"), "last_indexed_commit|bbb");
}

TEST_F(AmbrelDBTest, RangeWithTheSameStartIsKeptAsFirstStored) {
  auto db = Open(Folder());
  ASSERT_TRUE(db->InsertExchangeFileRange("x", "c", "f", 3, 5));
  // Same exchange, commit, path and start, but another end. The call succeeds and changes nothing:
  // the stored range stays 3-5 and is not widened to 3-9, so repeating an insert does no harm.
  ASSERT_TRUE(db->InsertExchangeFileRange("x", "c", "f", 3, 9));
  auto rows = db->GetFileRangesForExchange("x").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].LineEnd, 5);
  EXPECT_EQ(db->GetIndexedCommits().value(), std::set<std::string>{"c"});
}

// Flattens rows into one string, so a single comparison covers their number, order and fields.
std::string Describe(const std::vector<ExchangeFileRange>& rows) {
  std::string out;
  for (const ExchangeFileRange& r : rows) {
    out += r.ExchangeID + "|" + r.CommitSHA + "|" + r.FilePath + "|" + std::to_string(r.LineStart) +
           "-" + std::to_string(r.LineEnd) + ";";
  }
  return out;
}

TEST_F(AmbrelDBTest, RangesComeOrderedByPathThenStartAndByIdPrefix) {
  auto db = Open(Folder());
  ASSERT_TRUE(db->InsertExchangeFileRange("sess:1", "c1", "b.go", 7, 8));
  ASSERT_TRUE(db->InsertExchangeFileRange("sess:0", "c1", "b.go", 1, 2));
  ASSERT_TRUE(db->InsertExchangeFileRange("sess:1", "c2", "a.go", 0, 0));
  ASSERT_TRUE(db->InsertExchangeFileRange("sess:0", "c2", "b.go", 4, 4));
  ASSERT_TRUE(db->InsertExchangeFileRange("other:0", "c1", "a.go", 1, 1));

  // The path sorts before the commit: a.go of c2 comes ahead of b.go of c1, although it was
  // inserted later.
  EXPECT_EQ(Describe(db->GetFileRangesForExchange("sess:1").value()),
            "sess:1|c2|a.go|0-0;sess:1|c1|b.go|7-8;");
  // Rows of both exchanges are merged, not grouped: a.go first, then b.go by starts 1, 4 and 7.
  // "other:0" is left out.
  EXPECT_EQ(Describe(db->GetFileRangesForExchangePrefix("sess").value()),
            "sess:1|c2|a.go|0-0;sess:0|c1|b.go|1-2;sess:0|c2|b.go|4-4;sess:1|c1|b.go|7-8;");
  // SQLite's LIKE: ASCII letters without regard to case.
  EXPECT_EQ(db->GetFileRangesForExchangePrefix("SESS:0").value().size(), 2u);
  EXPECT_TRUE(db->GetFileRangesForExchangePrefix("nobody").value().empty());
  // The exact lookup does not treat its argument as a prefix.
  EXPECT_TRUE(db->GetFileRangesForExchange("sess").value().empty());
}

TEST_F(AmbrelDBTest, ValuesAreBoundNotSpliced) {
  auto db = Open(Folder());
  // Spliced into SQL text, the quote would end the literal and the rest would run as a statement
  // of its own.
  const std::string hostile = "x'); DROP TABLE sessions; --";
  ASSERT_TRUE(db->UpsertSession(Session(hostile, "a'b", base::FromUnixSeconds(1))));
  ASSERT_TRUE(db->InsertExchangeFileRange(hostile, "c", "f'", 1, 1));
  EXPECT_EQ(db->GetSession(hostile).value()->AgentType, "a'b");
  // The quote inside the prefix shows that the LIKE query binds its argument too.
  EXPECT_EQ(db->GetFileRangesForExchangePrefix("x'").value().size(), 1u);
}

}  // namespace
}  // namespace quirn::service
