/*
 * Replaces descriptor 0 with /dev/null; a failure is logged and the caller carries on.
 */
#include "cmd/daemon_stdin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/files.h"
#include "pkg/log/log.h"

namespace quirn::cmd {

void DetachStandardInput() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) {
    log::Default().Warn("Failed to detach from terminal",
                        {{"error", base::PathError("open", "/dev/null", errno)}});
  }
  // With standard input closed beforehand, open may return descriptor 0 itself, which must stay
  // open.
  if (fd >= 0 && fd != STDIN_FILENO) ::close(fd);
}

}  // namespace quirn::cmd
