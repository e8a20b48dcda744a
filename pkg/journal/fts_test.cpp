#include "pkg/journal/fts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "pkg/journal/sqlite_journal.h"

namespace quirn::journal {
namespace {

using base::Context;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(SanitizeFTSQueryTest, EveryTokenIsQuoted) {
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

class FTSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTempDir("", "quirn-fts-").value();
    journal_ = NewSQLiteJournal(dir_ + "/db/journal.db").value();
  }
  void TearDown() override {
    journal_.reset();
    (void)base::RemoveAll(dir_);
  }

  sqlite::Pool& db() { return *journal_->DB(); }

  std::vector<std::string> Search(std::string_view query, int64_t limit = 10) {
    auto hits = SearchFileContentFTS(Context::Background(), db(), query, limit);
    EXPECT_TRUE(hits) << query << ": " << hits.error().message();
    std::vector<std::string> out;
    for (const FTSResult& r : hits.value_or(std::vector<FTSResult>{})) {
      out.push_back(r.ExchangeID + ":" + r.FilePath);
    }
    return out;
  }

  void Index(const std::string& ex, const std::string& path, const std::string& content) {
    ASSERT_TRUE(IndexFileContent(Context::Background(), db(), ex, path, content));
  }

  int64_t Rows(std::string_view table) {
    auto conn = db().Acquire(Context::Background());
    auto stmt = (*conn)->Prepare(std::string("SELECT count(*) FROM ") + std::string(table));
    EXPECT_TRUE(stmt && stmt->Step().value_or(false));
    return stmt->ColumnInt64(0);
  }

  std::string dir_;
  std::shared_ptr<SQLiteJournal> journal_;
};

TEST_F(FTSTest, ResultsComeInBm25Order) {
  Index("x1", "one.txt", "parser parser parser parser tokens");
  Index("x2", "two.txt",
        "a long text about many things where parser shows up once among "
        "plenty of other words that dilute it a great deal");
  Index("x3", "three.txt", "nothing relevant here");
  auto hits = SearchFileContentFTS(Context::Background(), db(), "parser", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].FilePath, "one.txt");
  EXPECT_EQ((*hits)[1].FilePath, "two.txt");
  EXPECT_LT((*hits)[0].Rank, (*hits)[1].Rank);
}

TEST_F(FTSTest, QueriesThatBrokeFTS5SyntaxNowMatchText) {
  Index("x1", "a.txt", "cats and dogs, not birds");
  Index("x2", "b.txt", "user-auth handles login");
  EXPECT_THAT(Search("AND"), ElementsAre("x1:a.txt"));
  EXPECT_THAT(Search("OR"), IsEmpty());
  EXPECT_THAT(Search("NOT birds"), ElementsAre("x1:a.txt"));
  EXPECT_THAT(Search("*"), IsEmpty());
  EXPECT_THAT(Search(""), IsEmpty());
  EXPECT_THAT(Search("   "), IsEmpty());
  EXPECT_THAT(Search("user-auth log*"), ElementsAre("x2:b.txt"));
  EXPECT_THAT(Search("\"unbalanced"), IsEmpty());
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
  EXPECT_EQ(Rows("file_content_fts"), 3);

  ASSERT_TRUE(DeleteFileContent(Context::Background(), db(), " \t"));
  EXPECT_EQ(Rows("file_content_fts"), 3);
  ASSERT_TRUE(DeleteFileContent(Context::Background(), db(), "a.txt"));
  EXPECT_THAT(Search("second"), ElementsAre("x2:b.txt"));
}

TEST_F(FTSTest, RowsIndexedBeforeTheKeyTableExistedAreStillReplacedAndDeleted) {
  Index("x1", "a.txt", "old words");
  Index("x1", "b.txt", "other words");
  // A journal written before rows were kept by their key.
  {
    auto conn = db().Acquire(Context::Background());
    ASSERT_TRUE((*conn)->Exec("DROP TABLE file_content_fts_rows"));
  }
  ASSERT_TRUE(journal_->Close(Context::Background()));
  journal_ = NewSQLiteJournal(dir_ + "/db/journal.db").value();
  Index("x1", "a.txt", "new words");
  EXPECT_THAT(Search("old"), IsEmpty());
  EXPECT_THAT(Search("new"), ElementsAre("x1:a.txt"));
  EXPECT_EQ(Rows("file_content_fts"), 2);
  ASSERT_TRUE(DeleteFileContent(Context::Background(), db(), "b.txt"));
  EXPECT_THAT(Search("other"), IsEmpty());
  EXPECT_EQ(Rows("file_content_fts"), 1);
  EXPECT_EQ(Rows("file_content_fts_rows"), 1);
}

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
  EXPECT_EQ(Rows("decision_text_fts"), 2);
  auto conn = db().Acquire(Context::Background());
  auto stmt = (*conn)->Prepare(
      "SELECT user_prompt, agent_reply, inferred_intent FROM decision_text_fts WHERE "
      "exchange_id = 'x1'");
  ASSERT_TRUE(stmt && stmt->Step().value_or(false));
  EXPECT_EQ(stmt->ColumnText(0) + stmt->ColumnText(1) + stmt->ColumnText(2), "p2r2i2");
}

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
