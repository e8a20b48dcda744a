// The Gemini CLI provider (registry id gemini). For now it only takes part in
// the watch: it holds the watch open and delivers nothing.
#pragma once

#include <memory>
#include <string>

#include "tarnwick-cli/pkg/providers/geminicli/convert.h"
#include "tarnwick-cli/pkg/spi/provider.h"

namespace tarnwick::geminicli {

class Provider : public spi::WatchOnlyProvider {
 public:
  std::string Name() const override { return kProviderName; }
  // Blocks until the context ends and returns its error.
  quirn::Status WatchAgent(const quirn::base::Context& ctx, const std::string& project_path,
                           bool debug_raw, spi::SessionCallback callback) override;
};

std::shared_ptr<spi::Provider> NewProvider();

}  // namespace tarnwick::geminicli
