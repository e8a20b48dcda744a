/*
 * Turns a session into JSON level by level: each ToJson builds an ordered object and calls the
 * overload for the level below, down to tool and usage. The order of the statements is the order
 * of the keys in the output, so moving a line changes the encoded text. Fields assigned directly
 * are written even when empty, while those going through the Put helpers disappear when they hold
 * nothing.
 */
#include "tarnwick-cli/pkg/spi/schema/session_data.h"

#include "pkg/base/json.h"

namespace tarnwick::schema {
namespace {

using nlohmann::ordered_json;

void PutText(ordered_json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

// Zero and absent look the same to a reader, since a zero count leaves no key.
void PutCount(ordered_json& out, const char* key, int64_t value) {
  if (value != 0) out[key] = value;
}

// Only null and an empty object are dropped; an empty array or a plain value would still be
// written. The conversion keeps the sorted key order of JsonMap, so an input set as file_path,
// content comes out with content first.
void PutMap(ordered_json& out, const char* key, const JsonMap& value) {
  if (value.is_null() || (value.is_object() && value.empty())) return;
  out[key] = ordered_json(value);
}

}  // namespace

// When all counts are zero the result is an empty object, not null.
ordered_json ToJson(const Usage& usage) {
  ordered_json out = ordered_json::object();
  PutCount(out, "inputTokens", usage.InputTokens);
  PutCount(out, "outputTokens", usage.OutputTokens);
  PutCount(out, "cacheCreationInputTokens", usage.CacheCreationInputTokens);
  PutCount(out, "cacheReadInputTokens", usage.CacheReadInputTokens);
  PutCount(out, "cachedInputTokens", usage.CachedInputTokens);
  PutCount(out, "reasoningOutputTokens", usage.ReasoningOutputTokens);
  PutCount(out, "cachedTokens", usage.CachedTokens);
  PutCount(out, "thoughtTokens", usage.ThoughtTokens);
  PutCount(out, "toolTokens", usage.ToolTokens);
  PutCount(out, "thinkingTokens", usage.ThinkingTokens);
  return out;
}

ordered_json ToJson(const ToolInfo& tool) {
  ordered_json out = ordered_json::object();
  out["name"] = tool.Name;
  out["type"] = tool.Type;
  PutText(out, "useId", tool.UseID);
  PutMap(out, "input", tool.Input);
  PutMap(out, "output", tool.Output);
  // The test is on the optional, not on its text, so a present empty summary is written as "" and
  // only an absent one loses its key.
  if (tool.Summary) out["summary"] = *tool.Summary;
  if (tool.FormattedMarkdown) out["formattedMarkdown"] = *tool.FormattedMarkdown;
  return out;
}

ordered_json ToJson(const Message& message) {
  ordered_json out = ordered_json::object();
  PutText(out, "id", message.ID);
  PutText(out, "timestamp", message.Timestamp);
  out["role"] = message.Role;
  PutText(out, "model", message.Model);
  // A message without content gets no key at all, unlike an exchange, whose messages key is
  // written as [] when there are none.
  if (!message.Content.empty()) {
    ordered_json parts = ordered_json::array();
    for (const ContentPart& part : message.Content) {
      // A braced list whose entries are all pairs starting with a string becomes a JSON object,
      // here with type before text.
      parts.push_back(ordered_json{{"type", part.Type}, {"text", part.Text}});
    }
    out["content"] = std::move(parts);
  }
  if (message.Tool) out["tool"] = ToJson(*message.Tool);
  if (!message.PathHints.empty()) out["pathHints"] = message.PathHints;
  // Presence decides here as well: a Usage with only zeros gives "usage":{}.
  if (message.Usage) out["usage"] = ToJson(*message.Usage);
  PutMap(out, "metadata", message.Metadata);
  return out;
}

ordered_json ToJson(const Exchange& exchange) {
  ordered_json out = ordered_json::object();
  out["exchangeId"] = exchange.ExchangeID;
  PutText(out, "startTime", exchange.StartTime);
  PutText(out, "endTime", exchange.EndTime);
  // Starts as an explicit array so that an exchange without messages yields [] rather than null.
  ordered_json messages = ordered_json::array();
  for (const Message& message : exchange.Messages) messages.push_back(ToJson(message));
  out["messages"] = std::move(messages);
  PutMap(out, "metadata", exchange.Metadata);
  return out;
}

ordered_json ToJson(const SessionData& session) {
  ordered_json out = ordered_json::object();
  out["schemaVersion"] = session.SchemaVersion;
  // The three provider fields are written even when empty, so readers can count on the keys.
  out["provider"] = ordered_json{{"id", session.Provider.ID},
                                 {"name", session.Provider.Name},
                                 {"version", session.Provider.Version}};
  out["sessionId"] = session.SessionID;
  out["createdAt"] = session.CreatedAt;
  PutText(out, "updatedAt", session.UpdatedAt);
  PutText(out, "slug", session.Slug);
  out["workspaceRoot"] = session.WorkspaceRoot;
  // An explicit array for the same reason as the messages: a session with no exchanges encodes as
  // "exchanges":[].
  ordered_json exchanges = ordered_json::array();
  for (const Exchange& exchange : session.Exchanges) exchanges.push_back(ToJson(exchange));
  out["exchanges"] = std::move(exchanges);
  PutMap(out, "metadata", session.Metadata);
  return out;
}

std::string EncodeSession(const SessionData& session) {
  return quirn::base::json::Encode(ToJson(session));
}

size_t MessageTotal(const SessionData& session) {
  size_t total = 0;
  for (const Exchange& exchange : session.Exchanges) total += exchange.Messages.size();
  return total;
}

}  // namespace tarnwick::schema
