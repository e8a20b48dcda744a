/*
 * Checks the resolver through tables of cases: small helpers turn each row into Config records,
 * which are passed by pointer, and the result is compared in both value and source. The
 * environment values are plain arguments here, so the outcome does not depend on the variables of
 * the process running the tests. A separate test changes a record after resolving it, to show that
 * the result owns its directory list.
 */
#include "pkg/service/slack_config_resolver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quirn::service {
namespace {

using S = ConfigSource;

// Everything outside the Slack block keeps its default.
Config WithSlack(SlackConfig slack) {
  Config config;
  config.Slack = std::move(slack);
  return config;
}

// Leaving out enabled means unset, which is not the same as false: unset lets the next file
// decide, false settles the matter.
SlackConfig Slack(std::string token, std::string channel,
                  std::optional<bool> enabled = std::nullopt) {
  SlackConfig slack;
  slack.Enabled = enabled;
  slack.OAuthToken = std::move(token);
  slack.Channel = std::move(channel);
  return slack;
}

// Passing nullopt models a file without the block, while DocSyncConfig{} models a block that is
// there but sets nothing.
SlackConfig WithDocSync(std::optional<DocSyncConfig> doc_sync) {
  SlackConfig slack;
  slack.DocSync = std::move(doc_sync);
  return slack;
}

// kImplicit is checked here alone, because ResolveSlackConfig assigns it to no setting.
TEST(ConfigSourceTest, Labels) {
  EXPECT_EQ(ToString(S::kEnvironment), "environment");
  EXPECT_EQ(ToString(S::kProject), "project");
  EXPECT_EQ(ToString(S::kGlobal), "global");
  EXPECT_EQ(ToString(S::kImplicit), "implicit");
  EXPECT_EQ(ToString(S::kDefault), "default");
}

TEST(ResolveSlackConfigTest, TokenChannelAndEnabled) {
  // Rows are filled by position, so the order of these fields must match the initializers below. A
  // nullopt record becomes a null pointer, while SlackConfig{} becomes a record with nothing set.
  struct Case {
    std::string name;
    std::optional<SlackConfig> project;
    std::optional<SlackConfig> global;
    std::string env_token;
    std::string env_channel;
    bool env_disabled = false;
    // Expected token, channel and enabled with their sources.
    std::string token;
    S token_source;
    std::string channel;
    S channel_source;
    bool enabled;
    S enabled_source;
  };
  // In the untrimmed row the project token of three spaces and the tab from the environment are
  // both blank, so the user file's token wins, while the channel " #p " holds visible text and is
  // returned with its spaces.
  const std::vector<Case> cases = {
      {"nothing anywhere", std::nullopt, std::nullopt, "", "", false,  //
       "", S::kDefault, "", S::kDefault, false, S::kDefault},
      {"empty records", SlackConfig{}, SlackConfig{}, "", "", false,  //
       "", S::kDefault, "", S::kDefault, false, S::kDefault},
      {"token and channel alone stay off", Slack("", "#proj"), Slack("xoxb-g", ""), "", "",
       false, "xoxb-g", S::kGlobal, "#proj", S::kProject, false, S::kDefault},
      {"token and channel from the environment alone stay off", std::nullopt, std::nullopt,
       "xoxb-e", "#e", false,  //
       "xoxb-e", S::kEnvironment, "#e", S::kEnvironment, false, S::kDefault},
      {"user file switches on, token from the environment", std::nullopt,
       Slack("", "#g", true), "xoxb-e", "", false,  //
       "xoxb-e", S::kEnvironment, "#g", S::kGlobal, true, S::kGlobal},
      {"the disabled flag wins but values still resolve", Slack("", "#proj"), Slack("xoxb-g", ""),
       "", "", true,  //
       "xoxb-g", S::kGlobal, "#proj", S::kProject, false, S::kEnvironment},
      {"the disabled flag beats an explicit true", Slack("", "", true), std::nullopt, "", "",
       true,  //
       "", S::kDefault, "", S::kDefault, false, S::kEnvironment},
      {"environment first", Slack("xoxb-p", "#p"), Slack("xoxb-g", "#g"), "xoxb-e", "#e", false,
       "xoxb-e", S::kEnvironment, "#e", S::kEnvironment, false, S::kDefault},
      {"blank values are skipped, chosen ones kept untrimmed", Slack("   ", " #p "),
       Slack("xoxb-g", ""), "\t", "", false,  //
       "xoxb-g", S::kGlobal, " #p ", S::kProject, false, S::kDefault},
      {"project false beats user true", Slack("", "", false), Slack("xoxb-g", "#g", true), "", "",
       false, "xoxb-g", S::kGlobal, "#g", S::kGlobal, false, S::kProject},
      {"user false", std::nullopt, Slack("xoxb-g", "#g", false), "", "",
       false, "xoxb-g", S::kGlobal, "#g", S::kGlobal, false, S::kGlobal},
      {"explicit true without a channel", Slack("", "", true), std::nullopt, "x", "",
       false,  //
       "x", S::kEnvironment, "", S::kDefault, true, S::kProject},
      {"token alone is not enough", std::nullopt, std::nullopt, "xoxb-e", "", false,  //
       "xoxb-e", S::kEnvironment, "", S::kDefault, false, S::kDefault},
  };
  for (const Case& c : cases) {
    // Declared outside the call because pointers into them are passed; an optional left empty
    // turns into nullptr.
    std::optional<Config> project;
    std::optional<Config> global;
    if (c.project) project = WithSlack(*c.project);
    if (c.global) global = WithSlack(*c.global);
    const ResolvedSlackConfig got =
        ResolveSlackConfig(project ? &*project : nullptr, global ? &*global : nullptr, c.env_token,
                           c.env_channel, c.env_disabled);
    // All rows share the assertions below, so a failure would otherwise not tell which row it
    // belongs to. The trace ends with the loop iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got.OAuthToken, c.token);
    // Comparing the labels makes a failure print a word such as "global" instead of a raw
    // enumerator.
    EXPECT_EQ(ToString(got.OAuthTokenSource), ToString(c.token_source));
    EXPECT_EQ(got.Channel, c.channel);
    EXPECT_EQ(ToString(got.ChannelSource), ToString(c.channel_source));
    EXPECT_EQ(got.Enabled, c.enabled);
    EXPECT_EQ(ToString(got.EnabledSource), ToString(c.enabled_source));
  }
}

// No environment value feeds this setting, and the only order to check is project before user
// file, with false from the project beating true from the user file.
TEST(ResolveSlackConfigTest, PostExchangeDetails) {
  struct Case {
    std::optional<bool> project;
    std::optional<bool> global;
    bool want;
    S source;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false, S::kDefault},
      {std::nullopt, true, true, S::kGlobal},
      {false, true, false, S::kProject},
      {true, std::nullopt, true, S::kProject},
  };
  for (const Case& c : cases) {
    Config project;
    project.Slack.PostExchangeDetails = c.project;
    Config global;
    global.Slack.PostExchangeDetails = c.global;
    // Both records are given, so an unset value here comes from an empty optional and not from a
    // missing file.
    const auto got = ResolveSlackConfig(&project, &global, "", "", false);
    EXPECT_EQ(got.PostExchangeDetails, c.want);
    EXPECT_EQ(got.PostExchangeDetailsSource, c.source);
  }
}

