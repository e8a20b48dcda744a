// The user-wide settings file <home>/.quirn/config.json: optional, same shape
// as the project file.
#pragma once

#include <functional>
#include <optional>
#include <string>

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

}  // namespace quirn::service
