// First-start initialisation of a project of the multi-project tree, and
// keeping its sync-server address in line with the tree's file.
#pragma once

#include <functional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/service/config.h"

namespace quirn::mpd {

// Adjusts a new project's settings before they are written; does nothing by
// default.
extern std::function<void(service::Config&)> ProjectConfigHook;

// Makes the project folder ready for a service manager and its remote URL
// `server`: a project without .quirn/config.json gets its folders, settings,
// main episode and .quirn/.gitignore; one with settings only has its remote
// URL brought in line.
Status EnsureProjectInit(const std::string& project_root, const std::string& server);

// Sets remote.url of <quirn_dir>/config.json to `server`, keeping every other
// member. An unreadable or unparsable file is left alone without an error.
Status syncRemoteURL(const std::string& quirn_dir, const std::string& server);

}  // namespace quirn::mpd
