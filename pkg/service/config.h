// The settings record shared by the project file <root>/.quirn/config.json and
// the user-wide file <home>/.quirn/config.json, its JSON form, and the loading
// and saving of the project file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/service/watcher/rename_config.h"

namespace quirn::service {

struct ActorConfig {
  std::string Username;
  std::string Hostname;

  bool operator==(const ActorConfig&) const = default;
};

struct RemoteConfig {
  bool Enabled = false;
  std::string URL;
  // Replaces the port of the URL when present.
  std::optional<int64_t> Port;
  // Lets a failed wss:// dial to a host that is not local fall back to plain
  // ws://, which would carry the bearer token and every document in the
  // clear. Written only when set.
  bool AllowInsecureFallback = false;

  bool operator==(const RemoteConfig&) const = default;
};

// The "correlation" settings: how change attribution decides.
struct CorrelationConfig {
  // How long after a change an agent's late report of it still relabels
  // its manual version, in milliseconds; 0 or less keeps 5 minutes.
  int64_t RelabelWindowMillis = 0;

  bool operator==(const CorrelationConfig&) const = default;
};

struct LLMConfig {
  std::string AnthropicAPIKey;
  std::string AnthropicModel;

  bool operator==(const LLMConfig&) const = default;
};

struct EpisodeBrowserConfig {
  std::vector<std::string> PinnedEpisodes;
  std::optional<bool> ShowLineNumbers;
  bool FileTreeDefaultExpanded = false;
  std::string SyntaxTheme;

  bool operator==(const EpisodeBrowserConfig&) const = default;
};

struct DocSyncConfig {
  std::optional<bool> Enabled;
  // Absent and empty differ: an empty list given in one file hides the
  // other file's list.
  std::optional<std::vector<std::string>> WatchedDirs;

  bool operator==(const DocSyncConfig&) const = default;
};

struct SlackConfig {
  std::optional<bool> Enabled;
  std::string OAuthToken;
  std::string Channel;
  std::optional<bool> PostExchangeDetails;
  std::optional<DocSyncConfig> DocSync;

  bool operator==(const SlackConfig&) const = default;
};

struct CollabConfig {
  std::string LiveKitURL;
  std::string LiveKitAPIKey;
  std::string LiveKitAPISecret;
  int64_t DefaultTokenTTLMinutes = 0;
  std::string OrgID;
  std::string ProjectHash;

  bool operator==(const CollabConfig&) const = default;
};

struct Config {
  std::string Version;
  std::string ProjectRoot;
  int64_t ServicePort = 0;
  bool Debug = false;
  bool IgnoreHiddenDirectories = false;
  // Absent means true; see ShouldRespectGitIgnore.
  std::optional<bool> RespectGitIgnore;
  bool DisableMaterializer = false;
  ActorConfig Actor;
  RemoteConfig Remote;
  RenameConfig Rename;
  CorrelationConfig Correlation;
  LLMConfig LLM;
  std::optional<EpisodeBrowserConfig> EpisodeBrowser;
  SlackConfig Slack;
  CollabConfig Collab;

  // Whether the project's .gitignore feeds the ignore rules: true unless
  // "respectGitIgnore" is stored as false.
  bool ShouldRespectGitIgnore() const { return RespectGitIgnore.value_or(true); }

  bool operator==(const Config&) const = default;
};

// ShouldRespectGitIgnore of a record that may be missing (true when it is).
inline bool ShouldRespectGitIgnore(const Config* config) {
  return config == nullptr || config->ShouldRespectGitIgnore();
}

// The settings file's text: two-space indentation, fields in declared order,
// empty values left out where the format allows, no final newline.
std::string EncodeConfig(const Config& config);

// A record from a settings file's text. Unknown keys are ignored and keys are
// matched without regard to letter case; a value of the wrong type fails.
Result<Config> DecodeConfig(std::string_view text);

// <root>/.quirn/config.json.
std::string ConfigPath(std::string_view project_root);

// Reads the project's settings file; an empty "projectRoot" is filled with
// `project_root` as given.
Result<Config> LoadConfig(std::string_view project_root);

// Replaces the project's settings file (mode 0600). The .quirn folder must
// exist already.
Status SaveConfig(std::string_view project_root, const Config& config);

}  // namespace quirn::service
