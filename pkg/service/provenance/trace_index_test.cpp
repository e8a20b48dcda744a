/*
 * Runs the index build and the line mapping against temporary git repositories, with real notes,
 * blame and a database. The first fixture writes notes, builds and then checks three things: the
 * rows, the marker of the last indexed commit and the captured log messages. Several tests build
 * twice, because what a second build skips or reads again is the behavior most easily broken. The
 * second fixture prepares a file whose lines were moved, rewritten and edited without a commit,
 * and checks the mapping with a table of ranges.
 */
#include "pkg/service/provenance/trace_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/git/exchange_note.h"
#include "pkg/git/git.h"
#include "pkg/git/test_repo_for_test.h"
#include "pkg/service/testing/log_capture_for_test.h"

namespace quirn::service {
namespace {

using git::testing::TestRepo;
using testing::LogCapture;

// One exchange of a note: its id and files, each with its ranges.
struct NotedFile {
  std::string path;
  // Start and end pairs, both inclusive. An empty vector makes a file without ranges, which is
  // indexed as one 0, 0 row.
  std::vector<std::pair<int64_t, int64_t>> lines;
};

// The id goes into the note as it stands, so a test can pass a blank one to reach the key for
// changes without an exchange.
struct NotedExchange {
  std::string id;
  std::vector<NotedFile> files;
};

// Builds the text through the note structures and their encoder, so it has the shape the indexer
// decodes. The session id and change type are fixed because no test here looks at them.
std::string NoteText(const std::vector<NotedExchange>& exchanges) {
  git::ExchangeNote note;
  for (const NotedExchange& x : exchanges) {
    git::ExchangeNoteEntry entry;
    entry.ID = x.id;
    entry.SessionID = "s1";
    for (const NotedFile& f : x.files) {
      git::ExchangeFile file;
      file.Path = f.path;
      file.ChangeType = "modify";
      for (auto [start, end] : f.lines) {
        git::LineRange range;
        range.Start = start;
        range.End = end;
        file.Lines.push_back(range);
      }
      entry.Files.push_back(std::move(file));
    }
    note.Exchanges.push_back(std::move(entry));
  }
  return base::json::Encode(git::NoteToJson(note));
}

std::string NoteText(const std::string& id, const std::vector<NotedFile>& files) {
  return NoteText({NotedExchange{id, files}});
}

// The database lies inside the temporary repository. `repo_` is declared before `db_`, so the
// handle is destroyed first and the repository after it.
class TraceIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenAmbrelDB(base::path::Join(repo_.dir(), ".quirn"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }
  void TearDown() override {
    // The handle is null when opening failed in SetUp, since TearDown still runs then.
    if (db_) (void)db_->Close();
  }

  // Noting a commit again replaces its note, which the retry test relies on. A failed ASSERT
  // leaves only this helper, not the calling test.
  void Note(const std::string& commit, const std::string& text) {
    ASSERT_TRUE(git::WriteNote(repo_.dir(), std::string(git::kExchangesNotesRef), commit, text));
  }
  // `n` commits, each noted with one exchange "ex-<i>" over "f<i>.txt" 1-2;
  // returned in the order the notes listing prints them.
  std::vector<std::string> NotedCommits(int n) {
    std::vector<std::string> commits;
    for (int i = 0; i < n; ++i) {
      std::string c = repo_.Commit("f" + std::to_string(i) + ".txt", "a\nb\n");
      Note(c, NoteText("ex-" + std::to_string(i), {{"f" + std::to_string(i) + ".txt", {{1, 2}}}}));
      commits.push_back(c);
    }
    // Commit names follow no creation order, so after the sort an index no longer tells which
    // "f<i>.txt" a commit added. Tests may rely on the position in the listing only.
    std::sort(commits.begin(), commits.end());
    return commits;
  }
  std::set<std::string> Indexed() { return db_->GetIndexedCommits().value(); }
  // Each call uses a new builder, so successive builds share nothing but the database.
  Status Build() { return TraceIndexBuilder(db_, repo_.dir()).BuildIndex(); }

  TestRepo repo_{"quirn-trace-index-"};
  std::shared_ptr<SQLiteAmbrelDB> db_;
};

TEST_F(TraceIndexTest, NothingToIndexWithoutNotesRefOrRepository) {
  repo_.Commit("a.txt", "a\n");
  LogCapture logs;
  ASSERT_TRUE(Build());
  EXPECT_EQ(db_->GetLastIndexedCommit().value(), "");

  std::string plain = base::MakeTempDir("", "quirn-trace-plain-").value();
  ASSERT_TRUE(TraceIndexBuilder(db_, plain).BuildIndex());
  EXPECT_FALSE(TraceIndexBuilder(db_, plain).getCommitsWithNotes());
  // Only the plain directory logs this, because its listing fails. The repository without notes
  // gives an empty list, and the build returns without a message.
  EXPECT_EQ(logs.Count("no commits with notes found"), 1u);
  (void)base::RemoveAll(plain);
  EXPECT_EQ(db_->GetLastIndexedCommit().value(), "");
  EXPECT_TRUE(Indexed().empty());
}

TEST_F(TraceIndexTest, MissingGitCountsAsNothingToIndex) {
  std::vector<std::string> commits = NotedCommits(1);
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-quirn-bin", 1);
  // The status is kept and asserted only once PATH is back: a failing ASSERT returns at once and
  // would leave the later tests without git.
  Status st = Build();
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(Indexed().empty());
  EXPECT_EQ(db_->GetLastIndexedCommit().value(), "");
}

TEST_F(TraceIndexTest, ListingGivesTheAnnotatedCommitsInOrder) {
  std::vector<std::string> commits = NotedCommits(3);
  EXPECT_EQ(TraceIndexBuilder(db_, repo_.dir()).getCommitsWithNotes().value(), commits);
}

TEST_F(TraceIndexTest, NoteRowsAreCopiedOneRangeEach) {
  std::string c = repo_.Commit("a.txt", "1\n2\n3\n4\n5\n");
  Note(c, NoteText({{"s1:0", {{"a.txt", {{1, 2}, {4, 5}}}, {"b.txt", {}}}},
                    {"  ", {{"a.txt", {{3, 3}}}}}}));
  ASSERT_TRUE(Build());
  auto rows = db_->GetFileRangesForExchange("s1:0").value();
  // Two ranges of a.txt plus the 0, 0 row of b.txt, which has none.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].CommitSHA, c);
  EXPECT_EQ(std::tie(rows[0].FilePath, rows[0].LineStart, rows[0].LineEnd),
            std::make_tuple(std::string("a.txt"), int64_t{1}, int64_t{2}));
  EXPECT_EQ(std::tie(rows[1].LineStart, rows[1].LineEnd), std::make_tuple(int64_t{4}, int64_t{5}));
  EXPECT_EQ(std::tie(rows[2].FilePath, rows[2].LineStart, rows[2].LineEnd),
            std::make_tuple(std::string("b.txt"), int64_t{0}, int64_t{0}));
  // The id of two spaces counts as no exchange, so its range is stored under this key.
  auto manual = db_->GetFileRangesForExchange("manual-change").value();
  ASSERT_EQ(manual.size(), 1u);
  EXPECT_EQ(manual[0].LineStart, 3);
  EXPECT_EQ(db_->GetLastIndexedCommit().value(), c);
}

TEST_F(TraceIndexTest, MarkerAtTheEndWithEverythingIndexedDoesNothing) {
  std::vector<std::string> commits = NotedCommits(3);
  ASSERT_TRUE(Build());
  ASSERT_EQ(Indexed().size(), 3u);
  ASSERT_EQ(db_->GetLastIndexedCommit().value(), commits.back());

  LogCapture logs;
  ASSERT_TRUE(Build());
  // With every commit holding a row nothing is pending, and the build returns before it logs or
  // writes the marker.
  EXPECT_EQ(logs.Count("indexing commits for trace"), 0u);
  EXPECT_EQ(db_->GetLastIndexedCommit().value(), commits.back());
}

TEST_F(TraceIndexTest, MarkerNoLongerListedStillIndexesEveryCommitAndKeepsRows) {
  std::vector<std::string> commits = NotedCommits(2);
  // Indexed earlier with a range the note no longer says.
  ASSERT_TRUE(db_->InsertExchangeFileRange("ex-old", commits[0], "old.txt", 1, 9));
  // This name belongs to no listed commit. A build that searched the listing for the marker would
  // not find its place.
  ASSERT_TRUE(db_->SetLastIndexedCommit(std::string(40, 'f')));
  LogCapture logs;
  ASSERT_TRUE(Build());
  EXPECT_EQ(Indexed(), std::set<std::string>(commits.begin(), commits.end()));
  auto old = db_->GetFileRangesForExchange("ex-old").value();
  ASSERT_EQ(old.size(), 1u);
  // A commit that has a row is not read again, so the old range survives although the note
  // differs.
  EXPECT_EQ(old[0].LineEnd, 9);
  auto info = logs.WithMessage("indexing commits for trace");
  ASSERT_EQ(info.size(), 1u);
  // Two commits are listed, but the first already has the row inserted above, which leaves one.
  EXPECT_EQ(info[0].attrs["count"], "1");
  EXPECT_EQ(info[0].attrs["lastIndexed"], std::string(40, 'f'));
  EXPECT_EQ(db_->GetLastIndexedCommit().value(), commits[1]);
}

// The middle commit of three fails, which shows that the loop goes on past it and that the marker
// may move beyond a commit still to be done.
TEST_F(TraceIndexTest, CommitWhoseNoteDoesNotDecodeFailsAloneAndIsRetried) {
  std::vector<std::string> commits = NotedCommits(3);
  Note(commits[1], "{not json");
  {
    LogCapture logs;
    ASSERT_TRUE(Build());
    EXPECT_EQ(Indexed(), (std::set<std::string>{commits[0], commits[2]}));
    auto warned = logs.WithMessage("failed to index commit");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::kWarn);
    EXPECT_EQ(warned[0].attrs["commit"], commits[1]);
    EXPECT_EQ(db_->GetLastIndexedCommit().value(), commits[2]);
  }
  {
    LogCapture logs;
    ASSERT_TRUE(Build());
    EXPECT_EQ(logs.Count("failed to index commit"), 1u);  // tried again
  }
  Note(commits[1], NoteText("ex-1", {{"f1.txt", {{1, 2}}}}));
  ASSERT_TRUE(Build());
  EXPECT_EQ(Indexed().size(), 3u);
  // The marker moves back from the third commit to the second, because the second was the only one
  // this build indexed. It records the latest work, not the highest name.
  EXPECT_EQ(db_->GetLastIndexedCommit().value(), commits[1]);
}

TEST_F(TraceIndexTest, AllFailingLeavesTheMarker) {
  std::vector<std::string> commits = NotedCommits(2);
  ASSERT_TRUE(db_->SetLastIndexedCommit("earlier"));
  // This is valid JSON but not a note, so the decoding fails for both commits.
  for (const std::string& c : commits) Note(c, "[1]");
  ASSERT_TRUE(Build());
  EXPECT_TRUE(Indexed().empty());
  EXPECT_EQ(db_->GetLastIndexedCommit().value(), "earlier");
}

TEST_F(TraceIndexTest, CommitNotedLaterWhoseNameSortsFirstIsIndexed) {
  std::string a = repo_.Commit("a.txt", "a\n");
  std::string b = repo_.Commit("b.txt", "b\n");
  // The references stay valid because `a` and `b` live until the end of the test.
  const std::string& low = std::min(a, b);
  const std::string& high = std::max(a, b);
  Note(high, NoteText("ex-high", {{"x.txt", {}}}));
  ASSERT_TRUE(Build());
  ASSERT_EQ(db_->GetLastIndexedCommit().value(), high);

  // The name sorts before the marker, so a build that took only the commits after the marker would
  // miss it.
  Note(low, NoteText("ex-low", {{"x.txt", {}}}));
  ASSERT_TRUE(Build());
  EXPECT_EQ(Indexed(), (std::set<std::string>{low, high}));
  EXPECT_EQ(db_->GetFileRangesForExchange("ex-low").value().size(), 1u);
}

TEST_F(TraceIndexTest, NoteWithoutFilesIsReadAgain) {
  std::string c = repo_.Commit("a.txt", "a\n");
  Note(c, NoteText("ex-0", {}));
  ASSERT_TRUE(Build());
  EXPECT_TRUE(Indexed().empty());
  // Indexing succeeds even though it writes no row, so the marker moves while the commit stays
  // pending.
  EXPECT_EQ(db_->GetLastIndexedCommit().value(), c);
  LogCapture logs;
  ASSERT_TRUE(Build());
  EXPECT_EQ(logs.Count("indexing commits for trace"), 1u);
}

TEST_F(TraceIndexTest, ClosedDatabaseFailsTheBuild) {
  NotedCommits(1);
  ASSERT_TRUE(db_->Close());
  // Unlike a git failure, a database failure reaches the caller. TearDown then closes the handle a
  // second time and ignores the result.
  EXPECT_FALSE(Build());
}

// A file of ten lines "l1".."l10" at c1; c2 puts two lines on top and
// rewrites l5; the working tree then changes l9 without committing.
class MapLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string text;
    for (int i = 1; i <= 10; ++i) text += "l" + std::to_string(i) + "\n";
    c1_ = repo_.Commit("a.txt", text);
    // A path with a leading dash could be taken for an option on a git command line.
    repo_.Commit("-x", "one\ntwo\nthree\n");
    dash_ = repo_.Head();
    std::string changed = "new1\nnew2\n";
    for (int i = 1; i <= 10; ++i)
      changed += (i == 5 ? "rewritten" : "l" + std::to_string(i)) + "\n";
    c2_ = repo_.Commit("a.txt", changed);
    std::string dirty = changed;
    dirty.replace(dirty.find("l9\n"), 3, "l9 edited\n");
    repo_.Write("a.txt", dirty);
    repo_.Write("untracked.txt", "u1\nu2\n");
  }

  TestRepo repo_{"quirn-trace-map-"};
  std::string c1_, c2_, dash_;
};

