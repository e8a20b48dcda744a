#include "tarnwick-cli/pkg/providers/droidcli/provider.h"

namespace tarnwick::droidcli {

quirn::Status Provider::WatchAgent(const quirn::base::Context& ctx, const std::string&, bool,
                                   spi::SessionCallback callback) {
  if (!callback) return quirn::Fail("session callback is required");
  ctx.Wait();
  return ctx.Err();
}

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

}  // namespace tarnwick::droidcli