TEST(ResolveSlackConfigTest, DocSync) {
  using Dirs = std::vector<std::string>;
  // A want of nullopt means that the whole block must be missing, not merely switched off.
  struct Case {
    std::string name;
    std::optional<DocSyncConfig> project;
    std::optional<DocSyncConfig> global;
    std::optional<ResolvedDocSyncConfig> want;
  };
  // Where the project list is empty but given, has_value() is true, so Dirs{} from kProject is
  // kept, while the unset project switch falls through to the user file's true. In the last row
  // only the list is set, which is enough for a block whose switch is false from kDefault.
  const std::vector<Case> cases = {
      {"absent everywhere", std::nullopt, std::nullopt, std::nullopt},
      {"empty objects", DocSyncConfig{}, DocSyncConfig{}, std::nullopt},
      {"enabled from project, directories from user file", DocSyncConfig{true, std::nullopt},
       DocSyncConfig{std::nullopt, Dirs{"docs", "notes"}},
       ResolvedDocSyncConfig{true, S::kProject, Dirs{"docs", "notes"}, S::kGlobal}},
      {"user file alone", std::nullopt, DocSyncConfig{false, Dirs{"d"}},
       ResolvedDocSyncConfig{false, S::kGlobal, Dirs{"d"}, S::kGlobal}},
      {"an empty project list hides the user list", DocSyncConfig{std::nullopt, Dirs{}},
       DocSyncConfig{true, Dirs{"d"}},
       ResolvedDocSyncConfig{true, S::kGlobal, Dirs{}, S::kProject}},
      {"only directories", DocSyncConfig{std::nullopt, Dirs{"p"}}, std::nullopt,
       ResolvedDocSyncConfig{false, S::kDefault, Dirs{"p"}, S::kProject}},
  };
  for (const Case& c : cases) {
    const Config project = WithSlack(WithDocSync(c.project));
    const Config global = WithSlack(WithDocSync(c.global));
    // The comparison covers presence, both values and both sources through the defaulted
    // operator==.
    EXPECT_EQ(ResolveSlackConfig(&project, &global, "", "", false).DocSync, c.want) << c.name;
  }
}

TEST(ResolveSlackConfigTest, WatchedDirsAreCopied) {
  Config project = WithSlack(WithDocSync(DocSyncConfig{true, {{"docs"}}}));
  const auto got = ResolveSlackConfig(&project, nullptr, "", "", false);
  // Appending to the source after the call would show up in the result if the two shared storage.
  project.Slack.DocSync->WatchedDirs->push_back("later");
  // Ends the test here when the block is missing, as the next line dereferences the optional.
  ASSERT_TRUE(got.DocSync.has_value());
  EXPECT_EQ(got.DocSync->WatchedDirs, std::vector<std::string>{"docs"});
}

}  // namespace
}  // namespace quirn::service
