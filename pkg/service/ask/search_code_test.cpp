/*
 * Runs search_code end to end through the tool registry, over a real SQLite journal and document
 * manager with a fake timeline. A test saves file versions with Version, wires a registry with
 * Tools and calls Search with JSON arguments. Saved text and indexed text are written separately,
 * so a test can make them disagree. The fetch handed to the tool notes its batch sizes in
 * batches_, which shows how much was read and what a cache spared. The summarizing tests at the
 * end need no fixture and work on hand-built JSON.
 */
#include "pkg/service/ask/search_code.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/crdt/manager_test_fixture.h"
#include "pkg/journal/fts.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/service/ask/conventions.h"
#include "pkg/service/ask/testing_for_test.h"

namespace quirn::ask {
namespace {

using base::Context;
using base::json::Json;
using base::json::OrderedJson;
using testing::At;
using ::testing::ElementsAre;
using testing::Exchange;
using testing::FakeTimeline;
using ::testing::HasSubstr;

// A real journal with its full-text index and real documents.
class SearchCodeTest : public crdt::testing::ManagerTestFixture {
 protected:
  SearchCodeTest() : ManagerTestFixture("ask-search-code-") {}
  void SetUp() override {
    // The base fixture goes first, as the journal's path lies under its root_.
    ManagerTestFixture::SetUp();
    journal_ = journal::NewSQLiteJournal(root_ + "/.quirn/journal.db").value();
    // Tools copies this pointer into the tool context, so a test that wants other entries must
    // replace timeline_ before it calls Tools.
    timeline_ = std::make_shared<FakeTimeline>();
  }
  void TearDown() override {
    // The journal is closed before the base fixture goes down, because its database file lies
    // under root_. The null check covers a SetUp that ended before the journal was opened.
    if (journal_) (void)journal_->Close(Context::Background());
    ManagerTestFixture::TearDown();
  }

  // Saves the version and indexes `indexed` (the content, unless given).
  void Version(const std::string& path, const std::string& exchange, const std::string& content,
               std::optional<std::string> indexed = std::nullopt) {
    crdt::FileChange c;
    c.FilePath = path;
    c.ExchangeID = exchange;
    c.ChangeType = "modify";
    c.Content = content;
    c.Timestamp = At("2025-03-01T10:00:00Z");
    c.AgentType = "claude";
    // A failed ASSERT leaves only this helper, not the test that called it, so later checks may
    // fail as a consequence.
    ASSERT_TRUE(manager_->SaveFileChangeToEpisode(Context::Background(), "main", c));
    // The index row uses the same exchange and path as the saved version, since that pair is what
    // a hit is turned into when the content is fetched.
    ASSERT_TRUE(journal::IndexFileContent(Context::Background(), *journal_->DB(), exchange, path,
                                          indexed.value_or(content)));
  }

  // The tool over the index, with a fetch that records each batch and can
  // fail from a given batch on.
  std::shared_ptr<Registry> Tools(bool with_index = true) {
    auto ctx = std::make_shared<ToolContext>();
    ctx->Timeline = timeline_;
    ctx->Journal = journal_;
    // Journal stays set either way; leaving out SQLiteJournal is what sends the tool to the
    // timeline for its candidates.
    if (with_index) ctx->SQLiteJournal = journal_;
    ctx->CRDT = manager_;
    ctx->ActiveEpisode = "main";
    // The closure holds the fixture itself, so the registry must not outlive the test. It reads
    // fail_from_batch_ at call time, which lets a test set it before or after building the tools.
    ctx->GetFileContents = [this](const Context&, const std::vector<crdt::FileContentRequest>& r)
        -> Result<std::vector<crdt::FileContent>> {
      std::lock_guard lock(mu_);
      // The batch is noted before the failure check, so a failing batch counts too: with
      // fail_from_batch_ at 2, the first call succeeds and the second fails.
      batches_.push_back(r.size());
      if (fail_from_batch_ > 0 && static_cast<int>(batches_.size()) >= fail_from_batch_) {
        return Fail("document store gone");
      }
      return manager_->GetMultipleFileContents("main", r);
    };
    return NewRegistry(ctx);
  }

