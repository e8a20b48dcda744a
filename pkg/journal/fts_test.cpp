/*
 * Exercises the full-text index against real SQLite files, apart from one table of query-quoting
 * cases that needs no database. The fixture opens a journal in a fresh temporary directory; tests
 * write through the index functions, then read back by searching or by querying the tables
 * directly. Comparing both views shows that the FTS tables and their key tables stay in step.
 * Further cases cover writes captured for a later transaction, files whose key tables are absent,
 * concurrent writers and a closed database.
 */
#include "pkg/journal/fts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <utility>

#include "pkg/base/files.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::journal {
namespace {

using base::Context;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Each pair is a raw query and the exact MATCH expression expected for it.
TEST(SanitizeFTSQueryTest, EveryTokenIsQuoted) {
  // A star asks for a prefix only when it is the token's last character and its only star: "auth*"
  // puts it outside the quotes, while "a*b*" has its first star at index 1, not 3, and is quoted
  // whole. A quote inside a token is doubled. Bytes that are not valid UTF-8 count as part of a
  // token and are copied unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello", "\"hello\""},
      {"auth*", "\"auth\"*"},
      {"foo-bar", "\"foo-bar\""},
      {"foo-bar*", "\"foo-bar\"*"},
      {"a*b*", "\"a*b*\""},
      {"say\"hi", "\"say\"\"hi\""},
      {"naïve", "\"naïve\""},
      {"*", "\"*\""},
      {"**", "\"**\""},
      {"AND", "\"AND\""},
      {"cats OR dogs", "\"cats\" \"OR\" \"dogs\""},
      {"NOT", "\"NOT\""},
      {"NEAR(a b)", "\"NEAR(a\" \"b)\""},
      {"col:value", "\"col:value\""},
      {"  user-auth \t login*  ", "\"user-auth\" \"login\"*"},
      // U+3000 ideographic space and U+00A0 separate tokens too.
      {"a\u3000b\u00a0c", "\"a\" \"b\" \"c\""},
      {"", ""},
      {" \t\n ", ""},
      {"\xff\xfe", "\"\xff\xfe\""},
  };
  for (const auto& [query, want] : cases) {
    EXPECT_EQ(internal::SanitizeFTSQuery(query), want) << query;
  }
}

