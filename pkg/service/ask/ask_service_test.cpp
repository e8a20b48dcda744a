// The Ask service with a scripted model: the tool conversation, its caches,
// traces and usage reports, and the handling of one question.
#include "pkg/service/ask/ask_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/crdt/manager_test_fixture.h"
#include "pkg/service/ask/testing_for_test.h"
#include "pkg/service/llm/api_claude_client.h"
#include "tests/support/loopback_http.h"
#include "tests/support/scoped_env.h"

namespace quirn::service {
namespace {

using namespace std::chrono_literals;
using ask::testing::At;
using ask::testing::Exchange;
using ask::testing::FakeTimeline;
using base::Context;
using base::json::Json;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// A model that answers from a queue and keeps every prompt.
class ScriptedClaude final : public ClaudeClient {
 public:
  // An empty script is the default, so a ScriptedClaude made without replies fails on its first
  // call. Tests use that to stand for a model that is down.
  explicit ScriptedClaude(std::vector<std::string> replies = {})
      : replies_(replies.begin(), replies.end()) {}
  // The prompt is kept before the queue is looked at, so a call that fails for want of a reply
  // still counts in prompts(). That is what lets a test count model calls by the number of
  // prompts. One mutex guards both containers, so a call may come from whichever thread the
  // service uses.
  Result<std::string> Complete(const Context&, const std::string& prompt) override {
    std::lock_guard lock(mu_);
    prompts_.push_back(prompt);
    if (replies_.empty()) return Fail("model unavailable");
    std::string r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }
  void Push(std::string reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  // Returns a copy taken under the lock, so a test can index and search it without holding mu_ and
  // later calls do not change it.
  std::vector<std::string> prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> replies_;
  std::vector<std::string> prompts_;
};

struct Event {
  std::string name;
  AnalyticsProperties props;
};

// Stands in for product analytics and keeps the name and a copy of the properties of each tracked
// event. Track signals the condition variable, so a test can wait for an event that need not be
// there yet when the call that causes it returns.
class RecordingAnalytics final : public Analytics {
 public:
  Status Init(const AnalyticsSettings&) override { return Ok(); }
  std::string CLICommand() const override { return ""; }
  std::string Version() const override { return ""; }
  void SetWorkspacePath(const std::string&) override {}
  void Track(const Context&, const std::string& event, const AnalyticsProperties& p) override {
    std::lock_guard lock(mu);
    events.push_back({event, p});
    cv.notify_all();
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  // Waits until at least n events are recorded and returns false after 30 seconds without them.
  // The predicate is checked before sleeping, so events that came earlier are not missed, and the
  // long limit only costs time when a test is failing anyway.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return events.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
};

// Counts occurrences of `what`, overlapping ones included, because the search resumes one
// character after the last hit: "aaa" holds "aa" twice. An empty `what` would match at every
// position and at the end, so callers pass a real phrase.
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A tool that answers nothing at all.
class SilentTool final : public ask::Tool {
 public:
  std::string Description() const override { return "silent"; }
  // The Result succeeds but holds an empty optional. This is a different outcome from a failed
  // Result: the conversation must go on without a correction, and with nothing to show for the
  // call.
  Result<std::optional<ask::ToolResult>> Execute(const Context&, std::string_view) override {
    return std::optional<ask::ToolResult>();
  }
  std::string Name() const override { return "silent"; }
  ask::ToolSchema Schema() const override { return {.Name = "silent", .Description = "silent"}; }
};

// Wires a real AskServiceImpl to a fake timeline, a scripted model and recording analytics, and
// keeps shared pointers to them so a test can inspect them afterwards. The Warn callback captures
// `this`, so a harness has to stay at its address while its service may still warn.
struct Harness {
  std::shared_ptr<FakeTimeline> timeline;
  std::shared_ptr<ScriptedClaude> claude;
  std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
  std::shared_ptr<AskServiceImpl> service;
  std::vector<std::string> warnings;

