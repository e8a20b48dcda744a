#include "pkg/base/socket.h"

#include <sys/socket.h>

#include <cerrno>

#include "pkg/base/files.h"

namespace quirn::base {

Status SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("send", errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace quirn::base
