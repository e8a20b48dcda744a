// One Droid session file parsed into ordered blocks: texts, reasoning, tool
// calls paired with their results (Droid writes a result in a later user
// record), todo states and compaction summaries, with the session's identity,
// title, creation time, workspace root, slug, raw lines and token usage.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "tarnwick-cli/pkg/log/problem_log.h"
#include "tarnwick-cli/pkg/providers/droidcli/store.h"

namespace tarnwick::droidcli {

enum fdBlockKind : int {
  fdBlockText = 0,
  fdBlockToolCall = 1,
  fdBlockTodo = 2,
  fdBlockSummary = 3,
};

struct fdToolResult {
  std::string Content;
  bool IsError = false;
};

struct fdToolCall {
  std::string ID;
  std::string Name;
  std::string Input;  // the raw JSON of the arguments as written, may be empty
  std::string RiskLevel;
  std::string RiskReason;
  std::shared_ptr<fdToolResult> Result;  // none until a result is paired
  std::string InvokedAt;
};

struct fdTodoItem {
  std::string Description;
  std::string Status;
};

struct fdTodoState {
  std::vector<fdTodoItem> Items;
};

struct fdSummary {
  std::string Title;
  std::string Body;
};

struct fdBlock {
  fdBlockKind Kind = fdBlockText;
  std::string Role;  // lower case; "agent" when the record had none
  std::string MessageID;
  std::string Timestamp;  // as written
  std::string Model;
  std::string Text;
  bool IsReasoning = false;
  std::shared_ptr<fdToolCall> Tool;  // shared with the parse's tool-call index
  std::shared_ptr<fdTodoState> Todo;
  std::shared_ptr<fdSummary> Summary;
};

struct fdSession {
  std::string ID;
  std::string Title;
  std::string CreatedAt;
  std::string WorkspaceRoot;
  std::vector<fdBlock> Blocks;
  std::string Slug;
  std::string RawData;  // every line passed on by the scan, each with a line feed
  std::shared_ptr<fdTokenUsage> TokenUsage;
};

// Decoded records, one per record type.
struct contentPayload {
  std::string Type, Text, Thinking, ID, Name;
  std::string Input;  // raw
  std::string ToolUseID;
  std::string Content;      // raw
  std::string ContentText;  // a tool_result's Content as decodeContent reads it
  bool IsError = false;
  std::string RiskLevel, RiskLevelReason;
};
struct messagePayload {
  std::string Role, Model;
  std::vector<contentPayload> Content;
};
struct messageEvent {
  std::string Type, ID, Timestamp;
  messagePayload Message;
  std::string Metadata;  // raw, not passed on
};
struct sessionStartInner {
  std::string ID, Title, CreatedAt, CWD, WorkspaceRoot;
};
struct sessionStartEvent {
  std::string Type, Timestamp, ID, Title, SessionTitle, CreatedAt, CWD, WorkspaceRoot;
  sessionStartInner Session;
};
struct todoEvent {
  std::string Type, Timestamp;
  std::vector<fdTodoItem> Todos;
};
struct compactionEvent {
  std::string Type, Timestamp;
  fdSummary Summary;
};

// Parses the whole file. A corrupted complete line is skipped with a WARN
// (once per file and line through `problems` when given); a last line still
// being written (no line feed yet) that does not decode is skipped at DEBUG.
quirn::Result<fdSession> parseFactorySession(const std::string& path,
                                             log::ProblemLog* problems = nullptr);

// What a listing reads of a session file: ID, Title, CreatedAt and Slug as
// parseFactorySession gives them, whether the session has any block, and the
// text of its first "user" block that keeps any once its system reminders
// are removed (without them).
struct fdSessionMetadata {
  std::string ID;
  std::string Title;
  std::string CreatedAt;
  std::string Slug;
  bool HasBlocks = false;
  std::string FirstUserText;
};

// The same reading of the file as parseFactorySession, with the same
// failures, keeping only the metadata. Once nothing but a later
// session_start can change it, only lines that may hold one are decoded.
quirn::Result<fdSessionMetadata> parseFactorySessionMetadata(const std::string& path);

// The "type" of a line, or an error when it is no JSON object (or null) or
// its type is no text.
quirn::Result<std::string> decodeEnvelope(std::string_view line);
quirn::Result<sessionStartEvent> decodeSessionStart(std::string_view line);
quirn::Result<messageEvent> decodeMessageEvent(std::string_view line);

// The text with every <system-reminder> section removed, trimmed.
std::string cleanUserText(std::string_view text);
// A tool result's content as text.
std::string decodeContent(std::string_view raw);
// The same from the value already decoded from `raw`.
std::string decodeContentValue(const nlohmann::json& value, std::string_view raw);
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
std::string fallback(std::string_view value, std::string_view default_value);
std::string slugFromContent(std::string_view first_user_text, std::string_view title,
                            std::string_view created_at);
std::string deriveTimestampFromFilename(const std::string& path);
// The cleaned text of the first "text" part that keeps any text.
std::string firstUserContent(const std::vector<contentPayload>& parts);

std::string_view trimSpace(std::string_view text);

}  // namespace tarnwick::droidcli
