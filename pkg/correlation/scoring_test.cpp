/*
 * Pins the points each matcher gives and the totals the engine makes of them, including both sides
 * of the time bounds and inputs that must score nothing. Entries are built around the time T0(),
 * and engine internals are read through EnginePeer. The ownership rule counts journal rows, so
 * appending a hint before scoring can change a total, while the other rules look just at the
 * entries passed in. Later tests cover a failing journal, ties between hints and the mapping of
 * change types.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "pkg/correlation/engine_test_fixture.h"

namespace quirn::correlation {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::EnginePeer;
using testing::T0;

class ScoringTest : public testing::EngineTest {
 protected:
  // `n` hints of session sess-1 for the path, journalled earlier.
  void SessionHints(const std::string& path, int n, const std::string& prefix = "own") {
    for (int i = 0; i < n; ++i) {
      // Ten minutes and more before T0() is far outside the 30 s timing range. The prefix keeps
      // the ids of separate calls in one test apart.
      Append(Hint(prefix + std::to_string(i), path, T0() - std::chrono::minutes(10 + i)));
    }
  }
};

TEST_F(ScoringTest, NewEngineHasTheDefaultsAndTheFiveMatchersInOrder) {
  EXPECT_EQ(EnginePeer::Threshold(*engine_), 70);
  EXPECT_EQ(EnginePeer::PollInterval(*engine_), 5s);
  EXPECT_EQ(EnginePeer::BatchSize(*engine_), 100);
  EXPECT_EQ(EnginePeer::HintWindow(*engine_), 30s);
  EXPECT_EQ(EnginePeer::ManualFallbackWindow(*engine_), 3s);
  EXPECT_TRUE(EnginePeer::PollingEnabled(*engine_));
  EXPECT_EQ(EnginePeer::ProjectRoot(*engine_), root_);
  // ElementsAre compares position by position, so adding or reordering a matcher breaks this on
  // purpose.
  EXPECT_THAT(EnginePeer::MatcherNames(*engine_),
              ElementsAre("Path", "ContentHash", "Timing", "ChangeType", "SessionOwnership"));

  engine_->SetPollInterval(30s);
  engine_->SetPollInterval(0s);  // not positive: ignored
  engine_->SetPollingEnabled(false);
  EXPECT_EQ(EnginePeer::PollInterval(*engine_), 30s);
  EXPECT_FALSE(EnginePeer::PollingEnabled(*engine_));
}

TEST_F(ScoringTest, Totals) {
  // Third hint of the session for the path: two more are in the journal.
  SessionHints("src/a.txt", 2);
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "v1", T0());
  journal::Entry best = Hint("h-220", "src/a.txt", T0() - 3s, "ex-1", "modify");
  best.ContentHash = fc.ContentHash;
  // Appended before scoring because ownership counts rows: two earlier hints plus this one make
  // three, which gives 20 instead of 10.
  Append(best);
  EXPECT_EQ(EnginePeer::TotalScore(*engine_, fc, best), 100 + 50 + 30 + 20 + 20);

  // First hint of another session, no hash, a write explaining a modify.
  journal::Entry write = Hint("h-145", "src/a.txt", T0() + 4s, "ex-2", "write");
  // Changed before the append, so the journal holds a single row for sess-2 and the path, and
  // ownership gives 0.
  write.SessionID = "sess-2";
  Append(write);
  EXPECT_EQ(EnginePeer::TotalScore(*engine_, fc, write), 100 + 0 + 30 + 15 + 0);

  // A hint without a path still matches through the hash and the timing.
  journal::Entry pathless = Hint("h-80", "", T0() + 3s, "ex-3", "");
  // With no session the ownership rule returns 0 before it queries, and the empty change type
  // gives 0 as well.
  pathless.SessionID = "";
  pathless.ContentHash = fc.ContentHash;
  journal::Entry other = FileChange("fs-2", "src/other.txt", "v1", T0());
  EXPECT_EQ(EnginePeer::TotalScore(*engine_, other, pathless), 0 + 50 + 30 + 0 + 0);

  // An empty file-change path scores neither path nor ownership.
  journal::Entry no_path = FileChange("fs-3", "", "v1", T0());
  // The hint is the same as in the first total: 220 less 100 for the path and 20 for ownership
  // leaves 100.
  EXPECT_EQ(EnginePeer::TotalScore(*engine_, no_path, best), 0 + 50 + 30 + 20 + 0);
}

TEST_F(ScoringTest, Timing) {
  struct Case {
    std::chrono::milliseconds apart;
    int want;
  };
  // Values sit on both sides of each bound: 14999 ms still gives 15 and 15000 ms gives 5. A
  // negative value puts the hint before the change, a positive one after it, and both must score
  // alike.
  const Case cases[] = {{0ms, 30},     {4900ms, 30},  {-4900ms, 30}, {5000ms, 15},
                        {14999ms, 15}, {15000ms, 5},  {-15000ms, 5}, {29999ms, 5},
                        {30000ms, 0},  {-30000ms, 0}, {120000ms, 0}};
  TimingMatcher m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apart.count());
    journal::Entry fc = FileChange("fs", "a", "x", T0());
    journal::Entry hint = Hint("h", "a", T0() + c.apart);
    EXPECT_EQ(m.Score(fc, hint), c.want);
  }
}

TEST_F(ScoringTest, ChangeTypePairs) {
  struct Case {
    std::string fs;
    std::string hint;
    int want;
  };
  // "write" with "write" gets 20 because equality is tested before the write rule could give 15.
  // Comparison is case-sensitive, so "Modify" with "modify" gets 0.
  const Case cases[] = {
      {"modify", "modify", 20},
      {"modify", "edit", 20},
      {"create", "create", 20},
      {"write", "write", 20},
      {"delete", "delete", 20},
      {"modify", "write", 15},
      {"create", "write", 15},
      {"create", "edit", 0},
      {"delete", "write", 0},
      {"rename", "modify", 0},
      {"", "edit", 0},
      {"modify", "", 0},
      {"", "", 0},
      {"Modify", "modify", 0},
  };
  ChangeTypeMatcher m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fs + "/" + c.hint);
    journal::Entry fc = FileChange("fs", "a", "x", T0(), c.fs);
    journal::Entry hint = Hint("h", "a", T0(), "ex", c.hint);
    EXPECT_EQ(m.Score(fc, hint), c.want);
  }
}

TEST_F(ScoringTest, PathAndHash) {
  PathMatcher path;
  HashMatcher hash;
  journal::Entry fc = FileChange("fs", "src/a.txt", "x", T0());
  journal::Entry hint = Hint("h", "src/a.txt", T0());
  EXPECT_EQ(path.Score(fc, hint), 100);
  EXPECT_EQ(hash.Score(fc, hint), 0);  // the hint has no hash
  hint.ContentHash = fc.ContentHash;
  EXPECT_EQ(hash.Score(fc, hint), 50);
  hint.FilePath = "src/A.txt";
  EXPECT_EQ(path.Score(fc, hint), 0);  // exact and case-sensitive
  hint.FilePath = "";
  EXPECT_EQ(path.Score(fc, hint), 0);
  fc.ContentHash = "";
  EXPECT_EQ(hash.Score(fc, hint), 0);
}

TEST_F(ScoringTest, OwnershipCountsTheSessionsHintsOfThePath) {
  struct Case {
    int hints;
    int want;
  };
  // Twelve hints exceed the query's limit of 10, and the ten rows returned still reach the top
  // tier.
  const Case cases[] = {{0, 0}, {1, 0}, {2, 10}, {3, 20}, {12, 20}};
  SessionOwnershipMatcher m(journal_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hints);
    // Each case has its own path, so rows left by earlier cases do not add to its count.
    const std::string path = "own/" + std::to_string(c.hints) + ".txt";
    SessionHints(path, c.hints, "p" + std::to_string(c.hints) + "-");
    // Hints of another session and of another path do not count.
    journal::Entry stranger = Hint("x" + std::to_string(c.hints), path, T0());
    stranger.SessionID = "sess-other";
    Append(stranger);
    Append(Hint("y" + std::to_string(c.hints), path + ".other", T0()));
    // The scored hint "h" is never appended, so the count is exactly the number of hints in the
    // case.
    EXPECT_EQ(m.Score(FileChange("fs", path, "x", T0()), Hint("h", path, T0())), c.want);
  }
  // Matched hints count too.
  SessionHints("own/matched.txt", 3, "m-");
  // If matched hints were left out, two rows would remain and the score below would be 10, not 20.
  ASSERT_TRUE(journal_->MarkMatched(base::Context::Background(), "m-0", "ex"));
  EXPECT_EQ(
      m.Score(FileChange("fs", "own/matched.txt", "x", T0()), Hint("h", "own/matched.txt", T0())),
      20);

  // No journal, no session, no path: nothing is asked.
  SessionOwnershipMatcher without(nullptr);
  // The table above left three hints of the session on own/3.txt, enough for 20 points, so these
  // zeros come from the missing journal, session or path and not from a lack of rows.
  EXPECT_EQ(without.Score(FileChange("fs", "own/3.txt", "x", T0()), Hint("h", "own/3.txt", T0())),
            0);
  journal::Entry no_session = Hint("h", "own/3.txt", T0());
  no_session.SessionID = "";
  EXPECT_EQ(m.Score(FileChange("fs", "own/3.txt", "x", T0()), no_session), 0);
  EXPECT_EQ(m.Score(FileChange("fs", "", "x", T0()), Hint("h", "own/3.txt", T0())), 0);
}

TEST_F(ScoringTest, AFailingOwnershipQueryCostsAtMostItsPoints) {
  SessionHints("src/a.txt", 3);
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "v1", T0());
  journal::Entry hint = Hint("h", "src/a.txt", T0() + 1s, "ex", "modify");
  // 100 for the path, 30 for 1 s apart, 20 for equal types and 20 for three session hints. The
  // hint has no hash, so that rule adds nothing.
  ASSERT_EQ(EnginePeer::TotalScore(*engine_, fc, hint), 170);

  // A second journal on the same file, closed: every query on it fails.
  auto broken = journal::NewSQLiteJournal(root_ + "/.quirn/episodes/main/db/journal.db").value();
  ASSERT_TRUE(broken->Close(base::Context::Background()));
  auto engine = NewEngine(broken, std::static_pointer_cast<crdtClient>(client_), "main");
  // The capture must exist before the scoring call that logs the warning. The total then drops by
  // exactly the 20 ownership points, to 150.
  testing::LogCapture logs;
  EXPECT_EQ(EnginePeer::TotalScore(*engine, fc, hint), 150);
  auto warn = logs.Find("SessionOwnership query failed");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, log::Level::kWarn);
  EXPECT_EQ(warn->attrs["sessionId"], "sess-1");
  EXPECT_EQ(warn->attrs["filePath"], "src/a.txt");
  EXPECT_EQ(warn->attrs["component"], "correlation");
}

TEST_F(ScoringTest, BestMatchKeepsTheEarlierOfEqualTotals) {
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "v1", T0());
  std::vector<journal::Entry> hints = {
      Hint("far", "src/a.txt", T0() - 20s),   // 100 + 5 + 20
      Hint("older", "src/a.txt", T0() - 2s),  // 100 + 30 + 20
      Hint("newer", "src/a.txt", T0() + 2s),  // the same total
  };
  // Without a session, ownership adds nothing, so the totals are the sums noted above: 125, 150
  // and 150. The tied hints "older" and "newer" stand in that order both in the list and in time.
  for (auto& h : hints) h.SessionID = "";
  EXPECT_EQ(EnginePeer::FindBestMatch(*engine_, hints, fc),
            std::make_pair(std::string("older"), 150));
  EXPECT_EQ(EnginePeer::FindBestMatch(*engine_, {}, fc), std::make_pair(std::string("<none>"), 0));

  // A hint that scores nothing is never chosen.
  journal::Entry nothing = Hint("zero", "elsewhere.txt", T0() + 1h, "ex", "");
  // Each rule gives 0 here: another path, no hash on the hint, an hour apart, no change type and
  // no session.
  nothing.SessionID = "";
  EXPECT_EQ(EnginePeer::FindBestMatch(*engine_, {nothing}, fc),
            std::make_pair(std::string("<none>"), 0));
}

// Five types pass through unchanged. Anything else becomes "modify", including the empty string,
// unknown words and a known word in another case.
TEST(NormalizeChangeTypeTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"create", "create"}, {"modify", "modify"}, {"delete", "delete"}, {"rename", "rename"},
      {"move", "move"},     {"edit", "modify"},   {"write", "modify"},  {"", "modify"},
      {"chmod", "modify"},  {"Create", "modify"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeChangeType(in), want) << in;
}

}  // namespace
}  // namespace quirn::correlation
