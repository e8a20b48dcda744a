/*
 * Drives the sync bookkeeping through the journal's own calls: tests append entries, mark ids
 * under made-up commit names, and compare what is still unsynced or which commit comes last. Tests
 * that need the table itself count its rows with SQL, which shows that marks replace rows and that
 * refused marks write none. Entry times are small fixed numbers, so expected orders are exact,
 * while the mark times come from the real clock and must be kept apart by waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "pkg/journal/journal_test_fixture.h"
#include "pkg/journal/sqlite_journal.h"

namespace quirn::journal {
namespace {

using base::Context;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

class GitSyncTest : public testing::JournalTest {
 protected:
  // An ASSERT returns only from the function it stands in, so a failed append is recorded as a
  // failure but the calling test goes on.
  void Add(const Entry& e) { ASSERT_TRUE(journal_->Append(Context::Background(), e)); }

  // Keeps the order the journal returned, which the tests compare. A failed query is recorded as a
  // failure and gives an empty list, so the test can continue.
  std::vector<std::string> UnsyncedIds() {
    auto entries = journal_->GetUnsyncedEntries(Context::Background());
    EXPECT_TRUE(entries) << entries.error().message();
    std::vector<std::string> ids;
    for (const Entry& e : entries.value_or(std::vector<Entry>{})) ids.push_back(e.ID);
    return ids;
  }

  // Reads the table directly, since the number of rows does not show in the other calls. COUNT(*)
  // yields one row even for an empty table, so a missing row is a failure.
  int64_t GitSyncRows() {
    auto conn = journal_->DB()->Acquire(Context::Background());
    EXPECT_TRUE(conn);
    auto stmt = (*conn)->Prepare("SELECT COUNT(*) FROM git_sync");
    EXPECT_TRUE(stmt && stmt->Step().value_or(false));
    return stmt->ColumnInt64(0);
  }
};

// Entries made here differ only in id, time and type. They share one file path, so the path cannot
// account for a difference in the results.
Entry Change(std::string id, int64_t micros, std::string type = "file_change") {
  Entry e;
  e.ID = std::move(id);
  e.Timestamp = base::FromUnixMicros(micros);
  e.Source = "filesystem";
  e.Type = std::move(type);
  e.FilePath = "src/a.c";
  return e;
}

// Every write of the row sets its timestamp to now; waiting for the clock to
// move on keeps two writes in a test from sharing one microsecond.
void WaitForClockTick() {
  int64_t start = base::UnixMicros(base::Now());
  while (base::UnixMicros(base::Now()) == start) {
  }
}

// The strings all differ from one another and none is empty, so a column left out or two swapped
// in the read would break the comparison of whole entries.
TEST_F(GitSyncTest, UnsyncedEntriesCarryEveryColumn) {
  Entry full;
  full.ID = "full";
  // The last three digits are below a millisecond, so a time stored or read in milliseconds would
  // not compare equal.
  full.Timestamp = base::FromUnixMicros(1700000000123456);
  full.Source = "filesystem";
  full.Type = "file_change";
  full.FilePath = "src/a.c";
  full.ContentHash = "hash";
  full.ChangeType = "modify";
  full.ExchangeID = "ex";
  full.SessionID = "sess";
  full.AgentType = "claude";
  full.AgentModel = "model";
  full.ActorHost = "host";
  full.ActorUsername = "user";
  full.Operation = "op";
  full.ParentID = "parent";
  full.RestoreID = "restore";
  full.RestoreVersion = 3;
  full.Payload = R"({"a":1})";
  full.CorrelationID = "corr";
  full.Matched = true;
  full.ProcessedAt = base::FromUnixMicros(1700000001000001);
  full.SourceEpisode = "other";
  full.SourceExchange = "other-ex";
  full.MessageID = "msg";
  Add(full);

  auto unsynced = journal_->GetUnsyncedEntries(Context::Background());
  ASSERT_TRUE(unsynced) << unsynced.error().message();
  ASSERT_EQ(unsynced->size(), 1u);
  EXPECT_EQ(unsynced->front(), full);
}

// Entries go in out of time order, so insertion order cannot pass for sorting. The hint shares
// time 100 with "early" and the lifecycle entry is the oldest of all, so only the type condition
// keeps them out.
TEST_F(GitSyncTest, OnlyFileChangesAreUnsyncedOldestFirst) {
  EXPECT_THAT(UnsyncedIds(), ElementsAreArray(std::vector<std::string>{}));
  Add(Change("late", 300));
  Add(Change("hint", 100, "provenance_hint"));
  Add(Change("early", 100));
  Add(Change("life", 50, "lifecycle"));
  Add(Change("mid", 200));
  EXPECT_THAT(UnsyncedIds(), ElementsAreArray({"early", "mid", "late"}));
}

TEST_F(GitSyncTest, MarksReplaceACommitsListAndCountAcrossCommits) {
  for (auto [id, us] : {std::pair{"a", 1}, {"b", 2}, {"c", 3}}) Add(Change(id, us));

  // The steps share one journal, so each expected list follows from all the marks up to that step,
  // not from its own mark alone.
  struct Step {
    std::string commit;
    std::vector<std::string> ids;
    std::vector<std::string> unsynced_after;
  };
  const Step steps[] = {
      {"X", {"a", "b"}, {"c"}},
      // Rewriting X drops b from its list, so b is unsynced again.
      {"X", {"a"}, {"b", "c"}},
      // a stays synced while either row lists it.
      {"Y", {"a", "c"}, {"b"}},
      {"X", {"b"}, {}},
      {"Y", {"unknown"}, {"a", "c"}},
  };
  // At the fourth step X lists b and Y lists a and c, so nothing is unsynced. The fifth overwrites
  // Y with an id no entry has: the mark still succeeds, and a and c come back because X covers
  // only b.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.commit + " <- " + ::testing::PrintToString(step.ids));
    ASSERT_TRUE(journal_->MarkEntriesAsSynced(Context::Background(), step.commit, step.ids));
    EXPECT_THAT(UnsyncedIds(), ElementsAreArray(step.unsynced_after));
  }
  // Five marks under two commit names leave two rows.
  EXPECT_EQ(GitSyncRows(), 2);
}

TEST_F(GitSyncTest, LastSyncCommitIsTheRowWrittenLast) {
  // The fallback text keeps a failed call from looking like the empty string that stands for no
  // sync yet.
  auto last = [&] {
    auto sha = journal_->GetLastSyncCommit(Context::Background());
    EXPECT_TRUE(sha) << sha.error().message();
    return sha.value_or("<error>");
  };
  EXPECT_EQ(last(), "");
  ASSERT_TRUE(journal_->MarkEntriesAsSynced(Context::Background(), "X", {"a"}));
  EXPECT_EQ(last(), "X");
  // Without the wait both rows could carry the same microsecond, and ordering by timestamp alone
  // would not settle which comes first.
  WaitForClockTick();
  ASSERT_TRUE(journal_->MarkEntriesAsSynced(Context::Background(), "Y", {"b"}));
  EXPECT_EQ(last(), "Y");
  WaitForClockTick();
  // X already has a row. Marking it again with the same list must still move it ahead of Y, which
  // works only if the update renews the timestamp.
  ASSERT_TRUE(journal_->MarkEntriesAsSynced(Context::Background(), "X", {"a"}));
  EXPECT_EQ(last(), "X");
}

TEST_F(GitSyncTest, MarkRefusesMissingArgumentsBeforeWriting) {
  // The middle case lacks both arguments and so pins the order of the checks: the SHA is reported
  // first.
  const struct {
    std::string sha;
    std::vector<std::string> ids;
    std::string message;
  } cases[] = {
      {"", {"a"}, "commit SHA is required"},
      {"", {}, "commit SHA is required"},
      {"X", {}, "at least one entry ID is required"},
  };
  for (const auto& c : cases) {
    Status st = journal_->MarkEntriesAsSynced(Context::Background(), c.sha, c.ids);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
  }
  EXPECT_EQ(GitSyncRows(), 0);
}

// The prefixes tell which operation failed. The unsynced query must report its "query" prefix and
// not the "iterate" one, so it has to fail before the first row is read.
TEST_F(GitSyncTest, FailuresOnAClosedJournalNameTheOperation) {
  ASSERT_TRUE(journal_->Close(Context::Background()));
  auto unsynced = journal_->GetUnsyncedEntries(Context::Background());
  ASSERT_FALSE(unsynced);
  EXPECT_THAT(unsynced.error().message(), StartsWith("query unsynced entries: "));
  Status mark = journal_->MarkEntriesAsSynced(Context::Background(), "X", {"a"});
  ASSERT_FALSE(mark);
  EXPECT_THAT(mark.error().message(), StartsWith("mark entries as synced: "));
  auto last = journal_->GetLastSyncCommit(Context::Background());
  ASSERT_FALSE(last);
  EXPECT_THAT(last.error().message(), StartsWith("get last sync commit: "));
}

}  // namespace
}  // namespace quirn::journal
