// The Slack settings assembled from the environment, the project file and the
// user-wide file, each value remembering where it came from so that the daemon
// can report the source (never the value: the token is a secret).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/service/config.h"

namespace quirn::service {

enum class ConfigSource {
  kEnvironment,
  kProject,
  kGlobal,
  kImplicit,  // derived from other values (no setting is any more)
  kDefault,   // nothing set anywhere
};

// "environment", "project", "global", "implicit" or "default".
std::string_view ToString(ConfigSource source);

struct ResolvedDocSyncConfig {
  bool Enabled = false;
  ConfigSource EnabledSource = ConfigSource::kDefault;
  std::vector<std::string> WatchedDirs;
  ConfigSource WatchedDirsSource = ConfigSource::kDefault;

  bool operator==(const ResolvedDocSyncConfig&) const = default;
};

struct ResolvedSlackConfig {
  bool Enabled = false;
  ConfigSource EnabledSource = ConfigSource::kDefault;
  std::string OAuthToken;
  ConfigSource OAuthTokenSource = ConfigSource::kDefault;
  std::string Channel;
  ConfigSource ChannelSource = ConfigSource::kDefault;
  bool PostExchangeDetails = false;
  ConfigSource PostExchangeDetailsSource = ConfigSource::kDefault;
  // Absent when nothing about document sync is set.
  std::optional<ResolvedDocSyncConfig> DocSync;

  bool operator==(const ResolvedSlackConfig&) const = default;
};

// Resolves each Slack setting on its own: token and channel from the first
// non-blank of environment, project, user-wide; "enabled" from the disabled
// flag, then the project, then the user-wide file, else off: a token and a
// channel alone never switch it on. Either record may be null. Pure: no I/O,
// no logging.
ResolvedSlackConfig ResolveSlackConfig(const Config* project, const Config* global,
                                       std::string_view env_token, std::string_view env_channel,
                                       bool env_disabled);

}  // namespace quirn::service
