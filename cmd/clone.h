// quirn clone: the project URL grammar, the choice of the target directory,
// and the seam through which clone hands the new directory to project
// initialisation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/service/config.h"

namespace quirn::cmd {

struct ambrelURL {
  std::string host;  // without port and without IPv6 brackets; never empty
  std::optional<int64_t> port;
  std::string teamID;  // empty when the path has one segment
  std::string project;
};

// quirn://<host>[:<port>]/[<team-id>/]<project-id>, or the ambrel:// scheme.
Result<ambrelURL> parseAmbrelURL(std::string_view text);

// quirn://<host>/[<team>/]<project>: no port, always the quirn scheme.
std::string canonicalProjectURL(const ambrelURL& url);

// A project identifier as a directory name.
Result<std::string> sanitizeDirectoryName(std::string_view name);

// The second argument as typed, else the project's directory name; made
// absolute against the working directory.
Result<std::string> resolveTargetDirectory(std::span<const std::string> args,
                                           const std::string& project);

// Project initialisation as clone calls it: the absolute directory, the
// remote settings, then debug, start the daemon, foreground daemon and git
// mode.
using InitializeProjectFunc =
    std::function<Status(const std::string& dir, const service::RemoteConfig* remote, bool debug,
                         bool start, bool foreground, bool git_mode)>;

// The initialisation clone runs; replaceable so its failure path can be
// exercised.
InitializeProjectFunc& InitializeProjectForClone();

}  // namespace quirn::cmd