  explicit Harness(std::vector<std::string> replies = {},
                   std::vector<types::TimelineEntry> entries = DefaultEntries(),
                   std::shared_ptr<crdt::Manager> crdt = nullptr)
      : timeline(std::make_shared<FakeTimeline>(std::move(entries))),
        claude(std::make_shared<ScriptedClaude>(std::move(replies))) {
    AskServiceOptions options;
    options.ProductAnalytics = analytics;
    options.Warn = [this](const std::string& w) { warnings.push_back(w); };
    // With the factory returning null, a service whose client is taken away cannot start a real
    // `claude` program from the machine running the tests, and the outcome is the same everywhere.
    options.NewCLIClaudeClient = [](const std::string&, const std::string&,
                                    std::chrono::nanoseconds) -> std::shared_ptr<ClaudeClient> {
      return nullptr;  // no `claude` on this machine
    };
    service = NewAskService(std::move(crdt), nullptr, timeline, claude, "", "main", options);
  }
  // Two exchanges a day apart, newest first, each touching one file. Expected texts elsewhere are
  // derived from them: 2 decisions, 2025-03-01 to 2025-03-02, 2 unique files, and ex-2 as the one
  // a limit of 1 returns.
  static std::vector<types::TimelineEntry> DefaultEntries() {
    return {Exchange("ex-2", At("2025-03-02T10:00:00Z"), "Add login", {"src/login.go"}),
            Exchange("ex-1", At("2025-03-01T10:00:00Z"), "Start project", {"README.md"})};
  }
  // Calls the tool conversation directly under the fixed session id "s1", with the history handed
  // in by the caller. Errors therefore come back raw in askConversation::Err, whereas Ask goes
  // through Query and may get a fallback answer in their place.
  askConversation Run(const std::string& question, std::vector<askMessage> history = {}) {
    AskRequest r;
    r.Query = question;
    return service->runToolConversation(Context::Background(), "s1", history, r);
  }
  // Goes through the public entry point, with its sessions, fallback and analytics. An empty
  // session is allowed; the response then carries an id the service chose, which a test needs for
  // looking up traces or history.
  Result<AskResponse> Ask(const std::string& question, const std::string& session = "") {
    AskRequest r;
    r.Query = question;
    r.SessionID = session;
    return service->Query(Context::Background(), r);
  }
};

const std::string kAnswerOK = R"({"answer": "ok", "results": []})";
// A well-formed call whose limit is a string where an integer is needed. It passes the JSON
// parsing and fails in the tool, so it triggers the parameter correction and not the JSON one.
const std::string kBadLimit =
    R"({"tool_call": {"tool": "search_decisions", "arguments": {"limit": "x"}}})";
const std::string kStats = R"({"tool_call": {"tool": "get_stats", "arguments": {"type": "overview"}}})";

// Each case scripts the model's replies and states the final answer or error and the number of
// model calls. The prompts grow as the conversation goes on, so a correction once added is still
// found in later prompts; the checks count occurrences to tell one correction from two.
TEST(AskConversationTest, RepliesAreParsedAndCorrectedAsScripted) {
  const std::string json_correction = "ERROR: You must respond with valid JSON only.";
  const std::string param_correction = "ERROR: Tool call failed: ";
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::string want_answer;  // when no error is wanted
    std::string want_error;
    size_t want_calls;
    // Runs after the common checks, for what is special to a case; null where the answer and the
    // call count say enough.
    std::function<void(const std::vector<std::string>& prompts, const askConversation&)> check;
  } cases[] = {
      {"preamble then JSON",
       {"Here is what I found:\n{\"answer\": \"It is fine\", \"results\": []}"},
       "It is fine", "", 1, nullptr},
      {"fenced reply", {"```json\n{\"answer\": \"fenced\"}\n```"}, "fenced", "", 1, nullptr},
      {"brace first but broken gets the JSON correction",
       {"{\"answer\": ", kAnswerOK},
       "ok", "", 2,
       [&](const std::vector<std::string>& p, const askConversation&) {
         EXPECT_EQ(Count(p[1], json_correction), 1u);
         EXPECT_EQ(Count(p[0], json_correction), 0u);
       }},
      {"two bad replies", {"hello", "still prose"}, "",
       "failed to parse Claude response after correction: unrecognized Claude payload (payload: "
       "still prose)",
       2, nullptr},
      {"bad, parameter correction, bad gets a second JSON correction",
       {"prose", kBadLimit, "more prose", kAnswerOK},
       "ok", "", 4,
       [&](const std::vector<std::string>& p, const askConversation&) {
         // Traced through: "prose" earns the first JSON correction, kBadLimit parses but fails in
         // the tool and earns the parameter correction, "more prose" earns the second JSON
         // correction, and the fourth call answers. A parsed reply in between thus renews the JSON
         // correction, while two bad replies in a row end the conversation.
         EXPECT_EQ(Count(p[3], json_correction), 2u);
         EXPECT_EQ(Count(p[3], param_correction), 1u);
         EXPECT_THAT(p[3], HasSubstr("Tool: search_decisions\n"));
       }},
      {"tool_calls beats tool_call",
       {R"({"tool_call": {"tool": "get_stats"}, "tool_calls": [{"tool": "list_files", "arguments": {}}]})",
        kAnswerOK},
       "ok", "", 2,
       [&](const std::vector<std::string>& p, const askConversation& c) {
         // The reply names get_stats under one key and list_files under the other. One trace, for
         // list_files, shows that the single form is ignored when the list is there and that the
         // two are not merged.
         ASSERT_EQ(c.Traces.size(), 1u);
         EXPECT_EQ(c.Traces[0].Tool, "list_files");
         EXPECT_EQ(c.Traces[0].Arguments, "{}");
         // The transcript repeats a call in the single `tool_call` form even when it came in a
         // `tool_calls` list, followed by the tool's result under its name.
         EXPECT_THAT(p[1], HasSubstr("Assistant:\n{\"tool_call\":{\"tool\":\"list_files\","
                                     "\"arguments\":{}}}\n\nTool[list_files] Result:\n"
                                     "{\"files\":[{\"path\":\"src/login.go\"},"
                                     "{\"path\":\"README.md\"}]}\n"));
         EXPECT_EQ(Count(p[1], "Tool[get_stats]"), 0u);
       }},
      {"an empty object is an empty final answer", {"{}"}, "", "", 1, nullptr},
      {"one failing call of two gets a correction and drops the other",
       {R"({"tool_calls": [{"tool": "search_decisions", "arguments": {"limit": "x"}}, {"tool": "get_stats"}]})",
        kAnswerOK},
       "ok", "", 2,
       [&](const std::vector<std::string>& p, const askConversation& c) {
         // The get_stats call is valid by itself, yet neither its trace nor its decisions are
         // kept: the results of one reply are taken together or not at all. The model is told of
         // the failing call and has to ask again for the other.
         EXPECT_TRUE(c.Traces.empty());
         EXPECT_TRUE(c.Decisions.empty());
         EXPECT_THAT(p[1], HasSubstr("ERROR: Tool call failed: tool search_decisions failed: "
                                     "invalid search_decisions arguments: limit: not an "
                                     "integer\n\nPlease check"));
         EXPECT_EQ(Count(p[1], "Tool[get_stats]"), 0u);
       }},
      {"a second parameter error in the next iteration ends it",
       {kBadLimit, kBadLimit},
       "",
       "tool search_decisions failed: invalid search_decisions arguments: limit: not an integer",
       2, nullptr},
      {"a correction is renewed after a good iteration",
       {kBadLimit, kStats, kBadLimit, kAnswerOK},
       "ok", "", 4,
       [&](const std::vector<std::string>& p, const askConversation& c) {
         // The prompt holds both corrections, since the get_stats success between them renewed the
         // allowance. Without that success the second kBadLimit would end the conversation, as in
         // the case above.
         EXPECT_EQ(Count(p[3], param_correction), 2u);
         ASSERT_EQ(c.Traces.size(), 1u);
         // Failed calls use up no step number: get_stats came in the second reply, but it is the
         // first call to leave a trace, so its step is 1.
         EXPECT_EQ(c.Traces[0].Step, 1);
         EXPECT_EQ(c.Traces[0].ResultSummary, "2 total decisions from 2025-03-01 to 2025-03-02");
         EXPECT_EQ(c.Decisions.size(), 2u);
       }},
      {"a result-less tool leaves no trace",
       {R"({"tool_call": {"tool": "silent", "arguments": {"a": 1}}})", kAnswerOK},
       "ok", "", 2,
       [&](const std::vector<std::string>& p, const askConversation& c) {
         // An empty result removes the call from the trace and also from the transcript, so the
         // next prompt shows the model neither the request nor a result for it.
         EXPECT_TRUE(c.Traces.empty());
         EXPECT_EQ(Count(p[1], "Tool[silent]"), 0u);
         EXPECT_EQ(Count(p[1], "\"tool\":\"silent\""), 0u);
       }},
      {"an unknown tool ends the conversation",
       {R"({"tool_call": {"tool": "search"}})"}, "", "unsupported tool: search", 1, nullptr},
      {"a null call names no tool",
       {R"({"tool_calls": [null]})", kAnswerOK},
       "ok", "", 2,
       [&](const std::vector<std::string>& p, const askConversation&) {
         // A null entry passes the parser as a call with an empty tool name and is answered with a
         // correction. An unknown tool name, by contrast, ends the conversation at once.
         EXPECT_THAT(p[1], HasSubstr("ERROR: Tool call failed: invalid tool call: missing tool\n"));
       }},
      {"ten iterations",
       std::vector<std::string>(10, kStats), "", "tool interaction exceeded iteration limit", 10,
       [&](const std::vector<std::string>&, const askConversation& c) {
         // The tenth reply's tool still runs and leaves its trace; the limit is reported only when
         // an eleventh model call would be needed. The traces stay in the conversation although it
         // ends with an error.
         EXPECT_EQ(c.Traces.size(), 9u + 1u);
         EXPECT_EQ(c.Traces.back().Step, 10);
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case, so prompts, traces and leftover replies of one case cannot
    // reach the next.
    Harness h(c.replies);
    // The tool has to be in the registry before the conversation starts, or the case that names
    // "silent" would end as an unsupported tool.
    h.service->registry()->Register(std::make_shared<SilentTool>());
    askConversation conv = h.Run("What changed?");
    const auto prompts = h.claude->prompts();
    EXPECT_EQ(prompts.size(), c.want_calls);
    if (!c.want_error.empty()) {
      // The ASSERT checks return from the whole test, so after a failure here the remaining cases
      // do not run; SCOPED_TRACE names the case that stopped it. They guard the dereference that
      // follows.
      ASSERT_TRUE(conv.Err);
      EXPECT_EQ(conv.Err->message(), c.want_error);
      EXPECT_FALSE(conv.Response);
    } else {
      ASSERT_FALSE(conv.Err) << conv.Err->message();
      ASSERT_TRUE(conv.Response);
      EXPECT_EQ(conv.Response->Answer, c.want_answer);
    }
    if (c.check) c.check(prompts, conv);
  }
}

TEST(AskConversationTest, TracesAndCodeMatchesOfToolSteps) {
  // The first call has extra spaces and characters that HTML would treat as markup, the second has
  // no arguments at all. Both come in one reply, to show how each form appears in the trace and in
  // the prompt.
  Harness h({R"({"tool_calls": [{"tool": "search_decisions", "arguments": {"query": "a <b>",   "limit": 1}}, {"tool": "get_stats"}]})",
             kAnswerOK});
  askConversation conv = h.Run("auth");
  ASSERT_FALSE(conv.Err);
  ASSERT_EQ(conv.Traces.size(), 2u);
  EXPECT_EQ(conv.Traces[0].Step, 1);
  EXPECT_EQ(conv.Traces[0].Tool, "search_decisions");
  EXPECT_EQ(conv.Traces[0].Arguments, R"({"query":"a <b>","limit":1})");
  EXPECT_EQ(conv.Traces[0].ResultSummary, "returned 1 decision(s) for query \"a <b>\"");
  // Steps number the tool calls and not the model's replies, so the second call of the same reply
  // is step 2.
  EXPECT_EQ(conv.Traces[1].Step, 2);
  // Missing arguments are an empty string in the trace but `null` in the prompt, where the text
  // has to stay valid JSON.
  EXPECT_EQ(conv.Traces[1].Arguments, "");
  // The traces are recorded for pollers as they happen.
  EXPECT_EQ(h.service->tracesSince("", "s1", 0).size(), 2u);
  const std::string second = h.claude->prompts()[1];
  EXPECT_THAT(second, HasSubstr(R"({"tool_call":{"tool":"search_decisions","arguments":)"
                                R"({"query":"a \u003cb\u003e","limit":1}}})"));
  EXPECT_THAT(second, HasSubstr(R"({"tool_call":{"tool":"get_stats","arguments":null}})"));
  EXPECT_THAT(second, EndsWith("\n\n"));
  // The search returned one decision and get_stats covers both, yet the total is 2 and not 3: a
  // decision seen by two tools is held once.
  EXPECT_EQ(conv.Decisions.size(), 2u);

  // A long argument text is cut for the trace.
  Harness long_args({R"({"tool_call": {"tool": "list_files", "arguments": {"pattern": ")" +
                         std::string(300, 'p') + R"("}}})",
                     kAnswerOK});
  askConversation cut = long_args.Run("files");
  ASSERT_EQ(cut.Traces.size(), 1u);
  // The compact arguments are 314 bytes long, 12 for the opening, 300 for the pattern and 2 for
  // the end. The trace keeps the first 160 and adds the ellipsis, whose length is taken from the
  // literal because it is several bytes in UTF-8.
  EXPECT_EQ(cut.Traces[0].Arguments.size(), 160u + std::string("…").size());
}

