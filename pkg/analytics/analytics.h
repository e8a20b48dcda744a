// Product analytics, process-wide. This build keeps what Init and
// SetWorkspacePath are given and sends nothing.
#pragma once

#include <chrono>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace quirn::analytics {

struct Config {
  std::string ProjectKey{};   // empty: the built-in key
  std::string CaptureHost{};  // empty: the built-in host
  std::string CLICommand{};
  std::string Version{};
  std::chrono::nanoseconds Timeout{0};  // 0 or less: 1.5 s
};

// Turns analytics off when QUIRN_ANALYTICS_DISABLED is "1" and changes
// nothing else; otherwise takes the settings. Enabled only with a key, and
// this build has no built-in one.
Status Init(const base::Context& ctx, const Config& config);
// The workspace path sent with every event.
void SetWorkspacePath(const std::string& path);

// What analytics holds now.
struct Snapshot {
  bool Enabled = false;
  bool Disabled = false;  // turned off by QUIRN_ANALYTICS_DISABLED
  std::string ProjectKey{};
  std::string CaptureHost{};
  std::string CLICommand{};
  std::string Version{};
  std::chrono::nanoseconds Timeout{0};
  std::string WorkspacePath{};
};
Snapshot Current();

}  // namespace quirn::analytics
