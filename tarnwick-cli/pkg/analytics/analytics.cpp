/*
 * Turns a named event into a capture message and hands it to whichever client sits in one
 * process-wide slot. TrackEvent takes its own reference to that client under the mutex, then
 * builds the message and calls Enqueue with the mutex released. The message starts as a copy of
 * the caller's properties, and the common ones are then assigned over it.
 */
#include "tarnwick-cli/pkg/analytics/analytics.h"

#include <unistd.h>

#include <climits>
#include <mutex>
#include <vector>

namespace tarnwick::analytics {
namespace {

// The values a capture carries besides its own properties. Nothing in this
// system fills them, so they keep these initial values for the whole run.
struct Context {
  std::string device_id;
  std::string cli_command;
  std::string version;
  std::vector<std::string> agent_providers;
  std::string os_arch, os_name, os_platform, os_version;
};

const Context& moduleContext() {
  static const Context kContext;
  return kContext;
}

std::mutex& clientMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Client>& clientSlot() {
  static std::shared_ptr<Client> client;
  return client;
}

}  // namespace

void SetClient(std::shared_ptr<Client> client) {
  std::lock_guard lock(clientMutex());
  clientSlot() = std::move(client);
}

void TrackEvent(const std::string& event, const Properties& properties) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(clientMutex());
    // The copied pointer keeps the client alive through Enqueue even if SetClient replaces it
    // meanwhile.
    client = clientSlot();
  }
  if (!client) return;

  const Context& context = moduleContext();
  Capture capture{context.device_id, event, properties};
  Properties& props = capture.Properties;
  props["cli_command"] = context.cli_command;
  props["$device_id"] = context.device_id;
  // When getcwd fails the key is not assigned, so a "project_path" given by the caller stays in
  // the message.
  if (char cwd[PATH_MAX]; ::getcwd(cwd, sizeof cwd) != nullptr) props["project_path"] = cwd;
  // An empty list becomes JSON null instead of an empty array, so the key is present either way.
  props["agent_provider"] =
      context.agent_providers.empty() ? nlohmann::json() : nlohmann::json(context.agent_providers);
  props["editor_name"] = "Tarnwick CLI";
  props["editor_type"] = "CLI";
  props["extension_version"] = context.version;
  props["os_arch"] = context.os_arch;
  props["os_name"] = context.os_name;
  props["os_platform"] = context.os_platform;
  props["os_version"] = context.os_version;
  client->Enqueue(capture);
}

}  // namespace tarnwick::analytics
