/*
 * Merges the Slack settings of a project record and a user-wide record with values the caller read
 * from the environment, field by field, so one result can mix sources. Text fields go through
 * FirstNonBlank, optional switches through FirstPresent, and the document sync block through
 * ResolveDocSync; each value is stored together with the ConfigSource that supplied it. A null
 * record is replaced by an empty one, which lets the lookups run without null checks.
 */
#include "pkg/service/slack_config_resolver.h"

#include <initializer_list>
#include <tuple>
#include <utility>

namespace quirn::service {
namespace {

// An empty string is blank as well, since find_first_not_of returns npos for it too.
bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// The view is not owned, so its text must outlive the FirstNonBlank call; only the winner is
// copied into a string.
struct Candidate {
  std::string_view value;
  ConfigSource source;
};

// The first candidate that is not blank, as given (untrimmed).
std::pair<std::string, ConfigSource> FirstNonBlank(std::initializer_list<Candidate> candidates) {
  for (const Candidate& c : candidates) {
    if (!IsBlank(c.value)) return {std::string(c.value), c.source};
  }
  return {std::string(), ConfigSource::kDefault};
}

// Presence decides, not truth: project false with global true gives {false, kProject}, while two
// unset values give {false, kDefault}.
std::pair<bool, ConfigSource> FirstPresent(const std::optional<bool>& project,
                                           const std::optional<bool>& global) {
  if (project.has_value()) return {*project, ConfigSource::kProject};
  if (global.has_value()) return {*global, ConfigSource::kGlobal};
  return {false, ConfigSource::kDefault};
}

std::optional<ResolvedDocSyncConfig> ResolveDocSync(const DocSyncConfig* project,
                                                    const DocSyncConfig* global) {
  static const DocSyncConfig kNone;
  if (project == nullptr) project = &kNone;
  if (global == nullptr) global = &kNone;

  ResolvedDocSyncConfig out;
  std::tie(out.Enabled, out.EnabledSource) = FirstPresent(project->Enabled, global->Enabled);
  // An explicitly empty list counts as given and hides the other file's list.
  if (project->WatchedDirs.has_value()) {
    out.WatchedDirs = *project->WatchedDirs;
    out.WatchedDirsSource = ConfigSource::kProject;
  } else if (global->WatchedDirs.has_value()) {
    out.WatchedDirs = *global->WatchedDirs;
    out.WatchedDirsSource = ConfigSource::kGlobal;
  }
  // Absence is judged by the sources, not the values, so an explicit false or an explicitly empty
  // list still yields a block.
  if (out.EnabledSource == ConfigSource::kDefault &&
      out.WatchedDirsSource == ConfigSource::kDefault) {
    return std::nullopt;
  }
  return out;
}

// The pointer refers into the given record and is valid only as long as that record is.
const DocSyncConfig* DocSyncOf(const SlackConfig& slack) {
  return slack.DocSync.has_value() ? &*slack.DocSync : nullptr;
}

}  // namespace

std::string_view ToString(ConfigSource source) {
  switch (source) {
    case ConfigSource::kEnvironment:
      return "environment";
    case ConfigSource::kProject:
      return "project";
    case ConfigSource::kGlobal:
      return "global";
    case ConfigSource::kImplicit:
      return "implicit";
    case ConfigSource::kDefault:
      return "default";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "default";
}

ResolvedSlackConfig ResolveSlackConfig(const Config* project, const Config* global,
                                       std::string_view env_token, std::string_view env_channel,
                                       bool env_disabled) {
  static const SlackConfig kNone;
  const SlackConfig& p = project != nullptr ? project->Slack : kNone;
  const SlackConfig& g = global != nullptr ? global->Slack : kNone;

  ResolvedSlackConfig out;
  std::tie(out.OAuthToken, out.OAuthTokenSource) =
      FirstNonBlank({{env_token, ConfigSource::kEnvironment},
                     {p.OAuthToken, ConfigSource::kProject},
                     {g.OAuthToken, ConfigSource::kGlobal}});
  std::tie(out.Channel, out.ChannelSource) =
      FirstNonBlank({{env_channel, ConfigSource::kEnvironment},
                     {p.Channel, ConfigSource::kProject},
                     {g.Channel, ConfigSource::kGlobal}});

  // The flag replaces the switch alone. Token and channel keep their values and sources, and
  // kEnvironment lets a caller tell this off state from an unset one.
  if (env_disabled) {
    out.Enabled = false;
    out.EnabledSource = ConfigSource::kEnvironment;
  } else {
    // Only an explicit switch turns posting on: a token and a channel
    // exported for another tool must not send this project's prompts.
    std::tie(out.Enabled, out.EnabledSource) = FirstPresent(p.Enabled, g.Enabled);
  }

  std::tie(out.PostExchangeDetails, out.PostExchangeDetailsSource) =
      FirstPresent(p.PostExchangeDetails, g.PostExchangeDetails);
  out.DocSync = ResolveDocSync(DocSyncOf(p), DocSyncOf(g));
  return out;
}

}  // namespace quirn::service