TEST(AskConversationTest, TheHistoryBlockOnlyOnASessionsFirstQuestion) {
  // Two questions in one session, the first with spaces around it. The spaces tell the places
  // apart where the text is trimmed, in the query tag and the stored history, from the user turn,
  // which keeps it as typed.
  Harness h({kAnswerOK, kAnswerOK});
  ASSERT_TRUE(h.Ask("  first question  ", "conv"));
  ASSERT_TRUE(h.Ask("second question", "conv"));
  const auto prompts = h.claude->prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_THAT(prompts[0],
              EndsWith("<query>first question</query>\n\nUser:\n📊 Decision History Context:\n"
                       "- Total decisions: 2\n- Date range: 2025-03-01 to 2025-03-02\n"
                       "- Files modified: 2 unique files\n- Primary file types: .go, .md\n"
                       "- Recent decisions:\n  • Add login\n  • Start project\n\n\n"
                       "User:\n  first question  \n\n"));
  EXPECT_THAT(prompts[1], Not(HasSubstr("Decision History Context")));
  EXPECT_THAT(prompts[1], EndsWith("<query>second question</query>\n\nUser:\nfirst question\n\n"
                                   "Assistant:\nok\n\nUser:\nsecond question\n\n"));
  // The session stores the current question too, so it could come once from the history and once
  // as the new turn. It must appear a single time.
  EXPECT_EQ(Count(prompts[1], "User:\nsecond question"), 1u);
}

TEST(AskConversationTest, CodeMatchesAreCollectedAndShrunkForTheModel) {
  // search_code over the timeline's candidates through a document store.
  class Docs final : public crdt::testing::ManagerTestFixture {
   public:
    // The fixture is borrowed as a plain object, because this test needs one document store and
    // not a fixture class. The using declarations open up its members, and since the test
    // framework does not run this object, SetUp and TearDown have to be called by hand.
    Docs() : ManagerTestFixture("ask-conv-docs-") {}
    // Needed only to make the class concrete: the test framework's base class leaves TestBody pure
    // virtual.
    void TestBody() override {}
    using ManagerTestFixture::manager_;
    using ManagerTestFixture::SetUp;
    using ManagerTestFixture::TearDown;
  } docs;
  docs.SetUp();
  crdt::FileChange c;
  c.FilePath = "src/login.go";
  c.ExchangeID = "ex-2";
  c.ChangeType = "create";
  c.Timestamp = At("2025-03-02T10:00:00Z");
  c.AgentType = "claude";
  std::string content;
  for (int i = 0; i < 10; ++i) content += "  token := login(" + std::to_string(i) + ")\n";
  c.Content = content;
  ASSERT_TRUE(docs.manager_->SaveFileChangeToEpisode(Context::Background(), "main", c));
  {
    // The query is in capitals while the file has "token", so the ten matches also show that the
    // search ignores case. The inner block ends the harness, and with it the service's hold on the
    // manager, before TearDown runs.
    Harness h({R"({"tool_call": {"tool": "search_code", "arguments": {"query": "TOKEN"}}})",
               R"({"answer": "see [ex-2]", "results": [{"exchangeId": "ex-2"}]})"},
              Harness::DefaultEntries(), docs.manager_);
    askConversation conv = h.Run("where is the token?");
    ASSERT_FALSE(conv.Err) << conv.Err->message();
    ASSERT_EQ(conv.CodeMatches["ex-2"].size(), 10u);
    EXPECT_EQ(conv.CodeMatches["ex-2"][0].Snippet, "  token := login(0)");
    EXPECT_EQ(conv.CodeMatches["ex-2"][9].LineNumber, 10);
    // The first match is on the first line, so its six context lines can come only from that line
    // and those after it.
    EXPECT_EQ(conv.CodeMatches["ex-2"][0].ContextLines.size(), 6u);
    const std::string second = h.claude->prompts()[1];
    // The caller keeps ten full matches with their indentation, while the prompt carries six with
    // the spaces trimmed. The stats still say 10, so the model knows that there are more than it
    // sees.
    EXPECT_EQ(Count(second, "\"snippet\":\"token := login("), 6u);  // six, trimmed
    EXPECT_THAT(second, HasSubstr(R"("stats":{"filesSearched":1,"matchesFound":10})"));
  }
  docs.TearDown();
}

