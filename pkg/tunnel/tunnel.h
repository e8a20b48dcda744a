// The tunnel client of localhost sharing: a TCP tunnel over WebSocket and SSH
// whose one reverse forward carries every connection the platform's tunnel
// server accepts to a port of this machine. The command needs four
// operations of it: build from settings, start under a context, wait for its
// end, close. The transport is SSH over a WebSocket (ssh_client.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace quirn::tunnel {

inline const ErrorKind ErrTransportNotAvailable{"tunnel transport not available in this build"};

struct Settings {
  std::string Server{};  // the tunnel server's endpoint
  // "user:<secret>": the user name and the password. Never logged.
  std::string Auth{};
  // "R:<server port>:localhost:<local port>" each.
  std::vector<std::string> Remotes{};
  // The server's SSH host-key fingerprint (SHA-256, Base64, as the server
  // prints it); empty: the TLS certificate alone vouches for the server.
  std::string Fingerprint{};
  std::chrono::seconds KeepAlive{25};
  int MaxRetryCount = 10;
  std::chrono::seconds MaxRetryInterval{30};
  bool Quiet = true;  // the client's own informational log output off
};

class Client {
 public:
  virtual ~Client() = default;
  // Returns once the client runs; it keeps (re)connecting in the background
  // until `ctx` ends or Close.
  virtual Status Start(const base::Context& ctx) = 0;
  // Blocks until the client has ended: the error that ended it, none after
  // Close. May run on another thread than Close.
  virtual Status Wait() = 0;
  virtual void Close() = 0;
};

using Builder = std::function<Result<std::unique_ptr<Client>>(const Settings&)>;

// The transport linked into this build; empty while there is none.
Builder DefaultBuilder();

}  // namespace quirn::tunnel
