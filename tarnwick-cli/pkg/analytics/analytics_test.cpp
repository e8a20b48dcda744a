/*
 * Runs TrackEvent once with an empty slot and once with a recording client, and compares whole
 * property maps, so a missing or an extra key fails too. The slot is shared by the process, so
 * each test first puts it in the state it needs.
 */
#include "tarnwick-cli/pkg/analytics/analytics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "tarnwick-cli/pkg/analytics/recording_client_for_test.h"

namespace tarnwick::analytics {
namespace {

TEST(TrackEventTest, WithoutAClientNothingIsSent) {
  SetClient(nullptr);
  const Properties given{{"provider", "claude"}};
  TrackEvent("ext_check_install_success", given);
  EXPECT_EQ(given, (Properties{{"provider", "claude"}}));
}

TEST(TrackEventTest, TheCommonPropertiesReplaceGivenOnes) {
  std::vector<Capture> captures;
  const Properties given{{"provider", "codex"},
                         {"custom_command", true},
                         {"editor_type", "VS Code"},
                         {"project_path", "/elsewhere"}};
  {
    // The recorder's destructor empties the slot at the end of this block, so the captures are
    // copied out before that.
    testing::RecordingAnalytics recording;
    TrackEvent("ext_check_install_failed", given);
    captures = recording.Captures();
  }
  ASSERT_EQ(captures.size(), 1u);
  const Capture& capture = captures[0];
  EXPECT_EQ(capture.Event, "ext_check_install_failed");
  EXPECT_EQ(capture.DistinctId, "");
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Of the four given values, "provider" and "custom_command" pass through while "editor_type" and
  // "project_path" are replaced; with the nine other common keys that makes 13 entries.
  const Properties expected{
      {"provider", "codex"},   {"custom_command", true},   {"editor_type", "CLI"},
      {"project_path", cwd},   {"cli_command", ""},        {"$device_id", ""},
      {"agent_provider", nullptr}, {"editor_name", "Tarnwick CLI"}, {"extension_version", ""},
      {"os_arch", ""},         {"os_name", ""},            {"os_platform", ""},
      {"os_version", ""}};
  EXPECT_EQ(capture.Properties, expected);
  ASSERT_TRUE(capture.Properties.contains("agent_provider"));
  EXPECT_EQ(given.at("editor_type"), "VS Code");  // the caller's map is untouched
}

}  // namespace
}  // namespace tarnwick::analytics
