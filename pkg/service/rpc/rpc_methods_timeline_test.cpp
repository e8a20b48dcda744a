// timeline.get over a real socket, against a recording timeline set into the
// daemon's timeline slot: what the handler asks the timeline for, what it
// refuses before asking, and that the answer travels unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/service/testing/rpc_test_fixture_for_test.h"

namespace quirn::service {
namespace {

using base::json::Json;
using testing::RawPeer;
using types::TimelineRequest;

// Records every request; answers with a set response or error.
class RecordingTimeline final : public types::Timeline {
 public:
  // Runs on a server thread while the test reads from its own, hence the lock. The request is
  // recorded before the error is looked at, so a failing call counts as asked too.
  Result<types::TimelineResponse> GetTimeline(const base::Context&,
                                              const TimelineRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (error) return std::unexpected(Error(*error));
    return response;
  }
  // Returns a copy, so a test can inspect it while the server may still be adding requests.
  std::vector<TimelineRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Set this and the response before the call is sent: GetTimeline reads them on a server thread,
  // and the test writes them without the lock.
  std::optional<std::string> error;
  types::TimelineResponse response;

 private:
  std::mutex mu_;
  std::vector<TimelineRequest> requests_;
};

// Gives each test its own recording timeline, a running server and one raw connection to it.
// Requests pass through the real decoding and dispatch, and the timeline shows what came out.
class TimelineMethodTest : public testing::RPCServerFixture {
 protected:
  void SetUp() override {
    RPCServerFixture::SetUp();
    timeline_ = std::make_shared<RecordingTimeline>();
    // The slot is filled before the server starts, so the first request already finds the
    // timeline.
    daemon_->timeline = timeline_;
    StartServer();
    peer_ = std::make_unique<RawPeer>(socket_);
  }
  void TearDown() override {
    // The client connection ends before the fixture is taken down.
    peer_.reset();
    RPCServerFixture::TearDown();
  }
  // Ids count up from 1 for each test, so no two calls on the connection share one.
  Json Call(std::string_view params) { return peer_->Call("timeline.get", params, ++id_); }
  // The text must be one that does not parse, because the error is read without a check.
  static std::string CauseOf(std::string_view bad_time) {
    return base::ParseRFC3339(bad_time).error().message();
  }

