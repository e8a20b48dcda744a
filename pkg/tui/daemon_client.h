// The daemon as the terminal UI sees it: the few calls its screens make.
// The UI holds this seam, not the RPC client, so every screen runs in tests
// against an in-memory daemon (testing/fake_daemon_client.h). Each screen
// that calls the daemon adds its calls here, to the RPC adapter and to the
// fake.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/client/records.h"
#include "pkg/client/rpc_client.h"

namespace quirn::tui {

class DaemonClient {
 public:
  virtual ~DaemonClient() = default;
};

// The seam over a connected RPC client, which it does not own.
class RPCDaemonClient final : public DaemonClient {
 public:
  explicit RPCDaemonClient(client::RPCClient& client) : client_(client) {}

 private:
  client::RPCClient& client_;
};

}  // namespace quirn::tui
