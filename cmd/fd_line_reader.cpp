/*
 * Waits on the input and the context at once, gathers what arrives in chunks and hands out one
 * line per call, keeping the rest for the next.
 */
#include "cmd/fd_line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/files.h"

namespace quirn::cmd {

Result<std::string> FdLineReader::ReadLine(const base::Context& ctx) {
  for (;;) {
    // Buffered lines go out before the end flag and the context are looked at: "a\nb\n" from one
    // read gives "a", then "b" without another poll.
    if (const size_t eol = buffered_.find('\n'); eol != std::string::npos) {
      std::string line = buffered_.substr(0, eol);
      buffered_.erase(0, eol + 1);
      return line;
    }
    if (ended_) return Fail(ErrEndOfInput);
    if (ctx.Done()) return Fail(ctx.Err().error());
    pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    const nfds_t count = ctx.Fd() >= 0 ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(base::SysError("poll input", errno));
    }
    if (count == 2 && fds[1].revents != 0) return Fail(ctx.Err().error());
    if (fds[0].revents == 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(base::SysError("read input", errno));
    }
    if (n == 0) {
      // Remembered, so later calls fail at once without reading again.
      ended_ = true;
      continue;
    }
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace quirn::cmd
