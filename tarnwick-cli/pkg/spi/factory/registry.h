// The process-wide provider registry: every agent provider under its registry
// id (claude, cursor, codex, gemini, droid), filled once on first use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tarnwick-cli/pkg/spi/provider.h"

namespace tarnwick::factory {

using ProviderMap = std::map<std::string, std::shared_ptr<spi::Provider>>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers all providers once; later calls return at once.
  void ensureInitialized();
  // Stores the five providers unless that happened already (then it only
  // logs the skip).
  void registerAll();
  // The registry ids in ascending byte order; the caller holds the lock.
  std::vector<std::string> ListIDsUnsafe() const;
  // A copy of the registered providers, which the caller may change freely.
  ProviderMap GetAll();

 private:
  std::once_flag once_;
  mutable std::shared_mutex lock_;
  ProviderMap providers_;
  bool initialized_ = false;
};

// The one registry of the process.
Registry& DefaultRegistry();

}  // namespace tarnwick::factory
