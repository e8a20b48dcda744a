// The provider-neutral agent session: every provider converts its agent's own
// records into one SessionData, and everything downstream reads only this.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::schema {

inline constexpr const char* kSchemaVersion = "1.0";

// Free-form JSON objects (tool input and output, metadata); keys stay sorted.
// Null means absent, which a reader may tell apart from an empty object.
using JsonMap = nlohmann::json;

struct ProviderInfo {
  std::string ID;
  std::string Name;
  std::string Version;
};

struct ContentPart {
  std::string Type;  // "text" or "thinking"
  std::string Text;
};

struct ToolInfo {
  std::string Name;  // the agent's own tool name
  std::string Type;  // write, read, search, shell, task, generic or unknown
  std::string UseID;
  JsonMap Input;
  JsonMap Output;
  // Absent and empty differ: a present empty text is still written.
  std::optional<std::string> Summary;
  std::optional<std::string> FormattedMarkdown;
};

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationInputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t CachedInputTokens = 0;
  int64_t ReasoningOutputTokens = 0;
  int64_t CachedTokens = 0;
  int64_t ThoughtTokens = 0;
  int64_t ToolTokens = 0;
  int64_t ThinkingTokens = 0;
};

struct Message {
  std::string ID;
  std::string Timestamp;
  std::string Role;  // "user" or "agent"
  std::string Model;
  std::vector<ContentPart> Content;
  std::optional<ToolInfo> Tool;
  std::vector<std::string> PathHints;
  std::optional<schema::Usage> Usage;
  JsonMap Metadata;
};

struct Exchange {
  std::string ExchangeID;  // "<sessionId>:<index>", index from 0
  std::string StartTime;
  std::string EndTime;
  std::vector<Message> Messages;
  JsonMap Metadata;
};

struct SessionData {
  std::string SchemaVersion = kSchemaVersion;
  ProviderInfo Provider;
  std::string SessionID;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string Slug;
  std::string WorkspaceRoot;
  std::vector<Exchange> Exchanges;
  // What the agent recorded beside the conversation (local commands,
  // compaction summaries); none for most sessions.
  JsonMap Metadata;
};

// The JSON form, fields in declared order, optional fields left out when empty.
nlohmann::ordered_json ToJson(const SessionData& session);
nlohmann::ordered_json ToJson(const Exchange& exchange);
nlohmann::ordered_json ToJson(const Message& message);
nlohmann::ordered_json ToJson(const ToolInfo& tool);
nlohmann::ordered_json ToJson(const Usage& usage);

// The JSON text of the session (compact, with the system's encoding rules).
std::string EncodeSession(const SessionData& session);

// The number of messages over all exchanges.
size_t MessageTotal(const SessionData& session);

// Checks every rule of the schema, logging one warning per violation; true
// when the session passes all of them.
bool Validate(const SessionData& session);

}  // namespace tarnwick::schema