TEST(AskConversationTest, FiftyCallsRunOnAtMostEightThreads) {
  // Measures its own concurrency: `running` is the number of calls inside Execute at the moment,
  // `most` the highest value seen, and `threads` the distinct threads that came by.
  class CountingTool final : public ask::Tool {
   public:
    std::string Description() const override { return "count"; }
    Result<std::optional<ask::ToolResult>> Execute(const Context&, std::string_view) override {
      const int now = ++running;
      int seen = most.load();
      // Raises `most` to `now` unless another thread has already stored as much. A failed exchange
      // reloads `seen` with the current maximum, so the loop ends either when the store succeeds
      // or when the maximum is no longer below `now`.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      // Gives other workers a chance to enter while this call still counts as running; otherwise
      // calls this short might hardly overlap and the maximum would say little.
      std::this_thread::yield();
      --running;
      ++calls;
      ask::ToolResult r;
      r.Summary = "counted";
      return std::optional<ask::ToolResult>(r);
    }
    std::string Name() const override { return "count"; }
    ask::ToolSchema Schema() const override { return {.Name = "count", .Description = "count"}; }
    std::atomic<int> running{0}, most{0}, calls{0};
    std::mutex mu;
    std::set<std::thread::id> threads;
  };
  Json calls = Json::array();
  // Each call carries its index as an argument, so a trace can be matched to its place in the
  // request whatever order the calls finished in.
  for (int i = 0; i < 50; ++i) calls.push_back({{"tool", "count"}, {"arguments", {{"i", i}}}});
  Harness h({Json{{"tool_calls", calls}}.dump(), kAnswerOK});
  auto tool = std::make_shared<CountingTool>();
  h.service->registry()->Register(tool);
  askConversation conv = h.Run("count");
  ASSERT_FALSE(conv.Err);
  EXPECT_EQ(tool->calls.load(), 50);
  // An upper bound only. A busy machine may overlap fewer calls, and the test must pass there too,
  // so it does not demand that eight ever run together.
  EXPECT_LE(tool->most.load(), 8);
  EXPECT_LE(tool->threads.size(), 8u);
  ASSERT_EQ(conv.Traces.size(), 50u);
  // Results keep their slots: traces come in the calls' order.
  EXPECT_EQ(conv.Traces[7].Arguments, R"({"i":7})");
  // Steps count from 1, so slot 49 is step 50, just as slot 7 above holds the call with i = 7.
  EXPECT_EQ(conv.Traces[49].Step, 50);
}

TEST(AskPayloadTest, ParsingAndCompactForms) {
  // Keys are matched without regard to case, a null answer counts as absent, and spaces around the
  // object are allowed. The arguments are kept as the exact text the model sent, inner spacing
  // included; compacting is a separate step.
  auto p = parseClaudePayload(
      R"(  {"Tool_Calls": [{"TOOL": "a", "Arguments": {"x" : [1, 2]}}], "answer": null} )");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Calls.size(), 1u);
  EXPECT_EQ(p->Calls[0]->Tool, "a");
  EXPECT_EQ(p->Calls[0]->Arguments, R"({"x" : [1, 2]})");
  EXPECT_EQ(compactArguments(p->Calls[0]->Arguments), R"({"x":[1,2]})");
  EXPECT_EQ(compactArguments(""), "");
  // Text that is not JSON comes back unchanged, so a trace can still show what the model sent.
  EXPECT_EQ(compactArguments("{not json"), "{not json");
  EXPECT_EQ(compactArguments(R"({ "s" : "a b <c>" })"), R"({"s":"a b <c>"})");
  // The form for the prompt escapes `&`, `<` and `>`, unlike compactArguments, which leaves them
  // alone. Spaces inside strings survive in both.
  EXPECT_EQ(compactJSON({.Tool = "t", .Arguments = R"({ "s" : "a&b" })"}),
            R"({"tool_call":{"tool":"t","arguments":{"s":"a\u0026b"}}})");
  EXPECT_EQ(compactJSON({.Tool = "t", .Arguments = ""}),
            R"({"tool_call":{"tool":"t","arguments":null}})");

  // A wrong type is refused and not converted, whether in the answer, in a result's field or in
  // the list of calls. Text after the object is refused as well, although text before it is
  // accepted and becomes the preamble.
  EXPECT_FALSE(parseClaudePayload(R"({"answer": 5})"));
  EXPECT_FALSE(parseClaudePayload(R"({"results": [{"title": 1}]})"));
  EXPECT_FALSE(parseClaudePayload(R"({"tool_calls": [1]})"));
  EXPECT_FALSE(parseClaudePayload(R"({"answer": "x"} and more)"));
  // The unknown field "extra" is ignored, so a model that adds fields of its own does not lose its
  // answer.
  auto results = parseClaudePayload(
      R"(Sure. {"answer": "see", "results": [{"exchangeId": "e", "confidence": "high", "extra": 1}]})");
  ASSERT_TRUE(results);
  EXPECT_EQ(results->Preamble, "Sure.");
  ASSERT_EQ(results->Results.size(), 1u);
  EXPECT_EQ(results->Results[0].Confidence, "high");

  EXPECT_EQ(extractResultJSON("  [1]  "), "[1]");
  EXPECT_EQ(extractResultJSON("text\n```\n{\"a\": 1}\n```\nafter"), "{\"a\": 1}");
  // A fence with only blanks inside holds no payload, so the whole text is returned and not an
  // empty string. The parse error that follows can then quote what the model wrote.
  EXPECT_EQ(extractResultJSON("text\n```\n   \n```"), "text\n```\n   \n```");
  EXPECT_EQ(extractResultJSON("plain"), "plain");
}

// ---- caches, traces and usage