// Gives each test its own directory and journal file, so rows from one test cannot show up in
// another.
class FTSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTempDir("", "quirn-fts-").value();
    journal_ = NewSQLiteJournal(path()).value();
  }
  void TearDown() override {
    // The journal is let go before the directory that holds its file is removed.
    journal_.reset();
    (void)base::RemoveAll(dir_);
  }

  // Looks the pool up through journal_ on each call, so it follows Reopen; a reference kept from
  // before a reopening would belong to the old journal.
  sqlite::Pool& db() { return *journal_->DB(); }
  std::string path() const { return dir_ + "/db/journal.db"; }

  // Closes the journal and opens the same file again, which runs the table setup on existing data.
  void Reopen() {
    ASSERT_TRUE(journal_->Close(Context::Background()));
    journal_ = NewSQLiteJournal(path()).value();
  }

  // Every row of `sql`, its columns joined by "|".
  std::vector<std::string> Lines(std::string_view sql) {
    std::string all = sqlite::testing::QueryText(db(), sql);
    std::vector<std::string> out;
    // Splits at newlines: "a\nb" gives "a" from 0 to 1, then "b" from 2 to the end, where find
    // returns npos and the loop stops. Empty text gives no rows rather than one empty row.
    for (size_t start = 0; !all.empty() && start <= all.size();) {
      size_t end = all.find('\n', start);
      out.push_back(all.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  // Sorted by path before exchange, the same order as a std::map keyed by (path, exchange), which
  // the random test relies on.
  std::vector<std::string> FileRows() {
    return Lines(
        "SELECT exchange_id, file_path, content FROM file_content_fts ORDER BY file_path, "
        "exchange_id, content");
  }

  // Gives hits as "exchange:path" in the order the search returned them. A failed search marks the
  // test as failed and yields an empty list, so the caller still runs on.
  std::vector<std::string> Search(std::string_view query, int64_t limit = 10) {
    auto hits = SearchFileContentFTS(Context::Background(), db(), query, limit);
    EXPECT_TRUE(hits) << query << ": " << hits.error().message();
    std::vector<std::string> out;
    for (const FTSResult& r : hits.value_or(std::vector<FTSResult>{})) {
      out.push_back(r.ExchangeID + ":" + r.FilePath);
    }
    return out;
  }

  // Returns void because ASSERT_TRUE needs that. A failure here ends this helper but not the test
  // that called it.
  void Index(const std::string& ex, const std::string& path, const std::string& content) {
    ASSERT_TRUE(IndexFileContent(Context::Background(), db(), ex, path, content));
  }

  // The table name is joined into the SQL because a bound parameter can stand only for a value. It
  // counts FTS tables and key tables alike.
  int64_t Rows(std::string_view table) {
    auto conn = db().Acquire(Context::Background());
    auto stmt = (*conn)->Prepare(std::string("SELECT count(*) FROM ") + std::string(table));
    EXPECT_TRUE(stmt && stmt->Step().value_or(false));
    return stmt->ColumnInt64(0);
  }

  std::string dir_;
  std::shared_ptr<SQLiteJournal> journal_;
};

// The word fills four of the five words in one.txt but occurs once in the long two.txt, so both
// its frequency and the text's length favour the first. three.txt lacks the word and must not
// appear at all.
TEST_F(FTSTest, ResultsComeInBm25Order) {
  Index("x1", "one.txt", "parser parser parser parser tokens");
  Index("x2", "two.txt",
        "a long text about many things where parser shows up once among "
        "plenty of other words that dilute it a great deal");
  Index("x3", "three.txt", "nothing relevant here");
  auto hits = SearchFileContentFTS(Context::Background(), db(), "parser", 10);
  ASSERT_TRUE(hits);
  // Asserted, not just expected, since the lines below index into the first two hits.
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].FilePath, "one.txt");
  EXPECT_EQ((*hits)[1].FilePath, "two.txt");
  EXPECT_LT((*hits)[0].Rank, (*hits)[1].Rank);
}

// Operators are plain words here. "AND" hits a.txt because its text contains "and", and "NOT
// birds" hits it because both words are there; read as syntax, NOT would exclude or fail. "OR"
// finds nothing because neither text has that word.
TEST_F(FTSTest, QueriesThatBrokeFTS5SyntaxNowMatchText) {
  Index("x1", "a.txt", "cats and dogs, not birds");
  Index("x2", "b.txt", "user-auth handles login");
  EXPECT_THAT(Search("AND"), ElementsAre("x1:a.txt"));
  EXPECT_THAT(Search("OR"), IsEmpty());
  EXPECT_THAT(Search("NOT birds"), ElementsAre("x1:a.txt"));
  EXPECT_THAT(Search("*"), IsEmpty());
  EXPECT_THAT(Search(""), IsEmpty());
  EXPECT_THAT(Search("   "), IsEmpty());
  // "user-auth" is quoted as one token, which FTS5 splits into a phrase of two adjacent words;
  // log* then matches "login" as a prefix.
  EXPECT_THAT(Search("user-auth log*"), ElementsAre("x2:b.txt"));
  EXPECT_THAT(Search("\"unbalanced"), IsEmpty());
  // Quoting keeps the colon from acting as a column filter, so this looks for the words themselves
  // in the content and finds none.
  EXPECT_THAT(Search("file_path:a.txt"), IsEmpty());
  // Porter stemming: "handling" finds "handles".
  EXPECT_THAT(Search("handling"), ElementsAre("x2:b.txt"));
}

