// The "rename" settings of the project configuration, as the file watcher
// applies them. Here rather than in config.h so that the watcher needs
// nothing of the settings record.
#pragma once

#include <cstdint>

namespace quirn::service {

// Rename-detection windows in milliseconds; 0 or less keeps the watcher's own.
struct RenameConfig {
  int64_t PendingCreateTTLMillis = 0;
  int64_t PendingDeleteTTLMillis = 0;

  bool operator==(const RenameConfig&) const = default;
};

}  // namespace quirn::service