// A timeline whose first answers fail, then succeed; counts calls and can
// hold a call until released.
class CountingTimeline final : public types::Timeline {
 public:
  // The call is counted and announced before it waits, so a test can tell that a fill is under way
  // while it is held. Waiting on `released` gives up the mutex, which lets the test set `open`.
  // Failures are used up one per call and count as calls too.
  Result<types::TimelineResponse> GetTimeline(const Context&,
                                              const types::TimelineRequest& request) override {
    std::unique_lock lock(mu);
    ++calls;
    last = request;
    entered.notify_all();
    released.wait(lock, [&] { return open; });
    if (failures > 0) {
      --failures;
      return Fail("failed to fetch exchanges: busy");
    }
    types::TimelineResponse r;
    r.Entries = entries;
    return r;
  }
  std::mutex mu;
  std::condition_variable entered, released;
  bool open = true;
  int calls = 0;
  int failures = 0;
  types::TimelineRequest last;
  std::vector<types::TimelineEntry> entries = Harness::DefaultEntries();
};

// Builds a service over the given timeline for tests of the caches and sessions. Its model has no
// replies, so a question put to it would fail at the model.
std::shared_ptr<AskServiceImpl> Over(std::shared_ptr<types::Timeline> timeline,
                                     std::shared_ptr<base::Clock> clock = nullptr,
                                     std::shared_ptr<crdt::Manager> crdt = nullptr) {
  AskServiceOptions options;
  options.Clock = std::move(clock);
  return NewAskService(std::move(crdt), nullptr, std::move(timeline),
                       std::make_shared<ScriptedClaude>(), "", "main", options);
}

TEST(AskTimelineCacheTest, ConcurrentStaleReadsShareOneFill) {
  auto timeline = std::make_shared<CountingTimeline>();
  timeline->open = false;
  auto service = Over(timeline);
  std::thread first([&] { ASSERT_TRUE(service->getTimelineWithCache(Context::Background(), {})); });
  {
    // The second reader must start only after the first is inside the timeline, or the two could
    // swap roles. Waiting on the call count makes that certain without a sleep.
    std::unique_lock lock(timeline->mu);
    timeline->entered.wait(lock, [&] { return timeline->calls == 1; });
  }
  std::thread second([&] { ASSERT_TRUE(service->getTimelineWithCache(Context::Background(), {})); });
  {
    // `open` is changed under the mutex the waiter uses, so the change cannot fall between its
    // check and its sleep, which would lose the wake-up.
    std::lock_guard lock(timeline->mu);
    timeline->open = true;
  }
  timeline->released.notify_all();
  first.join();
  second.join();
  // The count is 1 whether the second reader waited for the running fill or arrived after it and
  // found the cache full, so the result does not depend on scheduling. Both threads are joined, so
  // the fields can be read without the lock.
  EXPECT_EQ(timeline->calls, 1);
  // The fill asks with a wide request of its own, because one cached copy has to serve later
  // requests with other filters.
  EXPECT_EQ(timeline->last.Limit, 1000);
  EXPECT_TRUE(timeline->last.IncludeManual);
  EXPECT_EQ(timeline->last.ViewMode, "flat");
}

