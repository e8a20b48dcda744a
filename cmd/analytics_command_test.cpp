#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "pkg/analytics/analytics.h"
#include "pkg/base/json.h"
#include "tests/support/loopback_http.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace quirn::cmd {
namespace {

// Analytics hears which command ran, never what it was given.
TEST(AnalyticsCommandTest, IsThePathOfTheChosenCommand) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  const Case cases[] = {
      {{}, "quirn"},
      {{"--debug", "diff", "secret.txt"}, "quirn diff"},
      {{"-d", "service", "start", "--console"}, "quirn service start"},
      {{"exchange", "list", "--limit", "10"}, "quirn exchange list"},
      {{"ignore", "add", "*.key", "--", "history"}, "quirn ignore add"},
      {{"nosuch", "sk-ant-token"}, "quirn"},
      {{"help", "diff"}, "quirn help"},
      {{"version", "--json"}, "quirn version"},
  };
  std::unique_ptr<cli::Command> root = NewRootCommand();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(analyticsCommand(*root, c.args), c.want);
  }
}

TEST(AnalyticsCommandTest, AnEventCarriesTheCommandPath) {
  testsupport::TempHome home;
  // The user's opt-out would keep the event from being sent at all.
  testsupport::ScopedEnv enabled("QUIRN_ANALYTICS_DISABLED", nullptr);
  {
    testsupport::LoopbackHTTPServer capture([](const testsupport::LoopbackHTTPRequest&) {
      return testsupport::LoopbackHTTPResponse{};
    });
    std::unique_ptr<cli::Command> root = NewRootCommand();
    ASSERT_TRUE(analytics::Init(
        {.APIKey = "k",
         .Host = capture.URL(""),
         .CLICommand = analyticsCommand(*root, {"--debug", "diff", "secret.txt"})}));
    analytics::Track(base::Context::Background(), "ambrel_ask_invoked");
    ASSERT_TRUE(capture.WaitForRequests(1));
    const auto body = base::json::Parse(capture.Received().at(0).Body).value();
    EXPECT_EQ(body["properties"]["cli_command"], "quirn diff");
    EXPECT_EQ(capture.Received().at(0).Body.find("secret.txt"), std::string::npos);
    ASSERT_TRUE(analytics::Init({}));
  }
}

}  // namespace
}  // namespace quirn::cmd
