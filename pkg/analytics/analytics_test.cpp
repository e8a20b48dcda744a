#include "pkg/analytics/analytics.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace quirn::analytics {
namespace {

class AnalyticsTest : public testing::Test {
 protected:
  void TearDown() override { unsetenv("QUIRN_ANALYTICS_DISABLED"); }
};

TEST_F(AnalyticsTest, KeepsTrimmedSettingsAndStaysOffWithoutAKey) {
  ASSERT_TRUE(Init(base::Context::Background(), {.CaptureHost = "https://capture.example//",
                                                 .CLICommand = "  quirn status \n",
                                                 .Version = "0.7.1"}));
  SetWorkspacePath("/work/project");
  const Snapshot s = Current();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.CaptureHost, "https://capture.example");
  EXPECT_EQ(s.CLICommand, "quirn status");
  EXPECT_EQ(s.Version, "0.7.1");
  EXPECT_EQ(s.Timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(s.WorkspacePath, "/work/project");

  ASSERT_TRUE(Init(base::Context::Background(), {.ProjectKey = " key ", .CLICommand = "quirn"}));
  EXPECT_TRUE(Current().Enabled);
  EXPECT_EQ(Current().ProjectKey, "key");
}

TEST_F(AnalyticsTest, TheEnvironmentSwitchTurnsItOffAndKeepsTheRest) {
  ASSERT_TRUE(Init(base::Context::Background(), {.ProjectKey = "key", .CLICommand = "quirn a"}));
  setenv("QUIRN_ANALYTICS_DISABLED", "1", 1);
  ASSERT_TRUE(Init(base::Context::Background(), {.ProjectKey = "key", .CLICommand = "quirn b"}));
  const Snapshot s = Current();
  EXPECT_FALSE(s.Enabled);
  EXPECT_TRUE(s.Disabled);
  EXPECT_EQ(s.CLICommand, "quirn a");
  // Only "1" counts.
  setenv("QUIRN_ANALYTICS_DISABLED", "true", 1);
  ASSERT_TRUE(Init(base::Context::Background(), {.ProjectKey = "key"}));
  EXPECT_TRUE(Current().Enabled);
}

}  // namespace
}  // namespace quirn::analytics
