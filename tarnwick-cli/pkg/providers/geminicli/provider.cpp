/*
 * Connects the Provider class to this package's watcher, whose status WatchAgent returns
 * unchanged, and creates the instance that callers hold through the general provider interface.
 */
#include "tarnwick-cli/pkg/providers/geminicli/provider.h"

#include "tarnwick-cli/pkg/providers/geminicli/watch.h"

namespace tarnwick::geminicli {

quirn::Status Provider::WatchAgent(const quirn::base::Context& ctx, const std::string& project_path,
                                   bool debug_raw, spi::SessionCallback callback) {
  return watchAgent(ctx, project_path, debug_raw, std::move(callback));
}

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

}  // namespace tarnwick::geminicli
