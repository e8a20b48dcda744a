#include "tarnwick-cli/pkg/providers/geminicli/provider.h"

namespace tarnwick::geminicli {

quirn::Status Provider::WatchAgent(const quirn::base::Context& ctx, const std::string&, bool,
                                   spi::SessionCallback) {
  ctx.Wait();
  return ctx.Err();
}

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

}  // namespace tarnwick::geminicli
