// The Slack step of an episode's start-up: the settings resolved from the
// environment, the project file and the user-wide file, and the session
// thread poster built over the episode's journal and the session summaries,
// published where the "slack" subscriber finds it.
#include <cstdlib>
#include <optional>
#include <string>

#include "pkg/log/log.h"
#include "pkg/service/global_config.h"
#include "pkg/service/manager.h"
#include "pkg/service/slack_config_resolver.h"
#include "pkg/slack/client.h"

namespace quirn::service {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

void Manager::startSlack() {
  log::Logger logger = log::Default().With("component", "slack");
  std::optional<Config> user;
  if (Result<std::optional<Config>> global = LoadGlobalConfig(); !global) {
    logger.Warn("Failed to load global config for Slack", {{"error", global.error()}});
  } else {
    user = std::move(*global);
  }
  const ResolvedSlackConfig slack =
      ResolveSlackConfig(&config_, user ? &*user : nullptr, Env("SLACK_OAUTH_TOKEN"),
                         Env("SLACK_CHANNEL"), Env("AMBREL_SLACK_DISABLED") == "1");
  if (!slack.Enabled) {
    if (!slack.OAuthToken.empty() && !slack.Channel.empty() &&
        slack.EnabledSource != ConfigSource::kEnvironment) {
      logger.Info("Slack token and channel found; set slack.enabled to true to post");
    }
    return;
  }
  if (slack.OAuthToken.empty() || slack.Channel.empty()) return;

  // The token goes wherever the API base points, so never in the clear.
  std::string api_base = Env("QUIRN_SLACK_API_URL");
  if (api_base.empty()) api_base = std::string(slack::kDefaultAPIBase);
  if (Status st = slack::CheckAPIBase(api_base); !st) {
    logger.Error("QUIRN_SLACK_API_URL must be https, or http to a loopback address; Slack stays off",
                 {{"error", st.error()}});
    return;
  }
  if (!options_.Factories.Slack) {
    logger.Debug("No Slack poster in this build");
    return;
  }
  Result<std::shared_ptr<SlackSessionHandler>> poster =
      options_.Factories.Slack(SlackPosterParams{.Journal = journal_.Get(),
                                                 .Sessions = Sessions(),
                                                 .Token = slack.OAuthToken,
                                                 .Channel = slack.Channel,
                                                 .PostExchangeDetails = slack.PostExchangeDetails,
                                                 .APIBase = api_base});
  if (!poster) {
    logger.Error("Failed to initialize Slack poster", {{"error", poster.error()}});
    return;
  }
  slack_poster_.Set(*poster);
  logger.Info("Slack poster initialized",
              {{"channel", slack.Channel}, {"postExchangeDetails", slack.PostExchangeDetails}});
}

}  // namespace quirn::service
