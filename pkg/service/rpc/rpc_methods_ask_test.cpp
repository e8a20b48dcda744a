// ask.query, ask.traces and ask.status over a real socket, against a
// recording Ask service set into the daemon's Ask slot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/service/llm_wiring.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"

namespace quirn::service {
namespace {

using base::json::Json;
using ::testing::HasSubstr;
using testing::RawPeer;
using ::testing::StartsWith;

// Drives the ask methods through a socket and checks both what reaches the service and what comes
// back. The fixture swaps in a daemon whose Ask slot holds a RecordingAskService, starts the
// server and connects a RawPeer. A test sets the service's canned response, error, traces or
// status, sends JSON with Call, then inspects the reply and the recorded calls. Recorded arguments
// matter as much as replies, since trimming, clamping and episode choice happen in the handlers.
struct TracesCall {
  std::string episode;
  std::string session;
  int64_t offset = 0;
};

// Records every call; its traces behave as the real service's do.
class RecordingAskService final : public AskService {
 public:
  void SetCreditsClient(std::shared_ptr<CreditsClient>) override {}
  std::shared_ptr<CreditsClient> GetCreditsClient() const override { return nullptr; }
  void SetClaudeClient(std::shared_ptr<ClaudeClient>, const std::string&) override {}

  Result<AskResponse> Query(const base::Context&, const AskRequest& request) override {
    // The lock keeps overlapping handler calls from corrupting the record. The tests read it
    // without the lock, after Call has returned and no request of theirs is pending.
    std::lock_guard lock(mu);
    // Recorded before the error is considered, so a failing query counts as asked too.
    queries.push_back(request);
    if (query_error) return Fail(*query_error);
    return response;
  }
  std::vector<ToolTrace> tracesSince(const std::string& episode, const std::string& session,
                                     int64_t offset) override {
    std::lock_guard lock(mu);
    // The offset is stored as received, before the clamp below, so a test can tell whether the
    // handler had already clamped it.
    traces_calls.push_back({episode, session, offset});
    if (offset < 0) offset = 0;
    // Without this return an offset of 9 over five traces would form an iterator outside the
    // vector.
    if (offset >= static_cast<int64_t>(traces.size())) return {};
    return {traces.begin() + offset, traces.end()};
  }
  AskStatus Status() override { return status; }

  std::mutex mu;
  std::vector<AskRequest> queries;
  std::vector<TracesCall> traces_calls;
  // When set, queries fail with this text instead of returning `response`.
  std::optional<std::string> query_error;
  AskResponse response;
  std::vector<ToolTrace> traces;
  AskStatus status;
};

// Adds a settable Ask slot to the fake daemon; left null, it would act as a daemon without the
// service.
class AskDaemon : public testing::FakeDaemon {
 public:
  std::shared_ptr<AskService> Ask() override { return ask; }
  std::shared_ptr<AskService> ask;
};

class AskMethodsTest : public testing::RPCServerFixture {
 protected:
  void SetUp() override {
    RPCServerFixture::SetUp();
    auto daemon = std::make_shared<AskDaemon>();
    // The replacement takes over root, journal and document store, so the rest of the fixture
    // keeps working on the same state.
    daemon->root = daemon_->root;
    daemon->journal = daemon_->journal;
    daemon->crdt = daemon_->crdt;
    ask_ = std::make_shared<RecordingAskService>();
    daemon->ask = ask_;
    // Swapped before StartServer, so the server starts with the daemon that has the Ask slot.
    // Tests later change the active episode through this same pointer.
    daemon_ = daemon;
    // Steps count from 1 but offsets from 0: offset 3 therefore begins at step 4.
    for (int i = 1; i <= 5; ++i) {
      ask_->traces.push_back({.Step = i, .Tool = "search", .Arguments = "", .ResultSummary = ""});
    }
    StartServer();
    peer_ = std::make_unique<RawPeer>(socket_);
  }
  void TearDown() override {
    // The client goes before the base fixture tears down what it is connected to.
    peer_.reset();
    RPCServerFixture::TearDown();
  }
  Json Call(std::string_view method, std::string_view params = {}) {
    // Incremented first, so requests carry the ids 1, 2, 3 and so on, and no two requests of a
    // test share one.
    return peer_->Call(method, params, ++id_);
  }

