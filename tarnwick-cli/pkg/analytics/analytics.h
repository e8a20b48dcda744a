// The capture module's product-analytics entry point: one named event becomes
// a capture message with the module's common properties and goes to the
// client set in the module-wide slot. Nothing in this system sets a client,
// so every event is dropped at once.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace tarnwick::analytics {

// One event's properties: text keys, values of any kind.
using Properties = std::map<std::string, nlohmann::json>;

// What the client is handed: no time stamp, message id or groups of its own.
struct Capture {
  std::string DistinctId;
  std::string Event;
  analytics::Properties Properties;
};

class Client {
 public:
  virtual ~Client() = default;
  // Queues the message; whatever it answers is ignored.
  virtual void Enqueue(const Capture& capture) = 0;
};

// The module-wide client slot; empty unless a caller fills it.
void SetClient(std::shared_ptr<Client> client);

// Sends `event` with a copy of `properties` and the common properties
// ("cli_command", "$device_id", "project_path", "agent_provider",
// "editor_name", "editor_type", "extension_version", "os_*"), which replace
// given ones of the same key. Without a client it returns at once.
void TrackEvent(const std::string& event, const Properties& properties);

}  // namespace tarnwick::analytics
