// Where a path received from the sync server may be written or removed:
// strictly inside the project, through folders whose real path stays
// inside the project's real root, never inside .git or .quirn, and never
// through a symbolic link that leads elsewhere. The file handler and the
// blob client share this rule.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/log/log.h"

namespace quirn::remote {

inline const ErrorKind ErrUnsafePath{"unsafe path"};

struct ProjectPath {
  // The path below the project root as the watcher sees it (the root joined
  // with Relative): what the skip list is told and the logs show.
  std::string Absolute;
  // Relative to the project's real root, every folder in it a real folder.
  std::string Relative;
  // The real root the relative path is taken from.
  std::string RealRoot;
};

// How deep a received path may reach below the project root.
inline constexpr size_t kMaxReceivedPathDepth = 64;

// Whether a received path stays within the system's limits (PATH_MAX for
// the whole path below the root, NAME_MAX per name) and `max_depth` levels.
// A path beyond them would make a tree that every watcher of the project
// then walks one level at a time: refused with one WARN "Refused received
// path beyond the path limits" (ErrUnsafePath).
Status CheckReceivedPathLimits(const std::string& project_root, std::string_view relative,
                               const log::Logger& logger, size_t max_depth = kMaxReceivedPathDepth);

// The project-path rule, the limits above included. A refused path logs ERROR "Blocked unsafe path
// in PostSync" (relativeFilePath, resolvedPath, projectRoot, changeType) on `logger` and gives
// "unsafe path %q resolves to %q which is not inside project root" (ErrUnsafePath). A path
// beginning with "/" lands below the root, as every other path does.
Result<ProjectPath> ResolveProjectPath(const std::string& project_root, std::string_view relative,
                                       std::string_view change_type, const log::Logger& logger);

// A logger that writes nothing, for checks whose refusals are not news.
const log::Logger& QuietLogger();

// What is at the path now (not following a final link).
struct ExistingFile {
  bool Exists = false;
  bool Regular = false;
  bool Directory = false;
  mode_t Mode = 0;
  std::string Content;  // read only for a regular file
};
Result<ExistingFile> ReadExisting(const ProjectPath& path);

// Copies `content` to <root>/.quirn/backups/<base>.<UTC yyyymmdd-hhmmss>[.N].backup,
// created exclusively with `mode`; the backup's path.
Result<std::string> WriteBackup(const std::string& project_root, const std::string& relative,
                                std::string_view content, mode_t mode, base::Time now);

}  // namespace quirn::remote
