/*
 * Runs the Ask tools through their registry and checks the arguments they accept, the timeline
 * requests they send, and the exact JSON, summaries and error texts they return. Most tests build
 * entries by hand, put them behind a FakeTimeline with Over, send raw JSON with ToolRun::Call, and
 * then read the result or the recorded requests. Because calls pass through the registry, expected
 * errors carry its "tool ... failed: " prefix. RealTimelineTest replaces the fake with the real
 * timeline service over stored documents and a SQLite journal. A few helpers in tools_internal are
 * also called directly, for boundary values that are awkward to reach through a tool.
 */
#include "pkg/service/ask/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/crdt/manager_test_fixture.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/service/ask/conventions.h"
#include "pkg/service/ask/testing_for_test.h"
#include "pkg/service/timeline/timeline_service.h"

namespace quirn::ask {
namespace {

using base::Context;
using base::json::Json;
using base::json::OrderedJson;
using testing::At;
using testing::Card;
using testing::ContextOver;
using ::testing::ElementsAre;
using testing::Exchange;
using testing::FakeTimeline;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using types::TimelineEntry;

// `n` exchanges a minute apart, the newest first.
std::vector<TimelineEntry> Exchanges(int n) {
  // The number in an id is also its minute offset, so a higher number is newer: Exchanges(40) runs
  // from ex-40 down to ex-1. The base second is 2025-02-19T21:20:00Z, so those 40 entries end at
  // 22:00 and stay within one UTC day, which the date and histogram expectations rely on.
  std::vector<TimelineEntry> entries;
  for (int i = 0; i < n; ++i) {
    const int minute = n - i;
    entries.push_back(Exchange("ex-" + std::to_string(minute),
                               base::FromUnixSeconds(1'740'000'000 + 60 * minute),
                               "prompt " + std::to_string(minute)));
  }
  return entries;
}

// Keeps the fake next to the registry built over it, so that a test can make the timeline fail or
// read the recorded requests after a call.
struct ToolRun {
  std::shared_ptr<FakeTimeline> timeline;
  std::shared_ptr<Registry> registry;
  Result<std::optional<ToolResult>> Call(const std::string& tool, std::string_view args) {
    return registry->Execute(Context::Background(), tool, args);
  }
};

// The registry's context shares ownership of the same fake, so a FailWith issued after this
// returns still affects later calls.
ToolRun Over(std::vector<TimelineEntry> entries) {
  ToolRun run;
  run.timeline = std::make_shared<FakeTimeline>(std::move(entries));
  run.registry = NewRegistry(ContextOver(run.timeline));
  return run;
}

// Gives an empty text on success, so comparing it with an expected message also fails when the
// call unexpectedly succeeds.
std::string ErrorText(const Result<std::optional<ToolResult>>& r) {
  return r ? "" : r.error().message();
}

// Argument names match in any letter case, unknown names are ignored, and null counts as absent.
// Empty text works as no arguments for the tools whose arguments are optional, while
// fetch_decision rejects it as invalid JSON and reports a missing id for null and {}. A value of
// the wrong type is an error that names the path to it, such as "filters: tags: not a list of
// texts".
TEST(ToolArgumentsTest, EveryToolDecodesTheSameWay) {
  std::vector<TimelineEntry> entries = Exchanges(40);
  // Only this entry, ex-40, changes a file, which is why the list_files rows expect exactly one.
  entries[0].FileChanges.emplace().push_back({.FilePath = "main.go", .ChangeType = "create"});
  struct Case {
    const char* tool;
    const char* args;
    const char* want_error;  // empty: success
    const char* want_summary;
  } cases[] = {
      {"search_decisions", R"({"LIMIT": 5})", "", "returned 5 decision(s)"},
      {"search_decisions", R"({"limit": 5, "Limit": 7})", "", "returned 5 decision(s)"},
      {"search_decisions", R"({"limit": "5"})",
       "invalid search_decisions arguments: limit: not an integer", ""},
      {"search_decisions", R"({"filters": {"tags": "api"}})",
       "invalid search_decisions arguments: filters: tags: not a list of texts", ""},
      {"search_decisions", R"({"filters": []})",
       "invalid search_decisions arguments: filters: not an object", ""},
      {"search_decisions", "null", "", "returned 10 decision(s)"},
      {"search_decisions", R"({"limit": null, "other": [1, 2]})", "", "returned 10 decision(s)"},
      {"search_decisions", "", "", "returned 10 decision(s)"},
      {"search_decisions", "not json", "invalid search_decisions arguments: ", ""},
      {"search_decisions", "[1]", "invalid search_decisions arguments: ", ""},
      {"get_stats", R"({"TYPE": "timeline"})", "",
       "timeline histogram with 1 days and 40 decisions"},
      {"get_stats", "", "", "40 total decisions from 2025-02-19 to 2025-02-19"},
      {"get_stats", "null", "", "40 total decisions from 2025-02-19 to 2025-02-19"},
      {"get_stats", R"({"type": 1})", "invalid get_stats arguments: type: not a text", ""},
      {"list_files", R"({"Pattern": "*.go"})", "", "returned 1 file(s) matching pattern \"*.go\""},
      {"list_files", "", "", "returned 1 file(s)"},
      {"list_files", R"({"includeStats": "yes"})",
       "invalid list_files arguments: includeStats: not a flag", ""},
      {"fetch_decision", R"({"EXCHANGEID": "ex-40"})", "", "fetched decision ex-40 (prompt 40)"},
      {"fetch_decision", "", "invalid fetch_decision arguments: ", ""},
      {"fetch_decision", "null", "fetch_decision requires exchangeId", ""},
      {"fetch_decision", "{}", "fetch_decision requires exchangeId", ""},
      {"fetch_decision", R"({"exchangeId": 7})",
       "invalid fetch_decision arguments: exchangeId: not a text", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    // A new registry and timeline for each row keep one call from influencing the next.
    ToolRun run = Over(entries);
    auto r = run.Call(c.tool, c.args);
    const std::string want_error = c.want_error;
    if (!want_error.empty()) {
      ASSERT_FALSE(r);
      // Only the start is compared, because for malformed JSON the rows leave out whatever detail
      // follows "arguments: ".
      EXPECT_THAT(r.error().message(),
                  StartsWith("tool " + std::string(c.tool) + " failed: " + want_error));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->Summary, c.want_summary);
  }
}

// The tool asks the timeline for three times the wanted number, so that later filtering has
// entries to spare: the default 10 requests 30, and 20 requests 60. Zero and negative limits fall
// back to the default. For the largest int64 the request stays at that maximum instead of
// overflowing, and the 100 existing entries come back.
TEST(SearchDecisionsTest, LimitAndFiltersShapeTheTimelineRequest) {
  struct Case {
    const char* args;
    int64_t want_request_limit;
    size_t want_results;
    const char* want_agent;
  } cases[] = {
      {"{}", 30, 10, ""},
      {R"({"limit": 0})", 30, 10, ""},
      {R"({"limit": -1})", 30, 10, ""},
      {R"({"limit": 20})", 60, 20, ""},
      {R"({"limit": 9223372036854775807})", 9223372036854775807, 100, ""},
      {R"({"filters": {"agentTypes": ["claude"]}})", 30, 10, "claude"},
      {R"({"filters": {"agentTypes": ["claude", "cursor"]}})", 30, 10, ""},
      {R"({"filters": {"agentTypes": []}})", 30, 10, ""},
  };
  // The request has a single AgentType field, so one wanted agent is passed on to the timeline,
  // while none or several leave the field empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun run = Over(Exchanges(100));
    auto r = run.Call("search_decisions", c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->Entries.size(), c.want_results);
    EXPECT_EQ((*r)->Data["results"].size(), c.want_results);
    auto requests = run.timeline->requests();
    // Exactly one request per call; the tool does not page for more.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Limit, c.want_request_limit);
    EXPECT_TRUE(requests[0].IncludeManual);
    EXPECT_EQ(requests[0].AgentType, c.want_agent);
    EXPECT_EQ(requests[0].ViewMode, "flat");
  }
}

TEST(SearchDecisionsTest, TimeBoundsAreParsedOrDropped) {
  // The fake ignores time bounds, so this test looks at the recorded requests and not at the
  // results.
  ToolRun run = Over(Exchanges(3));
  ASSERT_TRUE(run.Call("search_decisions",
                       R"({"filters": {"since": "yesterday", "until": "2025-03-01T10:00:00Z"}})"));
  ASSERT_TRUE(
      run.Call("search_decisions", R"({"filters": {"since": "2025-02-01T00:00:00+02:00"}})"));
  auto requests = run.timeline->requests();
  ASSERT_EQ(requests.size(), 2u);
  // "yesterday" does not parse, yet the call succeeds: the bad bound becomes the zero time, and
  // the valid one beside it is kept.
  EXPECT_TRUE(base::IsZero(requests[0].Since));
  EXPECT_EQ(requests[0].Until, At("2025-03-01T10:00:00Z"));
  // The offset is applied: midnight at +02:00 is 22:00 UTC on the day before.
  EXPECT_EQ(requests[1].Since, At("2025-01-31T22:00:00Z"));
  EXPECT_TRUE(base::IsZero(requests[1].Until));
}

TEST(SearchDecisionsTest, TagsNarrowToCardsUnderCaseFolding) {
  std::vector<TimelineEntry> entries = Exchanges(4);
  // A card without tags must be filtered out just like an entry with no card.
  entries[0].Enrichment = Card("no tags");
  // The wanted tag is second in the list, so a match on the first tag alone would miss it.
  entries[1].Enrichment = Card("api", {"ui", "api"});
  entries[2].Enrichment = Card("straße", {"STRASSE"});
  // entries[3] has no card at all.
  ToolRun run = Over(entries);
  auto api = run.Call("search_decisions", R"({"filters": {"tags": ["API"]}})");
  ASSERT_TRUE(api);
  ASSERT_EQ((*api)->Entries.size(), 1u);
  EXPECT_EQ((*api)->Entries[0].ExchangeID, entries[1].ExchangeID);
  // Full case folding turns ß into ss, so "straße" equals "STRASSE"; plain lower-casing would not
  // match them. One matching tag is enough, as "none" belongs to no card.
  auto folded = run.Call("search_decisions", R"({"filters": {"tags": ["straße", "none"]}})");
  ASSERT_TRUE(folded);
  ASSERT_EQ((*folded)->Entries.size(), 1u);
  EXPECT_EQ((*folded)->Entries[0].ExchangeID, entries[2].ExchangeID);
}

TEST(SearchDecisionsTest, ResultsAreNewestFirstAndIgnoreTheQueryText) {
  std::vector<TimelineEntry> entries = Exchanges(5);
  // The fake now returns ex-2, ex-4, ex-3, ex-5, ex-1. Cutting to three before sorting would lose
  // ex-5, so the expected ids prove that the sort comes first.
  std::swap(entries[0], entries[3]);  // the timeline's order is not trusted
  ToolRun run = Over(entries);
  auto a = run.Call("search_decisions", R"({"query": "auth", "limit": 3})");
  auto b = run.Call("search_decisions", R"({"query": "something else entirely", "limit": 3})");
  ASSERT_TRUE(a && b);
  std::vector<std::string> ids_a, ids_b;
  for (const auto& e : (*a)->Entries) ids_a.push_back(e.ExchangeID);
  for (const auto& e : (*b)->Entries) ids_b.push_back(e.ExchangeID);
  EXPECT_THAT(ids_a, ElementsAre("ex-5", "ex-4", "ex-3"));
  // The query changes only the summary text; it neither filters nor ranks.
  EXPECT_EQ(ids_a, ids_b);
  EXPECT_EQ((*a)->Summary, "returned 3 decision(s) for query \"auth\"");
  EXPECT_EQ((*b)->Summary, "returned 3 decision(s) for query \"something else entirely\"");
}

TEST(SearchDecisionsTest, TitlesAndSummariesFollowTheirRules) {
  const base::Time at = At("2025-03-01T10:00:00.75Z");
  // Builds an exchange with no prompt and no agent, then lets the row fill in just the fields it
  // is about.
  auto with = [&](auto edit) {
    TimelineEntry e = Exchange("ex", at);
    e.AgentType = "";
    edit(e);
    return e;
  };
  const std::string reply121(121, 'r');
  // The text is 124 bytes long: over the 120 bytes of a reply title but under the 240 of a
  // summary, so the title is cut while the summary keeps it whole.
  const std::string reply241(241, 's');
  // 118 ASCII bytes and a three-byte character across the 120-byte cut.
  const std::string wide = std::string(118, 'w') + "€€";
  // A null want_title skips the title check in the loop; the long replies have theirs checked
  // through DeriveTitle or not at all. The rows without a prompt or reply show the fallbacks. A
  // card's intent serves both texts, but its impact serves only the summary, so the last row's
  // title falls back to the entry type, "exchange".
  struct Case {
    TimelineEntry entry;
    const char* want_title;
    std::string want_summary;
  } cases[] = {
      {with([](TimelineEntry& e) {
         e.UserPrompt = "Add login";
         e.AgentReply = "done";
       }),
       "Add login", "done"},
      {with([&](TimelineEntry& e) { e.AgentReply = reply121; }), nullptr, reply121},
      {with([&](TimelineEntry& e) { e.AgentReply = reply241; }), nullptr,
       std::string(240, 's') + "…"},
      {with([&](TimelineEntry& e) { e.AgentReply = wide; }), nullptr, wide},
      {with([](TimelineEntry& e) { e.Type = "session"; }), "session", ""},
      {with([](TimelineEntry& e) {
         e.Type = "session";
         e.Impact.Summary = "3 files";
       }),
       "3 files", "3 files"},
      {with([](TimelineEntry& e) {
         e.Type = "manual";
         e.InferredIntent = "tidy";
       }),
       "tidy", "tidy"},
      {with([](TimelineEntry& e) {
         e.Type = "manual";
         auto card = std::make_shared<enrichment::DecisionEnrichment>();
         card->Intent = "card intent";
         card->Impact = "card impact";
         e.Enrichment = card;
       }),
       "card intent", "card intent"},
      {with([](TimelineEntry& e) {
         auto card = std::make_shared<enrichment::DecisionEnrichment>();
         card->Impact = "card impact";
         e.Enrichment = card;
       }),
       "exchange", "card impact"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.want_summary);
    // Each timeline holds a single entry, so results[0] is the entry of the row.
    ToolRun run = Over({c.entry});
    auto r = run.Call("search_decisions", "");
    ASSERT_TRUE(r);
    const OrderedJson& result = (*r)->Data["results"][0];
    // The keys are collected in order because their order in the JSON is part of what is checked,
    // not only their presence.
    std::vector<std::string> keys;
    for (const auto& [k, v] : result.items()) keys.push_back(k);
    EXPECT_THAT(keys,
                ElementsAre("exchangeId", "sessionId", "title", "summary", "timestamp", "files"));
    EXPECT_EQ(result["summary"], c.want_summary);
    // The entry's time ends in .75 seconds; the fraction is dropped, not rounded up.
    EXPECT_EQ(result["timestamp"], "2025-03-01T10:00:00Z");
    EXPECT_TRUE(result["files"].is_null());
    if (c.want_title != nullptr) {
      EXPECT_EQ(result["title"], c.want_title);
    }
  }
  // Reply titles: 120 bytes, never part of a character, then "…".
  EXPECT_EQ(DeriveTitle(cases[1].entry), std::string(120, 'r') + "…");
  // The 120-byte limit falls inside the first €, which fills bytes 119 to 121, so the cut moves
  // back to 118.
  EXPECT_EQ(DeriveTitle(cases[3].entry), std::string(118, 'w') + "…");
  // The same rule at the summary's limit: é fills bytes 240 and 241 of 242, so keeping 240 would
  // split it and the text stops at 239.
  EXPECT_EQ(tools_internal::decisionSummary(
                with([](TimelineEntry& e) { e.AgentReply = std::string(239, 'x') + "é!"; })),
            std::string(239, 'x') + "…");
}

TEST(SearchDecisionsTest, FilesAreDistinctPathsInFirstSeenOrder) {
  // The repeated path and the empty one must both disappear, and b.go must stay ahead of a.go,
  // which rules out sorting by name.
  TimelineEntry e = Exchange("ex", At("2025-03-01T10:00:00Z"), "p", {"b.go", "a.go", "b.go", ""});
  ToolRun run = Over({e});
  auto r = run.Call("search_decisions", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(base::json::Encode((*r)->Data),
            R"({"results":[{"exchangeId":"ex","sessionId":"sess-1",)"
            R"("title":"p","summary":"","timestamp":)"
            R"("2025-03-01T10:00:00Z","files":["b.go","a.go"]}]})");
}

TEST(SearchDecisionsTest, ATimelineFailureFailsTheCall) {
  ToolRun run = Over({});
  run.timeline->FailWith("failed to fetch exchanges: boom");
  // The message gains one prefix from the tool, "timeline query failed: ", and one from the
  // registry, "tool search_decisions failed: ".
  EXPECT_EQ(ErrorText(run.Call("search_decisions", "")),
            "tool search_decisions failed: timeline query failed: failed to fetch exchanges: boom");
  // A timeline without entries is a success, with an empty array where a null could have been.
  auto empty = Over({}).Call("search_decisions", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::json::Encode((*empty)->Data), R"({"results":[]})");
  EXPECT_EQ((*empty)->Summary, "returned 0 decision(s)");
}

TEST(FetchDecisionTest, ReturnsOneDecisionInFull) {
  // The id has 13 bytes. The summary keeps the first 8, "ex_1_a1b", and adds "…", while the data
  // carries the id in full.
  TimelineEntry plain = Exchange("ex_1_a1b2c3d4", At("2025-03-01T10:00:00Z"), "Add <auth>");
  plain.AgentReply = "ok";
  plain.Impact = {.FilesCreated = 1, .LinesAdded = 4, .Summary = "one file"};
  // With no prompt, the title in the summary has to come from the card. The path given twice must
  // be listed once.
  TimelineEntry carded = Exchange("short", At("2025-03-01T09:00:00Z"), "", {"a.go", "a.go"});
  carded.Enrichment = Card("Card title", {"api"});
  ToolRun run = Over({plain, carded, Exchange("€€€", At("2025-03-01T08:00:00Z"), "wide")});

  auto r = run.Call("fetch_decision", R"({"exchangeId": "ex_1_a1b2c3d4"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->Summary, "fetched decision ex_1_a1b… (Add <auth>)");
  ASSERT_EQ((*r)->Entries.size(), 1u);
  EXPECT_EQ(base::json::Encode((*r)->Data),
            R"({"agentReply":"ok","exchangeId":"ex_1_a1b2c3d4","files":null,"impact":)"
            R"({"FilesCreated":1,"FilesModified":0,"FilesDeleted":0,"LinesAdded":4,)"
            R"("LinesRemoved":0,"Summary":"one file"},"inferredIntent":"","sessionId":"sess-1",)"
            R"("timestamp":"2025-03-01T10:00:00Z","userPrompt":"Add \u003cauth\u003e"})");

  auto c = run.Call("fetch_decision", R"({"exchangeId": "short"})");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Summary, "fetched decision short (Card title)");
  EXPECT_EQ((*c)->Data["enrichment"]["title"], "Card title");
  EXPECT_EQ((*c)->Data["files"], OrderedJson::array({"a.go"}));

  // Nine bytes: the cut keeps the two whole characters.
  auto wide = run.Call("fetch_decision", R"({"exchangeId": "€€€"})");
  ASSERT_TRUE(wide);
  EXPECT_EQ((*wide)->Summary, "fetched decision €€… (wide)");

  auto requests = run.timeline->requests();
  ASSERT_FALSE(requests.empty());
  // Ids are looked up only among the entries this request returns, so an entry beyond the newest
  // 300 would be reported as not found.
  EXPECT_EQ(requests[0].Limit, 300);
  EXPECT_TRUE(requests[0].IncludeManual);

  // A blank id is neither trimmed nor taken as missing: it is looked up as it stands, hence the
  // three spaces in the message.
  EXPECT_EQ(ErrorText(run.Call("fetch_decision", R"({"exchangeId": " "})")),
            "tool fetch_decision failed: exchange   not found");
  // Unlike argument names, ids are compared with their letter case, so "SHORT" does not find
  // "short".
  EXPECT_EQ(ErrorText(run.Call("fetch_decision", R"({"exchangeId": "SHORT"})")),
            "tool fetch_decision failed: exchange SHORT not found");
}

// The real timeline over real documents and a real journal, with one of the
// two sessions summarised.
class RealTimelineTest : public crdt::testing::ManagerTestFixture {
 protected:
  RealTimelineTest() : ManagerTestFixture("ask-tools-") {}
  void SetUp() override {
    // The base set-up comes first, and the journal is then opened at a path below its root_.
    ManagerTestFixture::SetUp();
    journal_ = journal::NewSQLiteJournal(root_ + "/.quirn/journal.db").value();
  }
  void TearDown() override {
    // The journal is closed before the base fixture is torn down, because its file lives under
    // root_. The pointer is still null when SetUp failed before opening it.
    if (journal_) (void)journal_->Close(Context::Background());
    ManagerTestFixture::TearDown();
  }
  void Save(const std::string& path, const std::string& exchange, const std::string& session,
            base::Time at, const std::string& change = "create") {
    crdt::FileChange c;
    c.FilePath = path;
    c.ExchangeID = exchange;
    c.SessionID = session;
    c.ChangeType = change;
    c.AgentType = "claude";
    // Path and time go into the content so that two saves of the same file differ.
    c.Content = path + " at " + base::FormatRFC3339(at);
    c.Timestamp = at;
    c.UserPrompt = "prompt of " + exchange;
    // A failed ASSERT leaves only this helper, not the calling test, which then carries on without
    // the document.
    ASSERT_TRUE(manager_->SaveFileChangeToEpisode(Context::Background(), "main", c));
  }
  // The card as the enrichment service stores it.
  void StoreCard(const std::string& exchange, const std::string& session, const std::string& title,
                 const std::string& tag) {
    journal::Entry e;
    e.ID = "enrich_" + exchange;
    e.Timestamp = At("2025-03-01T13:00:00Z");
    e.Source = "enrichment_service";
    e.Type = std::string(journal::kTypeDecisionEnrichment);
    e.ExchangeID = exchange;
    e.SessionID = session;
    // The JSON is joined from plain text with no escaping, so ids, titles and tags passed in must
    // not contain quotes or backslashes.
    e.Payload = R"({"enrichment":{"tags":[")" + tag + R"("],"title":")" + title +
                R"("},"exchangeId":")" + exchange + R"("})";
    ASSERT_TRUE(journal_->Append(Context::Background(), e));
  }
  std::shared_ptr<journal::SQLiteJournal> journal_;
};