  std::shared_ptr<RecordingTimeline> timeline_;
  std::unique_ptr<RawPeer> peer_;
  int id_ = 0;
};

// For text that is known to parse; value() does not return on a failed result.
base::Time T(std::string_view text) { return base::ParseRFC3339(text).value(); }

TEST_F(TimelineMethodTest, ParametersReachTheTimelineAsTheRequest) {
  TimelineRequest defaults;
  // The limit is the one member the handler fills in by itself, so this is the request expected
  // for no parameters at all.
  defaults.Limit = 50;
  TimelineRequest full;
  full.Since = T("2025-03-01T10:00:00Z");
  // The offset and the half second must both survive: this time is 09:30:00.5 in UTC.
  full.Until = T("2025-03-02T11:30:00.5+02:00");
  full.FilePattern = "src/*.cc";
  full.AgentType = "claude-code";
  full.Limit = 7;
  full.IncludeManual = true;
  full.ViewMode = "flat";
  full.ExpandSessions = true;
  full.IncludeSnapshots = true;
  full.IncludeDigests = true;
  full.FocusDigestID = "digest-1";
  TimelineRequest manual = defaults;
  manual.IncludeManual = true;
  manual.ViewMode = "sessions-only";
  TimelineRequest large = defaults;
  // Far above the default of 50, to show that a large limit is passed on and not cut down.
  large.Limit = 10000;

  struct Case {
    const char* params;  // empty: none sent
    TimelineRequest want;
  } cases[] = {
      {"", defaults},
      {"null", defaults},
      {"{}", defaults},
      {R"({"limit":0})", defaults},
      {R"({"limit":-5})", defaults},
      {R"({"limit":10000})", large},
      // Empty times set no bound.
      {R"({"since":"","until":""})", defaults},
      {R"({"since":"2025-03-01T10:00:00Z","until":"2025-03-02T11:30:00.5+02:00",)"
       R"("filePattern":"src/*.cc","agentType":"claude-code","limit":7,"includeManual":true,)"
       R"("viewMode":"flat","expandSessions":true,"includeSnapshots":true,)"
       R"("includeDigests":true,"focusDigestId":"digest-1"})",
       full},
      // Keys match whatever their letter case; unknown keys are ignored.
      {R"({"IncludeManual":true,"VIEWMODE":"sessions-only","colour":"blue"})", manual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // The cases share one timeline and its records add up, so each case checks for exactly one
    // more request than before it.
    size_t before = timeline_->requests().size();
    Json reply = Call(c.params);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    auto got = timeline_->requests();
    ASSERT_EQ(got.size(), before + 1);
    // The text comparison prints both requests when they differ; the next line then compares them
    // with the type's own equality.
    EXPECT_EQ(types::ToJson(got.back()).dump(), types::ToJson(c.want).dump());
    EXPECT_TRUE(got.back() == c.want);
  }
}

// Covers the two ways to be refused: a time that does not parse, which names its cause, and a
// wrong type, which gives the plain message. The last two cases send an array and a string where
// an object belongs.
TEST_F(TimelineMethodTest, RefusesBadParametersWithoutAskingTheTimeline) {
  struct Case {
    const char* params;
    std::string want;
  } cases[] = {
      {R"({"since":"2025-03-01T10:00:00"})",
       "-32602 Invalid since time: " + CauseOf("2025-03-01T10:00:00")},
      {R"({"until":"yesterday"})", "-32602 Invalid until time: " + CauseOf("yesterday")},
      // The since time is checked first.
      {R"({"since":"soon","until":"later"})", "-32602 Invalid since time: " + CauseOf("soon")},
      {R"({"limit":"ten"})", "-32602 Invalid params"},
      {R"({"includeManual":"yes"})", "-32602 Invalid params"},
      {R"({"viewMode":3})", "-32602 Invalid params"},
      {"[1]", "-32602 Invalid params"},
      {R"("flat")", "-32602 Invalid params"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(ErrorOf(Call(c.params)), c.want);
  }
  // Checked once after the loop: a request let through by any case would still be in the record.
  EXPECT_TRUE(timeline_->requests().empty());
}

// The handler puts its own words in front and keeps the timeline's whole chain of causes behind
// them.
TEST_F(TimelineMethodTest, TimelineFailureIsReportedWithItsCause) {
  timeline_->error = "failed to fetch exchanges: failed to list documents: disk gone";
  EXPECT_EQ(ErrorOf(Call(R"({"includeManual":true})")),
            "-32603 Failed to get timeline: failed to fetch exchanges: failed to list documents: "
            "disk gone");
}

TEST_F(TimelineMethodTest, ResponseTravelsUnchangedWithMemberNamesAsKeys) {
  types::TimelineEntry manual;
  manual.Type = std::string(types::kDecisionManual);
  manual.Timestamp = T("2025-03-01T10:00:00Z");
  manual.AgentType = "manual";
  manual.AgentModel = "manual";
  manual.ActorHost = "host-a";
  manual.InferredIntent = "Created a.c";
  // A nested list, to show that values below the entry level arrive too.
  manual.FileChanges = std::vector<types::FileChange>{{.FilePath = "a.c", .ChangeType = "create"}};
  types::TimelineEntry exchange;
  exchange.Type = std::string(types::kDecisionExchange);
  exchange.Timestamp = T("2025-03-01T09:00:00Z");
  exchange.ExchangeID = "x1";
  exchange.SessionID = "s1";
  // The entry of 10:00 stands before the one of 09:00. The checks on Entries[0] and Entries[1]
  // would fail if the handler sorted by rising time.
  timeline_->response.Entries = std::vector<types::TimelineEntry>{manual, exchange};
  // Deliberately unlike the two entries present: a count worked out from the list would give 2.
  timeline_->response.TotalCount = 9;
  timeline_->response.HasMore = true;

  Json reply = Call(R"({"limit":2})");
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  const Json& result = reply["result"];
  // Dumping and parsing brings the expected value into the same Json type as the decoded reply.
  EXPECT_EQ(result, Json::parse(types::ToJson(timeline_->response).dump()));
  EXPECT_EQ(result["TotalCount"], 9);
  EXPECT_EQ(result["HasMore"], true);
  ASSERT_EQ(result["Entries"].size(), 2u);
  const Json& first = result["Entries"][0];
  EXPECT_EQ(first["Type"], "manual");
  EXPECT_EQ(first["ActorHost"], "host-a");
  EXPECT_EQ(first["FileChanges"][0]["FilePath"], "a.c");
  // Every member is present, empty ones included.
  for (const char* key : {"SessionID", "SessionEnrichment", "Duration", "Exchanges", "ExchangeID",
                          "CollabDecisions", "SnapshotID", "DigestSessionIDs", "Enrichment"}) {
    EXPECT_TRUE(first.contains(key)) << key;
  }
  EXPECT_EQ(result["Entries"][1]["ExchangeID"], "x1");
}

}  // namespace
}  // namespace quirn::service
