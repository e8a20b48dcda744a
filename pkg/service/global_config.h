// The user-wide settings file <home>/.quirn/config.json: optional, same shape
// as the project file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/service/config.h"

namespace quirn::service {

// Reads the user-wide settings; nullopt when there is no file.
using GlobalConfigLoader = std::function<Result<std::optional<Config>>()>;

// <home>/.quirn/config.json, with the home folder taken from the environment.
Result<std::string> GlobalConfigPath();

// The user-wide record, or nullopt (and no error) when the file does not exist.
// "projectRoot" is left as stored.
Result<std::optional<Config>> LoadGlobalConfig();

// Replaces the user-wide file (mode 0600), creating <home>/.quirn when needed.
// Fails with "global config is nil" for a missing record.
Status SaveGlobalConfig(const Config* config);

// A change to the episode browser's preferences; members left unset stay as
// they are in the file.
struct EpisodeBrowserPrefs {
  // Written sorted; an empty list removes the member.
  std::optional<std::vector<std::string>> PinnedEpisodes;
  std::optional<bool> ShowLineNumbers;
};

// Sets only the named members of "episodeBrowser" in the user-wide file and
// keeps every other member as written and in its place, settings this build
// does not know included (Config would drop them). A missing file starts
// from an empty object. A file that exists but cannot be read, or does not
// hold a JSON object, is left untouched and the cause returned.
Status UpdateEpisodeBrowserPrefs(const EpisodeBrowserPrefs& change);

}  // namespace quirn::service
