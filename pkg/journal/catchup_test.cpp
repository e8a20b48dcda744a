/*
 * Runs the catch-up half of SQLiteJournal against a real journal, in three groups: snapshot files,
 * the metadata row and sessions. Tests write through the public methods and read back the same
 * way, and turn to raw SQL where the methods would hide a detail, such as NULL against empty text,
 * or to set up states the methods do not produce. Times are fixed microsecond values, or are
 * checked to lie between two clock readings taken around the call. The tests count on starting
 * with no files or sessions and with one metadata row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "pkg/base/files.h"
#include "pkg/journal/journal_test_fixture.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::journal {
namespace {

using base::Context;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// Takes the unit of the database columns, so a number in a test can be compared directly with raw
// SQL output.
base::Time Micros(int64_t us) { return base::FromUnixMicros(us); }

// Adds raw SQL access and two readers that unwrap results, all working on the fixture's
// `journal_`.
class CatchupTest : public testing::JournalTest {
 protected:
  // Rows joined with "\n", columns with "|", NULL shown as "NULL".
  std::string Sql(std::string_view sql) { return sqlite::testing::QueryText(*journal_->DB(), sql); }
  void Exec(std::string_view sql) {
    Status st = journal_->DB()->Exec(Context::Background(), sql);
    // ASSERT leaves just this helper, not the calling test, so a test goes on after a failed
    // statement with the failure recorded.
    ASSERT_TRUE(st) << st.error().message();
  }

  std::vector<CatchupSnapshotFile> Files() {
    auto files = journal_->ListCatchupSnapshotFiles(Context::Background());
    // ASSERT cannot be used in a function that returns a value, so a failed read is recorded here
    // and an empty list goes back to the test.
    EXPECT_TRUE(files) << files.error().message();
    return files.value_or(std::vector<CatchupSnapshotFile>{});
  }

  CatchupSnapshotMeta Meta() {
    auto meta = journal_->GetCatchupSnapshotMeta(Context::Background());
    EXPECT_TRUE(meta) << meta.error().message();
    return meta.value_or(CatchupSnapshotMeta{});
  }
};

CatchupSnapshotFile File(std::string path, std::string hash = "h") {
  // Sets each field to a non-zero value, so the journal fills nothing in and whole records compare
  // equal. Two calls with the same arguments give equal files, which lets tests rebuild the
  // expected value. The mtime ends in 123456 so that rounding to milliseconds would show.
  CatchupSnapshotFile f;
  f.Path = std::move(path);
  f.ContentHash = std::move(hash);
  f.Size = 42;
  f.MTime = Micros(1700000000123456);
  f.Mode = 0100644;
  f.LastJournalID = "entry-1";
  f.UpdatedAt = Micros(1700000001000001);
  return f;
}

// --- Snapshot files ---

TEST_F(CatchupTest, UpsertKeepsOneRowWithTheLatestValues) {
  // Both records name the same path and differ in hash, size, mode, journal id and mtime, so a
  // column left out of the update would keep its old value and fail the comparison.
  CatchupSnapshotFile first = File("src/a.c", "old");
  CatchupSnapshotFile second = File("src/a.c", "new");
  second.Size = 7;
  second.Mode = 0x80000000u | 0755;  // the high file-type bit survives the integer column
  second.LastJournalID = "entry-2";
  second.MTime = Micros(1700000009000000);
  ASSERT_TRUE(journal_->UpsertCatchupSnapshotFiles(Context::Background(), {first, File("b")}));
  // This call does not mention "b", which must come through unchanged: an upsert does not remove
  // paths it was not given.
  ASSERT_TRUE(journal_->UpsertCatchupSnapshotFiles(Context::Background(), {second}));
  EXPECT_THAT(Files(), UnorderedElementsAreArray({second, File("b")}));
}

TEST_F(CatchupTest, EmptyTextsAreStoredNullAndZeroTimesBecomeTheCallTime) {
  CatchupSnapshotFile bare;
  bare.Path = "bare";
  // The readings before and after the call bracket the time the journal takes for itself, so no
  // fixed clock is needed.
  int64_t before = base::UnixMicros(base::Now());
  ASSERT_TRUE(journal_->UpsertCatchupSnapshotFiles(Context::Background(), {bare}));
  int64_t after = base::UnixMicros(base::Now());

  // Raw SQL is needed because the reading methods turn NULL into empty text. Size and mode are
  // stored as 0, not as NULL.
  EXPECT_EQ(Sql("SELECT content_hash, last_journal_id, size, mode FROM catchup_snapshot_files"),
            "NULL|NULL|0|0");
  auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  const CatchupSnapshotFile& got = files[0];
  EXPECT_EQ(got.ContentHash, "");
  EXPECT_EQ(got.LastJournalID, "");
  // One reading of the clock serves every missing time of the call.
  EXPECT_EQ(got.MTime, got.UpdatedAt);
  EXPECT_GE(base::UnixMicros(got.MTime), before);
  EXPECT_LE(base::UnixMicros(got.MTime), after);
}

TEST_F(CatchupTest, NullTimeColumnsReadAsTheZeroTime) {
  // Written by hand because an upsert fills in a missing mtime and so would not leave the column
  // NULL.
  Exec("INSERT INTO catchup_snapshot_files (path, updated_at) VALUES ('hand', 5)");
  auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].MTime, base::kZeroTime);
  EXPECT_EQ(files[0].UpdatedAt, Micros(5));
}

// A multi-row change that fails part-way leaves nothing of itself behind.
TEST_F(CatchupTest, AFailingRowRollsBackTheWholeChange) {
  const CatchupSnapshotFile kept[] = {File("keep-1"), File("keep-2")};
  const std::vector<CatchupSnapshotFile> batch = {File("a"), File("b"), File("c"), File("d")};
  // `trigger` is the middle part of a CREATE TRIGGER statement and picks the row that fails.
  // `message_prefix` shows that the error names both the operation and that row's path.
  struct Case {
    std::string name;
    std::string trigger;
    std::function<Status(SQLiteJournal&)> run;
    std::string message_prefix;
  };
  // In the first two cases "a" and "b" are written before "c" fails, and "d" is not reached, so
  // there is finished work to undo.
  const Case cases[] = {
      {"upsert", "BEFORE INSERT ON catchup_snapshot_files WHEN NEW.path = 'c'",
       [&](SQLiteJournal& j) { return j.UpsertCatchupSnapshotFiles(Context::Background(), batch); },
       "upsert snapshot row (c): "},
      {"replace", "BEFORE INSERT ON catchup_snapshot_files WHEN NEW.path = 'c'",
       [&](SQLiteJournal& j) {
         // Values the stored row must not take on: the failure at "c" returns before the metadata
         // update runs.
         CatchupSnapshotMeta meta;
         meta.Version = 9;
         meta.ManifestHash = "m";
         return j.ReplaceCatchupSnapshot(Context::Background(), batch, meta);
       },
       "insert snapshot row (c): "},
      {"remove", "BEFORE DELETE ON catchup_snapshot_files WHEN OLD.path = 'keep-2'",
       [&](SQLiteJournal& j) {
         // "keep-1" is really deleted first, "x" matches no row and so does not fire the trigger,
         // then "keep-2" fails. The rollback has to bring "keep-1" back.
         return j.RemoveCatchupSnapshotFiles(Context::Background(), {"keep-1", "x", "keep-2"});
       },
       "delete snapshot row (keep-2): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one journal, so each begins by restoring the same two rows.
    Exec("DELETE FROM catchup_snapshot_files");
    ASSERT_TRUE(journal_->UpsertCatchupSnapshotFiles(Context::Background(),
                                                     {std::begin(kept), std::end(kept)}));
    std::string meta_before = Sql("SELECT * FROM catchup_snapshot_meta");
    // RAISE(ABORT) undoes the failing statement but leaves the transaction open, so the earlier
    // rows disappear only if the journal itself rolls back.
    Exec("CREATE TRIGGER fail_row " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'boom'); END");

    Status st = c.run(*journal_);
    // Dropped before the checks, so it no longer affects later statements and the next case can
    // use the same name.
    Exec("DROP TRIGGER fail_row");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith(c.message_prefix));
    EXPECT_THAT(st.error().message(), HasSubstr("boom"));
    EXPECT_THAT(Files(), UnorderedElementsAreArray(kept));
    EXPECT_EQ(Sql("SELECT * FROM catchup_snapshot_meta"), meta_before);
  }
}

TEST_F(CatchupTest, RemoveDeletesListedPathsAndIgnoresUnknownOnes) {
  ASSERT_TRUE(journal_->UpsertCatchupSnapshotFiles(Context::Background(),
                                                   {File("a"), File("b"), File("c")}));
  // "zzz" sits between two known paths, which shows that an unknown one neither fails the call nor
  // ends the loop early.
  ASSERT_TRUE(journal_->RemoveCatchupSnapshotFiles(Context::Background(), {"a", "zzz", "c"}));
  EXPECT_THAT(Files(), UnorderedElementsAreArray({File("b")}));
  // Empty lists succeed and leave the remaining row alone.
  ASSERT_TRUE(journal_->RemoveCatchupSnapshotFiles(Context::Background(), {}));
  ASSERT_TRUE(journal_->UpsertCatchupSnapshotFiles(Context::Background(), {}));
  EXPECT_EQ(Files().size(), 1u);
}

TEST_F(CatchupTest, IterationStopsAtTheSentinelAndPassesOtherErrorsOn) {
  ASSERT_TRUE(journal_->UpsertCatchupSnapshotFiles(Context::Background(),
                                                   {File("a"), File("b"), File("c")}));
  // Not related to the sentinel, so it must reach the caller as a failure.
  const Error kOther("callback failed");
  const struct {
    std::string name;
    Error returned;
    bool succeeds;
  } cases[] = {
      {"sentinel", Error(ErrCatchupIterationStop), true},
      {"wrapped sentinel", Wrap(Error(ErrCatchupIterationStop), "done early"), true},
      {"other error", kOther, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    Status st = journal_->IterateCatchupSnapshot(Context::Background(),
                                                 [&](const CatchupSnapshotFile&) -> Status {
                                                   ++calls;
                                                   return Fail(c.returned);
                                                 });
    // Three rows exist, yet the callback runs once: an error of either kind ends the walk at the
    // first row.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(st.has_value(), c.succeeds);
    if (!c.succeeds) {
      ASSERT_FALSE(st);
      // Compared in full rather than by prefix, because the journal must not add its own text to a
      // callback's error.
      EXPECT_EQ(st.error().message(), "callback failed");
    }
  }
  int calls = 0;
  ASSERT_TRUE(journal_->IterateCatchupSnapshot(Context::Background(),
                                               [&](const CatchupSnapshotFile&) -> Status {
                                                 ++calls;
                                                 return Ok();
                                               }));
  // The counterpart of the cases above: a callback that succeeds sees all three rows.
  EXPECT_EQ(calls, 3);
}

// --- Snapshot metadata ---

TEST_F(CatchupTest, MetadataVersionAndInitializedAtRules) {
  // Two different times, so the result tells whether the stored or the given one was written.
  constexpr int64_t kStoredInit = 1600000000000000;
  constexpr int64_t kGivenInit = 1650000000000000;
  // One table covers both writers, since they treat initialized_at alike and differ just in what
  // version 0 means.
  struct Case {
    std::string name;
    bool replace;  // ReplaceCatchupSnapshot, else UpdateCatchupSnapshotMeta
    std::optional<int64_t> stored_init;
    int64_t version;
    int64_t given_init;  // 0: zero time
    int64_t want_version;
    std::string want_init;  // column text, "NULL" when none
  };
  // The stored version is 7 before each case. Given version 0, replace must write 1 while update
  // must keep 7; a non-zero version is written as given by both.
  const Case cases[] = {
      {"replace keeps stored init", true, kStoredInit, 3, 0, 3, std::to_string(kStoredInit)},
      {"replace sets given init", true, kStoredInit, 3, kGivenInit, 3, std::to_string(kGivenInit)},
      {"replace without any init", true, std::nullopt, 3, 0, 3, "NULL"},
      {"replace writes 1 for version 0", true, kStoredInit, 0, 0, 1, std::to_string(kStoredInit)},
      {"update keeps stored init", false, kStoredInit, 4, 0, 4, std::to_string(kStoredInit)},
      {"update sets given init", false, std::nullopt, 4, kGivenInit, 4, std::to_string(kGivenInit)},
      {"update without any init", false, std::nullopt, 4, 0, 4, "NULL"},
      {"update keeps stored version for 0", false, kStoredInit, 0, 0, 7,
       std::to_string(kStoredInit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the row back to a known state, since the previous case has changed it. The old hash
    // differs from the new one, so a skipped write would show.
    Exec("UPDATE catchup_snapshot_meta SET version = 7, manifest_hash = 'old', initialized_at = " +
         (c.stored_init ? std::to_string(*c.stored_init) : std::string("NULL")));
    CatchupSnapshotMeta meta;
    meta.Version = c.version;
    meta.ManifestHash = "manifest";
    meta.UpdatedAt = Micros(1700000000000123);
    meta.InitializedAt = c.given_init == 0 ? base::kZeroTime : Micros(c.given_init);
    Status st = c.replace
                    ? journal_->ReplaceCatchupSnapshot(Context::Background(), {File("a")}, meta)
                    : journal_->UpdateCatchupSnapshotMeta(Context::Background(), meta);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Sql("SELECT version, manifest_hash, updated_at, initialized_at FROM "
                  "catchup_snapshot_meta"),
              std::to_string(c.want_version) + "|manifest|1700000000000123|" + c.want_init);
  }
  // The record reads back what the last case wrote.
  CatchupSnapshotMeta want{7, "manifest", Micros(1700000000000123), Micros(kStoredInit)};
  // Tied to the order of the table: the last case leaves version 7 and the stored init time. A
  // case added after it would need this record changed too.
  EXPECT_EQ(Meta(), want);
}

TEST_F(CatchupTest, ReplaceWithAnEmptyListClearsFilesAndStillWritesMeta) {
  // A small value that cannot be mistaken for the current time, so finding 77 afterwards proves it
  // was kept.
  Exec("UPDATE catchup_snapshot_meta SET initialized_at = 77");
  ASSERT_TRUE(journal_->UpsertCatchupSnapshotFiles(Context::Background(), {File("a"), File("b")}));
  int64_t before = base::UnixMicros(base::Now());
  // The default metadata takes each fallback at once: version 0 becomes 1, the empty hash NULL,
  // the update time the call time, and initialized_at stays 77.
  ASSERT_TRUE(journal_->ReplaceCatchupSnapshot(Context::Background(), {}, CatchupSnapshotMeta{}));
  int64_t after = base::UnixMicros(base::Now());

  EXPECT_TRUE(Files().empty());
  CatchupSnapshotMeta meta = Meta();
  EXPECT_EQ(meta.Version, 1);
  EXPECT_EQ(meta.ManifestHash, "");
  EXPECT_EQ(Sql("SELECT manifest_hash FROM catchup_snapshot_meta"), "NULL");
  EXPECT_EQ(meta.InitializedAt, Micros(77));
  EXPECT_GE(base::UnixMicros(meta.UpdatedAt), before);
  EXPECT_LE(base::UnixMicros(meta.UpdatedAt), after);
}

TEST_F(CatchupTest, ReplaceSwapsTheWholeSnapshot) {
  ASSERT_TRUE(journal_->UpsertCatchupSnapshotFiles(Context::Background(), {File("a"), File("b")}));
  CatchupSnapshotMeta meta;
  meta.Version = 2;
  // Covers the three outcomes for a path: "a" is dropped, "b" gets the new hash and "c" is added.
  ASSERT_TRUE(
      journal_->ReplaceCatchupSnapshot(Context::Background(), {File("b", "new"), File("c")}, meta));
  EXPECT_THAT(Files(), UnorderedElementsAreArray({File("b", "new"), File("c")}));
}

TEST_F(CatchupTest, MissingMetadataRow) {
  // Removes the row that the metadata statements address by id, a state the journal's own methods
  // do not create.
  Exec("DELETE FROM catchup_snapshot_meta");
  auto meta = journal_->GetCatchupSnapshotMeta(Context::Background());
  ASSERT_FALSE(meta);
  // Compares the address of the sentinel, so the test depends on the kind of error and not on its
  // wording.
  EXPECT_EQ(meta.error().kind(), &ErrEntryNotFound);
  // Writing the missing row changes nothing and is not an error.
  CatchupSnapshotMeta update;
  ASSERT_TRUE(journal_->UpdateCatchupSnapshotMeta(Context::Background(), update));
  ASSERT_TRUE(journal_->ReplaceCatchupSnapshot(Context::Background(), {File("a")}, update));
  // Neither writer creates the row, yet the replace still stored its file, as the next check
  // shows.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM catchup_snapshot_meta"), "0");
  EXPECT_EQ(Files().size(), 1u);
}

// --- Sessions ---

CatchupSession FullSession(std::string id) {
  // The times end in 1 to 4 and the counts all differ, so two columns swapped between writing and
  // reading would break the round trip.
  CatchupSession s;
  s.SessionID = std::move(id);
  s.StartedAt = Micros(1700000000000001);
  s.EndedAt = Micros(1700000060000002);
  s.Reason = "startup";
  s.Hostname = "host";
  s.Username = "user";
  s.Status = "complete";
  s.Summary = "3 files";
  s.FileTotal = 10;
  s.CreateCount = 1;
  s.ModifyCount = 2;
  s.DeleteCount = 3;
  s.RenameCount = 4;
  s.Error = "none";
  s.CreatedAt = Micros(1700000000000003);
  s.UpdatedAt = Micros(1700000060000004);
  return s;
}

TEST_F(CatchupTest, SessionsRoundTripAndMissingOnesAreNotFound) {
  // Asked before anything is saved, so both lookups meet an empty table and must report not found
  // rather than return a blank session.
  auto latest = journal_->GetLatestCatchupSession(Context::Background());
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().kind(), &ErrEntryNotFound);
  auto missing = journal_->GetCatchupSession(Context::Background(), "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), &ErrEntryNotFound);

  ASSERT_TRUE(journal_->SaveCatchupSession(Context::Background(), FullSession("full")));
  auto got = journal_->GetCatchupSession(Context::Background(), "full");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, FullSession("full"));

  CatchupSession bare;
  bare.SessionID = "bare";
  bare.StartedAt = Micros(1700000000000000);
  int64_t before = base::UnixMicros(base::Now());
  ASSERT_TRUE(journal_->SaveCatchupSession(Context::Background(), bare));
  int64_t after = base::UnixMicros(base::Now());
  // The empty slot between the two bars is the status, which is stored as empty text while the
  // other unset texts and the end time are NULL.
  EXPECT_EQ(Sql("SELECT ended_at, reason, hostname, username, status, summary, error FROM "
                "catchup_sessions WHERE session_id = 'bare'"),
            "NULL|NULL|NULL|NULL||NULL|NULL");
  got = journal_->GetCatchupSession(Context::Background(), "bare");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->EndedAt.has_value());
  // Both missing times come from one clock reading, so they are equal and one range check covers
  // both.
  EXPECT_EQ(got->CreatedAt, got->UpdatedAt);
  EXPECT_GE(base::UnixMicros(got->CreatedAt), before);
  EXPECT_LE(base::UnixMicros(got->CreatedAt), after);
  CatchupSession want = bare;
  // The call time is not known in advance, so it is copied from the result. The comparison then
  // checks that the remaining fields came back as saved.
  want.CreatedAt = want.UpdatedAt = got->CreatedAt;
  EXPECT_EQ(*got, want);
}

TEST_F(CatchupTest, SavingAgainUpdatesAllButStartAndCreation) {
  CatchupSession first;
  first.SessionID = "run";
  first.StartedAt = Micros(100);
  first.Status = "pending";
  first.CreatedAt = Micros(110);
  first.UpdatedAt = Micros(120);
  ASSERT_TRUE(journal_->SaveCatchupSession(Context::Background(), first));

  CatchupSession second = FullSession("run");
  // Differs from the first save's 100, as 998 below differs from its 110, so the test would notice
  // if a second save replaced either time.
  second.StartedAt = Micros(999);
  second.CreatedAt = Micros(998);
  ASSERT_TRUE(journal_->SaveCatchupSession(Context::Background(), second));

  auto got = journal_->GetCatchupSession(Context::Background(), "run");
  ASSERT_TRUE(got) << got.error().message();
  // Everything is expected from the second save except the start and creation times, which stay at
  // 100 and 110.
  CatchupSession want = second;
  want.StartedAt = Micros(100);
  want.CreatedAt = Micros(110);
  EXPECT_EQ(*got, want);

  // An end time saved earlier is cleared by a save without one.
  CatchupSession third = second;
  third.EndedAt.reset();
  third.Error.clear();
  ASSERT_TRUE(journal_->SaveCatchupSession(Context::Background(), third));
  // No WHERE is needed: all three saves used the id "run", so the table holds one row.
  EXPECT_EQ(Sql("SELECT ended_at, error FROM catchup_sessions"), "NULL|NULL");
}

TEST_F(CatchupTest, LatestSessionIsTheOneUpdatedLast) {
  CatchupSession older = FullSession("older");
  older.UpdatedAt = Micros(2000);
  CatchupSession newer = FullSession("newer");
  newer.UpdatedAt = Micros(3000);
  // The newer session is saved first, so an answer based on insertion order would give "older" and
  // fail.
  ASSERT_TRUE(journal_->SaveCatchupSession(Context::Background(), newer));
  ASSERT_TRUE(journal_->SaveCatchupSession(Context::Background(), older));
  auto latest = journal_->GetLatestCatchupSession(Context::Background());
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->SessionID, "newer");

  // Moves the same session from 2000 to 4000, past the other's 3000, so a second save alone
  // changes which one is the latest.
  older.UpdatedAt = Micros(4000);
  ASSERT_TRUE(journal_->SaveCatchupSession(Context::Background(), older));
  latest = journal_->GetLatestCatchupSession(Context::Background());
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->SessionID, "older");
}

TEST_F(CatchupTest, FailuresOnAClosedJournalNameTheOperation) {
  ASSERT_TRUE(journal_->Close(Context::Background()));
  const Context& ctx = Context::Background();
  // Drops the value of a Result, so that methods with different return types fit in one table of
  // statuses.
  auto status_of = [](const auto& result) -> Status {
    if (!result) return Fail(result.error());
    return Ok();
  };
  // The calls run while the array is built, after the close. Upsert and remove need a non-empty
  // list here, as an empty one returns success before reaching the database; replace opens its
  // transaction even for an empty list.
  const std::pair<Status, std::string> cases[] = {
      {journal_->UpsertCatchupSnapshotFiles(ctx, {File("a")}), "begin catchup tx: "},
      {journal_->RemoveCatchupSnapshotFiles(ctx, {"a"}), "begin catchup tx: "},
      {journal_->ReplaceCatchupSnapshot(ctx, {}, {}), "begin catchup tx: "},
      {status_of(journal_->ListCatchupSnapshotFiles(ctx)), "query snapshot rows: "},
      {status_of(journal_->GetCatchupSnapshotMeta(ctx)), "load snapshot meta: "},
      {journal_->UpdateCatchupSnapshotMeta(ctx, {}), "update snapshot meta: "},
      {journal_->SaveCatchupSession(ctx, FullSession("s")), "save catchup session: "},
      {status_of(journal_->GetCatchupSession(ctx, "s")), "scan catchup session: "},
      {status_of(journal_->GetLatestCatchupSession(ctx)), "scan catchup session: "},
  };
  for (const auto& [status, prefix] : cases) {
    ASSERT_FALSE(status) << prefix;
    EXPECT_THAT(status.error().message(), StartsWith(prefix));
    // A closed journal must not look like a missing record, or a caller could take the failure for
    // an empty history.
    EXPECT_FALSE(status.error().Is(ErrEntryNotFound));
  }
}

TEST_F(CatchupTest, ACancelledContextWritesNothing) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Cancelled before the call starts, so the outcome does not depend on timing.
  cancel();
  Status st = journal_->UpsertCatchupSnapshotFiles(ctx, {File("a"), File("b")});
  ASSERT_FALSE(st);
  // Files() reads with the background context, so the cancelled one does not affect this check.
  EXPECT_TRUE(Files().empty());
}

}  // namespace
}  // namespace quirn::journal