TEST(AskTimelineCacheTest, AFailedFillIsRetriedAndTheCacheLastsFiveMinutes) {
  auto timeline = std::make_shared<CountingTimeline>();
  // One failure, then success: an error must reach the caller and must not be stored as the cached
  // answer.
  timeline->failures = 1;
  auto clock = std::make_shared<base::FakeClock>();
  auto service = Over(timeline, clock);
  auto failed = service->getTimelineWithCache(Context::Background(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to fetch exchanges: busy");
  types::TimelineRequest only_claude;
  only_claude.AgentType = "claude";
  only_claude.Limit = 1;
  auto r = service->getTimelineWithCache(Context::Background(), only_claude);
  ASSERT_TRUE(r);
  // The agent and limit are applied to the cached copy on the way out. HasMore is true because the
  // cache holds two entries and one was returned.
  EXPECT_EQ(r->Entries->size(), 1u);
  EXPECT_TRUE(r->HasMore);
  // The failed fill and the successful one make two; had the error been cached, the count would
  // still be 1.
  EXPECT_EQ(timeline->calls, 2);
  // At 4:59 the cache still answers and the count stays at 2. One more second makes its age
  // exactly five minutes, which already counts as stale and brings the third call.
  clock->Advance(4min + 59s);
  ASSERT_TRUE(service->getTimelineWithCache(Context::Background(), {}));
  EXPECT_EQ(timeline->calls, 2);
  clock->Advance(1s);
  ASSERT_TRUE(service->getTimelineWithCache(Context::Background(), {}));
  EXPECT_EQ(timeline->calls, 3);
}

TEST(AskTimelineCacheTest, FilterAppliesTimesAgentAndLimit) {
  types::TimelineResponse cached;
  // Newest first, like the timeline itself. The middle entry sits exactly on the boundary that the
  // time cases use, so it shows that both Since and Until include an equal time.
  cached.Entries = {Exchange("c", At("2025-03-03T00:00:00Z")), Exchange("b", At("2025-03-02T00:00:00Z")),
                    Exchange("a", At("2025-03-01T00:00:00Z"))};
  (*cached.Entries)[1].AgentType = "codex";
  struct Case {
    types::TimelineRequest req;
    std::vector<std::string> want;
    bool want_more;
  } cases[] = {
      {{}, {"c", "b", "a"}, false},
      {{.Since = At("2025-03-02T00:00:00Z")}, {"c", "b"}, true},  // an equal since stays
      {{.Until = At("2025-03-02T00:00:00Z")}, {"b", "a"}, true},
      {{.AgentType = "codex"}, {"b"}, true},
      {{.Limit = 2}, {"c", "b"}, true},
      {{.Limit = 0, .IncludeManual = false, .ViewMode = "flat"}, {"c", "b", "a"}, false},
  };
  for (const Case& c : cases) {
    types::TimelineResponse got = filterCachedTimeline(cached, c.req);
    std::vector<std::string> ids;
    for (const auto& e : *got.Entries) ids.push_back(e.ExchangeID);
    EXPECT_EQ(ids, c.want);
    // TotalCount is the number of entries returned, not the number cached. HasMore is true as soon
    // as anything was left out, by a filter as well as by the limit, and a limit of 0 means no
    // limit.
    EXPECT_EQ(got.TotalCount, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(got.HasMore, c.want_more);
  }
}

class AskFileContentsTest : public crdt::testing::ManagerTestFixture {
 protected:
  AskFileContentsTest() : ManagerTestFixture("ask-files-") {}
  // Stores one version of a file in the "main" episode under the given exchange. Saving the same
  // path again under another exchange makes a newer version, which the test uses to play an edit
  // between two questions.
  void Save(const std::string& path, const std::string& exchange, const std::string& content) {
    crdt::FileChange c;
    c.FilePath = path;
    c.ExchangeID = exchange;
    c.ChangeType = "modify";
    c.Content = content;
    c.Timestamp = base::Now();
    c.AgentType = "claude";
    ASSERT_TRUE(manager_->SaveFileChangeToEpisode(Context::Background(), "main", c));
  }
};

TEST_F(AskFileContentsTest, OnlyFoundVersionsOfNamedExchangesAreKept) {
  Save("small.go", "ex1", "package small\n");
  // One byte over the limit, so the file must still be delivered in full but stay out of the
  // cache.
  Save("big.txt", "ex1", std::string(kAskCachedFileLimit + 1, 'b'));
  Save("edited.go", "ex1", "old text\n");
  auto service = Over(std::make_shared<CountingTimeline>(), nullptr, manager_);
  // One request for each reason to cache or not: a small fixed version, a file too large, the
  // current text (no exchange named), and a version that is not saved yet.
  const std::vector<crdt::FileContentRequest> requests = {
      {.FilePath = "small.go", .ExchangeID = "ex1"},
      {.FilePath = "big.txt", .ExchangeID = "ex1"},
      {.FilePath = "edited.go", .ExchangeID = ""},
      {.FilePath = "later.go", .ExchangeID = "ex2"},
  };
  auto first = service->fetchFileContents(Context::Background(), requests);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 4u);
  EXPECT_EQ((*first)[0].Content, "package small\n");
  EXPECT_EQ((*first)[1].Content.size(), kAskCachedFileLimit + 1);
  EXPECT_EQ((*first)[2].Content, "old text\n");
  // A version that is not there does not fail the batch. Its slot stays in place with Found false
  // and the path filled in, so results can be matched to requests by position.
  EXPECT_FALSE((*first)[3].Found);
  EXPECT_EQ((*first)[3].FilePath, "later.go");

  auto cache = service->currentEpisodeState()->files;
  EXPECT_TRUE(cache->GetFile(requests[0]));
  EXPECT_FALSE(cache->GetFile(requests[1]));  // above 1 MiB
  EXPECT_FALSE(cache->GetFile(requests[2]));  // the current text may change
  EXPECT_FALSE(cache->GetFile(requests[3]));  // not saved yet

  // Between two questions the file is edited and the missing version saved.
  Save("edited.go", "ex3", "new text\n");
  Save("later.go", "ex2", "now here\n");
  auto second = service->fetchFileContents(Context::Background(), requests);
  ASSERT_TRUE(second);
  // If the first round had cached the current text, this would still be "old text". The same goes
  // for the missing version below, which must be found once it has been saved.
  EXPECT_EQ((*second)[2].Content, "new text\n");
  EXPECT_TRUE((*second)[3].Found);
  EXPECT_EQ((*second)[3].Content, "now here\n");

  EXPECT_TRUE(service->fetchFileContents(Context::Background(), {})->empty());
}

TEST(AskTracesTest, OffsetsAndEpisodes) {
  auto service = Over(std::make_shared<CountingTimeline>());
  for (int i = 1; i <= 3; ++i) service->recordTrace("s", ToolTrace{.Step = i, .Tool = "t"});
  // A negative offset reads from the start. An offset is the number of traces the poller already
  // has, so 1 skips the first and begins at step 2, and 3 of 3 leaves nothing. An empty episode
  // means the active one.
  EXPECT_EQ(service->tracesSince("", "s", -3).size(), 3u);
  EXPECT_EQ(service->tracesSince("main", "s", 1).size(), 2u);
  EXPECT_EQ(service->tracesSince("main", "s", 1)[0].Step, 2);
  EXPECT_TRUE(service->tracesSince("main", "s", 3).empty());
  EXPECT_TRUE(service->tracesSince("other", "s", 0).empty());
  EXPECT_TRUE(service->tracesSince("main", "unknown", 0).empty());
  service->resetTraceLog("s");
  EXPECT_TRUE(service->tracesSince("main", "s", 0).empty());
}

class RecordingCredits final : public CreditsClient {
 public:
  // Records the attempt before deciding whether it fails, so tests see refused charges too. A
  // waiter learns only that the record arrived and not that the service has dealt with the
  // returned Status; a test of what follows has to wait for the analytics event.
  Status RecordUsageAndDeduct(const Context&, const std::string& token,
                              const UsageRecord& record) override {
    std::lock_guard lock(mu);
    tokens.push_back(token);
    records.push_back(record);
    cv.notify_all();
    if (fail) return Fail("insufficient credits");
    return Ok();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return records.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> tokens;
  std::vector<UsageRecord> records;
  bool fail = false;
};

// The Messages API of the test's own on 127.0.0.1, answering in turn.
class FakeMessages {
 public:
  // Answers requests with the scripted texts wrapped as Messages API replies, each with fixed
  // token counts and a request id header. Once the script is used up it sends an empty text. The
  // lock covers just the queue, since the server may call the handler from its own thread.
  explicit FakeMessages(std::vector<std::string> texts)
      : texts_(texts.begin(), texts.end()),
        server_([this](const testsupport::LoopbackHTTPRequest&) {
          std::string text;
          {
            std::lock_guard lock(mu_);
            if (!texts_.empty()) {
              text = texts_.front();
              texts_.pop_front();
            }
          }
          return testsupport::LoopbackHTTPResponse{
              .Status = 200,
              .Headers = {{"Content-Type", "application/json"}, {"Helicone-Id", "hel-ask"}},
              .Body = Json{{"id", "msg_ask"},
                           {"type", "message"},
                           {"content", Json::array({{{"type", "text"}, {"text", text}}})},
                           {"usage", {{"input_tokens", 70}, {"output_tokens", 5}}}}
                          .dump()};
        }),
        base_url_("QUIRN_ANTHROPIC_BASE_URL", server_.URL()) {}
  std::vector<testsupport::LoopbackHTTPRequest> Received() { return server_.Received(); }

 private:
  // The order of the members matters. The handler uses mu_ and texts_, so they are made before the
  // server and destroyed after it, and base_url_ needs the server's address, so it comes after the
  // server.
  std::mutex mu_;
  std::deque<std::string> texts_;
  testsupport::LoopbackHTTPServer server_;
  testsupport::ScopedEnv base_url_;
  testsupport::ScopedEnv proxy_off_{"QUIRN_HELICONE_DISABLED", "1"};
};

TEST(AskUsageTest, AnAPIConversationReportsEachCallsTokens) {
  // The fake is made before the client, so the base URL variable already points at the loopback
  // server whenever the client reads it.
  FakeMessages api({R"({"tool_call": {"tool": "search_decisions", "arguments": {"limit": 1}}})",
                    R"({"answer": "Login came in [ex-2].", "results": [{"exchangeId": "ex-2", "confidence": "high"}]})"});
  auto client = NewAPIClaudeClient("sk-test", "", kAskClientTimeout).value();
  auto credits = std::make_shared<RecordingCredits>();
  auto analytics = std::make_shared<RecordingAnalytics>();
  AskServiceOptions options;
  options.ProductAnalytics = analytics;
  // An account without a token. The usage must be reported all the same, with the empty string
  // passed on.
  options.GetAccessToken = [] { return std::string(); };
  auto service = NewAskService(nullptr, nullptr, std::make_shared<FakeTimeline>(Harness::DefaultEntries()),
                               client, "", "main", options);
  service->SetCreditsClient(credits);
  EXPECT_EQ(service->Status().Mode, "API");

  AskRequest request;
  request.Query = "when did login come in?";
  auto response = service->Query(Context::Background(), request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->Answer, "Login came in [ex-2].");
  ASSERT_EQ(response->Results.size(), 1u);
  // The model's word "high" becomes the score 0.9.
  EXPECT_EQ(response->Results[0].Score, 0.9);
  EXPECT_EQ(response->Mode, "API");

  auto received = api.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].Target, "/v1/messages");
  EXPECT_EQ(received[0].Header("x-api-key"), "sk-test");
  // The second request is the one worth reading: it carries the result of the tool call that the
  // first reply asked for. The model is the default because the client was made with an empty
  // name.
  const Json body = Json::parse(received[1].Body);
  EXPECT_EQ(body["model"], std::string(kDefaultAskModel));
  EXPECT_THAT(body["messages"][0]["content"][0]["text"].get<std::string>(),
              HasSubstr("Tool[search_decisions] Result:\n{\"results\":[{\"exchangeId\":\"ex-2\""));

  // Both calls are reported, with the empty token the account gave.
  ASSERT_TRUE(credits->WaitFor(2));
  std::lock_guard lock(credits->mu);
  EXPECT_THAT(credits->tokens, ElementsAre("", ""));
  const UsageRecord& r = credits->records[0];
  EXPECT_EQ(r.ResourceType, "llm_ask");
  EXPECT_EQ(r.AmbrelFlow, "ask");
  EXPECT_EQ(r.LLMProvider, "anthropic");
  EXPECT_EQ(r.PromptTokens, 70);
  // The fake sends no total, so the 75 is worked out from 70 input and 5 output tokens.
  EXPECT_EQ(r.TotalTokens, 75);
  EXPECT_EQ(r.HeliconeRequestID, "hel-ask");
  EXPECT_EQ(r.TotalCostUSD, 0);
}

TEST(AskUsageTest, OutcomesBecomeAnalyticsEvents) {
  for (bool fail : {false, true}) {
    auto credits = std::make_shared<RecordingCredits>();
    credits->fail = fail;
    auto analytics = std::make_shared<RecordingAnalytics>();
    AskServiceOptions options;
    options.ProductAnalytics = analytics;
    auto service = NewAskService(nullptr, nullptr, std::make_shared<FakeTimeline>(),
                                 std::make_shared<ScriptedClaude>(), "", "main", options);
    service->recordUsageAsync({.PromptTokens = 1}, "tok");  // no credits client: nothing
    service->SetCreditsClient(credits);
    TokenUsage usage{.PromptTokens = 3, .CompletionTokens = 4, .TotalTokens = 7,
                     .Model = "m", .HeliconeRequestID = "h"};
    service->recordUsageAsync(usage, "tok");
    ASSERT_TRUE(analytics->WaitFor(1));
    // The call made before a credits client was set has a different token count. Had it produced
    // an event, that would be the first one here and the expected 7 tokens would not match.
    const Event e = analytics->Events()[0];
    if (fail) {
      EXPECT_EQ(e.name, "credits_recording_failed");
      EXPECT_EQ(Json(e.props).dump(),
                R"({"error":"insufficient credits","helicone_id":"h","model":"m","tokens":7})");
    } else {
      EXPECT_EQ(e.name, "credits_recorded");
      EXPECT_EQ(Json(e.props).dump(), R"({"helicone_id":"h","model":"m","tokens":7})");
    }
    std::lock_guard lock(credits->mu);
    // A single token shows that the earlier call was dropped and not held back until a client was
    // set.
    EXPECT_THAT(credits->tokens, ElementsAre("tok"));
  }
}

// ---- the service

TEST(AskServiceTest, SessionsKeepTwelveMessagesAndResetDropsThem) {
  // Thirteen messages against a limit of twelve push out the oldest, so the history runs from m2
  // to m13, each trimmed. The blank one is not stored; if it were, m2 would be gone as well.
  askSession s("x");
  for (int i = 1; i <= 13; ++i) s.addMessage("user", " m" + std::to_string(i) + " ");
  s.addMessage("assistant", "   ");
  auto history = s.snapshot();
  ASSERT_EQ(history.size(), 12u);
  EXPECT_EQ(history.front().content, "m2");
  EXPECT_EQ(history.back().content, "m13");

  auto service = Over(std::make_shared<CountingTimeline>());
  // ensureSession hands out the same session for the same id, so a message added through one call
  // is seen through the next.
  service->ensureSession("a")->addMessage("user", "hello");
  EXPECT_EQ(service->ensureSession("a")->snapshot().size(), 1u);
  service->ResetForEpisode("feature");
  EXPECT_EQ(service->ActiveEpisode(), "feature");
  // A blank episode name means "main". Changing the episode also drops the sessions, so "a" comes
  // back empty.
  service->ResetForEpisode("  ");
  EXPECT_EQ(service->ActiveEpisode(), "main");
  EXPECT_TRUE(service->ensureSession("a")->snapshot().empty());
}

TEST(AskServiceTest, ClientModes) {
  auto service = Over(std::make_shared<CountingTimeline>());
  // The scripted model is neither the API client nor the `claude` tool's, and such clients are
  // reported as "Custom".
  EXPECT_EQ(service->Status().Mode, "Custom");
  EXPECT_EQ(service->currentClaudeModel(), kDefaultAskModel);
  // The model name is trimmed before it is kept, so currentClaudeModel returns "m".
  service->SetClaudeClient(NewAPIClaudeClient("k", "m", kAskClientTimeout).value(), "  m  ");
  EXPECT_EQ(service->Status().Mode, "API");
  EXPECT_EQ(service->currentClaudeModel(), "m");
  service->SetClaudeClient(nullptr, "");
  EXPECT_EQ(service->Status().Mode, "");

  // Without a client the next question makes the `claude` tool's; without
  // the program every question ends in the fallback, naming why, and no
  // mode claims that the tool answers.
  Harness h;
  EXPECT_EQ(h.service->Status().Mode, "Custom");
  h.service->SetClaudeClient(nullptr, "");
  auto r = h.Ask("anything");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(h.service->Status().Mode, "");
  EXPECT_EQ(r->Answer,
            "Claude assistance unavailable (claude client not initialised). Showing recent "
            "decisions instead.");
  AskServiceOptions none;
  none.NewCLIClaudeClient = [](const std::string&, const std::string&, std::chrono::nanoseconds)
      -> std::shared_ptr<ClaudeClient> { return nullptr; };
  // Built with no client and a blank episode: the mode stays empty, since the factory has nothing
  // to offer, and the episode becomes "main".
  auto built = NewAskService(nullptr, nullptr, std::make_shared<FakeTimeline>(), nullptr, "",
                             "", none);
  EXPECT_EQ(built->Status().Mode, "");
  EXPECT_EQ(built->Status().Episode, "main");
}

TEST(AskServiceTest, QueryChecksItsRequest) {
  Harness h({kAnswerOK});
  // A query of spaces counts as empty and is refused before a model or timeline is involved.
  EXPECT_EQ(h.Ask("  ").error().message(), "query is required");
  AskRequest other;
  other.Query = "why?";
  other.Episode = "feature";
  EXPECT_EQ(h.service->Query(Context::Background(), other).error().message(),
            "ask service active episode \"main\" does not match request episode \"feature\"");
  // The episode is trimmed before it is compared, so this matches "main" while "feature" above is
  // refused.
  other.Episode = "  main ";
  EXPECT_TRUE(h.service->Query(Context::Background(), other));
  // Without a timeline the question fails outright: the fallback listing needs the timeline as
  // well.
  auto no_timeline = NewAskService(nullptr, nullptr, nullptr, std::make_shared<ScriptedClaude>(),
                                   "", "main");
  AskRequest q;
  q.Query = "why?";
  EXPECT_EQ(no_timeline->Query(Context::Background(), q).error().message(),
            "timeline service not available");
  // Uses the constructor directly and not NewAskService, so the service has none of its parts.
  // Query must report that as an error.
  AskServiceImpl never_built(nullptr, nullptr, nullptr, {});
  EXPECT_EQ(never_built.Query(Context::Background(), q).error().message(),
            "ask service not initialised");
}

TEST(AskServiceTest, AnswersFallBackWhenTheAgentIsOfNoHelp) {
  // A blank answer with a cited decision: the default text.
  Harness blank({R"({"answer": "  ", "results": [{"exchangeId": "ex-1"}]})"});
  auto r = blank.Ask("why?");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Answer, kAskDefaultAnswer);
  ASSERT_EQ(r->Results.size(), 1u);
  EXPECT_EQ(r->Results[0].ExchangeID, "ex-1");  // fetched, as no tool returned it
  EXPECT_FALSE(r->SessionID.empty());

  // Nothing at all: the timeline listing, after a fallback step.
  Harness empty({"{}"});
  auto e = empty.Ask("why?");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Answer, "Showing recent decisions due to limited AI assistance.");
  ASSERT_EQ(e->Results.size(), 2u);
  ASSERT_EQ(e->Traces.size(), 1u);
  EXPECT_EQ(e->Traces[0].Tool, "fallback");
  EXPECT_EQ(e->Traces[0].ResultSummary, "timeline fallback");
  // The fallback step is recorded for pollers as well, so someone following the traces sees the
  // same step as the response shows.
  EXPECT_EQ(empty.service->tracesSince("", e->SessionID, 0).size(), 1u);
  auto history = empty.service->ensureSession(e->SessionID)->snapshot();
  // The three messages are the question, the default text for the empty answer, and the fallback
  // text that replaced it. Both answers stay in the session, in that order.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].content, kAskDefaultAnswer);
  EXPECT_EQ(history[2].content, e->Answer);

  // A failed conversation: its error in the answer.
  Harness failing;  // the model fails at once
  auto f = failing.Ask("why?");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Answer,
            "Claude assistance unavailable (model unavailable). Showing recent decisions instead.");
  EXPECT_EQ(f->Results.size(), 2u);
  EXPECT_FALSE(f->HasMore);
  EXPECT_EQ(f->Episode, "main");

  // The fallback search fails too: the conversation's error.
  Harness both;
  both.timeline->FailWith("timeline down");
  auto b = both.Ask("why?");
  ASSERT_FALSE(b);
  // The error of the first failure is returned and not "timeline down", so the caller learns why
  // the question failed and not why the fallback did.
  EXPECT_EQ(b.error().message(), "model unavailable");
}

