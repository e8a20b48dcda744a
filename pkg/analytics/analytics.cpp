#include "pkg/analytics/analytics.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "pkg/base/strings.h"

namespace quirn::analytics {
namespace {

// No deployment of this build has a capture service of its own.
constexpr std::string_view kBuiltInKey = "";
constexpr std::string_view kBuiltInHost = "";
constexpr std::chrono::milliseconds kDefaultTimeout{1500};

std::mutex mu;
Snapshot state;
EventSink sink;  // guarded by mu

}  // namespace

Status Init(const base::Context& /*ctx*/, const Config& config) {
  std::lock_guard lock(mu);
  const char* disabled = std::getenv("QUIRN_ANALYTICS_DISABLED");
  if (disabled != nullptr && std::string_view(disabled) == "1") {
    state.Enabled = false;
    state.Disabled = true;
    return Ok();
  }
  state.Disabled = false;
  state.Timeout = config.Timeout > std::chrono::nanoseconds(0) ? config.Timeout : kDefaultTimeout;
  state.ProjectKey = std::string(base::TrimSpace(config.ProjectKey));
  if (state.ProjectKey.empty()) state.ProjectKey = std::string(kBuiltInKey);
  std::string_view host = config.CaptureHost;
  while (host.ends_with('/')) host.remove_suffix(1);
  state.CaptureHost = host.empty() ? std::string(kBuiltInHost) : std::string(host);
  state.CLICommand = std::string(base::TrimSpace(config.CLICommand));
  state.Version = config.Version;
  state.Enabled = !state.ProjectKey.empty();
  return Ok();
}

void SetWorkspacePath(const std::string& path) {
  std::lock_guard lock(mu);
  state.WorkspacePath = path;
}

Snapshot Current() {
  std::lock_guard lock(mu);
  return state;
}

void Track(const base::Context& /*ctx*/, const std::string& event_name,
           const base::json::OrderedJson& properties) {
  EventSink to_call;
  {
    std::lock_guard lock(mu);
    to_call = sink;
  }
  if (to_call && !event_name.empty()) to_call(event_name, properties);
}

void SetEventSinkForTest(EventSink s) {
  std::lock_guard lock(mu);
  sink = std::move(s);
}

}  // namespace quirn::analytics
