// The Slack step of an episode's start-up: the settings resolved from the
// environment, the project file and the user-wide file; the session thread
// poster built over the episode's journal and the session summaries,
// published where the "slack" subscriber finds it; and, with document sync
// on, the document threads where "slack-doc-sync" finds them.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/service/global_config.h"
#include "pkg/service/manager.h"
#include "pkg/service/slack_config_resolver.h"
#include "pkg/slack/client.h"

namespace quirn::service {
namespace {

// An unset variable and an empty one come out alike, as an empty string, which the resolver skips
// as blank. The copy also frees callers from the lifetime of the environment's own buffer.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

// Resolves the settings, checks the API base, then starts the poster and document sync. Each early
// return here leaves slack_poster_ and slack_doc_sync_ as they were.
void Manager::startSlack() {
  log::Logger logger = log::Default().With("component", "slack");
  std::optional<Config> user;
  // A failed load is not fatal: user stays empty and the environment and project settings still
  // apply. A successful load may also hold no config, which has the same effect.
  if (Result<std::optional<Config>> global = LoadGlobalConfig(); !global) {
    logger.Warn("Failed to load global config for Slack", {{"error", global.error()}});
  } else {
    user = std::move(*global);
  }
  // Only the exact text "1" raises the disabled flag; an unset variable, "0" or "true" leaves the
  // decision to the files.
  const ResolvedSlackConfig slack =
      ResolveSlackConfig(&config_, user ? &*user : nullptr, Env("SLACK_OAUTH_TOKEN"),
                         Env("SLACK_CHANNEL"), Env("AMBREL_SLACK_DISABLED") == "1");
  if (!slack.Enabled) {
    // The hint is skipped when the environment flag turned posting off, since changing
    // slack.enabled could not override it.
    if (!slack.OAuthToken.empty() && !slack.Channel.empty() &&
        slack.EnabledSource != ConfigSource::kEnvironment) {
      logger.Info("Slack token and channel found; set slack.enabled to true to post");
    }
    return;
  }
  // The switch is resolved apart from the credentials, so it can be on while either of them is
  // missing.
  if (slack.OAuthToken.empty() || slack.Channel.empty()) return;

  // The token goes wherever the API base points, so never in the clear.
  std::string api_base = Env("QUIRN_SLACK_API_URL");
  if (api_base.empty()) api_base = std::string(slack::kDefaultAPIBase);
  // This check has to come before both start calls, because each hands the token and this base to
  // its factory.
  if (Status st = slack::CheckAPIBase(api_base); !st) {
    logger.Error("QUIRN_SLACK_API_URL must be https, or http to a loopback address; Slack stays off",
                 {{"error", st.error()}});
    return;
  }
  startSlackPoster(slack, api_base);
  // Whatever became of the poster.
  startSlackDocSync(slack, api_base);
}

void Manager::startSlackPoster(const ResolvedSlackConfig& slack, const std::string& api_base) {
  log::Logger logger = log::Default().With("component", "slack");
  // The factory is an optional callable; calling an empty one would fail, so its absence ends this
  // step with a debug line.
  if (!options_.Factories.Slack.Poster) {
    logger.Debug("No Slack poster in this build");
    return;
  }
  Result<std::shared_ptr<SlackSessionHandler>> poster = options_.Factories.Slack.Poster(
      SlackPosterParams{.Journal = journal_.Get(),
                        .Sessions = Sessions(),
                        .Token = slack.OAuthToken,
                        .Channel = slack.Channel,
                        .PostExchangeDetails = slack.PostExchangeDetails,
                        .APIBase = api_base});
  if (!poster) {
    logger.Error("Failed to initialize Slack poster", {{"error", poster.error()}});
    return;
  }
  // Published only once the factory has succeeded; on failure the slot keeps what it held.
  slack_poster_.Set(*poster);
  logger.Info("Slack poster initialized",
              {{"channel", slack.Channel}, {"postExchangeDetails", slack.PostExchangeDetails}});
}

void Manager::startSlackDocSync(const ResolvedSlackConfig& slack, const std::string& api_base) {
  log::Logger logger = log::Default().With("component", "slack");
  // Being enabled is not enough: a project file with an explicitly empty list hides the user-wide
  // directories and leaves nothing to watch, so no handler is made.
  if (!slack.DocSync || !slack.DocSync->Enabled || slack.DocSync->WatchedDirs.empty()) return;
  if (!options_.Factories.Slack.DocSync) {
    logger.Debug("No Slack doc sync in this build");
    return;
  }
  // A reference into the resolved settings, used for both the factory's parameters and the log
  // line below.
  const std::vector<std::string>& watched = slack.DocSync->WatchedDirs;
  Result<std::shared_ptr<SlackSessionHandler>> handler =
      options_.Factories.Slack.DocSync(SlackDocSyncParams{.Journal = journal_.Get(),
                                                          .CRDT = crdt_manager_.Get(),
                                                          .ProjectRoot = project_root_,
                                                          .WatchedDirs = watched,
                                                          .Token = slack.OAuthToken,
                                                          .Channel = slack.Channel,
                                                          .APIBase = api_base});
  if (!handler) {
    logger.Error("Failed to initialize Slack doc sync", {{"error", handler.error()}});
    return;
  }
  slack_doc_sync_.Set(*handler);
  // The directories are logged as one string: docs and notes give "[docs notes]".
  logger.Info("Slack doc sync initialized",
              {{"watchedDirs", fmt::format("[{}]", fmt::join(watched, " "))}});
}

}  // namespace quirn::service
