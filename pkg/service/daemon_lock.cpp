/*
 * Provides the per-project lock that keeps two daemons from being started at once: an exclusive
 * flock on service.lock beside the pid file. The returned descriptor is the lock, which lasts
 * until its last copy is closed, at the latest when the holders exit.
 */
#include "pkg/service/daemon_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

namespace quirn::service {

std::string DaemonLockPath(const std::string& pid_file) {
  return (std::filesystem::path(pid_file).parent_path() / "service.lock").string();
}

Result<base::UniqueFd> AcquireDaemonLock(const std::string& lock_path,
                                         std::chrono::milliseconds wait) {
  base::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Fail(base::PathError("open", lock_path, errno));
  // flock has no timeout of its own: poll it, a little under the wait.
  constexpr auto kRetry = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(base::PathError("lock", lock_path, errno));
    // Tested after a failed try, so even a zero wait makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(ErrDaemonLockBusy);
    }
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace quirn::service
