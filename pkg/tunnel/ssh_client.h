// The tunnel client's transport: the platform's reverse-tunnel protocol,
// SSH over a WebSocket (tunnel_connection.h), with one reverse remote whose
// every channel goes to localhost:<local port>. A dropped connection is
// dialled again with growing waits.
//
// The endpoint must be https/wss unless its host is a loopback address: the
// platform supplies no SSH host-key fingerprint, so TLS carries the
// server's identity (a fingerprint given in the settings is checked too).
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
