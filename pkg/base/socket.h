// Small socket helpers: the daemon's Unix stream sockets, and the loopback
// test for hosts that may be reached without TLS.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/files.h"

namespace quirn::base {

// The longest path a socket address holds.
inline constexpr size_t kMaxUnixSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// The address of the socket at `path`; fails when the path does not fit.
Result<sockaddr_un> UnixAddress(std::string_view path);

// A socket listening at `path`, its file given `mode` before it listens, so
// no other user can connect in between. A step that fails after the bind
// removes the socket file again.
Result<UniqueFd> ListenUnix(const std::string& path, mode_t mode);

// The credentials of a connected peer; none when they cannot be read.
std::optional<ucred> PeerCredentials(int fd);

// Sends every byte, going on after short writes and EINTR. A peer that went
// away gives EPIPE as an error instead of the signal.
Status SendAll(int fd, std::string_view bytes);

// Whether `host` (a name or an address, IPv6 without brackets) names this
// machine's loopback interface: "localhost", 127.0.0.0/8 or ::1 in any of
// its spellings. Case is the caller's to fold.
bool IsLoopbackHost(const std::string& host);

}  // namespace quirn::base
