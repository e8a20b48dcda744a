#include "pkg/tunnel/tunnel.h"

namespace quirn::tunnel {

// No transport is linked into this build yet.
Builder DefaultBuilder() { return nullptr; }

}  // namespace quirn::tunnel
