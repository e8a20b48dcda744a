#include "pkg/tui/tui.h"

namespace quirn::tui {

Status StartWithOptions(const base::Context& /*ctx*/, client::RPCClient& /*client*/,
                        const Options& /*options*/) {
  return Fail(ErrNotAvailable);
}

}  // namespace quirn::tui