TEST_F(FTSTest, IndexReplacesPairAndDeleteRemovesEveryExchangesRow) {
  Index("x1", "a.txt", "first version");
  Index("x1", "a.txt", "second version");
  EXPECT_THAT(Search("first"), IsEmpty());
  EXPECT_THAT(Search("second"), ElementsAre("x1:a.txt"));
  Index("x2", "a.txt", "second again");
  Index("x2", "b.txt", "second too");
  // Four calls leave three rows, since the second call for (x1, a.txt) replaced the first.
  EXPECT_EQ(Rows("file_content_fts"), 3);

  // A path of only whitespace returns early and must leave the three rows alone.
  ASSERT_TRUE(DeleteFileContent(Context::Background(), db(), " \t"));
  EXPECT_EQ(Rows("file_content_fts"), 3);
  ASSERT_TRUE(DeleteFileContent(Context::Background(), db(), "a.txt"));
  EXPECT_THAT(Search("second"), ElementsAre("x2:b.txt"));
}

TEST_F(FTSTest, CapturedWritesWaitForTheOwnersTransactionAndKeepTheirOrder) {
  Index("x1", "a.txt", "old words");
  // Declared outside the block because the capture holds a pointer to it, and because the writes
  // are applied after the capture has ended.
  FTSWrites kept;
  {
    // Registers itself for this thread and this pool until the block ends; its destructor then
    // restores the previous capture, here none.
    FTSWriteCapture capture(db(), kept);
    ASSERT_TRUE(IndexFileContent(Context::Background(), db(), "x1", "a.txt", "first words"));
    ASSERT_TRUE(IndexFileContent(Context::Background(), db(), "x1", "a.txt", "second words"));
    // No row for b.txt exists at this point; the delete matters only when it is applied later.
    ASSERT_TRUE(DeleteFileContent(Context::Background(), db(), "b.txt"));
    ASSERT_TRUE(IndexDecisionText(Context::Background(), db(), "x1", "prompt", "reply", ""));
  }
  // Nothing is stored yet, and a write after the capture goes through alone.
  EXPECT_THAT(FileRows(), ElementsAre("x1|a.txt|old words"));
  Index("x2", "b.txt", "written meanwhile");
  EXPECT_EQ(Rows("decision_text_fts"), 0);

  // A rolled-back transaction stores none of them; they stay kept.
  {
    // This transaction goes out of scope without a commit, which undoes what Apply wrote. Apply
    // does not empty the list, so the same writes can be run again below.
    auto tx = db().Begin(Context::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(kept.Apply(tx->conn()));
  }
  EXPECT_THAT(FileRows(), ElementsAre("x1|a.txt|old words", "x2|b.txt|written meanwhile"));

  auto tx = db().Begin(Context::Background());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(kept.Apply(tx->conn()));
  ASSERT_TRUE(tx->Commit());
  // In order: the second replace wins, and the delete of b.txt, kept before
  // the row written meanwhile, removes it now.
  EXPECT_THAT(FileRows(), ElementsAre("x1|a.txt|second words"));
  EXPECT_EQ(Rows("decision_text_fts"), 1);
  // Only (x1, a.txt) is left: the captured delete removed the key entry of b.txt along with its
  // FTS row.
  EXPECT_EQ(Rows("fts_file_rows"), 1);
}

// Captures are matched by the address of the pool, so one opened for another journal's pool is
// passed over and the write commits on its own.
TEST_F(FTSTest, ACaptureOfAnotherDatabaseLeavesWritesAlone) {
  auto other = NewSQLiteJournal(dir_ + "/other/journal.db").value();
  FTSWrites kept;
  {
    FTSWriteCapture capture(*other->DB(), kept);
    Index("x1", "a.txt", "stored at once");
  }
  EXPECT_TRUE(kept.empty());
  EXPECT_THAT(FileRows(), ElementsAre("x1|a.txt|stored at once"));
}

TEST_F(FTSTest, RowsIndexedBeforeTheKeyTableExistedAreStillReplacedAndDeleted) {
  Index("x1", "a.txt", "old words");
  Index("x1", "b.txt", "other words");
  // A journal written before rows were kept by their key.
  {
    // The block hands the connection back before the journal is closed.
    auto conn = db().Acquire(Context::Background());
    ASSERT_TRUE((*conn)->Exec("DROP TABLE fts_file_rows; DROP TABLE fts_decision_rows;"));
  }
  ASSERT_TRUE(journal_->Close(Context::Background()));
  // Opening the file creates the missing key tables and fills them from the rows already indexed.
  journal_ = NewSQLiteJournal(dir_ + "/db/journal.db").value();
  Index("x1", "a.txt", "new words");
  // Had the key table stayed empty, the replace would have found no rowid to delete: "old" would
  // still match and the count below would be 3.
  EXPECT_THAT(Search("old"), IsEmpty());
  EXPECT_THAT(Search("new"), ElementsAre("x1:a.txt"));
  EXPECT_EQ(Rows("file_content_fts"), 2);
  ASSERT_TRUE(DeleteFileContent(Context::Background(), db(), "b.txt"));
  EXPECT_THAT(Search("other"), IsEmpty());
  EXPECT_EQ(Rows("file_content_fts"), 1);
  EXPECT_EQ(Rows("fts_file_rows"), 1);
}

// All five rows match, so the hit count shows the limit alone: 0 gives none, 2 gives two, and -1
// gives all five because SQLite reads a negative LIMIT as no limit.
TEST_F(FTSTest, LimitIsBoundAsGiven) {
  for (int i = 0; i < 5; ++i) Index("x" + std::to_string(i), "f.txt", "word");
  EXPECT_EQ(Search("word", 0).size(), 0u);
  EXPECT_EQ(Search("word", 2).size(), 2u);
  EXPECT_EQ(Search("word", -1).size(), 5u);
}

TEST_F(FTSTest, DecisionTextIsReplacedPerExchange) {
  ASSERT_TRUE(IndexDecisionText(Context::Background(), db(), "x1", "prompt", "reply", "intent"));
  ASSERT_TRUE(IndexDecisionText(Context::Background(), db(), "x1", "p2", "r2", "i2"));
  ASSERT_TRUE(IndexDecisionText(Context::Background(), db(), "x2", "p", "r", "i"));
  // Decision texts are keyed by the exchange alone, so three calls for two exchanges leave two
  // rows.
  EXPECT_EQ(Rows("decision_text_fts"), 2);
  auto conn = db().Acquire(Context::Background());
  auto stmt = (*conn)->Prepare(
      "SELECT user_prompt, agent_reply, inferred_intent FROM decision_text_fts WHERE "
      "exchange_id = 'x1'");
  ASSERT_TRUE(stmt && stmt->Step().value_or(false));
  // Joining the three columns checks in one comparison that each of them was replaced.
  EXPECT_EQ(stmt->ColumnText(0) + stmt->ColumnText(1) + stmt->ColumnText(2), "p2r2i2");
}

// A file indexed before rows were found by key: its rows, duplicates of a
// key among them, are still replaced and deleted by key once it is opened.
TEST_F(FTSTest, RowsWrittenBeforeKeyLookupAreReplacedAndDeletedByKey) {
  // The journal is closed first, so that the tables are dropped through a separate connection and
  // not under an open pool.
  ASSERT_TRUE(journal_->Close(Context::Background()));
  {
    auto conn = sqlite::Connection::Open(path());
    ASSERT_TRUE(conn);
    // The rows go straight into the FTS tables, past the index functions, so no key entries exist
    // for them. (x1, a.txt) and the decision of x1 each appear twice, which the index functions
    // would not produce.
    ASSERT_TRUE((*conn)->Exec(
        "DROP TABLE fts_file_rows; DROP TABLE fts_decision_rows;"
        "INSERT INTO file_content_fts (exchange_id, file_path, content) VALUES "
        "('x1', 'a.txt', 'old alpha'), ('x1', 'a.txt', 'old alpha twin'), "
        "('x2', 'a.txt', 'old second'), ('x1', 'b.txt', 'old bee'), ('x3', 'c.txt', 'old sea');"
        "INSERT INTO decision_text_fts (exchange_id, user_prompt, agent_reply, inferred_intent) "
        "VALUES ('x1', 'p', 'r', 'i'), ('x1', 'p twin', 'r', 'i'), ('x2', 'keep', 'r', 'i')"));
  }
  // Several openers at once, as a command and the daemon may be: each one
  // succeeds and the lookup is filled once.
  {
    // One slot for each thread, sized up front, so no two threads write the same string and the
    // vector never reallocates under them.
    std::vector<std::string> failures(4);
    std::vector<std::thread> openers;
    for (size_t i = 0; i < failures.size(); ++i) {
      // The index is copied because the loop goes on changing it while the threads run.
      openers.emplace_back([&, i] {
        auto j = NewSQLiteJournal(path());
        if (!j) {
          failures[i] = j.error().message();
        } else {
          (void)(*j)->Close(Context::Background());
        }
      });
    }
    // Joined before the slots are read; an empty slot then means that opener succeeded.
    for (auto& t : openers) t.join();
    EXPECT_THAT(failures, testing::Each(""));
  }
  journal_ = NewSQLiteJournal(path()).value();

  // Both old rows of this key must go, not just one, before the new row is added.
  Index("x1", "a.txt", "new alpha");
  ASSERT_TRUE(DeleteFileContent(Context::Background(), db(), "b.txt"));
  ASSERT_TRUE(IndexDecisionText(Context::Background(), db(), "x1", "np", "nr", "ni"));
  // Of the five rows inserted, the twins of (x1, a.txt) became one and b.txt was deleted, which
  // leaves three.
  EXPECT_THAT(FileRows(),
              ElementsAre("x1|a.txt|new alpha", "x2|a.txt|old second", "x3|c.txt|old sea"));
  EXPECT_THAT(Lines("SELECT exchange_id, user_prompt FROM decision_text_fts ORDER BY 1, 2"),
              ElementsAre("x1|np", "x2|keep"));
  // The replaced rows' words are gone from the index, not only their text.
  EXPECT_THAT(Search("twin"), IsEmpty());
  EXPECT_THAT(Search("bee"), IsEmpty());
  EXPECT_THAT(Search("old"), ElementsAre("x2:a.txt", "x3:c.txt"));

  // Another opening keeps the lookup as it stands.
  Reopen();
  // Deleting by path alone removes the rows of both x1 and x2 for a.txt.
  ASSERT_TRUE(DeleteFileContent(Context::Background(), db(), "a.txt"));
  EXPECT_THAT(FileRows(), ElementsAre("x3|c.txt|old sea"));
  Index("x3", "c.txt", "new sea");
  EXPECT_THAT(FileRows(), ElementsAre("x3|c.txt|new sea"));
}

// Many replaces and deletes in a random order, across a reopening, leave
// exactly the latest content of every live key and nothing of the others.
TEST_F(FTSTest, ReplacingByKeyKeepsOneRowPerKeyAndLeavesOtherKeys) {
  // A model of what the tables should hold, updated beside each operation. Its sort order matches
  // the ORDER BY in FileRows, so the two lists can be compared element by element.
  std::map<std::pair<std::string, std::string>, std::string> files;  // (path, exchange)
  std::map<std::string, std::string> decisions;
  // A fixed seed repeats the same sequence of operations on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  auto want_files = [&] {
    std::vector<std::string> out;
    for (const auto& [key, content] : files) {
      out.push_back(key.second + "|" + key.first + "|" + content);
    }
    return out;
  };
  // With four exchanges and five files there are only 20 file keys, so 600 operations replace and
  // delete the same ones many times over.
  for (int op = 0; op < 600; ++op) {
    // Halfway through, the key tables are full; the reopening must keep them as they are for the
    // later replaces to find their rows.
    if (op == 300) Reopen();
    const std::string ex = "x" + std::to_string(pick(4));
    const std::string file = "f" + std::to_string(pick(5)) + ".txt";
    // The operation's number makes each word unique, so the searches at the end can expect exactly
    // one hit per live key.
    const std::string word = "w" + std::to_string(op);
    // Out of ten picks, 0 deletes a path, 1 replaces a decision text, and the other eight index a
    // file.
    switch (pick(10)) {
      case 0:
        ASSERT_TRUE(DeleteFileContent(Context::Background(), db(), file));
        std::erase_if(files, [&](const auto& e) { return e.first.first == file; });
        break;
      case 1:
        ASSERT_TRUE(IndexDecisionText(Context::Background(), db(), ex, word, "r", "i"));
        decisions[ex] = word;
        break;
      default:
        Index(ex, file, word);
        files[{file, ex}] = word;
    }
    // Compares after operations 49, 99 and so on up to 599, which narrows a mismatch to the last
    // 50 steps.
    if (op % 50 == 49) {
      ASSERT_THAT(FileRows(), ElementsAreArray(want_files())) << "op " << op;
    }
  }
  std::vector<std::string> want_decisions;
  for (const auto& [ex, prompt] : decisions) want_decisions.push_back(ex + "|" + prompt);
  EXPECT_THAT(Lines("SELECT exchange_id, user_prompt FROM decision_text_fts ORDER BY 1"),
              ElementsAreArray(want_decisions));
  // Searches by word as well, because right rows in the table do not prove that the word index
  // points to them.
  for (const auto& [key, content] : files) {
    EXPECT_THAT(Search(content), ElementsAre(key.second + ":" + key.first));
  }
}

