/*
 * Fills a map of providers on first use and hands out copies of it. GetAll first goes through
 * ensureInitialized, which runs registerAll once, and then copies the map under a shared lock.
 * Registration writes the map under the exclusive lock.
 */
#include "tarnwick-cli/pkg/spi/factory/registry.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/claudecode/provider.h"
#include "tarnwick-cli/pkg/providers/codexcli/provider.h"
#include "tarnwick-cli/pkg/providers/cursorcli/provider.h"
#include "tarnwick-cli/pkg/providers/droidcli/provider.h"
#include "tarnwick-cli/pkg/providers/geminicli/provider.h"

namespace tarnwick::factory {
namespace {

constexpr std::string_view kComponent = "factory";

}  // namespace

void Registry::ensureInitialized() {
  // If registerAll throws, call_once leaves the flag unset, so the next caller tries again.
  std::call_once(once_, [this] { registerAll(); });
}

void Registry::registerAll() {
  std::unique_lock lock(lock_);
  // The once flag knows nothing of direct calls to registerAll, so this flag, guarded by the lock,
  // stops a second fill.
  if (initialized_) {
    quirn::log::Debug("Provider registry already initialized, skipping registration",
                      {{"component", kComponent}});
    return;
  }
  quirn::log::Debug("Initializing provider registry", {{"component", kComponent}});
  const std::pair<const char*, std::shared_ptr<spi::Provider>> providers[] = {
      {"claude", claudecode::NewProvider()},
      {"cursor", cursorcli::NewProvider()},
      {"codex", codexcli::NewProvider()},
      {"gemini", geminicli::NewProvider()},
      {"droid", droidcli::NewProvider()},
  };
  for (const auto& [id, provider] : providers) {
    providers_[id] = provider;
    const std::string name = provider->Name();
    quirn::log::Debug("Registered provider",
                      {{"component", kComponent}, {"id", id}, {"name", name}});
  }
  initialized_ = true;
  // The exclusive lock is already held here, and std::shared_mutex is not recursive, so the
  // listing must not lock again.
  const std::vector<std::string> ids = ListIDsUnsafe();
  const std::string id_list = fmt::format("[{}]", fmt::join(ids, " "));
  quirn::log::Info("Provider registry initialized",
                   {{"component", kComponent},
                    {"count", static_cast<int64_t>(providers_.size())},
                    {"providers", id_list}});
}

std::vector<std::string> Registry::ListIDsUnsafe() const {
  std::vector<std::string> ids;
  ids.reserve(providers_.size());
  for (const auto& entry : providers_) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  return ids;
}

ProviderMap Registry::GetAll() {
  // This must come before the shared lock: registerAll takes the same mutex exclusively and would
  // block on this thread's own lock.
  ensureInitialized();
  std::shared_lock lock(lock_);
  return providers_;
}

Registry& DefaultRegistry() {
  // The object is never deleted, so references to it stay valid while other statics are destroyed
  // at exit.
  static Registry* const registry = new Registry();
  return *registry;
}

}  // namespace tarnwick::factory
