// Watching every agent at once: one task per provider, and one de-duplicating
// wrapper that funnels all delivered sessions into a single callback.
#pragma once

#include <functional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "tarnwick-cli/pkg/spi/factory/registry.h"
#include "tarnwick-cli/pkg/spi/provider.h"

namespace tarnwick::utils {

// (registry id, session). Calls may overlap, also for one session, and may
// arrive out of order; it must be safe for concurrent use.
using WatchCallback = std::function<void(const std::string&, const spi::AgentChatSession&)>;

// Watches the providers of the process-wide registry until the context ends;
// "no providers registered" when it is empty.
quirn::Status WatchAgents(const quirn::base::Context& ctx, const std::string& project_path,
                          bool debug_raw, WatchCallback callback);

// Runs every provider's WatchAgent in a task of its own and forwards each
// delivery whose session content differs from what was last forwarded for
// that session id. A failing provider is logged and never stops the others.
// Returns once every provider task has ended and every forwarded callback
// has returned; deliveries made after that are dropped.
quirn::Status WatchProviders(const quirn::base::Context& ctx, const std::string& project_path,
                             const factory::ProviderMap& providers, bool debug_raw,
                             WatchCallback callback);

}  // namespace tarnwick::utils
