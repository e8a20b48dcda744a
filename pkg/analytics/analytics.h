// Product analytics, process-wide. This build keeps what Init and
// SetWorkspacePath are given and sends nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"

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

// Sends one product event with its properties when analytics is enabled and
// the name is not empty; never reports a failure. This build has no capture
// service, so nothing leaves the process.
void Track(const base::Context& ctx, const std::string& event_name,
           const base::json::OrderedJson& properties);

// Receives every event Track is given, whatever analytics holds; for tests.
// An empty sink removes it.
using EventSink =
    std::function<void(const std::string& event_name, const base::json::OrderedJson& properties)>;
void SetEventSinkForTest(EventSink sink);

}  // namespace quirn::analytics
