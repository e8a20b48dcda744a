// Product analytics, process-wide: events with a few properties, sent to the
// capture service in the background so that recording never waits for the
// network and never fails its caller.
//
// Off unless a project key is known: the build supplies none by default
// (QUIRN_ANALYTICS_KEY and QUIRN_ANALYTICS_HOST at configure time), and
// QUIRN_ANALYTICS_DISABLED=1 keeps it off whatever is built in. The machine's
// distinct id is shared through a small file with the companion
// session-capture tool, and is set up even while sending is off, since the
// LLM proxy reports it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/httpclient/client.h"

namespace quirn::analytics {

struct Options {
  std::string APIKey{};       // trimmed; empty: the built-in key
  std::string Host{};         // capture base URL, trailing slashes dropped; empty: built-in
  std::string CLICommand{};   // trimmed; sent as cli_command
  std::string Version{};      // trimmed; sent as extension_version
  std::chrono::nanoseconds Timeout{0};  // of the client Init makes; 0 or less: 1.5 s
  // Used as it is (Timeout is then ignored).
  std::shared_ptr<const httpclient::Client> HTTPClient{};
};

// (Re)configures every setting, the distinct id included. When
// QUIRN_ANALYTICS_DISABLED is "1" (any case) it only turns sending off and
// keeps the rest. Always succeeds.
Status Init(const Options& options);
// The workspace path sent with every event; the current directory while
// none is recorded.
void SetWorkspacePath(const std::string& path);

// The project key in use (the built-in one until Init is given another).
std::string APIKey();
bool Enabled();
std::string DistinctID();

// What analytics holds now, for tests.
struct Snapshot {
  bool Enabled = false;
  std::string APIKey{};
  std::string Host{};
  std::string CLICommand{};
  std::string Version{};
  std::string DistinctID{};
  std::string WorkspacePath{};
  std::shared_ptr<const httpclient::Client> HTTPClient{};
};
Snapshot Current();

// Queues one event for sending when analytics is enabled and the name is
// not empty: the properties (an object, or null for none) with the standard
// ones added. A single sender posts them one at a time; when its queue is
// full the event is dropped, and so is an event whose context has already
// ended. Nothing is reported back.
void Track(const base::Context& ctx, const std::string& event_name,
           const base::json::OrderedJson& properties = nullptr);

// Stops the sender: queued events are dropped and a send under way is
// ended. Called at exit; Track queues nothing afterwards.
void Shutdown();

// Receives every event Track is given, whatever analytics holds; for tests.
// An empty sink removes it.
using EventSink =
    std::function<void(const std::string& event_name, const base::json::OrderedJson& properties)>;
void SetEventSinkForTest(EventSink sink);

// The steps of Init and Track, for tests.
namespace internal {
// `<dir>/analytics-id.json` with TARNWICK_SHARED_ANALYTICS_DIR trimmed, else
// ~/.tarnwick/analytics-id.json.
Result<std::string> sharedAnalyticsPath();
// The id of the shared file, which is created (with a new id) when missing
// and never rewritten.
Result<std::string> loadOrCreateSharedAnalyticsID();
// The shared id, else the SHA-256 of "<host name>-<USER>" in hex.
std::string initDistinctID();
// A random version 4 UUID text.
std::string generateUUID();
std::string resolveOSName();
std::string resolveOSVersion();
// The capture body of one event as it is posted.
std::string captureBody(const std::string& event_name, const base::json::OrderedJson& properties,
                        std::chrono::system_clock::time_point when);
}  // namespace internal

}  // namespace quirn::analytics
