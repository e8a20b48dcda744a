// One connection of the tunnel client to the platform's reverse-tunnel
// server, from the WebSocket upgrade to its end:
//
// - the upgrade names the subprotocol "chisel-v3" (without it the server
//   answers as a plain web server);
// - the WebSocket's messages carry the SSH stream (ssh_transport.h), each
//   write one binary message, message boundaries meaning nothing;
// - password login, then the global request "config" whose data is the
//   remote as JSON (no length prefix); a refusal's data is its reason;
// - the server opens a "chisel" channel per connection it accepts, its
//   data the target as "host:port" text; only the shared port is ever
//   dialled, on localhost, whatever host is named;
// - "ping" keep-alives both ways, answered with "pong".
#pragma once

#include <functional>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/tunnel/ssh_client.h"

namespace quirn::tunnel {

// Runs one connection: the error that ended it, or the context's once it is
// done. `on_up` runs once the server has taken the config.
Status RunConnection(const base::Context& parent, const Settings& raw, const ParsedSettings& p,
                     base::Clock& clock, const std::function<void()>& on_up);

// The config request's data for the remote: the nine fields the server
// reads, the server's side first ("Local"), the target second ("Remote").
std::string ConfigPayload(const ParsedSettings& p, std::string_view version);

}  // namespace quirn::tunnel
