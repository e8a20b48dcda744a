/*
 * Blocks SIGINT and SIGTERM so that one thread can collect them by polling a signalfd beside the
 * context's descriptor. Blocking must come first, since an unblocked signal takes its usual action
 * instead of waiting to be read.
 */
#include "pkg/base/signals.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "pkg/base/files.h"

namespace quirn::base {
namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Status BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  // pthread_sigmask returns the error number and does not set errno.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Fail(SysError("block signals", rc));
  }
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return Fail(SysError("ignore SIGPIPE", errno));
  return Ok();
}

Result<int> WaitForTerminationSignal(const Context& ctx) {
  sigset_t set = TerminationSet();
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return Fail(SysError("signalfd", errno));
  UniqueFd closer(fd);

  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll signalfd", errno));
    }
    // The signal is checked before the context, so it wins when both are ready.
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      ssize_t n = ::read(fd, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
      // EAGAIN means the signal was taken between poll and read; go back to polling.
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return Fail(SysError("read signalfd", errno));
      }
      continue;
    }
    if (fds[1].revents != 0 || ctx.Done()) return Fail(ctx.Err().error());
  }
}

}  // namespace quirn::base