  Result<std::optional<ToolResult>> Search(Registry& tools, const Json& args,
                                           const Context& ctx = Context::Background()) {
    // The registry takes raw argument text, so the JSON is dumped and goes through the tool's own
    // decoding.
    return tools.Execute(ctx, "search_code", args.dump());
  }
  // Sums the requests that reached the fetch since batches_ was last cleared. Contents served from
  // a question's cache don't show up here.
  size_t Fetched() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (size_t b : batches_) n += b;
    return n;
  }

  std::shared_ptr<journal::SQLiteJournal> journal_;
  std::shared_ptr<FakeTimeline> timeline_;
  std::mutex mu_;
  std::vector<size_t> batches_;
  // Counts batches from one; zero means that no batch fails.
  int fail_from_batch_ = 0;
};

TEST_F(SearchCodeTest, ABlankQueryIsRefused) {
  auto tools = Tools();
  // Spaces, a missing key and empty argument text all end in the same error, while a query of the
  // wrong type, below, is reported as a decoding error that names the key.
  for (const char* args : {R"({"query": "  "})", "{}", ""}) {
    auto r = tools->Execute(Context::Background(), "search_code", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tool search_code failed: search_code query is required");
  }
  auto bad = tools->Execute(Context::Background(), "search_code", R"({"query": 3})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "tool search_code failed: invalid search_code arguments: query: not a text");
}

TEST_F(SearchCodeTest, MatchesLinesWithoutRegardToCase) {
  Version("src/a.go", "ex1", "package a\nfunc foo() {}\n// FOO again\nfoo\n");
  Version("src/b.go", "ex1", "nothing here\n");
  auto r = Search(*Tools(), {{"query", "Foo"}, {"contextLines", 2}});
  ASSERT_TRUE(r) << r.error().message();
  const OrderedJson& data = (*r)->Data;
  ASSERT_EQ(data["results"].size(), 3u) << data.dump();
  std::vector<int64_t> lines;
  for (const auto& m : data["results"]) lines.push_back(m["lineNumber"]);
  EXPECT_THAT(lines, ElementsAre(2, 3, 4));
  EXPECT_EQ(base::json::Encode(data["results"][0]),
            R"({"exchangeId":"ex1","filePath":"src/a.go","lineNumber":2,"snippet":"func foo() {}",)"
            R"("contextLines":["package a","func foo() {}","// FOO again","foo"],"timestamp":""})");
  // The text ends in a line feed: its last line is empty and counts.
  EXPECT_THAT(data["results"][2]["contextLines"],
              ElementsAre("func foo() {}", "// FOO again", "foo", ""));
  // Only files whose content was searched are counted: the index never offers src/b.go, so it is
  // missing from the figure.
  EXPECT_EQ(base::json::Encode(data["stats"]), R"({"filesSearched":1,"matchesFound":3})");
  EXPECT_EQ((*r)->Summary, "found 3 matches in 1 files for query \"Foo\"");
  EXPECT_TRUE((*r)->Entries.empty());
}

TEST_F(SearchCodeTest, ContextAtTheFirstLineAndUnicodeLowerCase) {
  Version("a.txt", "ex1", "ÄRGER hier\nzwei\ndrei\nvier\n");
  auto r = Search(*Tools(), {{"query", "ärger"}, {"contextLines", 2}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ((*r)->Data["results"].size(), 1u);
  EXPECT_THAT((*r)->Data["results"][0]["contextLines"], ElementsAre("ÄRGER hier", "zwei", "drei"));
}

TEST_F(SearchCodeTest, LimitBoundsMatchesAndIndexHits) {
  // 200 files the index names but whose saved text lacks the word, and 40
  // that hold it: every candidate is fetched until the budget is used.
  for (int i = 0; i < 200; ++i) {
    // The saved text lacks the word while the indexed text has it, so each hit costs a fetch and
    // yields no match. That keeps the search from stopping early and exposes the bound on
    // candidates.
    Version("gone/f" + std::to_string(i) + ".go", "ex" + std::to_string(i), "other text\n",
            "needle among a good many other words that make it rank below the rest");
  }
  auto none = Search(*Tools(), {{"query", "needle"}});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(Fetched(), 150u);  // 5 × 30 hits asked
  EXPECT_EQ((*none)->Data["stats"]["filesSearched"], 150);
  EXPECT_EQ((*none)->Data["results"].size(), 0u);

  // Fetched adds up all noted batches, so the earlier 150 must go before the next count.
  batches_.clear();
  ASSERT_TRUE(Search(*Tools(), {{"query", "needle"}, {"limit", 5}}));
  // Five times the limit would be 25, which the floor raises to 50.
  EXPECT_EQ(Fetched(), 50u);  // at least 50 hits asked

  for (int i = 0; i < 40; ++i) {
    Version("hit/h" + std::to_string(i) + ".go", "hx" + std::to_string(i), "needle\nneedle\n");
  }
  // The pattern keeps the gone/ files out. Each remaining file holds two matches, so the default
  // limit of 30 is reached after 15 of the 40 files, and files left over are not counted as
  // searched.
  auto hits = Search(*Tools(), {{"query", "needle"}, {"filePattern", "hit/*"}});
  ASSERT_TRUE(hits);
  EXPECT_EQ((*hits)->Data["results"].size(), 30u);
  EXPECT_EQ((*hits)->Data["stats"]["matchesFound"], 30);
  EXPECT_EQ((*hits)->Data["stats"]["filesSearched"], 15);
}

TEST_F(SearchCodeTest, PatternsTryTheWholePathThenTheBaseName) {
  Version("pkg/auth/login.go", "ex1", "token := login()\n");
  Version("pkg/auth/login_test.txt", "ex1", "token\n");
  Version("cmd/main.go", "ex1", "token\n");
  struct Case {
    const char* pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"pkg/auth/*", {"pkg/auth/login.go", "pkg/auth/login_test.txt"}},
      {"*.go", {"cmd/main.go", "pkg/auth/login.go"}},
      {"login.go", {"pkg/auth/login.go"}},
      {"pkg/*.go", {}},
      {"[", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto r = Search(*Tools(), {{"query", "token"}, {"filePattern", c.pattern}});
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> paths;
    for (const auto& m : (*r)->Data["results"]) paths.push_back(m["filePath"]);
    // Sorted because the order of index hits is not what this test is about.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.want);
    if (c.want.empty()) {
      // With no candidate left the summary has its own wording, but Data keeps the usual shape
      // with zero counts, so a reader of it needs no special case.
      EXPECT_EQ((*r)->Summary, "no files matched filters for query \"token\"");
      EXPECT_EQ(base::json::Encode((*r)->Data),
                R"({"results":[],"stats":{"filesSearched":0,"matchesFound":0}})");
    }
  }
}

// NOT and OR are operators in SQLite's full-text query syntax. Taken as such they would change or
// break the lookup; taken as words they lead to a.go, the one file that holds the whole phrase.
TEST_F(SearchCodeTest, SearchOperatorsAreWords) {
  Version("a.go", "ex1", "if NOT x OR y {\n}\n");
  Version("b.go", "ex1", "x or y\n");
  auto r = Search(*Tools(), {{"query", "NOT x OR"}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ((*r)->Data["results"].size(), 1u);
  EXPECT_EQ((*r)->Data["results"][0]["filePath"], "a.go");
}

TEST_F(SearchCodeTest, MatchTimesComeFromTheTimelineEntry) {
  Version("a.go", "ex1", "alpha\n");
  Version("b.go", "ex2", "alpha\n");
  // The entry lists a.go under ex1 only, so b.go has a match but no time. The fraction .8 is
  // dropped, not rounded up.
  timeline_ = std::make_shared<FakeTimeline>(
      std::vector{Exchange("ex1", At("2025-03-04T05:06:07.8Z"), "p", {"a.go"})});
  auto r = Search(*Tools(), {{"query", "alpha"}});
  ASSERT_TRUE(r);
  std::map<std::string, std::string> times;
  for (const auto& m : (*r)->Data["results"]) times[m["filePath"]] = m["timestamp"];
  EXPECT_EQ(times["a.go"], "2025-03-04T05:06:07Z");
  EXPECT_EQ(times["b.go"], "");
  // One timeline read covers the times of the whole search, however many files match.
  ASSERT_EQ(timeline_->requests().size(), 1u);
  EXPECT_EQ(timeline_->requests()[0].Limit, 200);
  EXPECT_TRUE(timeline_->requests()[0].IncludeManual);
}

TEST_F(SearchCodeTest, WithoutTheIndexCandidatesComeFromTheTimeline) {
  Version("a.go", "ex1", "beta\n");
  Version("b.go", "ex2", "beta\n");
  // ex2 lists b.go twice: searched twice.
  std::vector<types::TimelineEntry> entries = {
      Exchange("ex2", At("2025-03-02T00:00:00Z"), "p", {"b.go", "b.go"}),
      Exchange("ex1", At("2025-03-01T00:00:00Z"), "p", {"a.go"}),
  };
  timeline_ = std::make_shared<FakeTimeline>(entries);
  auto r = Search(*Tools(false), {{"query", "beta"}});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> paths;
  for (const auto& m : (*r)->Data["results"]) paths.push_back(m["filePath"]);
  // Matches follow the order of the entries and of the files within them, with nothing merged:
  // b.go under ex2 counts twice in filesSearched too.
  EXPECT_THAT(paths, ElementsAre("b.go", "b.go", "a.go"));
  EXPECT_EQ((*r)->Data["stats"]["filesSearched"], 3);
  EXPECT_EQ((*r)->Data["results"][0]["timestamp"], "2025-03-02T00:00:00Z");
  ASSERT_EQ(timeline_->requests().size(), 1u);
  EXPECT_EQ(timeline_->requests()[0].Limit, 100);

  // With neither an index nor a timeline there is no source of candidates, and the call fails
  // instead of reporting zero matches.
  auto no_timeline = std::make_shared<ToolContext>();
  no_timeline->CRDT = manager_;
  auto failed = NewRegistry(no_timeline)
                    ->Execute(Context::Background(), "search_code", R"({"query": "beta"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "tool search_code failed: timeline service unavailable");
}

TEST_F(SearchCodeTest, AFetchFailureInALaterBatchFailsTheWholeCall) {
  for (int i = 0; i < 60; ++i) {
    Version("f" + std::to_string(i) + ".go", "ex" + std::to_string(i), "gamma\n", "gamma");
  }
  fail_from_batch_ = 2;
  // Sixty files with one match each cannot fill a limit of 100, so the search has to go on to a
  // second batch. The matches already found in the first are not returned.
  auto r = Search(*Tools(), {{"query", "gamma"}, {"limit", 100}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "tool search_code failed: failed to fetch file contents: document store gone");
}

TEST_F(SearchCodeTest, TheQuestionsCacheServesRepeatedFetches) {
  Version("a.go", "ex1", "delta\n");
  auto tools = Tools();
  auto cache = std::make_shared<FileContentCache>();
  // The cache travels in the context, so both searches must be given the same one to share it.
  const Context ctx = WithFileContentCache(Context::Background(), cache);
  ASSERT_TRUE(Search(*tools, {{"query", "delta"}}, ctx));
  ASSERT_TRUE(Search(*tools, {{"query", "delta"}}, ctx));
  // The second search finds its content in the cache and never reaches the fetch. The entry is
  // keyed by path and exchange together.
  EXPECT_EQ(batches_.size(), 1u);
  EXPECT_TRUE(cache->Get({.FilePath = "a.go", .ExchangeID = "ex1"}));
  // Without the service's fetch, the documents are read directly.
  auto direct = std::make_shared<ToolContext>();
  direct->Timeline = timeline_;
  direct->SQLiteJournal = journal_;
  direct->CRDT = manager_;
  direct->ActiveEpisode = "main";
  auto r =
      NewRegistry(direct)->Execute(Context::Background(), "search_code", R"({"query": "delta"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->Data["results"].size(), 1u);
}

// Builds a match with the keys the tool writes, plus "nested", which the summary is expected to
// drop.
OrderedJson MatchObject(int i, std::string snippet, OrderedJson context) {
  OrderedJson m = OrderedJson::object();
  m["exchangeId"] = "ex" + std::to_string(i);
  m["filePath"] = "f.go";
  m["lineNumber"] = i;
  m["snippet"] = std::move(snippet);
  m["contextLines"] = std::move(context);
  m["timestamp"] = "";
  m["nested"] = OrderedJson::object();
  return m;
}

TEST(SummarizeSearchCodePayloadTest, ShrinksWhatTheModelIsShown) {
  OrderedJson data = OrderedJson::object();
  data["results"] = OrderedJson::array();
  OrderedJson context = OrderedJson::array();
  // Nine items with padding: more than the six that are kept, and each in need of trimming.
  for (int i = 0; i < 8; ++i) context.push_back("   line " + std::to_string(i) + "   ");
  context.push_back(7);
  for (int i = 0; i < 10; ++i) {
    data["results"].push_back(
        MatchObject(i, i == 0 ? "  " + std::string(500, 's') + "  " : "x", context));
  }
  data["stats"] = {{"filesSearched", 4}, {"matchesFound", 10}};
  OrderedJson shrunk = summarizeSearchCodePayload(data);
  ASSERT_EQ(shrunk["results"].size(), 6u);
  EXPECT_EQ(shrunk["stats"]["matchesFound"], 10);
  const OrderedJson& first = shrunk["results"][0];
  // The spaces go first and the cut follows, so 320 full bytes of text remain; the ellipsis comes
  // on top of them.
  EXPECT_EQ(first["snippet"], std::string(320, 's') + "…");
  EXPECT_THAT(first["contextLines"],
              ElementsAre("line 0", "line 1", "line 2", "line 3", "line 4", "line 5"));
  EXPECT_FALSE(first.contains("nested"));
  // A zero line number and an empty timestamp are kept as they are, unlike the empty snippet
  // further down, which counts as nothing.
  EXPECT_EQ(first["lineNumber"], 0);
  EXPECT_EQ(first["timestamp"], "");

  // Large matches stop the list once their total reaches 4096 bytes; the
  // one that reaches it stays.
  OrderedJson big = OrderedJson::object();
  big["results"] = OrderedJson::array();
  OrderedJson long_context = OrderedJson::array();
  for (int i = 0; i < 6; ++i) long_context.push_back(std::string(200, 'c'));
  for (int i = 0; i < 6; ++i)
    big["results"].push_back(MatchObject(i, std::string(400, 'b'), long_context));
  // Once cut, each match takes about 1,400 bytes of JSON: two make some 2,800, and the third
  // passes 4096 and ends the list.
  EXPECT_EQ(summarizeSearchCodePayload(big)["results"].size(), 3u);

  // Items that are not objects, or objects left empty, are skipped; results
  // that are no list drop the key.
  OrderedJson odd = OrderedJson::object();
  odd["results"] = OrderedJson::array({1, OrderedJson::object({{"snippet", ""}}), "x"});
  EXPECT_EQ(base::json::Encode(summarizeSearchCodePayload(odd)), R"({"results":[]})");
  odd["results"] = "not a list";
  EXPECT_EQ(base::json::Encode(summarizeSearchCodePayload(odd)), R"({})");
  // Data that is no object comes back unchanged.
  EXPECT_EQ(summarizeSearchCodePayload(OrderedJson("text")), OrderedJson("text"));
}

TEST(SummarizeSearchCodePayloadTest, CutsKeepWholeCharacters) {
  // 319 bytes and a two-byte character across the 320-byte cut.
  const std::string snippet = std::string(319, 'a') + "éé";
  OrderedJson data = OrderedJson::object();
  data["results"] = OrderedJson::array({OrderedJson::object({{"snippet", snippet}})});
  // The first "é" takes bytes 320 and 421 would be wrong to split: the cut moves back to 319 bytes
  // so that no half character is left.
  EXPECT_EQ(summarizeSearchCodePayload(data)["results"][0]["snippet"], std::string(319, 'a') + "…");
  // The same rule at 160 bytes: "ü" would straddle the cut and is left out whole. A line of spaces
  // is trimmed to an empty one but keeps its place.
  EXPECT_THAT(compactSearchCodeContext(OrderedJson::array({std::string(159, 'z') + "ü!", "   "})),
              ElementsAre(std::string(159, 'z') + "…", ""));
  EXPECT_TRUE(compactSearchCodeContext(OrderedJson("x")).empty());
  EXPECT_TRUE(compactSearchCodeContext(OrderedJson::array()).empty());
}

}  // namespace
}  // namespace quirn::ask