  std::shared_ptr<RecordingAskService> ask_;
  std::unique_ptr<RawPeer> peer_;
  int id_ = 0;
};

TEST_F(AskMethodsTest, QueryRefusesBadParametersBeforeAskingTheService) {
  struct Case {
    const char* params;  // empty: none
    const char* want_prefix;
  } cases[] = {
      {"", "-32602 query is required"},
      {"null", "-32602 query is required"},
      {R"({"query":" \t\n "})", "-32602 query is required"},
      {"[1]", "-32602 Invalid params"},
      {R"({"query":5})", "-32602 Invalid params"},
      {R"({"query":"why","limit":"ten"})", "-32602 Invalid params"},
      {R"({"query":"why","filters":[]})", "-32602 Invalid params"},
      {R"({"query":"why","filters":{"tags":"a"}})", "-32602 Invalid params"},
      // No zone: not an RFC 3339 time.
      {R"({"query":"why","filters":{"since":"2026-03-01T10:00:00"}})",
       "-32602 Invalid since time: parse time \"2026-03-01T10:00:00\""},
      {R"({"query":"why","filters":{"since":"2026-03-01T10:00:00Z","until":"tomorrow"}})",
       "-32602 Invalid until time: parse time \"tomorrow\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // Comparing the start alone leaves open what detail the time parser adds after the quoted
    // input.
    EXPECT_THAT(ErrorOf(Call("ask.query", c.params)), StartsWith(c.want_prefix));
  }
  // Times are parsed ahead of the service call, so even the two bad-time cases must leave no query
  // behind.
  EXPECT_TRUE(ask_->queries.empty());
}

TEST_F(AskMethodsTest, QueryAsksTheActiveEpisodeWithTheRequestAsSent) {
  daemon_->episode = "feature";
  // SessionId and Authors are capitalised differently from the names the handler looks up, so this
  // also holds the lookup to ignoring case.
  Json got = Call("ask.query", R"({"SessionId":"c1","query":"  why x? ","limit":3,
      "episode":"other","filters":{"tags":["t"],"Authors":["bo"],"agentTypes":["claude-code"],
      "since":"2026-03-01T10:00:00Z","until":"2026-03-02T12:00:00+02:00","includeManual":true}})");
  ASSERT_TRUE(got.contains("result")) << got.dump();
  ASSERT_EQ(ask_->queries.size(), 1u);
  const AskRequest& r = ask_->queries[0];
  EXPECT_EQ(r.SessionID, "c1");
  // The blanks survive: the handler trims a copy to test for emptiness and passes the original on.
  EXPECT_EQ(r.Query, "  why x? ");
  EXPECT_EQ(r.Limit, 3);
  EXPECT_EQ(r.Episode, "feature");  // never the client's own `episode`
  EXPECT_EQ(r.Filters.Tags, std::vector<std::string>{"t"});
  EXPECT_EQ(r.Filters.Authors, std::vector<std::string>{"bo"});
  EXPECT_EQ(r.Filters.AgentTypes, std::vector<std::string>{"claude-code"});
  EXPECT_EQ(r.Filters.Since, base::ParseRFC3339("2026-03-01T10:00:00Z").value());
  // 12:00 at +02:00 is the same instant as 10:00 UTC, so the zone offset must have been applied.
  EXPECT_EQ(r.Filters.Until, base::ParseRFC3339("2026-03-02T10:00:00Z").value());
  EXPECT_TRUE(r.Filters.IncludeManual);

  // Without a limit or filters the service applies its own defaults.
  ASSERT_TRUE(Call("ask.query", R"({"query":"why"})").contains("result"));
  ASSERT_EQ(ask_->queries.size(), 2u);
  // A missing number reads as 0, and the handler passes that on without putting a default of its
  // own in its place.
  EXPECT_EQ(ask_->queries[1].Limit, 0);
  EXPECT_EQ(ask_->queries[1].SessionID, "");
  EXPECT_TRUE(base::IsZero(ask_->queries[1].Filters.Since));
  EXPECT_TRUE(base::IsZero(ask_->queries[1].Filters.Until));
}

TEST_F(AskMethodsTest, QueryRepliesWithTheServicesAnswerUnchanged) {
  AskResult full{
      .Type = "exchange",
      .ExchangeID = "x1",
      .SessionID = "s1",
      .Timestamp = base::ParseRFC3339("2026-03-01T10:00:00.5Z").value(),
      .Title = "Cache",
      .Summary = "added a cache",
      .AgentReply = "done",
      .UserPrompt = "add a cache",
      .Files = {{.FilePath = "a.go",
                 .ChangeType = "modify",
                 .Version = 2,
                 .LinesAdded = 4,
                 .LinesRemoved = 1}},
      .Score = 0.75,
      .CodeMatches = {
          {.FilePath = "a.go", .LineNumber = 7, .Snippet = "cache()", .ContextLines = {"x", "y"}}}};
  // The counterpart to `full`: its unset members must vanish from the reply, while type, timestamp
  // and title stay, even for a zero time and an empty title.
  AskResult bare{.Type = "manual", .Timestamp = base::kZeroTime, .Title = ""};
  bare.CodeMatches = {{.FilePath = "b.go", .LineNumber = 1, .Snippet = "", .ContextLines = {}}};
  ask_->response = AskResponse{.SessionID = "c9",
                               .Answer = "",
                               .Results = {full, bare},
                               .Traces = {{.Step = 1, .Tool = "search", .Arguments = "{}"}},
                               .HasMore = true,
                               .Episode = "main",
                               .Mode = ""};
  Json got = Call("ask.query", R"({"query":"why"})");
  ASSERT_TRUE(got.contains("result")) << got.dump();
  // The empty Answer and Mode are left out at the top level, and so is the empty ContextLines of
  // the second result, though its empty snippet is kept. The members of `files` keep their
  // capitalised names, unlike the rest.
  Json want = Json::parse(R"j({
    "sessionId": "c9",
    "results": [
      {"type": "exchange", "exchangeId": "x1", "sessionId": "s1",
       "timestamp": "2026-03-01T10:00:00.5Z", "title": "Cache", "summary": "added a cache",
       "agentReply": "done", "userPrompt": "add a cache",
       "files": [{"FilePath": "a.go", "ChangeType": "modify", "Version": 2,
                  "LinesAdded": 4, "LinesRemoved": 1}],
       "score": 0.75,
       "codeMatches": [{"filePath": "a.go", "lineNumber": 7, "snippet": "cache()",
                        "contextLines": ["x", "y"]}]},
      {"type": "manual", "timestamp": "0001-01-01T00:00:00Z", "title": "",
       "codeMatches": [{"filePath": "b.go", "lineNumber": 1, "snippet": ""}]}
    ],
    "traces": [{"step": 1, "tool": "search", "arguments": "{}"}],
    "hasMore": true,
    "episode": "main"
  })j");
  // Whole-object equality, so an unexpected extra member fails the test just as a missing one
  // does.
  EXPECT_EQ(got["result"], want);
}

TEST_F(AskMethodsTest, QueryFailureTextIsPassedOnUnchanged) {
  // The quotes inside the text show that it survives JSON escaping on the way out and back.
  ask_->query_error = R"(ask service active episode "main" does not match request episode "f")";
  EXPECT_EQ(ErrorOf(Call("ask.query", R"({"query":"why"})")),
            R"(-32603 ask service active episode "main" does not match request episode "f")");
}

TEST_F(AskMethodsTest, TracesPageFromTheOffsetOn) {
  struct Case {
    const char* params;
    int64_t offset_asked;  // what the service is given
    std::vector<int64_t> steps;
    bool null_traces;
    int64_t next;
  } cases[] = {
      {R"({"sessionId":"c1","offset":3})", 3, {4, 5}, false, 5},
      {R"({"sessionId":"c1","offset":5})", 5, {}, true, 5},
      {R"({"sessionId":"c1","offset":-2})", 0, {1, 2, 3, 4, 5}, false, 5},
      {R"({"sessionId":"c1"})", 0, {1, 2, 3, 4, 5}, false, 5},
      {R"({"sessionId":"c1","offset":9})", 9, {}, true, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // Cleared per case so that the size check below counts this request alone.
    ask_->traces_calls.clear();
    Json got = Call("ask.traces", c.params);
    ASSERT_TRUE(got.contains("result")) << got.dump();
    const Json& traces = got["result"]["traces"];
    if (c.null_traces) {
      // An empty page must be null; an empty array would fail here.
      EXPECT_TRUE(traces.is_null()) << traces.dump();
    } else {
      std::vector<int64_t> steps;
      for (const Json& t : traces) steps.push_back(t["step"].get<int64_t>());
      EXPECT_EQ(steps, c.steps);
      // Empty arguments and summaries are left out.
      EXPECT_EQ(traces[0], (Json{{"step", c.steps[0]}, {"tool", "search"}}));
    }
    EXPECT_EQ(got["result"]["nextOffset"], c.next);
    ASSERT_EQ(ask_->traces_calls.size(), 1u);
    EXPECT_EQ(ask_->traces_calls[0].session, "c1");
    // For -2 the service must see 0, which shows that the clamp happened in the handler and not in
    // the fake.
    EXPECT_EQ(ask_->traces_calls[0].offset, c.offset_asked);
  }
}

TEST_F(AskMethodsTest, TracesReadTheNamedEpisodeElseTheActiveOne) {
  daemon_->episode = "main";
  // Blanks around a name are trimmed, and a name of nothing but blanks, as in the next request,
  // falls back to the active episode.
  ASSERT_TRUE(Call("ask.traces", R"({"sessionId":"c1","episode":"  feat \t"})").contains("result"));
  ASSERT_TRUE(Call("ask.traces", R"({"sessionId":"c1","episode":"   "})").contains("result"));
  ASSERT_EQ(ask_->traces_calls.size(), 2u);
  EXPECT_EQ(ask_->traces_calls[0].episode, "feat");
  EXPECT_EQ(ask_->traces_calls[1].episode, "main");

  EXPECT_EQ(ErrorOf(Call("ask.traces")), "-32602 sessionId is required");
  EXPECT_EQ(ErrorOf(Call("ask.traces", R"({"sessionId":"c1","offset":"3"})")),
            "-32602 Invalid params");
  // Still two: neither of the refused requests reached the service.
  EXPECT_EQ(ask_->traces_calls.size(), 2u);
}

TEST_F(AskMethodsTest, StatusIsTheServicesOwnEvenDuringASwitch) {
  daemon_->episode = "main";
  // Daemon and service disagree on purpose: the reply must carry the service's "feature", not the
  // daemon's "main".
  ask_->status = AskStatus{.Episode = "feature", .Mode = ""};
  Json got = Call("ask.status");
  ASSERT_TRUE(got.contains("result")) << got.dump();
  // An empty mode is written here, whereas the reply to ask.query leaves it out.
  EXPECT_EQ(got["result"], (Json{{"episode", "feature"}, {"mode", ""}}));
  EXPECT_EQ(ErrorOf(Call("ask.status", "[]")), "-32602 Invalid params");
}

}  // namespace
}  // namespace quirn::service
