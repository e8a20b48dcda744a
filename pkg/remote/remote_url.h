// Remote sync URLs: quirn://<host>[:<port>]/<path> (or the older ambrel://)
// turned into the two WebSocket addresses the client dials.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quirn::remote {

// Used when neither the URL nor the configuration names a port.
inline constexpr int64_t kDefaultPort = 7477;

struct RemoteURLs {
  std::string Primary;
  std::string Fallback;
};

// The parts of a remote URL that a dial needs.
struct RemoteEndpoint {
  std::string Host;  // without brackets
  int64_t Port = 0;
  std::string Authority;  // host:port, an IPv6 literal in brackets
  std::string Path;       // "/ws" and the decoded path
  bool PrimaryTLS = false;
};
Result<RemoteEndpoint> ParseRemoteEndpoint(std::string_view url,
                                           std::optional<int64_t> port_override = std::nullopt);

// A loopback host is dialled over ws first, every other host over wss first.
// A port override wins over the URL's own port (with a warning when the URL
// has one too).
Result<RemoteURLs> ParseRemoteURL(std::string_view url,
                                  std::optional<int64_t> port_override = std::nullopt);

}  // namespace quirn::remote
