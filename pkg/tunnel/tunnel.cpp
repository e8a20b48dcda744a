#include "pkg/tunnel/tunnel.h"

#include "pkg/tunnel/ssh_client.h"

namespace quirn::tunnel {

Builder DefaultBuilder() {
  return [](const Settings& settings) { return NewSSHClient(settings); };
}

}  // namespace quirn::tunnel
