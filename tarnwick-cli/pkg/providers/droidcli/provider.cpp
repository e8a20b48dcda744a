/*
 * Forwards agent watching to watchSessions, passing its arguments through and moving the callback
 * instead of copying it, and creates the Provider as a shared spi::Provider.
 */
#include "tarnwick-cli/pkg/providers/droidcli/provider.h"

#include "tarnwick-cli/pkg/providers/droidcli/watch.h"

namespace tarnwick::droidcli {

quirn::Status Provider::WatchAgent(const quirn::base::Context& ctx, const std::string& project_path,
                                   bool debug_raw, spi::SessionCallback callback) {
  return watchSessions(ctx, project_path, debug_raw, std::move(callback));
}

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

}  // namespace tarnwick::droidcli
