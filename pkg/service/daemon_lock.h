// The daemon lock: an exclusive flock on <root>/.quirn/service.lock. The
// daemon holds it for its whole life, and a launcher holds it from its
// liveness check until the pid file names its child, so two starts for one
// project can never both pass the check and write one journal.
#pragma once

#include <chrono>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/files.h"

namespace quirn::service {

// Another process holds the lock for longer than the caller waits.
inline const ErrorKind ErrDaemonLockBusy{"daemon lock is held by another process"};

inline constexpr std::chrono::milliseconds kDaemonLockWait{2000};

// <dir of pid_file>/service.lock.
std::string DaemonLockPath(const std::string& pid_file);

// Opens (creating, 0644) and locks the file, trying again until `wait` has
// passed; ErrDaemonLockBusy when it stays held. The descriptor is
// close-on-exec, so children never inherit the lock; closing it releases it.
Result<base::UniqueFd> AcquireDaemonLock(const std::string& lock_path,
                                         std::chrono::milliseconds wait = kDaemonLockWait);

}  // namespace quirn::service