TEST(AskServiceTest, AnalyticsEventsCarryExactlyTheirProperties) {
  // Collects the names in the map's own order. The expected lists are compared as sequences, which
  // is why names added to `common` are sorted before the comparison.
  auto keys = [](const AnalyticsProperties& p) {
    std::vector<std::string> k;
    for (const auto& [key, value] : p) k.push_back(key);
    return k;
  };
  const std::vector<std::string> common = {
      "episode", "filters_agent_types", "filters_authors", "filters_include_manual",
      "filters_since_applied", "filters_tags", "filters_until_applied", "has_session",
      "limit", "mode", "query_length"};
  Harness h({kAnswerOK});
  AskRequest r;
  r.Query = "Qué pasó";
  r.SessionID = "conv";
  r.Limit = 0;
  r.Filters.Tags = {"a", "b"};
  r.Filters.Since = At("2025-03-01T00:00:00Z");
  r.Filters.IncludeManual = true;
  ASSERT_TRUE(h.service->Query(Context::Background(), r));
  auto events = h.analytics->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "ambrel_ask_invoked");
  EXPECT_EQ(keys(events[0].props), common);
  const AnalyticsProperties& p = events[0].props;
  EXPECT_EQ(p.at("episode"), "main");
  EXPECT_EQ(p.at("mode"), "Custom");
  // The request left the limit at 0; the event reports the default of 10 that is used in its
  // place.
  EXPECT_EQ(p.at("limit"), 10);
  // "Qué pasó" is 8 characters but 10 bytes in UTF-8, so the length counts characters.
  EXPECT_EQ(p.at("query_length"), 8);
  EXPECT_EQ(p.at("has_session"), true);
  // Tags are reported by number, 2 here, and the time filters as applied or not.
  EXPECT_EQ(p.at("filters_tags"), 2);
  EXPECT_EQ(p.at("filters_since_applied"), true);
  EXPECT_EQ(p.at("filters_until_applied"), false);
  EXPECT_EQ(p.at("filters_include_manual"), true);
  EXPECT_EQ(events[1].name, "ambrel_ask_completed");
  std::vector<std::string> completed = common;
  for (const char* k : {"answer_length", "duration_ms", "has_more", "result_count",
                        "trace_steps", "used_fallback"}) {
    completed.push_back(k);
  }
  std::sort(completed.begin(), completed.end());
  EXPECT_EQ(keys(events[1].props), completed);
  // "ok" is an answer of its own: no fallback although nothing is cited.
  EXPECT_EQ(events[1].props.at("used_fallback"), false);
  EXPECT_EQ(events[1].props.at("answer_length"), 2);

  Harness failed;
  // Both the model and the timeline have to fail, because a fallback that works would turn this
  // into a completed question.
  failed.timeline->FailWith("down");
  ASSERT_FALSE(failed.Ask(std::string(300, 'q')));
  auto fe = failed.analytics->Events();
  ASSERT_EQ(fe.size(), 2u);
  EXPECT_EQ(fe[1].name, "ambrel_ask_failed");
  std::vector<std::string> failure = common;
  for (const char* k : {"elapsed_ms", "error", "fallback_attempted"}) failure.push_back(k);
  std::sort(failure.begin(), failure.end());
  EXPECT_EQ(keys(fe[1].props), failure);
  EXPECT_EQ(fe[1].props.at("error"), "model unavailable");
  EXPECT_EQ(fe[1].props.at("fallback_attempted"), true);
  auto accents = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "é";
    return s;
  };
  // Trims first, then keeps 256 characters. Each "é" takes two bytes, so a cut at 256 bytes would
  // leave 128 of them and fail here.
  EXPECT_EQ(truncateForAnalytics("  " + accents(300) + " "), accents(256));
}

}  // namespace
}  // namespace quirn::service
