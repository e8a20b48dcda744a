/*
 * Runs the catch-up against files on disk and checks that its operations, the journal and the
 * state files agree on what changed. The usual path is to write files, bootstrap to take the
 * baseline, change the tree, call Run, then compare the result with the stored session, entries,
 * snapshot rows and manifest. That order matters: a change made before the bootstrap becomes part
 * of the baseline and yields no operation. One parameterised suite covers the differences found,
 * another the failures injected into the journal, and the single tests cover times, the outbox,
 * leftover state files and binary content.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <functional>
#include <set>

#include "pkg/base/hash.h"
#include "pkg/base/time.h"
#include "pkg/catchup/catchup_test_fixture.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/outbox/store.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::catchup::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Lines = std::vector<std::string>;

// Turns an operation into one comparable line. A rename puts the new path first, so moving a/x to
// b/x reads "rename b/x from a/x".
std::string Describe(const Operation& op) {
  if (op.Type == kOpRename) return "rename " + op.Path + " from " + op.PrevPath;
  return op.Type + " " + op.Path;
}

// Returns the same values on each call, which lets a test call it again to get the expected times.
// The two times lie 100 seconds apart (100000000 microseconds).
RunOptions Options() {
  RunOptions o;
  o.Reason = "daemon_startup";
  o.Hostname = "laptop";
  o.Username = "ada";
  o.OfflineStart = base::FromUnixMicros(1700000000000000);
  o.OfflineEnd = base::FromUnixMicros(1700000100000000);
  return o;
}

class RunTest : public ProjectTest {
 public:
  // Filters by source so that entries from elsewhere in the journal don't count. The id settles
  // the order among equal timestamps, which do occur, since the deletes of one run share a single
  // time.
  std::vector<journal::Entry> CatchupEntries() {
    journal::Filter f;
    f.Source = "filesystem-catchup";
    f.OrderBy = "timestamp ASC, id ASC";
    return sqlite_->Query(Context::Background(), f).value();
  }
  // Moves the modification time without touching the content. utime sets whole seconds, so the
  // fraction of the old time is lost. A failed assertion here returns from Touch alone, and the
  // calling test goes on.
  void Touch(const std::string& rel, int64_t seconds_later) {
    struct stat st {};
    ASSERT_EQ(::stat(Abs(rel).c_str(), &st), 0);
    struct utimbuf times {
      st.st_atime, st.st_mtime + seconds_later
    };
    ASSERT_EQ(::utime(Abs(rel).c_str(), &times), 0);
  }
};

struct RunCase {
  std::string name;
  // Pairs of relative path and content, written before the bootstrap and so forming the baseline.
  std::vector<std::pair<std::string, std::string>> before;
  // Called between the bootstrap and the run. It gets the fixture so that a case can use its file
  // helpers.
  std::function<void(RunTest&)> change;
  // The acceptable outcomes, each the operations in journal order.
  std::vector<Lines> outcomes;
  // False just for the case that changes nothing. A new modification time alone already alters the
  // manifest, though it yields no operation.
  bool manifest_changes = true;
};

class RunCases : public RunTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunCases, JournalsTheOperationsAndStoresTheScan) {
  const RunCase& c = GetParam();
  for (const auto& [path, content] : c.before) Write(path, content);
  auto m = Mgr();
  ASSERT_TRUE(m->Bootstrap(Context::Background()));
  // Both values must be taken after the bootstrap and before the change, or there would be no
  // baseline to compare with.
  const auto rows_before = Rows();
  const std::string manifest_before = Meta().ManifestHash;
  c.change(*this);

  auto run = m->Run(Context::Background(), Options());
  ASSERT_TRUE(run) << run.error().message();
  Lines got;
  for (const Operation& op : run->Ops) got.push_back(Describe(op));
  // The whole list must equal one of the accepted outcomes, order included. A case that expects no
  // operations therefore lists one empty outcome; with no outcome at all, nothing could match.
  EXPECT_THAT(c.outcomes, ::testing::Contains(got)) << ::testing::PrintToString(got);
  EXPECT_EQ(run->Manifest, Meta().ManifestHash);
  EXPECT_EQ(run->Manifest != manifest_before, c.manifest_changes);
  // The failure suite expects this flag to remain, so its absence is part of what marks a finished
  // run.
  EXPECT_FALSE(Exists(kDirtyFlagName));

  if (run->Ops.empty()) {
    // Nothing recorded, the rows untouched, only the manifest moved on.
    EXPECT_TRUE(run->Session.SessionID.empty());
    // Without operations no session is stored either, so there is nothing to look up by id and the
    // test ends in this branch.
    EXPECT_FALSE(sqlite_->GetLatestCatchupSession(Context::Background()));
    EXPECT_TRUE(CatchupEntries().empty());
    EXPECT_EQ(Rows(), rows_before);
    return;
  }

  auto stored = sqlite_->GetCatchupSession(Context::Background(), run->Session.SessionID);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Status, "complete");
  EXPECT_EQ(stored->Reason, "daemon_startup");
  EXPECT_EQ(stored->Hostname, "laptop");
  EXPECT_EQ(stored->Username, "ada");
  // The total counts operations, not files in the tree: one edit among many unchanged files gives
  // 1.
  EXPECT_EQ(stored->FileTotal, static_cast<int64_t>(run->Ops.size()));
  std::map<std::string, int64_t> kinds;
  // A kind that never occurred reads as 0 from the map below, so the four counts are checked in
  // each case.
  for (const Operation& op : run->Ops) kinds[op.Type]++;
  EXPECT_EQ(stored->CreateCount, kinds["create"]);
  EXPECT_EQ(stored->ModifyCount, kinds["modify"]);
  EXPECT_EQ(stored->DeleteCount, kinds["delete"]);
  EXPECT_EQ(stored->RenameCount, kinds["rename"]);

  auto entries = CatchupEntries();
  ASSERT_EQ(entries.size(), run->Ops.size());
  std::map<std::string, journal::Entry> by_path;
  // Entries come back by timestamp, which need not be the order of the operations, so they are
  // matched by path. This relies on a path having at most one operation per run.
  for (const auto& e : entries) by_path[e.FilePath] = e;
  for (const Operation& op : run->Ops) {
    SCOPED_TRACE(Describe(op));
    ASSERT_TRUE(by_path.contains(op.Path));
    const journal::Entry& e = by_path[op.Path];
    EXPECT_EQ(e.Type, "file_change");
    EXPECT_EQ(e.ChangeType, op.Type);
    EXPECT_EQ(e.SessionID, run->Session.SessionID);
    EXPECT_EQ(e.ContentHash, op.ContentHash);
    EXPECT_TRUE(e.ExchangeID.empty());
    EXPECT_FALSE(e.Matched);
    if (op.Type == kOpRename) {
      // For a rename the entry's Operation field carries the old path, and stays empty for the
      // other kinds.
      EXPECT_EQ(e.Operation, op.PrevPath);
      // The doubled braces are fmt escapes: for a/x the expected text is {"prevPath":"a/x"}.
      EXPECT_EQ(e.Payload, fmt::format(R"({{"prevPath":"{}"}})", op.PrevPath));
    } else {
      EXPECT_TRUE(e.Operation.empty());
    }
    if (op.Type == kOpCreate || op.Type == kOpModify) {
      // No blob cache is set in this suite and the contents are short text, so the entry holds the
      // file's own bytes.
      EXPECT_EQ(e.Payload, base::ReadFile(Abs(op.Path)).value());
      EXPECT_EQ(op.Content, e.Payload);
      // Compared as whole microseconds, so any finer part of the operation's time doesn't matter.
      EXPECT_EQ(base::UnixMicros(e.Timestamp), base::UnixMicros(op.Timestamp));
    }
    if (op.Type == kOpDelete) {
      // A delete names its own path as the previous one, and since no file is left to describe,
      // its size and mode are zero.
      EXPECT_EQ(op.PrevPath, op.Path);
      EXPECT_TRUE(e.Payload.empty());
      EXPECT_EQ(op.Size, 0);
      EXPECT_EQ(op.Mode, 0u);
    }
  }
  // The scan is the new snapshot: a second run finds nothing.
  auto again = m->Run(Context::Background(), Options());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Ops.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunCases,
    ::testing::Values(
        RunCase{"NoDifference", {{"a.txt", "a"}}, [](RunTest&) {}, {{}}, false},
        RunCase{
            "TimeOnly", {{"a.txt", "a"}}, [](RunTest& t) { t.Touch("a.txt", 100); }, {{}}, true},
        RunCase{"ModeOnly",
                {{"a.txt", "a"}},
                [](RunTest& t) { ASSERT_EQ(::chmod(t.Abs("a.txt").c_str(), 0755), 0); },
                {{"modify a.txt"}}},
        RunCase{"EditDeleteCreate",
                {{"a.txt", "a"}, {"b.txt", "b"}},
                [](RunTest& t) {
                  // The expected order puts the delete last although b.txt sorts before c.txt:
                  // changes to present files come first, then deletes.
                  t.Write("a.txt", "a2");
                  t.Remove("b.txt");
                  t.Write("c.txt", "c");
                },
                {{"modify a.txt", "create c.txt", "delete b.txt"}}},
        RunCase{"MovedToAnotherFolder",
                {{"a/x", "moved"}},
                [](RunTest& t) { t.Move("a/x", "b/x"); },
                {{"rename b/x from a/x"}}},
        RunCase{"CopySortingBeforeItsSource",
                {{"b.txt", "same"}},
                [](RunTest& t) { t.Write("a.txt", "same"); },
                {{"rename a.txt from b.txt", "create b.txt"}}},
        RunCase{"CopySortingAfterItsSource",
                {{"b.txt", "same"}},
                [](RunTest& t) { t.Write("c.txt", "same"); },
                {{"create c.txt"}}},
        RunCase{"TwoEqualFilesDeletedOneNew",
                {{"d1.txt", "same"}, {"d2.txt", "same"}},
                [](RunTest& t) {
                  // Both deleted files match the new one equally well, so either may be the
                  // rename's source; the other must then be reported as deleted. Hence the two
                  // accepted outcomes.
                  t.Remove("d1.txt");
                  t.Remove("d2.txt");
                  t.Write("n.txt", "same");
                },
                {{"rename n.txt from d1.txt", "delete d2.txt"},
                 {"rename n.txt from d2.txt", "delete d1.txt"}}},
        RunCase{"EmptyFileDeletedAnotherCreated",
                {{"old.txt", ""}},
                [](RunTest& t) {
                  t.Remove("old.txt");
                  t.Write("new.txt", "");
                },
                {{"rename new.txt from old.txt"}}},
        RunCase{"BaselineFileNowADanglingLink",
                {{"a.txt", "a"}, {"l.txt", "l"}},
                [](RunTest& t) {
                  // The name must be free before the link can take it. A link without a target
                  // gets no row in the scan, so the baseline file counts as gone.
                  t.Remove("l.txt");
                  t.Symlink("/nonexistent-target", "l.txt");
                },
                {{"delete l.txt"}}}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

TEST_F(RunTest, DeletesShareOneTimeAndZeroOfflineTimesSpanOneSecond) {
  Write("a.txt", "a");
  Write("b.txt", "b");
  Write("c.txt", "c");
  auto m = Mgr();
  ASSERT_TRUE(m->Bootstrap(Context::Background()));
  Remove("a.txt");
  Remove("b.txt");
  // Taken around the run to bracket the time it gives to deletes, which have no file left to read
  // a time from.
  const base::Time before = base::Now();
  // Leaves both offline times unset, so the run has to choose the session's window itself.
  RunOptions zero_times;
  zero_times.Reason = "daemon_startup";
  auto run = m->Run(Context::Background(), zero_times);
  const base::Time after = base::Now();
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->Ops.size(), 2u);
  EXPECT_EQ(run->Ops[0].Timestamp, run->Ops[1].Timestamp);
  EXPECT_GE(run->Ops[0].Timestamp, before);
  EXPECT_LE(run->Ops[0].Timestamp, after);

  auto stored = sqlite_->GetCatchupSession(Context::Background(), run->Session.SessionID).value();
  ASSERT_TRUE(stored.EndedAt);
  EXPECT_EQ(*stored.EndedAt - stored.StartedAt, std::chrono::seconds(1));
  // The microsecond of slack allows for a stored time cut to whole microseconds, which may fall
  // just below the time taken before the run.
  EXPECT_GE(*stored.EndedAt, before - std::chrono::microseconds(1));
  EXPECT_LE(*stored.EndedAt, after);
  EXPECT_EQ(stored.Status, "complete");
  auto entries = CatchupEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Timestamp, entries[1].Timestamp);
}

TEST_F(RunTest, GivenOfflineTimesAreTheSessionsWindow) {
  Write("a.txt", "a");
  auto m = Mgr();
  ASSERT_TRUE(m->Bootstrap(Context::Background()));
  // The session exists only if there is a difference to record, so the test needs this new file.
  Write("b.txt", "b");
  auto run = m->Run(Context::Background(), Options());
  ASSERT_TRUE(run);
  auto stored = sqlite_->GetCatchupSession(Context::Background(), run->Session.SessionID).value();
  EXPECT_EQ(stored.StartedAt, Options().OfflineStart);
  EXPECT_EQ(stored.EndedAt, Options().OfflineEnd);
  EXPECT_EQ(run->Session.Status, "complete");
}

struct FailureCase {
  std::string name;
  // Sets which journal call is to fail.
  std::function<void(FaultyJournal&)> arm;
  std::string error;   // the run's error text
  std::string status;  // the stored session's; empty: no session row
  std::string session_error;
  // Entries left in the journal after the failure, which may be fewer than the session's create
  // count.
  size_t entries;
  int64_t creates;
  // Chooses the expected number of rows: 6 for the seed and five new files, 1 for the baseline
  // alone.
  bool snapshot_replaced;
};

class RunFailures : public RunTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunFailures, LeaveTheSessionTheEntriesAndTheFlagBehind) {
  const FailureCase& c = GetParam();
  Write("seed.txt", "seed");
  auto m = Mgr();
  ASSERT_TRUE(m->Bootstrap(Context::Background()));
  for (int i = 1; i <= 5; ++i) Write(fmt::format("f{}.txt", i), fmt::format("content {}", i));
  // Armed after the bootstrap, so that the failure hits the run and not the preparation of the
  // baseline.
  c.arm(*journal_);

  auto run = m->Run(Context::Background(), Options());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), c.error);
  EXPECT_EQ(CatchupEntries().size(), c.entries);
  EXPECT_TRUE(Exists(kDirtyFlagName));  // the next start knows
  EXPECT_EQ(RowPaths().size(), c.snapshot_replaced ? 6u : 1u);

  auto session = sqlite_->GetLatestCatchupSession(Context::Background());
  // When even the first save of the session failed there is no row, and the checks below would
  // have nothing to read.
  if (c.status.empty()) {
    EXPECT_FALSE(session);
    return;
  }
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->Status, c.status);
  EXPECT_EQ(session->Error, c.session_error);
  // The total is the number of operations planned, so it stays 5 even when the appends stop at the
  // third.
  EXPECT_EQ(session->FileTotal, 5);
  EXPECT_EQ(session->CreateCount, c.creates);
}

// With the third append failing, two entries are stored while the create count is 3, so the failed
// one is included. When all five appends succeed and the snapshot replacement fails, the session
// is "partial" instead of "failed", and the old one-row snapshot stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunFailures,
    ::testing::Values(
        FailureCase{"ThirdOfFiveAppends", [](FaultyJournal& j) { j.fail_append_at = 3; },
                    "disk full", "failed", "append entry failed at 3/5: disk full", 2, 3, false},
        FailureCase{"SnapshotReplacement", [](FaultyJournal& j) { j.fail_replace = true; },
                    "clear snapshot table: database is locked", "partial",
                    "snapshot update failed: clear snapshot table: database is locked", 5, 5,
                    false},
        FailureCase{"FirstSessionSave", [](FaultyJournal& j) { j.fail_session_save = true; },
                    "save catchup session: database is locked", "", "", 0, 0, false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(RunTest, EntriesGoThroughTheOutboxWriterWithTheirMessages) {
  auto store = outbox::NewStore(sqlite_->DB(), nullptr, outbox::Config{});
  ASSERT_TRUE(store) << store.error().message();
  sqlite_->SetOutboxStore(*store);
  auto writer = journal::NewOutboxWriter(sqlite_, *store);
  // Built by hand rather than through Mgr, so that the entries pass through the outbox writer.
  auto m = NewManager(root_, sqlite_, writer, {}, {}, {}).value();
  Write("a.txt", "a");
  ASSERT_TRUE(m->Bootstrap(Context::Background()));
  // The content differs from that of a.txt, which keeps the create and the delete from being
  // paired into one rename. Two operations then give two messages.
  Write("b.txt", "b");
  Remove("a.txt");
  auto run = m->Run(Context::Background(), Options());
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->Ops.size(), 2u);
  EXPECT_EQ(sqlite::testing::QueryText(*sqlite_->DB(),
                                       "SELECT topic || '/' || type FROM outbox_messages"),
            "journal.entry/appended\njournal.entry/appended");
  (*store)->Shutdown(Context::Background());
}

TEST_F(RunTest, ARunBootstrapsFirstWhenALockWasLeftBehind) {
  Write("a.txt", "a");
  auto m = Mgr();
  // Written without a bootstrap having run, as an interrupted one would leave it.
  ASSERT_TRUE(WriteStateFileAtomic(StateFile(kBootstrapLockName), "2024-05-01T10:00:00Z"));
  auto run = m->Run(Context::Background(), Options());
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->Ops.empty());  // the bootstrap inside the run took the tree as it is
  EXPECT_FALSE(Exists(kBootstrapLockName));
  EXPECT_THAT(RowPaths(), ElementsAre("a.txt"));
  EXPECT_TRUE(m->IsReady(Context::Background()).value());
}

TEST_F(RunTest, AnEpisodeWithoutRowsReportsEveryFileAsCreated) {
  // Another episode bootstrapped the project; this journal has no rows yet.
  ASSERT_TRUE(WriteStateFileAtomic(StateFile(kBootstrapReadyName), std::string(64, '0')));
  Write("a.txt", "a");
  Write("b/c.txt", "c");
  // The ready mark keeps the run from bootstrapping first. With no rows to compare against, each
  // file found is a create, unlike the test above, where the bootstrap absorbs the tree.
  auto run = Mgr()->Run(Context::Background(), Options());
  ASSERT_TRUE(run) << run.error().message();
  Lines got;
  for (const Operation& op : run->Ops) got.push_back(Describe(op));
  EXPECT_THAT(got, ElementsAre("create a.txt", "create b/c.txt"));
  EXPECT_THAT(RowPaths(), ElementsAre("a.txt", "b/c.txt"));
}

// What a crash leaves of the daemon's own writes is never taken for the
// user's; a binary offline change is kept in the blob cache, its entry
// holding only the pointer (the operation still carries the bytes, which
// the document save needs).
TEST_F(RunTest, TemporaryFilesAreLeftOutAndBinaryChangesGoToTheBlobCache) {
  Write("a.txt", "a");
  auto m = Mgr();
  ASSERT_TRUE(m->Bootstrap(Context::Background()));
  auto cache = blob::NewCache(root_ + "/.quirn").value();
  m->SetBlobCache(cache);
  // The length is passed because the text contains zero bytes, at which a plain C string would
  // end. The 7 bytes here and the 6 of "binary" make the 13 expected in the blob pointer below.
  const std::string binary = std::string("\x89PNG\0\0\x01", 7) + "binary";
  Write("logo.png", binary);
  Write("a.txt", "a, edited");
  // One marker stands at the end of a name and the other in the middle, with the second file also
  // in a subfolder. Neither may show up as an operation or a row.
  Write("a.txt.quirn-tmp", "half a switch");
  Write("sub/.b.txt.ambrel-tmp-x1", "older temporary");

  auto run = m->Run(Context::Background(), Options());
  ASSERT_TRUE(run) << run.error().message();
  Lines got;
  for (const Operation& op : run->Ops) got.push_back(Describe(op));
  EXPECT_THAT(got, ElementsAre("modify a.txt", "create logo.png"));
  EXPECT_THAT(RowPaths(), ElementsAre("a.txt", "logo.png"));
  EXPECT_EQ(run->Ops[1].Content, binary);

  std::vector<journal::Entry> entries = CatchupEntries();
  ASSERT_EQ(entries.size(), 2u);
  // The order of the two entries follows their timestamps, which the test doesn't fix, so they are
  // told apart by path.
  const journal::Entry& logo = entries[0].FilePath == "logo.png" ? entries[0] : entries[1];
  const journal::Entry& text = entries[0].FilePath == "logo.png" ? entries[1] : entries[0];
  const std::string ref = blob::ComputeBlobRef(binary);
  EXPECT_EQ(logo.ContentHash, ref);
  EXPECT_EQ(blob::ParseBlobPayload(logo.Payload), (blob::BlobMeta{ref, 13}));
  EXPECT_EQ(cache->Get(ref).value_or(""), binary);
  EXPECT_EQ(text.Payload, "a, edited");
}

}  // namespace
}  // namespace quirn::catchup::testing
