// The tunnel client's transport: SSH over a WebSocket, one reverse forward.
//
// The WebSocket's binary messages carry the SSH byte stream; libssh runs
// over one end of a socketpair whose other end two tasks copy to and from
// the WebSocket. After password authentication the client asks the server
// to listen on the remote's port ("tcpip-forward") and connects every
// channel the server opens for it to localhost:<local port>.
//
// The endpoint must be https/wss unless its host is a loopback address: the
// SSH host key cannot be pinned (nothing supplies it), so TLS carries the
// server's identity.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/tunnel/tunnel.h"

namespace quirn::tunnel {

struct ClientOptions {
  // Keep-alives and reconnection waits run on it; the real clock when null.
  base::Clock* Clock = nullptr;
};

// The parts of the settings a connection needs, checked.
struct ParsedSettings {
  bool TLS = false;
  std::string Host;
  uint16_t Port = 0;
  std::string HostHeader;
  std::string Target;
  std::string User;
  std::string Password;
  uint16_t ListenPort = 0;  // asked of the server
  uint16_t LocalPort = 0;   // on this machine's localhost
};

Result<ParsedSettings> ParseSettings(const Settings& settings);

Result<std::unique_ptr<Client>> NewSSHClient(const Settings& settings, ClientOptions options = {});

// The wait before reconnection attempt `attempt` (1 for the first): doubling
// from one second, never above `max`.
base::Clock::Duration RetryWait(int attempt, std::chrono::seconds max);

}  // namespace quirn::tunnel