// Writers on several threads replacing the same keys: each key ends with
// one row.
TEST_F(FTSTest, ConcurrentReplacesOfOneKeyLeaveOneRow) {
  std::vector<std::thread> threads;
  // Six threads make 40 replaces each, 240 in all, spread over only three keys, so they keep
  // meeting on the same rows.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string ex = "x" + std::to_string(i % 3);
        auto st = IndexFileContent(Context::Background(), db(), ex, "same.txt",
                                   "t" + std::to_string(t) + " n" + std::to_string(i));
        EXPECT_TRUE(st) << st.error().message();
        if (i % 10 == 9) {
          // No row has this path; the delete finds nothing but still runs a write transaction
          // among the replaces, and must succeed.
          auto del = DeleteFileContent(Context::Background(), db(), "gone.txt");
          EXPECT_TRUE(del) << del.error().message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // A delete and insert that were not one atomic step could let two writers each add a row, giving
  // a count above 1.
  EXPECT_THAT(Lines("SELECT exchange_id, count(*) FROM file_content_fts GROUP BY 1 ORDER BY 1"),
              ElementsAre("x0|1", "x1|1", "x2|1"));
}

// The write fails when its transaction begins, so the message names the operation and that step
// before the cause. The search wraps its error too, and Is still recognises the closed-database
// error beneath the added text.
TEST_F(FTSTest, ClosedDatabaseFailsWithContext) {
  ASSERT_TRUE(journal_->Close(Context::Background()));
  auto st = IndexFileContent(Context::Background(), db(), "x", "p", "c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "index file content (begin): sqlite: database is closed");
  auto hits = SearchFileContentFTS(Context::Background(), db(), "x", 1);
  ASSERT_FALSE(hits);
  EXPECT_TRUE(hits.error().Is(sqlite::ErrClosed));
}

}  // namespace
}  // namespace quirn::journal
