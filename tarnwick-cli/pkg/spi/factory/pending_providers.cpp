/*
 * Makes a provider with a given name whose watch waits on the context and then returns that
 * context's error.
 */
#include "tarnwick-cli/pkg/spi/factory/pending_providers.h"

#include <utility>

namespace tarnwick::factory {
namespace {

class PendingProvider : public spi::WatchOnlyProvider {
 public:
  explicit PendingProvider(std::string name) : name_(std::move(name)) {}

  std::string Name() const override { return name_; }

  quirn::Status WatchAgent(const quirn::base::Context& ctx, const std::string&, bool,
                           spi::SessionCallback) override {
    // The callback parameter is unnamed because no session is reported; the caller's thread stays
    // here until the wait ends.
    ctx.Wait();
    return ctx.Err();
  }

 private:
  std::string name_;
};

}  // namespace

std::shared_ptr<spi::Provider> NewPendingProvider(std::string name) {
  return std::make_shared<PendingProvider>(std::move(name));
}

}  // namespace tarnwick::factory
