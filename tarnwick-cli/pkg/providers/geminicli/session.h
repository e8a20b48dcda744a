// Gemini CLI chat files: the records of one chat, read from either form that
// Gemini CLI writes (one JSON document per file, rewritten in place by older
// versions; JSON Lines appended while it runs by newer ones), the short
// session id in a file name, the merge of one session's files, the lookup of
// log entries by message text, and the session's JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tarnwick::geminicli {

struct GeminiFunctionResponse {
  std::string ID;
  std::string Name;
  nlohmann::json Response;  // an object, or null when absent
};

struct GeminiToolResult {
  std::optional<GeminiFunctionResponse> FunctionResponse;
};

struct GeminiToolCall {
  std::string ID;
  std::string Name;
  nlohmann::json Args;  // an object, or null when absent
  std::optional<std::vector<GeminiToolResult>> Result;
  std::string Status;
  std::string Timestamp;
  std::string ResultDisplay;  // the raw JSON value as written; empty when absent
  std::string DisplayName;
  std::string Description;
  bool RenderOutputAsMarkdown = false;
};

struct GeminiThought {
  std::string Subject;
  std::string Description;
  std::string Timestamp;
};

struct GeminiTokens {
  int64_t Input = 0, Output = 0, Cached = 0, Thoughts = 0, Tool = 0, Total = 0;
};

struct GeminiMessage {
  std::string ID;
  std::string Timestamp;
  std::string Type;     // "user", "gemini"; "info", "error" and "warning" are not conversation
  std::string Content;  // the raw JSON value as written; empty when absent
  std::optional<std::vector<GeminiToolCall>> ToolCalls;
  std::optional<std::vector<GeminiThought>> Thoughts;
  std::string Model;
  std::optional<GeminiTokens> Tokens;
  // Content's text as decodeContent reads it, filled by the chat-file reader
  // from the value it decoded anyway; unset in a message built otherwise.
  std::optional<std::string> ContentText;
};

struct GeminiLogEntry {
  std::string SessionID;
  int64_t MessageID = 0;
  std::string Type;
  std::string Message;
  std::string Timestamp;
};

struct GeminiSession {
  std::string ID;
  std::string ProjectHash;
  std::string StartTime;
  std::string LastUpdated;
  std::vector<GeminiMessage> Messages;
  bool HasMessages = false;  // the file had a message list (written as null otherwise)
  std::string FilePath;
  std::vector<GeminiLogEntry> Logs;

  // A copy of the entries filed under the message text; the index is built on
  // the first lookup, so attach Logs before it.
  std::vector<GeminiLogEntry> LogsForMessage(std::string_view text);
  void buildLogIndex();

 private:
  std::optional<std::map<std::string, std::vector<GeminiLogEntry>>> logIndex;
};

// A list the file may not have had, as an empty one then (without a copy).
template <typename T>
const std::vector<T>& listOrEmpty(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> kEmpty;
  return list ? *list : kEmpty;
}

// Wrapped in the error of a chat file that is still being written (empty, or
// cut off at its end): its next write reads whole.
inline const quirn::ErrorKind ErrSessionIncomplete{"session file still being written"};

// Reads one chat file: a ".jsonl" file as JSON Lines (header, messages,
// "$set" and "$rewindTo" records; a cut last line is still being written),
// anything else as one JSON document. A file cut off while being written is
// logged at DEBUG, one malformed in its middle at ERROR.
quirn::Result<GeminiSession> ParseSessionFile(const std::string& path);

// Reads chat-file bytes without logging: `jsonl` picks the form. Sets
// `*incomplete` when the failure (or the cut last line) is only at the end.
quirn::Result<GeminiSession> parseSessionText(std::string_view text, bool jsonl,
                                              bool* incomplete = nullptr);

// The short session id of a file name "session-<...>.json" or ".jsonl";
// empty when the name has none.
std::string extractSessionIDFromFilename(std::string_view name);

// One session from all its files: ordered by start time, messages by
// timestamp without repeated ids. A file whose session id does not begin
// with `short_id` is left out of the merge (and handed back in `left_out`
// when given), as it belongs to another session.
quirn::Result<GeminiSession> parseAndMergeSessionFiles(
    std::string_view short_id, const std::vector<std::string>& paths,
    std::vector<GeminiSession>* left_out = nullptr);

// Trimmed and lower-cased (Unicode).
std::string normalizeLogKey(std::string_view text);
// The text of a message content value.
std::string decodeContent(std::string_view raw);
// The same from the value already decoded from `raw`.
std::string decodeContentValue(const nlohmann::json& value, std::string_view raw);
// The text of a message's content: ContentText when the reader filled it.
std::string contentText(const GeminiMessage& message);
// The text of a tool result display value.
std::string resultDisplayString(std::string_view raw);

// The session as JSON: keys in the records' order, absent lists and records
// as null, raw values compact, the keys of Args and Response sorted.
std::string EncodeSession(const GeminiSession& session);
// One message in that form.
std::string EncodeMessage(const GeminiMessage& message);

// User text without the context blocks Gemini CLI injects
// (<session_context>, <hook_context>); trimmed.
std::string stripInjectedContext(std::string_view text);
// The prompt text of a "user" message: its decoded content without injected
// context, trimmed; empty for a message that held only context.
std::string userPromptText(const GeminiMessage& message);
// A "user" message that held only injected context: no prompt at all.
bool isContextOnly(const GeminiMessage& message);
// The function responses of a "user" message whose parts are all function
// responses (Gemini CLI records each turn of tool results so): tool output,
// not a prompt. None for any other message.
std::optional<std::vector<GeminiFunctionResponse>> toolResponsesOf(const GeminiMessage& message);

}  // namespace tarnwick::geminicli
