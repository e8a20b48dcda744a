/*
 * Exercises the Slack thread records against a SQLite journal: records are created, updated and
 * read back through the journal, and raw SQL steps in where its methods cannot show or produce a
 * state, such as a NULL column. Two builders supply records with sub-second times, so a round trip
 * shows that fractions are dropped. Times the journal takes from the clock cannot be known
 * beforehand, so tests read the clock on both sides of the call and check that the stored time
 * lies between.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "pkg/journal/journal_test_fixture.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/sqlite/database.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::journal {
namespace {

using base::Context;
using ::testing::StartsWith;

// 2023-11-14T22:13:20Z and fractions of a second after it.
constexpr int64_t kNoonSeconds = 1700000000;
// A negative offset gives an earlier time: -3'600'000 is one hour before kNoonSeconds.
base::Time AtMillis(int64_t millis_after) {
  return base::FromUnixMillis(kNoonSeconds * 1000 + millis_after);
}

class SlackThreadsTest : public testing::JournalTest {
 protected:
  // The first row's columns joined with "|", NULL shown as "NULL".
  std::string Row(std::string_view sql) {
    return sqlite::testing::QueryText(*journal_->DB(), sql, true);
  }
  // A failed ASSERT returns from this helper only; the test is marked as failed but carries on
  // with its next line.
  void Exec(std::string_view sql) { ASSERT_TRUE(journal_->DB()->Exec(Context::Background(), sql)); }
};

SlackThread SessionThread(std::string session_id = "s1") {
  SlackThread t;
  t.SessionID = std::move(session_id);
  t.ThreadTS = "1700000000.000100";
  t.HeaderMessageTS = "1700000000.000200";
  t.ChannelID = "C123";
  t.LastVersion = 2;
  t.FirstPostedAt = AtMillis(900);
  // 60 seconds and 999 ms: the stored value has to be kNoonSeconds + 60, where rounding would give
  // 61.
  t.LastUpdatedAt = AtMillis(60'999);
  t.CreatedAt = AtMillis(-3'600'000);  // not used: the row gets the time of the create
  return t;
}

// Path and thread_ts are parameters because the table refuses a repeat of either. CreatedAt keeps
// its default, since the create does not read it.
SlackDocThread DocThread(std::string path = "docs/a.md", std::string ts = "1700000000.000300") {
  SlackDocThread t;
  t.FilePath = std::move(path);
  t.ThreadTS = std::move(ts);
  t.ChannelID = "C123";
  t.CurrentContentHash = "hash-1";
  t.UpdateCount = 1;
  t.LastSessionID = "s1";
  t.FirstPostedAt = AtMillis(900);
  t.LastUpdatedAt = AtMillis(1'500);
  return t;
}

// Drops the value so that the outcomes of the Get methods fit in one table with the Status of the
// others.
template <typename T>
Status StatusOf(const Result<T>& result) {
  if (!result) return Fail(result.error());
  return Ok();
}

// A time between two readings of the clock, in whole seconds.
void ExpectNowInSeconds(base::Time t, int64_t before, int64_t after) {
  EXPECT_GE(base::UnixSeconds(t), before);
  EXPECT_LE(base::UnixSeconds(t), after);
  // Going to whole seconds and back must change nothing, which shows that no fraction was kept.
  EXPECT_EQ(t, base::FromUnixSeconds(base::UnixSeconds(t)));
}

TEST_F(SlackThreadsTest, MissingRecordsAreTheNotFoundSentinel) {
  const Context& ctx = Context::Background();
  std::vector<std::pair<std::string, Error>> errors;
  // Takes Result and Status alike, as both test false on failure and have error(). The ASSERT
  // leaves the lambda only, so the remaining calls still run.
  auto collect = [&](std::string name, auto result) {
    ASSERT_FALSE(result) << name;
    errors.emplace_back(std::move(name), result.error());
  };
  collect("GetSlackThread", journal_->GetSlackThread(ctx, "none"));
  collect("UpdateSlackThread", journal_->UpdateSlackThread(ctx, "none", 3, "ts"));
  collect("GetSlackDocThread", journal_->GetSlackDocThread(ctx, "none.md"));
  collect("UpdateSlackDocThread", journal_->UpdateSlackDocThread(ctx, "none.md", "h", "s"));
  for (const auto& [name, err] : errors) {
    SCOPED_TRACE(name);
    // Returned itself, not wrapped.
    EXPECT_EQ(err.kind(), &ErrEntryNotFound);
    EXPECT_EQ(err.message(), "journal entry not found");
  }
  // The updates for unknown keys must not have inserted rows.
  EXPECT_EQ(Row("SELECT COUNT(*) FROM slack_threads"), "0");
  EXPECT_EQ(Row("SELECT COUNT(*) FROM slack_doc_threads"), "0");
}

TEST_F(SlackThreadsTest, SessionThreadRoundTripsInWholeSeconds) {
  int64_t before = base::UnixSeconds(base::Now());
  ASSERT_TRUE(journal_->CreateSlackThread(Context::Background(), SessionThread()));
  int64_t after = base::UnixSeconds(base::Now());

  auto got = journal_->GetSlackThread(Context::Background(), "s1");
  ASSERT_TRUE(got) << got.error().message();
  SlackThread want = SessionThread();
  want.FirstPostedAt = base::FromUnixSeconds(kNoonSeconds);  // .900 dropped
  want.LastUpdatedAt = base::FromUnixSeconds(kNoonSeconds + 60);
  // Copied from the result so that the whole-record comparison can pass; the range check below
  // tests it on its own.
  want.CreatedAt = got->CreatedAt;
  EXPECT_EQ(*got, want);
  ExpectNowInSeconds(got->CreatedAt, before, after);
}

TEST_F(SlackThreadsTest, UpdateSlackThreadStoresAnyVersionAndStampsNow) {
  ASSERT_TRUE(journal_->CreateSlackThread(Context::Background(), SessionThread()));
  // The stored update time starts in 2023, so an update that did not stamp it would fall below
  // this reading.
  int64_t before = base::UnixSeconds(base::Now());
  // Lower than the stored 2: versions are not compared.
  ASSERT_TRUE(journal_->UpdateSlackThread(Context::Background(), "s1", 1, "new-header"));
  int64_t after = base::UnixSeconds(base::Now());

  auto got = journal_->GetSlackThread(Context::Background(), "s1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->LastVersion, 1);
  EXPECT_EQ(got->HeaderMessageTS, "new-header");
  EXPECT_EQ(got->ThreadTS, "1700000000.000100");
  EXPECT_EQ(got->FirstPostedAt, base::FromUnixSeconds(kNoonSeconds));
  ExpectNowInSeconds(got->LastUpdatedAt, before, after);
}

TEST_F(SlackThreadsTest, DocThreadRoundTripsAndCountsUpdates) {
  ASSERT_TRUE(journal_->CreateSlackDocThread(Context::Background(), DocThread()));
  auto got = journal_->GetSlackDocThread(Context::Background(), "docs/a.md");
  ASSERT_TRUE(got) << got.error().message();
  SlackDocThread want = DocThread();
  want.FirstPostedAt = base::FromUnixSeconds(kNoonSeconds);
  want.LastUpdatedAt = base::FromUnixSeconds(kNoonSeconds + 1);
  want.CreatedAt = got->CreatedAt;
  EXPECT_EQ(*got, want);

  // The row starts at count 1 with hash-1 and s1, so call 1 stores hash-2 and s2 and gives count
  // 2, and call 3 ends at hash-4, s4 and count 4.
  for (int64_t call = 1; call <= 3; ++call) {
    std::string hash = "hash-" + std::to_string(call + 1);
    std::string session = "s" + std::to_string(call + 1);
    int64_t before = base::UnixSeconds(base::Now());
    ASSERT_TRUE(journal_->UpdateSlackDocThread(Context::Background(), "docs/a.md", hash, session));
    int64_t after = base::UnixSeconds(base::Now());
    got = journal_->GetSlackDocThread(Context::Background(), "docs/a.md");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->UpdateCount, 1 + call);
    EXPECT_EQ(got->CurrentContentHash, hash);
    EXPECT_EQ(got->LastSessionID, session);
    EXPECT_EQ(got->FirstPostedAt, base::FromUnixSeconds(kNoonSeconds));
    ExpectNowInSeconds(got->LastUpdatedAt, before, after);
  }
}

TEST_F(SlackThreadsTest, DuplicateKeysAndThreadsAreRefused) {
  ASSERT_TRUE(journal_->CreateSlackThread(Context::Background(), SessionThread()));
  ASSERT_TRUE(journal_->CreateSlackDocThread(Context::Background(), DocThread()));
  // The creates run while this array is built, in the order listed, when both first rows already
  // exist. The third pairs a new path with the thread_ts of docs/a.md, so only thread_ts can
  // clash.
  const struct {
    std::string name;
    Status status;
    std::string prefix;
  } cases[] = {
      {"same session", journal_->CreateSlackThread(Context::Background(), SessionThread()),
       "create slack thread: "},
      {"same path", journal_->CreateSlackDocThread(Context::Background(), DocThread()),
       "create slack doc thread: "},
      {"same thread ts",
       journal_->CreateSlackDocThread(Context::Background(), DocThread("docs/b.md")),
       "create slack doc thread: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.status);
    EXPECT_THAT(c.status.error().message(), StartsWith(c.prefix));
    // Is still has to find the SQLite constraint error beneath the added prefix.
    EXPECT_TRUE(c.status.error().Is(sqlite::ErrConstraint));
  }
  // With a thread_ts of its own docs/b.md goes in, so the refusal above came from the timestamp
  // and left no row behind.
  EXPECT_TRUE(
      journal_->CreateSlackDocThread(Context::Background(), DocThread("docs/b.md", "other-ts")));
}

TEST_F(SlackThreadsTest, EmptyDocTextsAreStoredEmptyAndNullReadsEmpty) {
  SlackDocThread empty = DocThread();
  empty.CurrentContentHash.clear();
  empty.LastSessionID.clear();
  ASSERT_TRUE(journal_->CreateSlackDocThread(Context::Background(), empty));
  // typeof tells empty text from NULL, which the getter cannot, since it reads both as empty.
  EXPECT_EQ(Row("SELECT typeof(current_content_hash), typeof(last_session_id) FROM "
                "slack_doc_threads"),
            "text|text");

  // A row written with NULLs (by an earlier build, or by hand) stays readable.
  Exec(
      "INSERT INTO slack_doc_threads (file_path, thread_ts, channel_id, current_content_hash, "
      "update_count, last_session_id, first_posted_at, last_updated_at, created_at) VALUES "
      "('docs/null.md', 'ts-null', 'C1', NULL, NULL, NULL, 1700000000, 1700000005, NULL)");
  auto got = journal_->GetSlackDocThread(Context::Background(), "docs/null.md");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->CurrentContentHash, "");
  EXPECT_EQ(got->LastSessionID, "");
  // A NULL integer reads as 0, while the NULL created_at below becomes the zero time through
  // SecondsColumn.
  EXPECT_EQ(got->UpdateCount, 0);
  EXPECT_EQ(got->LastUpdatedAt, base::FromUnixSeconds(1700000005));
  EXPECT_EQ(got->CreatedAt, base::kZeroTime);
}

TEST_F(SlackThreadsTest, FailuresOnAClosedJournalNameTheOperation) {
  ASSERT_TRUE(journal_->Close(Context::Background()));
  const Context& ctx = Context::Background();
  const std::pair<Status, std::string> cases[] = {
      {StatusOf(journal_->GetSlackThread(ctx, "s1")), "query slack thread: "},
      {journal_->CreateSlackThread(ctx, SessionThread()), "create slack thread: "},
      {journal_->UpdateSlackThread(ctx, "s1", 1, "h"), "update slack thread: "},
      {StatusOf(journal_->GetSlackDocThread(ctx, "a")), "query slack doc thread: "},
      {journal_->CreateSlackDocThread(ctx, DocThread()), "create slack doc thread: "},
      {journal_->UpdateSlackDocThread(ctx, "a", "h", "s"), "update slack doc thread: "},
  };
  for (const auto& [status, prefix] : cases) {
    ASSERT_FALSE(status) << prefix;
    EXPECT_THAT(status.error().message(), StartsWith(prefix));
    // None of these keys has a record, yet the error must differ from a missing one, or a caller
    // could take a closed journal for a thread still to be created.
    EXPECT_FALSE(status.error().Is(ErrEntryNotFound));
  }
}

}  // namespace
}  // namespace quirn::journal
