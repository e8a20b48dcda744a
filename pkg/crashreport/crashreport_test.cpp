/*
 * Runs the reporter against an HTTP server on the loopback address and checks what arrives there.
 * The cases cover the ways reports are off, a rejected endpoint, the content of sent events and a
 * flush that runs out of time. Flush is the point of synchronisation: once it returns true, the
 * recorded requests are complete and can be read. The timeout case uses a fake clock, so its two
 * seconds do not really pass.
 */
#include "pkg/crashreport/crashreport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "tests/support/loopback_http.h"
#include "tests/support/scoped_env.h"

namespace quirn::crashreport {
namespace {

using ::testing::HasSubstr;

// An HTTP endpoint on 127.0.0.1 that records each request and answers 200,
// or, when `answer` is false, reads requests and never answers.
class ReportServer {
 public:
  explicit ReportServer(bool answer) : server_({.Answer = answer}) {}
  std::string URL() const { return server_.URL("/report"); }
  std::vector<std::string> Requests() { return server_.Requests(); }

 private:
  quirn::testsupport::LoopbackHTTPServer server_;
};

// The request must contain the blank line that ends the headers; the 4 skips its "\r\n\r\n".
std::string Body(const std::string& request) {
  return request.substr(request.find("\r\n\r\n") + 4);
}

class CrashReportTest : public ::testing::Test {
 protected:
  // Each case starts with reports allowed, whatever the user's environment
  // says, and gives the environment back as it was.
  testsupport::ScopedEnv allowed_{"QUIRN_ANALYTICS_DISABLED", nullptr};
};

TEST_F(CrashReportTest, OffWithoutEndpointOrWhenDisabled) {
  ReportServer server(true);
  auto none = Reporter::New({.Key = "k"});
  // Off is not a failure: the result holds a value, and that value is a null pointer.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  // Undone when `allowed_` is destroyed at the end of the case.
  setenv("QUIRN_ANALYTICS_DISABLED", "1", 1);
  auto disabled = Reporter::New({.Endpoint = server.URL(), .Key = "k"});
  ASSERT_TRUE(disabled);
  EXPECT_EQ(*disabled, nullptr);
  EXPECT_TRUE(server.Requests().empty());

  // This build is configured with neither.
  EXPECT_EQ(BuiltInOptions().Endpoint, "");
  EXPECT_EQ(BuiltInOptions().Key, "");
}

TEST_F(CrashReportTest, AnEndpointThatIsNoHttpURLFailsInit) {
  // The second endpoint has a host and port but no scheme, which is refused as well.
  for (const char* endpoint : {"ftp://host/x", "127.0.0.1:80", "file:///etc/passwd"}) {
    SCOPED_TRACE(endpoint);
    auto r = Reporter::New({.Endpoint = endpoint});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("crash reporter init: "));
  }
}

TEST_F(CrashReportTest, SendsOneEventPerCapturedError) {
  ReportServer server(true);
  auto reporter = Reporter::New(
      {.Endpoint = server.URL(), .Key = "secret-key", .SendDefaultPII = true, .Release = "0.7.1"});
  ASSERT_TRUE(reporter);
  ASSERT_NE(*reporter, nullptr);
  (*reporter)->CaptureError(Error("accepts 1 arg(s), received 0"));
  (*reporter)->CaptureError(Error("second \"quoted\" failure"));
  EXPECT_TRUE((*reporter)->Flush(std::chrono::seconds(30)));

  const auto requests = server.Requests();
  // One worker sends the bodies in queue order, so the first request belongs to the first error.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], ::testing::StartsWith("POST /report HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("X-Report-Key: secret-key\r\n"));
  auto first = base::json::Parse(Body(requests[0]));
  ASSERT_TRUE(first) << Body(requests[0]);
  EXPECT_EQ((*first)["exception"]["values"][0]["value"], "accepts 1 arg(s), received 0");
  EXPECT_EQ((*first)["level"], "error");
  EXPECT_EQ((*first)["release"], "0.7.1");
  EXPECT_TRUE((*first)["user"].contains("username"));
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ((*first)["event_id"].get<std::string>().size(), 36u);
  auto second = base::json::Parse(Body(requests[1]));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["exception"]["values"][0]["value"], "second \"quoted\" failure");
}

TEST_F(CrashReportTest, WithoutPersonalDataTheEventHasNoUser) {
  // No connection is made: the body is built directly and nothing is queued.
  auto reporter = Reporter::New({.Endpoint = "http://127.0.0.1:9/x"});
  ASSERT_TRUE(reporter && *reporter);
  auto body = base::json::Parse((*reporter)->EventBody(Error("e")));
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->contains("user"));
  // Nothing captured: a flush has nothing to wait for.
  EXPECT_TRUE((*reporter)->Flush(std::chrono::seconds(0)));
}

TEST_F(CrashReportTest, FlushGivesUpAtItsLimitWhenTheEndpointNeverAnswers) {
  ReportServer server(false);
  // Declared before the reporter so that it is destroyed after it, as the reporter keeps a pointer
  // to the clock.
  base::FakeClock clock;
  auto reporter = Reporter::New({.Endpoint = server.URL()}, clock);
  ASSERT_TRUE(reporter && *reporter);
  (*reporter)->CaptureError(Error("boom"));
  // The endpoint has the event and sits on it.
  for (int i = 0; i < 3000 && server.Requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.Requests().size(), 1u);
  auto flushed =
      std::async(std::launch::async, [&] { return (*reporter)->Flush(std::chrono::seconds(2)); });
  // Flush has to be waiting before the clock moves; otherwise it would work out its deadline from
  // the advanced time and wait on.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  // One millisecond short of the limit Flush is still waiting, and the next one, making 2000 ms,
  // ends it.
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(flushed.get());
  // The abandoned transfer ends, so the reporter goes away at once.
  reporter->reset();
  // Giving up sends nothing further: the event went out once.
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace quirn::crashreport
