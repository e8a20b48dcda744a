/*
 * Opens listening Unix sockets, reads a peer's credentials, sends whole buffers and recognises
 * loopback hosts. System call failures become error values, except that unreadable credentials
 * give an empty optional.
 */
#include "pkg/base/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quirn::base {

Result<sockaddr_un> UnixAddress(std::string_view path) {
  // The limit is one byte below the size of sun_path, so the zeroed address always keeps a final
  // NUL.
  if (path.size() > kMaxUnixSocketPath) {
    return Failf("socket path too long ({} bytes, at most {}): {}", path.size(), kMaxUnixSocketPath,
                 path);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Result<UniqueFd> ListenUnix(const std::string& path, mode_t mode) {
  QUIRN_ASSIGN_OR_RETURN(sockaddr_un addr, UnixAddress(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(SysError("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return Fail(PathError("bind", path, errno));
  }
  // Used only after bind has succeeded: before that, a file at this path may belong to another
  // socket. The argument captures errno before unlink can change it.
  auto undo = [&](Error err) -> Result<UniqueFd> {
    (void)::unlink(path.c_str());
    return Fail(std::move(err));
  };
  if (::chmod(path.c_str(), mode) != 0) return undo(PathError("chmod", path, errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return undo(PathError("listen", path, errno));
  return fd;
}

std::optional<ucred> PeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

Status SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("send", errno));
    }
    // A short write drops only the bytes sent, so the next round continues from there.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  return false;
}

}  // namespace quirn::base
