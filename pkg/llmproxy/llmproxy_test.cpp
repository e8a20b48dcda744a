/*
 * Checks the proxy's switch, the flow in the context, the gateway URL and the headers, first by
 * direct calls and finally by sending requests to a loopback server. The settings are process-wide
 * environment variables, so the fixture clears them before and after each test, and each test sets
 * only what it needs. Analytics state is process-wide too and feeds some of the headers, which is
 * why the tests that check those headers call Init first and the fixture resets it at the end.
 */
#include "pkg/llmproxy/llmproxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/analytics/analytics.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_home.h"

namespace quirn::llmproxy {
namespace {

using ::testing::UnorderedElementsAre;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;

constexpr const char* kTarget = "https://api.anthropic.com/v1/messages";

// The proxy settings of the environment, set per test and cleared after.
class LLMProxyTest : public ::testing::Test {
 protected:
  // Removes values inherited from the shell that runs the tests, which would otherwise turn the
  // proxy on in the cases that expect it off.
  void SetUp() override { Clear(); }
  // The empty options replace an analytics key that a test installed, so it does not carry over
  // into the next test.
  void TearDown() override {
    Clear();
    (void)analytics::Init({});
  }
  static void Clear() {
    // The analytics switch is on the list although no test sets it: the last test expects
    // analytics to depend on the key alone.
    for (const char* name : {"QUIRN_HELICONE_DISABLED", "HELICONE_AUTH_TOKEN", "HELICONE_BASE_URL",
                             "QUIRN_ANALYTICS_DISABLED"}) {
      ::unsetenv(name);
    }
  }
  // Without a value the variable is removed, so a table row cannot inherit a setting from the row
  // before it.
  static void Set(const char* name, std::optional<std::string> value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  // As a fixture member it is built before SetUp and destroyed after TearDown, so it is still in
  // place when TearDown calls Init.
  testsupport::TempHome home_;
};

// Rows without a token or a gateway fall back to the build's values, so their expectations hold
// only when the build was configured with neither. A token of blanks counts as none.
TEST_F(LLMProxyTest, OnOnlyWithATokenAndAGatewayUnlessSwitchedOff) {
  struct Case {
    std::optional<std::string> disabled, token, base;
    bool on;
  };
  const std::string gw = "https://gw.example";
  const Case cases[] = {
      // This build supplies neither a token nor a gateway.
      {std::nullopt, std::nullopt, std::nullopt, false},
      {std::nullopt, "tok", std::nullopt, false},
      {std::nullopt, std::nullopt, gw, false},
      {std::nullopt, "  ", gw, false},
      {std::nullopt, " tok ", gw, true},
      {"1", "tok", gw, false},
      {" 1", "tok", gw, true},
      {"true", "tok", gw, true},
      {"0", "tok", gw, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.disabled.value_or("-") << "|" << c.token.value_or("-")
                                    << "|" << c.base.value_or("-"));
    Set("QUIRN_HELICONE_DISABLED", c.disabled);
    Set("HELICONE_AUTH_TOKEN", c.token);
    Set("HELICONE_BASE_URL", c.base);
    EXPECT_EQ(Enabled(), c.on);
  }
  ::setenv("HELICONE_AUTH_TOKEN", " tok \n", 1);
  EXPECT_EQ(internal::authToken(), "tok");
}

// An empty flow is still carried, so HasFlow tells it apart from no flow while GetFlow gives "ask"
// for both.
TEST_F(LLMProxyTest, TheFlowTravelsInTheContext) {
  const base::Context none = base::Context::Background();
  EXPECT_FALSE(HasFlow(none));
  EXPECT_EQ(GetFlow(none), "ask");
  const base::Context empty = WithFlow(none, "");
  EXPECT_TRUE(HasFlow(empty));
  EXPECT_EQ(GetFlow(empty), "ask");
  // The cancellable context sits between the flow and its reader, so the lookup has to reach the
  // parent. A flow set further in then hides the outer one.
  auto [child, cancel] = base::WithCancel(WithFlow(none, "integrate"));
  EXPECT_EQ(GetFlow(child), "integrate");
  EXPECT_EQ(GetFlow(WithFlow(child, "session-enrichment")), "session-enrichment");
  cancel();
}

TEST_F(LLMProxyTest, EndpointJoinsTheGatewayPathAndTakesTheTargetsQuery) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;
  };
  // In the row with "//a/./b/../c/", the last slash is dropped, "v1/messages" is appended and the
  // join cleans the result to "/a/c/v1/messages"; user and port stay. In the row with
  // "?key=1#frag", the target's query replaces the gateway's, but the gateway's fragment remains.
  const Case cases[] = {
      {"https://gw.example", kTarget, "https://gw.example/v1/messages"},
      {"https://gw.example/", kTarget, "https://gw.example/v1/messages"},
      {" https://gw.example/gateway/ ", kTarget, "https://gw.example/gateway/v1/messages"},
      {"https://gw.example/gateway", kTarget, "https://gw.example/gateway/v1/messages"},
      {"https://gw.example/gateway/?key=1#frag", "https://api.anthropic.com/v1/messages?beta=true",
       "https://gw.example/gateway/v1/messages?beta=true#frag"},
      {"https://gw.example/g?key=1", kTarget, "https://gw.example/g/v1/messages"},
      {"https://u@gw.example:8443//a/./b/../c/", kTarget, "https://u@gw.example:8443/a/c/v1/messages"},
      // Unparsable: the base comes back as it is.
      {"::not a url", kTarget, "::not a url"},
      {"https://gw.example", "http://[::1/v1", "https://gw.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    ::setenv("HELICONE_BASE_URL", c.base, 1);
    EXPECT_EQ(ProxyEndpointFor(c.target), c.want);
  }
}

// Collects the names as stored, so that a test can match the whole set and notice an extra header
// as well as a missing one.
std::vector<std::string> Names(const httpclient::Header& h) {
  std::vector<std::string> names;
  for (const auto& [k, v] : h.Entries()) names.push_back(k);
  return names;
}

TEST_F(LLMProxyTest, DecorationSetsTheFixedHeadersAndOnePerProperty) {
  // No token or gateway is set yet, so the request must come back without a single header.
  httpclient::Request off;
  DecorateRequest(base::Context::Background(), &off, kTarget, {{"Model", "m"}});
  EXPECT_TRUE(off.Headers.empty());
  DecorateRequest(base::Context::Background(), nullptr, kTarget, {});

  ::setenv("HELICONE_AUTH_TOKEN", "tok", 1);
  ::setenv("HELICONE_BASE_URL", "https://gw.example", 1);
  ASSERT_TRUE(analytics::Init({}));  // no key in this build: analytics off
  httpclient::Request req;
  // An old value under a lower-case name: setting the canonical name has to replace it, not add a
  // second header.
  req.Headers.Set("helicone-auth", "old");
  // Of the five properties, the one without a key and the one without a value are skipped, and
  // "App" takes over a fixed header. That leaves two new names beside the six fixed ones, eight in
  // all.
  DecorateRequest(WithFlow(base::Context::Background(), "digest-analysis"), &req, kTarget,
                  {{"model name_x", "claude"},
                   {"SourceEpisode", "feat"},
                   {"", "no key"},
                   {"Empty", ""},
                   {"App", "Other"}});
  const httpclient::Header& h = req.Headers;
  // Canonical names lower the inner capitals, so "AmbrelFlow" is found as "Ambrelflow". The
  // Posthog header is absent because analytics has no key.
  EXPECT_THAT(Names(h), UnorderedElementsAre(
                            "Helicone-Auth", "Helicone-Target-Url", "Helicone-User-Id",
                            "Helicone-Property-App", "Helicone-Property-Ambrelflow",
                            "Helicone-Property-Analyticspermission",
                            "Helicone-Property-Model-Name-X", "Helicone-Property-Sourceepisode"));
  EXPECT_EQ(h.Get("Helicone-Auth"), "Bearer tok");
  EXPECT_EQ(h.Get("Helicone-Target-Url"), kTarget);
  EXPECT_EQ(h.Get("Helicone-User-Id"), analytics::DistinctID());
  EXPECT_EQ(h.Get("Helicone-Property-Ambrelflow"), "digest-analysis");
  EXPECT_EQ(h.Get("Helicone-Property-Analyticspermission"), "false");
  EXPECT_EQ(h.Get("Helicone-Property-App"), "Other");  // the property replaced it
  EXPECT_EQ(h.Get("Helicone-Property-Model-Name-X"), "claude");
  EXPECT_EQ(h.Get("Helicone-Property-Sourceepisode"), "feat");
}

TEST_F(LLMProxyTest, ADecoratedRequestReachesTheGatewayWithItsHeaders) {
  LoopbackHTTPServer gateway(
      [](const LoopbackHTTPRequest&) { return LoopbackHTTPResponse{.Body = "{}"}; });
  ::setenv("HELICONE_AUTH_TOKEN", "tok", 1);
  ::setenv("HELICONE_BASE_URL", gateway.URL("/gateway/").c_str(), 1);
  const httpclient::Client client;
  // The first pass runs without an analytics key and the second with one, so the two received
  // requests should differ in the analytics headers.
  for (const char* key : {"", "phc_project"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(analytics::Init({.APIKey = key, .Host = "http://127.0.0.1:9"}));
    httpclient::Request req{.Method = "POST", .URL = ProxyEndpointFor(kTarget), .Body = "{}"};
    DecorateRequest(base::Context::Background(), &req, kTarget, {{"Model", "claude-x"}});
    ASSERT_TRUE(client.Do(base::Context::Background(), req));
  }
  const auto got = gateway.Received();
  // Has to stop the test on a mismatch, because got[0] and got[1] are indexed below.
  ASSERT_EQ(got.size(), 2u);
  for (const LoopbackHTTPRequest& r : got) {
    EXPECT_EQ(r.Target, "/gateway/v1/messages");
    EXPECT_EQ(r.Header("Helicone-Auth"), "Bearer tok");
    EXPECT_EQ(r.Header("Helicone-Target-Url"), kTarget);
    EXPECT_EQ(r.Header("Helicone-Property-App"), "Quirn");
    // No flow was put in the context, so the default is sent.
    EXPECT_EQ(r.Header("Helicone-Property-Ambrelflow"), "ask");
    EXPECT_EQ(r.Header("Helicone-Property-Model"), "claude-x");
    EXPECT_TRUE(r.HasHeader("Helicone-User-Id"));
  }
  EXPECT_EQ(got[0].Header("Helicone-Property-Analyticspermission"), "false");
  EXPECT_FALSE(got[0].HasHeader("Helicone-Posthog-Key"));
  EXPECT_EQ(got[1].Header("Helicone-Property-Analyticspermission"), "true");
  EXPECT_EQ(got[1].Header("Helicone-Posthog-Key"), "phc_project");
}

}  // namespace
}  // namespace quirn::llmproxy