TEST_F(MapLinesTest, RangesMapToTheirCurrentLines) {
  const std::string zeros(40, '0');
  struct Case {
    std::string name, commit, path;
    int64_t start, end;
    bool exists;
    int64_t want_start, want_end;
  };
  std::vector<Case> cases = {
      {"moved lines", c1_, "a.txt", 1, 2, true, 3, 4},
      {"rewritten range", c1_, "a.txt", 5, 5, false, 0, 0},
      {"moved around a rewritten line", c1_, "a.txt", 4, 6, true, 6, 8},
      {"uncommitted line drops out", c1_, "a.txt", 8, 10, true, 10, 12},
      {"only the uncommitted line", c1_, "a.txt", 9, 9, false, 0, 0},
      {"lines of the later commit", c2_, "a.txt", 1, 7, true, 1, 7},
      {"not yet committed never matches", zeros, "a.txt", 1, 20, false, 0, 0},
      {"short name matches nothing", c1_.substr(0, 7), "a.txt", 1, 10, false, 0, 0},
      {"whole tracked file", c1_, "a.txt", 0, 0, true, 1, 12},
      {"whole untracked file", c1_, "untracked.txt", 0, 0, false, 0, 0},
      {"whole missing file", c1_, "gone.txt", 0, 0, false, 0, 0},
      {"dash file range", dash_, "-x", 2, 3, true, 2, 3},
      {"dash file whole", dash_, "-x", 0, 0, true, 1, 3},
  };
  for (const Case& c : cases) {
    CurrentLineRange got =
        MapHistoricalToCurrentLines(repo_.dir(), c.commit, c.path, c.start, c.end);
    // Path and commit are handed back even when nothing is found.
    EXPECT_EQ(got.FilePath, c.path) << c.name;
    EXPECT_EQ(got.CommitSHA, c.commit) << c.name;
    EXPECT_EQ(got.Exists, c.exists) << c.name;
    EXPECT_EQ(got.Start, c.want_start) << c.name;
    EXPECT_EQ(got.End, c.want_end) << c.name;
  }
}

TEST_F(MapLinesTest, OutsideARepositoryNothingExists) {
  std::string plain = base::MakeTempDir("", "quirn-trace-plain-").value();
  ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(plain, "a.txt"), "x\n", 0644));
  // The two pairs take different branches: 0, 0 goes through the tracked check, and 1, 1 depends
  // on blame.
  for (auto [start, end] : {std::pair<int64_t, int64_t>{0, 0}, {1, 1}}) {
    CurrentLineRange got = MapHistoricalToCurrentLines(plain, c1_, "a.txt", start, end);
    EXPECT_FALSE(got.Exists);
    EXPECT_EQ(got.Start, 0);
  }
  (void)base::RemoveAll(plain);
}

}  // namespace
}  // namespace quirn::service
