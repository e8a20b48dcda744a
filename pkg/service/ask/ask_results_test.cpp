/*
 * Tests the mapping of model items to results, the fallback listing and the text rules beneath
 * them. The mapping tests run the real tool registry over an in-memory timeline, whose call
 * counter shows when a lookup happened and when the map already had the entry. Entry builds
 * well-filled entries with recognisable texts, while the derivation tests start from nearly empty
 * ones so that the order of the sources shows.
 */
#include "pkg/service/ask/ask_results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "pkg/base/json.h"
#include "pkg/service/ask/tool.h"

namespace quirn::service {
namespace {

using base::Context;
using ::testing::ElementsAre;
using types::TimelineEntry;

base::Time At(const char* text) { return *base::ParseRFC3339(text); }

// The reply is padded with spaces so tests can tell a trimmed copy from a raw one, and the half
// second shows whether fractions survive. The second file leaves its version and line counts to
// their defaults, which the JSON expectation shows as 0.
TimelineEntry Entry(std::string id, std::string type = "exchange") {
  TimelineEntry e;
  e.Type = std::move(type);
  e.ExchangeID = std::move(id);
  e.SessionID = "s1";
  e.Timestamp = At("2025-03-01T10:00:00.5Z");
  e.UserPrompt = "prompt of " + e.ExchangeID;
  e.AgentReply = "  reply of " + e.ExchangeID + "  ";
  e.FileChanges = std::vector<types::FileChange>{
      {.FilePath = "a.go", .ChangeType = "modify", .Version = 3, .LinesAdded = 2},
      {.FilePath = "b.go", .ChangeType = "create"}};
  return e;
}

// A timeline of its own behind the real fetch_decision.
class TableTimeline final : public types::Timeline {
 public:
  // Ignores the request and returns the whole table. A lookup of "nowhere" therefore also receives
  // "far", and the expected miss relies on fetch_decision comparing ids.
  Result<types::TimelineResponse> GetTimeline(const Context&,
                                              const types::TimelineRequest&) override {
    std::lock_guard lock(mu);
    ++calls;
    types::TimelineResponse r;
    r.Entries = entries;
    return r;
  }
  std::mutex mu;
  std::vector<TimelineEntry> entries;
  int calls = 0;
};

// The registry's context holds the same timeline object, so a test can set entries after
// construction and read the call count later.
struct Mapping {
  std::shared_ptr<TableTimeline> timeline = std::make_shared<TableTimeline>();
  std::shared_ptr<ask::Registry> registry;
  Mapping() {
    auto ctx = std::make_shared<ask::ToolContext>();
    ctx->Timeline = timeline;
    registry = ask::NewRegistry(ctx);
  }
};

// `seen` is shared by the four calls, so an entry fetched by one stays available to the next.
TEST(MapToolResultsTest, LimitsResolvesAndCountsHasMore) {
  Mapping m;
  m.timeline->entries = {Entry("far")};
  DecisionsSeen seen = {{"a", Entry("a")}, {"b", Entry("b")}, {"c", Entry("c")}};
  std::vector<askClaudeResult> three = {
      {.ExchangeID = "a"}, {.ExchangeID = "b"}, {.ExchangeID = "c"}};
  auto [two, more] = mapToolResults(Context::Background(), *m.registry, three, seen, {}, 2);
  EXPECT_EQ(two.size(), 2u);
  EXPECT_TRUE(more);

  std::vector<askClaudeResult> one_unknown = {
      {.ExchangeID = "a"}, {.ExchangeID = "nowhere"}, {.ExchangeID = "b"}};
  // "nowhere" is looked up and dropped, leaving a and b, and 3 items do not exceed the limit of 3.
  auto [kept, more2] = mapToolResults(Context::Background(), *m.registry, one_unknown, seen, {}, 3);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FALSE(more2);
  EXPECT_EQ(kept[1].ExchangeID, "b");

  // An id no tool returned is fetched, kept, and cited twice gives two.
  std::vector<askClaudeResult> far = {{.ExchangeID = "far", .Title = "  Own title  "},
                                      {.ExchangeID = "far", .Title = "   "}};
  // The first item fetches "far" and stores it, so the second finds it in the map. A title of
  // blanks falls back to the entry's prompt.
  auto [fetched, more3] = mapToolResults(Context::Background(), *m.registry, far, seen, {}, 10);
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_FALSE(more3);
  EXPECT_EQ(fetched[0].Title, "Own title");
  EXPECT_EQ(fetched[1].Title, "prompt of far");
  EXPECT_TRUE(seen.contains("far"));
  EXPECT_EQ(m.timeline->calls, 2);  // "nowhere" once, "far" once

  auto [none, more4] = mapToolResults(Context::Background(), *m.registry, {}, seen, {}, 10);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(more4);
}

TEST(MapToolResultsTest, BuildsEachResultFromTheEntryAndTheItem) {
  Mapping m;
  DecisionsSeen seen = {{"a", Entry("a")}};
  CodeMatchesSeen matches = {
      {"a", {AskCodeMatch{.FilePath = "a.go", .LineNumber = 4, .Snippet = "x := 1"}}}};
  // Two items cite one entry: the first supplies a summary, the second an answer, and each blank
  // text falls back to the entry.
  std::vector<askClaudeResult> items = {
      {.ExchangeID = "a", .Summary = " short ", .Answer = "", .Confidence = "  HIGH "},
      {.ExchangeID = "a", .Summary = "", .Answer = " own answer ", .Confidence = "certain"},
  };
  auto [results, more] =
      mapToolResults(Context::Background(), *m.registry, items, seen, matches, 10);
  ASSERT_EQ(results.size(), 2u);
  const AskResult& r = results[0];
  EXPECT_EQ(r.Type, "exchange");
  EXPECT_EQ(r.SessionID, "s1");
  EXPECT_EQ(r.Summary, "short");
  EXPECT_EQ(r.AgentReply, "reply of a");
  EXPECT_EQ(r.UserPrompt, "prompt of a");
  EXPECT_DOUBLE_EQ(r.Score, 0.9);
  ASSERT_EQ(r.CodeMatches.size(), 1u);
  EXPECT_EQ(r.CodeMatches[0].LineNumber, 4);
  // Pins key names and order as well as values: the file keys are capitalised while the others are
  // camel case, and zero counts are still written.
  EXPECT_EQ(
      base::json::Encode(ToJson(r)),
      R"({"type":"exchange","exchangeId":"a","sessionId":"s1",)"
      R"("timestamp":"2025-03-01T10:00:00.5Z","title":"prompt of a","summary":"short",)"
      R"("agentReply":"reply of a","userPrompt":"prompt of a","files":[{"FilePath":"a.go",)"
      R"("ChangeType":"modify","Version":3,"LinesAdded":2,"LinesRemoved":0},{"FilePath":)"
      R"("b.go","ChangeType":"create","Version":0,"LinesAdded":0,"LinesRemoved":0}],)"
      R"("score":0.9,"codeMatches":[{"filePath":"a.go","lineNumber":4,"snippet":"x := 1"}]})");
  EXPECT_EQ(results[1].Summary, "reply of a");
  EXPECT_EQ(results[1].AgentReply, "own answer");
  EXPECT_EQ(results[1].Score, 0);
  EXPECT_FALSE(ToJson(results[1]).contains("score"));
}

TEST(ScoreFromConfidenceTest, KnownWordsOnly) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {{" HIGH ", 0.9}, {"medium", 0.6}, {"Low", 0.3}, {"certain", 0}, {"", 0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(scoreFromConfidence(c.text), c.want) << c.text;
}

TEST(DeriveAskTextTest, TitlesAndSummaries) {
  auto bare = [](std::string type, base::Time at) {
    TimelineEntry e;
    e.Type = std::move(type);
    e.Timestamp = at;
    return e;
  };
  // The fraction .9 is dropped, not rounded up.
  TimelineEntry manual = bare("manual", At("2025-03-01T10:00:00.9Z"));
  EXPECT_EQ(deriveAskTitle(manual), "manual decision @ 2025-03-01T10:00:00Z");
  EXPECT_EQ(deriveAskSummary(manual), "");
  TimelineEntry nothing = bare("snapshot", base::kZeroTime);
  EXPECT_EQ(deriveAskTitle(nothing), "snapshot");
  EXPECT_EQ(deriveAskSummary(nothing), "");

  TimelineEntry reply = bare("exchange", base::kZeroTime);
  reply.AgentReply = std::string(130, 'r');
  EXPECT_EQ(deriveAskTitle(reply), std::string(120, 'r') + "…");
  // After trimming, 117 letters and a space make 118 bytes, and the first "€" takes bytes 119 to
  // 121. The cut at 120 backs up to 118, then the trailing space goes too. The whole text is 129
  // bytes, so the summary's limit of 240 leaves it uncut.
  reply.AgentReply = "  " + std::string(117, 'w') + " €€ tail";  // the cut falls inside "€"
  EXPECT_EQ(deriveAskTitle(reply), std::string(117, 'w') + "…");
  EXPECT_EQ(deriveAskSummary(reply), std::string(117, 'w') + " €€ tail");

  TimelineEntry carded = bare("session", base::kZeroTime);
  auto card = std::make_shared<enrichment::DecisionEnrichment>();
  card->Intent = "card intent";
  card->Impact = "card impact";
  carded.Enrichment = card;
  EXPECT_EQ(deriveAskTitle(carded), "card intent");
  EXPECT_EQ(deriveAskSummary(carded), "card intent");
  carded.Impact.Summary = "impact";
  carded.InferredIntent = "inferred";
  EXPECT_EQ(deriveAskSummary(carded), "inferred");
}

// A limit of 0 or less gives an empty string with no ellipsis. "ab€" is 5 bytes long, so 4 cuts
// before the "€" and 5 keeps it.
TEST(TruncateTest, CutsAtWholeCharacters) {
  struct Case {
    std::string text;
    int64_t n;
    std::string want;
  } cases[] = {
      {std::string(130, 'x'), 120, std::string(120, 'x') + "…"},
      {" short ", 120, "short"},
      {"abc", 0, ""},
      {"abc", -1, ""},
      {"abcd  efgh", 6, "abcd…"},  // trimmed again after the cut
      {"ab€", 4, "ab…"},
      {"ab€", 5, "ab€"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate(c.text, c.n), c.want) << c.text;
}

TEST(FallbackResultsTest, ListsEntriesWithEitherAnswer) {
  std::vector<TimelineEntry> entries = {Entry("a"), Entry("b"), Entry("c")};
  AskResponse plain = fallbackResults(entries, 2, std::nullopt, {}, "main", "API");
  EXPECT_EQ(plain.Answer, "Showing recent decisions due to limited AI assistance.");
  ASSERT_EQ(plain.Results.size(), 2u);
  EXPECT_TRUE(plain.HasMore);
  EXPECT_EQ(plain.Episode, "main");
  EXPECT_EQ(plain.Mode, "API");
  EXPECT_EQ(plain.Results[0].Title, "prompt of a");
  EXPECT_EQ(plain.Results[0].Summary, "reply of a");
  EXPECT_EQ(plain.Results[0].AgentReply, "  reply of a  ");  // untrimmed
  EXPECT_EQ(plain.Results[0].Score, 0);
  EXPECT_EQ(plain.Results[0].Files.size(), 2u);

  // A limit above the three entries returns them all with no more to come, and the error's message
  // appears in the answer.
  AskResponse failed = fallbackResults(entries, 10, Error("boom"),
                                       {ToolTrace{.Step = 1, .Tool = "fallback"}}, "main", "CLI");
  EXPECT_EQ(failed.Answer,
            "Claude assistance unavailable (boom). Showing recent decisions instead.");
  EXPECT_EQ(failed.Results.size(), 3u);
  EXPECT_FALSE(failed.HasMore);
  ASSERT_EQ(failed.Traces.size(), 1u);
}

}  // namespace
}  // namespace quirn::service