class OneSummary final : public enrichment::SessionReader {
 public:
  Result<enrichment::SessionEnrichment> GetSessionEnrichment(const Context&,
                                                             const std::string& id) override {
    // Any other session is reported as not found, which is how the test gets a session without a
    // summary.
    if (id != summary.SessionID) return Fail(enrichment::ErrSessionNotFound);
    return summary;
  }
  Result<std::vector<enrichment::SessionEnrichment>> ListSessions(
      const Context&, const enrichment::SessionFilter&) override {
    // The filter is ignored; the one summary is returned whatever was asked.
    return std::vector{summary};
  }
  enrichment::SessionEnrichment summary;
};

// Session s1 has a summary and "lone" has none. The tools must still see single exchanges with
// their own cards in both, and not one entry standing for the summarised session.
TEST_F(RealTimelineTest, ToolsSeeExchangesAndCardsOfSummarisedSessions) {
  Save("src/a.go", "s1:0", "s1", At("2025-03-01T10:00:00Z"));
  Save("src/b.py", "lone:0", "lone", At("2025-03-01T11:00:00Z"));
  // A second change to src/a.go, from another session and with no card, makes that file the most
  // recently changed one.
  Save("src/a.go", "lone:1", "lone", At("2025-03-01T12:00:00Z"), "modify");
  StoreCard("s1:0", "s1", "Add the parser", "parsing");
  StoreCard("lone:0", "lone", "Add the script", "tooling");
  auto sessions = std::make_shared<OneSummary>();
  sessions->summary.SessionID = "s1";
  sessions->summary.Title = "the first session";
  sessions->summary.StartedAt = At("2025-03-01T10:00:00Z");
  sessions->summary.LastExchangeAt = At("2025-03-01T10:00:00Z");
  // Links the summary to the exchange saved above.
  sessions->summary.ExchangeIDs = std::vector<std::string>{"s1:0"};
  auto timeline = std::make_shared<service::TimelineService>(manager_, journal_, sessions, "main");
  auto registry = NewRegistry(ContextOver(timeline));

  // One exchange from each session, so that the summarised and the unsummarised case go through
  // the same checks.
  for (const auto& [id, file, title] : {std::tuple{"s1:0", "src/a.go", "Add the parser"},
                                        std::tuple{"lone:0", "src/b.py", "Add the script"}}) {
    SCOPED_TRACE(id);
    auto one = registry->Execute(Context::Background(), "fetch_decision",
                                 std::string(R"({"exchangeId": ")") + id + R"("})");
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ((*one)->Data["files"], OrderedJson::array({file}));
    EXPECT_EQ((*one)->Data["enrichment"]["title"], title);
  }

  auto files = registry->Execute(Context::Background(), "list_files", R"({"includeStats": true})");
  ASSERT_TRUE(files);
  // Three saves touched two paths. src/a.go leads because its 12:00 change is later than the 11:00
  // change of src/b.py, and its last exchange is lone:1 although s1:0 created it.
  ASSERT_EQ((*files)->Data["files"].size(), 2u);
  EXPECT_EQ((*files)->Data["files"][0]["path"], "src/a.go");
  EXPECT_EQ((*files)->Data["files"][0]["lastExchangeId"], "lone:1");

  auto found = registry->Execute(Context::Background(), "search_decisions", "{}");
  ASSERT_TRUE(found);
  std::vector<std::string> ids;
  for (const TimelineEntry& e : (*found)->Entries) ids.push_back(e.ExchangeID);
  EXPECT_THAT(ids, ElementsAre("lone:1", "lone:0", "s1:0"));
  // "Parsing" matches the stored tag "parsing", so the card's tags made it from the journal
  // through the timeline to the filter.
  auto tagged = registry->Execute(Context::Background(), "search_decisions",
                                  R"({"filters": {"tags": ["Parsing"]}})");
  ASSERT_TRUE(tagged);
  ASSERT_EQ((*tagged)->Entries.size(), 1u);
  EXPECT_EQ((*tagged)->Entries[0].ExchangeID, "s1:0");

  auto stats = registry->Execute(Context::Background(), "get_stats", R"({"type": "technology"})");
  ASSERT_TRUE(stats);
  EXPECT_THAT((*stats)->Data["languages"].dump(), HasSubstr("Python"));
  EXPECT_THAT((*stats)->Data["languages"].dump(), HasSubstr("Go"));
}

// Makes one entry per inner list, an hour apart, with ex-0 the newest. An empty inner list still
// makes an entry, one whose FileChanges is unset, so WithFiles({{}}) differs from a timeline with
// no entries.
std::vector<TimelineEntry> WithFiles(std::vector<std::vector<std::string>> per_entry) {
  std::vector<TimelineEntry> entries;
  int i = 0;
  for (auto& files : per_entry) {
    entries.push_back(Exchange("ex-" + std::to_string(i),
                               base::FromUnixSeconds(1'740'000'000 - i * 3600), "p",
                               std::move(files)));
    ++i;
  }
  return entries;
}

TEST(GetStatsTest, OverviewCountsAndDates) {
  // An empty type selects the overview, just as leaving it out does.
  auto one = Over({Exchange("ex", At("2025-03-01T10:00:00Z"), "p", {"a.go"})})
                 .Call("get_stats", R"({"type": ""})");
  ASSERT_TRUE(one);
  EXPECT_EQ(base::json::Encode((*one)->Data),
            R"({"agentTypes":{"claude":1},"dateRange":{"newest":"2025-03-01T10:00:00Z",)"
            R"("oldest":"2025-03-01T10:00:00Z"},"decisionsByType":{"exchange":1},)"
            R"("totalDecisions":1,"uniqueFiles":1})");
  EXPECT_EQ((*one)->Summary, "1 total decisions from 2025-03-01 to 2025-03-01");

  std::vector<TimelineEntry> entries = {
      Exchange("a", At("2025-03-02T10:00:00Z"), "p", {"x.go", "y.go"}),
      Exchange("b", At("2025-03-01T23:59:59Z"), "p", {"x.go"}),
      Exchange("c", At("2025-02-27T01:00:00Z")),
  };
  // The oldest entry becomes a manual one without an agent: it counts under decisionsByType but
  // adds no key to agentTypes. x.go appears in two entries, so the three changes make two unique
  // files.
  entries[2].Type = "manual";
  entries[2].AgentType = "";
  auto many = Over(entries).Call("get_stats", "");
  ASSERT_TRUE(many);
  EXPECT_EQ((*many)->Data["decisionsByType"], Ordered(Json{{"exchange", 2}, {"manual", 1}}));
  EXPECT_EQ((*many)->Data["uniqueFiles"], 2);
  EXPECT_EQ((*many)->Data["agentTypes"], Ordered(Json{{"claude", 2}}));
  EXPECT_EQ((*many)->Summary, "3 total decisions from 2025-02-27 to 2025-03-02");
  EXPECT_EQ((*many)->Entries.size(), 3u);

  auto hist = Over(entries).Call("get_stats", R"({"type": "timeline"})");
  ASSERT_TRUE(hist);
  // Buckets run from the oldest day to the newest, and a day without decisions gets none:
  // 2025-02-28 is absent, and totalDays is 3 although the dates span four days.
  EXPECT_EQ(base::json::Encode((*hist)->Data),
            R"({"buckets":[{"date":"2025-02-27","count":1},{"date":"2025-03-01","count":1},)"
            R"({"date":"2025-03-02","count":1}],"totalDays":3,"totalEntries":3})");

  ToolRun empty = Over({});
  for (const char* type : {"overview", "timeline", "technology"}) {
    auto r = empty.Call("get_stats", std::string(R"({"type": ")") + type + "\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->Summary,
              std::string(type) == "technology" ? "no files to analyze" : "no decisions found");
  }
  // With nothing to count, the overview leaves out the date range and the breakdowns.
  EXPECT_EQ(base::json::Encode((**empty.Call("get_stats", "")).Data), R"({"totalDecisions":0})");

  // The value of type is matched with its letter case, although the argument's name is not.
  EXPECT_EQ(ErrorText(empty.Call("get_stats", R"({"type": "Overview"})")),
            "tool get_stats failed: invalid stats type: Overview (must be overview, timeline, or "
            "technology)");
  EXPECT_EQ(empty.timeline->requests().back().Limit, 1000);
}

TEST(GetStatsTest, TechnologyFromFileNames) {
  // Five of the seven files have a known language, and percentages are taken over those five: two
  // Go files give 40.0%. "settings" has no extension and ".bashrc" has an unknown one, so neither
  // counts. Equal counts are ordered by name: JSON, Markdown, YAML.
  auto r = Over(WithFiles({{"src/a.go", "README.md"},
                           {"src/b.go"},
                           {"conf.d/settings", ".bashrc"},
                           {"web/package.json", ".github/workflows/ci.yml"}}))
               .Call("get_stats", R"({"type": "technology"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(base::json::Encode((*r)->Data["languages"]),
            R"([{"confidence":"high","fileCount":2,"name":"Go","percentage":"40.0%"},)"
            R"({"confidence":"medium","fileCount":1,"name":"JSON","percentage":"20.0%"},)"
            R"({"confidence":"medium","fileCount":1,"name":"Markdown","percentage":"20.0%"},)"
            R"({"confidence":"medium","fileCount":1,"name":"YAML","percentage":"20.0%"}])");
  // Frameworks are recognised by base name, so web/package.json counts although it is not at the
  // top level.
  EXPECT_EQ(base::json::Encode((*r)->Data["frameworks"]),
            R"([{"detectedBy":"package.json","name":"Node.js/npm"}])");
  EXPECT_EQ((*r)->Summary, "detected 4 languages and 1 frameworks");

  // Confidence follows the share, not the number of files: one file in three is 33.3%, above 30,
  // and so "high".
  auto three = Over(WithFiles({{"src/a.go", "src/b.go", "README.md"}}))
                   .Call("get_stats", R"({"type": "technology"})");
  ASSERT_TRUE(three);
  EXPECT_EQ(base::json::Encode((*three)->Data["languages"]),
            R"([{"confidence":"high","fileCount":2,"name":"Go","percentage":"66.7%"},)"
            R"({"confidence":"high","fileCount":1,"name":"Markdown","percentage":"33.3%"}])");

  // There is an entry here but it has no files, so the tool runs its analysis and reports zeros
  // where an empty timeline gives "no files to analyze".
  auto none = Over(WithFiles({{}})).Call("get_stats", R"({"type": "technology"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(base::json::Encode((*none)->Data), R"({"frameworks":[],"languages":[]})");
  EXPECT_EQ((*none)->Summary, "detected 0 languages and 0 frameworks");

  // The dot belongs to a directory, so it does not start an extension.
  EXPECT_EQ(tools_internal::statsExtension("conf.d/settings"), "");
  EXPECT_EQ(tools_internal::statsExtension(".bashrc"), ".bashrc");
  EXPECT_EQ(tools_internal::statsExtension("a/b.tar.gz"), ".gz");
  // Both thresholds are exclusive: exactly 30 is still "medium" and exactly 10 is still "low".
  EXPECT_EQ(tools_internal::confidenceFor(30.0), "medium");
  EXPECT_EQ(tools_internal::confidenceFor(30.01), "high");
  EXPECT_EQ(tools_internal::confidenceFor(10.0), "low");
  EXPECT_EQ(tools_internal::confidenceFor(10.5), "medium");
  // .yaml and .yml both count as YAML; unknown extensions not at all.
  EXPECT_EQ(
      base::json::Encode(tools_internal::inferLanguages({{".yaml", 1}, {".yml", 2}, {".x", 9}})),
      R"([{"confidence":"high","fileCount":3,"name":"YAML","percentage":"100.0%"}])");
  // The result keeps the detector's own order and not that of the set, in which Dockerfile would
  // come first.
  EXPECT_EQ(base::json::Encode(tools_internal::detectFrameworks(
                {"go.mod", "package.json", "Dockerfile", "svelte.config.js"})),
            R"([{"detectedBy":"package.json","name":"Node.js/npm"},)"
            R"({"detectedBy":"go.mod","name":"Go Modules"},)"
            R"({"detectedBy":"Dockerfile","name":"Docker"},)"
            R"({"detectedBy":"svelte.config.js","name":"Svelte"}])");
}

TEST(ListFilesTest, StatsPatternsAndOrder) {
  // main.go is changed by entries 0, 2 and 4, as modify, create and modify. That gives three
  // modifications but two change types, listed in the order they are met from the newest entry on.
  std::vector<TimelineEntry> entries = WithFiles(
      {{"main.go"}, {"pkg/x/util.go", "b.md"}, {"main.go"}, {"src/main.go"}, {"main.go"}});
  (*entries[0].FileChanges)[0].ChangeType = "modify";
  (*entries[2].FileChanges)[0].ChangeType = "create";
  (*entries[4].FileChanges)[0].ChangeType = "modify";
  // The newest change of main.go now has no id. The row then has no lastExchangeId key; it does
  // not borrow the id of an older change.
  entries[0].ExchangeID = "";
  ToolRun run = Over(entries);

  auto all = run.Call("list_files", R"({"includeStats": true})");
  ASSERT_TRUE(all);
  const OrderedJson& first = (*all)->Data["files"][0];
  EXPECT_EQ(base::json::Encode(first),
            R"({"path":"main.go","modificationCount":3,"changeTypes":["modify","create"],)"
            R"("lastModified":"2025-02-19T21:20:00Z"})");
  EXPECT_EQ((*all)->Data["files"].size(), 4u);
  // pkg/x/util.go and b.md were changed at the same moment, so the tie keeps the order in which
  // the entry lists them.
  EXPECT_EQ((*all)->Data["files"][1]["path"], "pkg/x/util.go");
  EXPECT_EQ((*all)->Data["files"][1]["lastExchangeId"], "ex-1");

  struct Case {
    const char* pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"*.go", {"main.go", "pkg/x/util.go", "src/main.go"}},
      {"src/*.go", {}},
      {"[a-c]*.md", {"b.md"}},
      {"[", {}},
      {"util.?o", {"pkg/x/util.go"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Building the arguments with the JSON library takes care of quoting the pattern.
    auto r = run.Call("list_files", Json{{"pattern", c.pattern}}.dump());
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> paths;
    for (const auto& f : (*r)->Data["files"]) {
      EXPECT_EQ(f.size(), 1u) << f.dump();  // without stats only the path
      paths.push_back(f["path"]);
    }
    EXPECT_EQ(paths, c.want);
    EXPECT_EQ((*r)->Summary,
              fmt::format("returned {} file(s) matching pattern \"{}\"", c.want.size(), c.pattern));
    // A file listing passes no decisions back, so it gives the answer nothing to cite.
    EXPECT_TRUE((*r)->Entries.empty());
  }
  // An entry without file changes must give an empty array, not null.
  auto empty = Over(WithFiles({{}})).Call("list_files", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::json::Encode((*empty)->Data), R"({"files":[]})");
}

}  // namespace
}  // namespace quirn::ask
