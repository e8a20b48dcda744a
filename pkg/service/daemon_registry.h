// The daemon registry: ~/.quirn/daemons.json, the user's list of project
// daemons that were started, for listing and cleaning them up. Bookkeeping
// only: whether a daemon runs is its pid file's business.
//
// Every change is a full read, a change and a full write, made under an
// exclusive flock on daemons.json.lock beside the file, and the file is
// replaced through a temporary name, so concurrent changes from several
// processes are all kept and a reader never meets a half-written file.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace quirn::service {

struct DaemonInfo {
  std::string ProjectRoot;
  int64_t PID = 0;
  std::string PIDFile;
  std::string LogFile;
  base::Time StartTime = base::kZeroTime;

  bool operator==(const DaemonInfo&) const = default;
};

// Keyed by the project root exactly as the caller passed it.
using DaemonRegistry = std::map<std::string, DaemonInfo>;

// ~/.quirn/daemons.json.
Result<std::string> RegistryPath();

// The file's text: two-space indentation, roots in byte order, no final
// newline.
std::string EncodeRegistry(const DaemonRegistry& registry);
Result<DaemonRegistry> DecodeRegistry(std::string_view text);

// An empty registry when the file does not exist (nothing is created).
Result<DaemonRegistry> LoadRegistry();
Status SaveRegistry(const DaemonRegistry& registry);

Status Register(const std::string& project_root, pid_t pid, const std::string& pid_file,
                const std::string& log_file, base::Time start_time);
Status Unregister(const std::string& project_root);
// Removes the entry only while it names `pid`: a newer daemon's entry stays.
Status UnregisterIfPID(const std::string& project_root, pid_t pid);

}  // namespace quirn::service
