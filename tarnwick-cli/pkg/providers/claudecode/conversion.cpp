/*
 * Turns the parsed JSONL records of one Claude Code session into exchanges of user and agent
 * messages. convertToAgentChatSession cuts off the leading side-conversation records, derives the
 * slug, passes the rest to GenerateAgentSession and encodes the raw text last.
 * GenerateAgentSession sends the records in order through BuildExchanges, then numbers the
 * exchanges and formats the tools. The records are shared and change on the way: formatting is
 * paired with writing "_cwd" into their tool inputs, so the raw text has to be encoded afterwards.
 * A tool result is folded into an earlier message of the open exchange, so record order matters.
 */
#include "tarnwick-cli/pkg/providers/claudecode/conversion.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/claudecode/record_fields.h"
#include "tarnwick-cli/pkg/providers/claudecode/tool_format.h"
#include "tarnwick-cli/pkg/spi/debug_dump.h"
#include "tarnwick-cli/pkg/spi/path_hints.h"
#include "tarnwick-cli/pkg/spi/slug.h"

namespace tarnwick::claudecode {
namespace {

using nlohmann::json;

constexpr std::string_view kComponent = "claudecode";

// Changes only the bytes A to Z, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters stay as they are.
std::string LowerASCII(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// A usage counter: whole numbers as stored, fractions truncated toward zero,
// anything else 0.
int64_t TokenCount(const json& usage, std::string_view key) {
  const json* value = fields::Member(usage, key);
  if (value == nullptr) return 0;
  // In nlohmann::json is_number_integer is true for unsigned numbers too, so the second test
  // leaves those to the clamped branch below.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    const uint64_t n = value->get<uint64_t>();
    // Above the int64 maximum the cast would give a negative count, so the value is clamped:
    // 9223372036854775808 becomes 9223372036854775807.
    return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(n);
  }
  if (value->is_number_float()) {
    // 120.9 becomes 120 and -3.7 becomes -3. Infinity and NaN pass through trunc unchanged and are
    // turned into 0 by the next line.
    const double d = std::trunc(value->get<double>());
    if (!std::isfinite(d)) return 0;
    // The bound is 2^63, which a double holds exactly while the int64 maximum does not, hence
    // ">=". Casting a double outside the int64 range is undefined behaviour, so both ends are cut
    // off before the cast.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

// The content may have any JSON type, so callers test for string or array themselves. The pointer
// leads into the record and holds only while that record lives and is not restructured.
const json* ContentOf(const json& data) {
  const json* message = fields::Object(data, "message");
  return message != nullptr ? fields::Member(*message, "content") : nullptr;
}

// The first item of a tool-result record's content, or null when the record
// is no tool result.
const json* ToolResultItem(const json& data) {
  const json* content = ContentOf(data);
  if (content == nullptr || !content->is_array() || content->empty()) return nullptr;
  // Only the first item decides. An array that starts with a text counts as a prompt even when a
  // tool_result follows it.
  const json& first = content->front();
  if (!first.is_object() || fields::TextOr(first, "type") != "tool_result") return nullptr;
  return &first;
}

// Keeps the order of first appearance: a path found again under a later key stays where it was
// first listed.
void AddUnique(std::vector<std::string>& list, std::string path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

// Serves real prompts and side-conversation prompts alike; for the latter BuildExchanges
// overwrites the role. Unlike BuildAgentMessage it keeps empty texts, so an empty prompt still
// shows as one empty part. Items of other types, such as images, are left out.
schema::Message BuildUserMessage(const JSONLRecord& record) {
  schema::Message message;
  message.ID = std::string(fields::TextOr(record.Data, "uuid"));
  message.Timestamp = std::string(fields::TextOr(record.Data, "timestamp"));
  message.Role = "user";
  const json* content = ContentOf(record.Data);
  // A record without content still gives a message with its id and time, so the exchange it opens
  // is not empty and is not dropped by close_current.
  if (content == nullptr) return message;
  if (content->is_string()) {
    message.Content.push_back({"text", content->get<std::string>()});
  } else if (content->is_array()) {
    for (const json& item : *content) {
      if (!item.is_object()) continue;
      const std::string_view type = fields::TextOr(item, "type");
      if (type == "text") {
        message.Content.push_back({"text", std::string(fields::TextOr(item, "text"))});
      } else if (type == "thinking") {
        message.Content.push_back({"thinking", std::string(fields::TextOr(item, "thinking"))});
      }
    }
  }
  return message;
}

// The agent message of an assistant record; `tool_item` gets the position of
// the content item that gave the tool.
schema::Message BuildAgentMessage(const JSONLRecord& record, std::string_view workspace_root,
                                  std::optional<size_t>& tool_item) {
  const json& data = record.Data;
  schema::Message message;
  message.ID = std::string(fields::TextOr(data, "uuid"));
  message.Timestamp = std::string(fields::TextOr(data, "timestamp"));
  message.Role = "agent";
  const json* body = fields::Object(data, "message");
  if (body != nullptr) message.Model = std::string(fields::TextOr(*body, "model"));

  const json* content = ContentOf(data);
  // Only array content gives parts here; a plain string, which BuildUserMessage accepts, adds
  // nothing to an agent message.
  if (content != nullptr && content->is_array()) {
    const std::string_view record_cwd = fields::TextOr(data, "cwd");
    // Relative paths in a shell command belong to the directory the record was written in, so its
    // own cwd goes before the workspace root. With cwd "/p/sub" and root "/p", "touch a.txt" is
    // hinted as "sub/a.txt".
    const std::string_view cwd = !record_cwd.empty() ? record_cwd : workspace_root;
    for (size_t i = 0; i < content->size(); ++i) {
      const json& item = (*content)[i];
      if (!item.is_object()) continue;
      const std::string_view type = fields::TextOr(item, "type");
      if (type == "text") {
        const std::string_view text = fields::TextOr(item, "text");
        if (!text.empty()) message.Content.push_back({"text", std::string(text)});
      } else if (type == "thinking") {
        const std::string_view thinking = fields::TextOr(item, "thinking");
        if (!thinking.empty()) message.Content.push_back({"thinking", std::string(thinking)});
      } else if (type == "tool_use") {
        // Of several tool calls in one record the last one counts.
        schema::ToolInfo tool;
        tool.Name = std::string(fields::TextOr(item, "name"));
        tool.Type = classifyToolType(tool.Name);
        tool.UseID = std::string(fields::TextOr(item, "id"));
        if (const json* input = fields::Object(item, "input")) tool.Input = *input;
        // Assigned rather than appended, so that the hints belong to the same tool call as
        // message.Tool when a later call replaces an earlier one.
        message.PathHints = extractPathHints(tool.Input, cwd, workspace_root);
        message.Tool = std::move(tool);
        // The position in the raw content array, with skipped items counted, not the position
        // among the parts kept. GenerateAgentSession uses it to find the same item in the record
        // again.
        tool_item = i;
      }
    }
  }

  // Details without a tool in the same record are ignored. A key that the details lack is stored
  // as null. When a tool result with this tool's id follows in the exchange, MergeToolResult
  // assigns a new Output over this one.
  if (const json* result = fields::Object(data, "toolUseResult"); result && message.Tool) {
    auto copy = [&](std::string_view key) {
      auto it = result->find(key);
      return it != result->end() ? *it : json(nullptr);
    };
    message.Tool->Output = json{{"type", copy("type")}, {"filePath", copy("filePath")}};
  }
  if (body != nullptr) {
    // Usage stays unset without a usage object, so a reply with no figures can be told from one
    // whose counters are all 0.
    if (const json* usage = fields::Object(*body, "usage")) {
      schema::Usage counts;
      counts.InputTokens = TokenCount(*usage, "input_tokens");
      counts.OutputTokens = TokenCount(*usage, "output_tokens");
      counts.CacheCreationInputTokens = TokenCount(*usage, "cache_creation_input_tokens");
      counts.CacheReadInputTokens = TokenCount(*usage, "cache_read_input_tokens");
      message.Usage = counts;
    }
  }
  if (fields::IsTrue(data, "isSidechain")) message.Metadata = json{{"isSidechain", true}};
  return message;
}

// Looks for the tool among the messages of the one exchange it is given, and the first message
// with the id takes the result. A result whose id matches nothing changes no message.
void MergeToolResult(schema::Exchange& exchange, const json& item, std::string_view timestamp) {
  const std::string_view use_id = fields::TextOr(item, "tool_use_id");
  // A tool_use without an id has an empty UseID, so an empty id here would match the wrong tool.
  if (use_id.empty()) return;
  std::string text;
  if (const json* content = fields::Member(item, "content")) {
    if (content->is_string()) {
      text = content->get<std::string>();
    } else if (content->is_array()) {
      bool first = true;
      for (const json& part : *content) {
        const std::string* part_text = fields::Text(part, "text");
        if (part_text == nullptr) continue;
        // The flag is used instead of testing for empty text, so that an empty first part still
        // counts as a line: "" and "b" give "\nb". Parts without text add no newline: "a", an
        // image and "b" give "a\nb".
        if (!first) text += '\n';
        text += *part_text;
        first = false;
      }
    }
  }
  const bool is_error = fields::IsTrue(item, "is_error");
  for (schema::Message& message : exchange.Messages) {
    if (message.Tool && message.Tool->UseID == use_id) {
      // Moving the text inside the loop is sound only because the function returns right after the
      // first match.
      message.Tool->Output = json{{"content", std::move(text)}, {"is_error", is_error}};
      // The message takes the time of the result in place of the time of the call: a call at T2
      // answered at T3 ends up with T3.
      message.Timestamp = std::string(timestamp);
      return;
    }
  }
}

// Where a converted tool came from, so that its "_cwd" reaches the record too.
struct ToolSource {
  // These are indexes and not pointers because the exchange and message vectors still grow, and
  // may move their elements, while sources are collected. The first two address the result, the
  // last two the input records.
  size_t exchange;
  size_t message;
  size_t record;
  size_t item;
};

// Works as a small state machine around the open exchange. A user prompt outside a side
// conversation closes it and opens the next; tool results, side-conversation prompts and assistant
// records join it; other record types are passed over. Pass null for tools when their sources are
// not needed.
std::vector<schema::Exchange> BuildExchanges(std::span<const JSONLRecord> records,
                                             std::string_view workspace_root,
                                             std::vector<ToolSource>* tools) {
  std::vector<schema::Exchange> exchanges;
  std::optional<schema::Exchange> current;
  auto close_current = [&] {
    if (current && !current->Messages.empty()) exchanges.push_back(std::move(*current));
    // Moving from an optional leaves it engaged, so it must be reset, or the next assistant record
    // would join an emptied exchange.
    current.reset();
  };

  for (size_t r = 0; r < records.size(); ++r) {
    const JSONLRecord& record = records[r];
    const std::string_view type = fields::TextOr(record.Data, "type");
    const std::string_view timestamp = fields::TextOr(record.Data, "timestamp");
    const bool sidechain = fields::IsTrue(record.Data, "isSidechain");

    if (type == "user") {
      // Tested before the sidechain flag, so results inside a side conversation are merged as
      // well. Without an open exchange there is nothing to merge into and the result is dropped.
      if (const json* item = ToolResultItem(record.Data)) {
        if (current) {
          MergeToolResult(*current, *item, timestamp);
          // The end moves even when no tool matched the result's id.
          current->EndTime = std::string(timestamp);
        }
        continue;
      }
      if (!sidechain) {
        close_current();
        // EndTime is left alone here, so a prompt that nothing follows has no end time.
        current.emplace();
        current->StartTime = std::string(timestamp);
        current->Messages.push_back(BuildUserMessage(record));
        continue;
      }
      // A side prompt cannot open an exchange of its own, so one that comes before any exchange is
      // logged and left out.
      if (!current) {
        quirn::log::Warn(
            "Sidechain user message with no current exchange",
            {{"component", kComponent}, {"uuid", fields::TextOr(record.Data, "uuid")}});
        continue;
      }
      schema::Message message = BuildUserMessage(record);
      // With the role changed, an exchange holds at most one user message, the prompt that opened
      // it.
      message.Role = "agent";
      message.Metadata = json{{"isSidechain", true}};
      current->Messages.push_back(std::move(message));
      current->EndTime = std::string(timestamp);
    } else if (type == "assistant") {
      // A transcript can start with an assistant record; its exchange then has no user message and
      // starts at the record's own time.
      if (!current) {
        current.emplace();
        current->StartTime = std::string(timestamp);
      }
      std::optional<size_t> tool_item;
      current->Messages.push_back(BuildAgentMessage(record, workspace_root, tool_item));
      current->EndTime = std::string(timestamp);
      if (tools != nullptr && tool_item) {
        // The open exchange is not in the list yet, but it has a message and will be pushed next,
        // so the current size is its later index: after two closed exchanges it is 2.
        tools->push_back({exchanges.size(), current->Messages.size() - 1, r, *tool_item});
      }
    }
  }
  // No prompt follows the last exchange to close it, so without this call it would be lost.
  close_current();
  return exchanges;
}

}  // namespace

// Needs a whole-name match after lower-casing: "MultiEdit" becomes "multiedit" and gives "write",
// while "mcp__x" gives "unknown". Names added to the table must be in lower case or they can never
// match.
std::string classifyToolType(std::string_view tool_name) {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kTable = {
      {"write",
       {"edit", "write", "multiedit", "edit_file", "write_file", "create_file", "append_to_file",
        "str_replace_editor"}},
      {"read", {"cat", "read", "webfetch", "view_file", "read_file"}},
      {"search", {"glob", "grep", "websearch"}},
      {"shell", {"bash", "killshell", "taskoutput"}},
      {"task", {"todowrite", "notebookedit"}},
      {"generic", {"lsp", "task", "skill", "exitplanmode", "enterplanmode", "askuserquestion"}},
  };
  const std::string lower = LowerASCII(tool_name);
  for (const auto& [type, names] : kTable) {
    if (std::find(names.begin(), names.end(), lower) != names.end()) return std::string(type);
  }
  return "unknown";
}

// The order of the hints is fixed: single path keys, then path lists, then the shell command, each
// in the order written here. Input that is not an object gives no hints.
std::vector<std::string> extractPathHints(const json& input, std::string_view cwd,
                                          std::string_view workspace_root) {
  std::vector<std::string> hints;
  if (!input.is_object()) return hints;
  for (const std::string_view key : {"file_path", "path", "filename", "old_path", "new_path"}) {
    const std::string_view value = fields::TextOr(input, key);
    if (!value.empty()) AddUnique(hints, spi::NormalizePath(value, workspace_root));
  }
  for (const std::string_view key : {"paths", "files", "targets"}) {
    const json* list = fields::Member(input, key);
    if (list == nullptr || !list->is_array()) continue;
    for (const json& item : *list) {
      // Lists may mix types; numbers and empty strings are skipped and the rest of the list still
      // counts.
      if (item.is_string() && !item.get_ref<const std::string&>().empty()) {
        AddUnique(hints, spi::NormalizePath(item.get_ref<const std::string&>(), workspace_root));
      }
    }
  }
  // Only the shell command is resolved with cwd; the paths under the keys above get the workspace
  // root alone.
  const std::string_view command = fields::TextOr(input, "command");
  if (!command.empty()) {
    for (std::string& path : spi::ExtractShellPathHints(command, cwd, workspace_root)) {
      AddUnique(hints, std::move(path));
    }
  }
  return hints;
}

std::vector<schema::Exchange> buildExchangesFromRecords(std::span<const JSONLRecord> records,
                                                        std::string_view workspace_root) {
  // Without tool sources nothing is formatted and the records stay unchanged, which the const span
  // requires.
  return BuildExchanges(records, workspace_root, nullptr);
}

// The span is mutable because tool inputs in the records gain "_cwd". The workspace root has to be
// settled before BuildExchanges runs, since path hints are made relative to it.
quirn::Result<schema::SessionData> GenerateAgentSession(std::string_view session_id,
                                                        std::span<JSONLRecord> records,
                                                        std::string_view workspace_root) {
  quirn::log::Info("GenerateAgentSession: Starting",
                   {{"component", kComponent},
                    {"sessionID", session_id},
                    {"recordCount", static_cast<int64_t>(records.size())}});
  if (records.empty()) return quirn::Fail("session has no records");

  schema::SessionData session;
  session.SchemaVersion = schema::kSchemaVersion;
  session.Provider = {kProviderID, kProviderName, kProviderVersion};
  session.SessionID = std::string(session_id);
  const std::string_view first_timestamp = fields::TextOr(records.front().Data, "timestamp");
  // A missing and an empty timestamp are treated alike: both fall back to the current time.
  session.CreatedAt = !first_timestamp.empty()
                          ? std::string(first_timestamp)
                          : quirn::base::FormatRFC3339Local(quirn::base::Now());
  session.WorkspaceRoot = std::string(workspace_root);
  if (session.WorkspaceRoot.empty()) {
    // The first non-empty cwd wins, even if later records moved to another directory. When no
    // record has one, the root stays empty.
    for (const JSONLRecord& record : records) {
      const std::string_view cwd = fields::TextOr(record.Data, "cwd");
      if (!cwd.empty()) {
        session.WorkspaceRoot = std::string(cwd);
        break;
      }
    }
  }

  std::vector<ToolSource> tools;
  session.Exchanges = BuildExchanges(records, session.WorkspaceRoot, &tools);
  for (size_t i = 0; i < session.Exchanges.size(); ++i) {
    // Numbering starts at 0, so session "s" gets "s:0", "s:1" and so on.
    session.Exchanges[i].ExchangeID = fmt::format("{}:{}", session_id, i);
  }
  quirn::log::Info(
      "GenerateAgentSession: Built exchanges",
      {{"component", kComponent}, {"count", static_cast<int64_t>(session.Exchanges.size())}});

  // Formatting waits until every exchange is built, because a tool's output may arrive in a later
  // record. The stored indexes still hold, as the exchange list is not reordered in between.
  for (const ToolSource& source : tools) {
    schema::Message& message = session.Exchanges[source.exchange].Messages[source.message];
    message.Tool->FormattedMarkdown = formatToolAsMarkdown(*message.Tool, session.WorkspaceRoot);
    // The tool's input is the record's own, so the record carries "_cwd" as well.
    json* content = nullptr;
    json& data = records[source.record].Data;
    // Uses find because operator[] on a mutable nlohmann object would insert a missing key, and
    // that would show up in the raw data.
    if (auto body = data.find("message"); body != data.end() && body->is_object()) {
      if (auto it = body->find("content"); it != body->end()) content = &*it;
    }
    if (content != nullptr && content->is_array() && source.item < content->size()) {
      json& item = (*content)[source.item];
      auto input = item.find("input");
      // An input of another type is left alone; indexing a non-object value with a string key
      // makes nlohmann::json throw.
      if (input != item.end() && input->is_object()) {
        (*input)["_cwd"] = session.WorkspaceRoot;
      }
    }
  }
  return session;
}

// Content in array form is passed over, which also rules out tool results. The sidechain flag is
// not tested here; convertToAgentChatSession removes the leading side records before it asks for
// the slug.
std::string findFirstUserMessage(std::string_view, std::span<const JSONLRecord> records) {
  for (const JSONLRecord& record : records) {
    if (fields::TextOr(record.Data, "type") != "user") continue;
    if (fields::IsTrue(record.Data, "isMeta")) continue;
    const json* content = ContentOf(record.Data);
    if (content == nullptr || !content->is_string()) continue;
    const std::string& text = content->get_ref<const std::string&>();
    // Matches anywhere in the text, so "Say WARMUP please" is skipped too.
    if (text.empty() || LowerASCII(text).find("warmup") != std::string::npos) continue;
    return text;
  }
  return "";
}

std::string FileSlugFromRootRecord(std::string_view session_id,
                                   std::span<const JSONLRecord> records) {
  const std::string message = findFirstUserMessage(session_id, records);
  quirn::log::Debug("FileSlugFromRootRecord: First user message",
                    {{"component", kComponent}, {"sessionId", session_id}, {"message", message}});
  const std::string slug = spi::GenerateFilenameFromUserMessage(message);
  quirn::log::Debug("FileSlugFromRootRecord: Generated slug",
                    {{"component", kComponent}, {"sessionId", session_id}, {"slug", slug}});
  return slug;
}

void writeDebugRawFiles(std::string_view debug_root, std::string_view session_id,
                        std::span<const JSONLRecord> records) {
  quirn::Result<std::string> dir = spi::GetDebugDir(debug_root, session_id);
  // A failed directory lookup is turned into a Status, so both kinds of failure share the warning
  // below, and dir is only dereferenced when it holds a value.
  quirn::Status cleaned =
      dir ? spi::CleanDebugDirectory(*dir, session_id) : quirn::Status(quirn::Fail(dir.error()));
  if (!cleaned) {
    quirn::log::Warn("Failed to clean debug directory for debug-raw",
                     {{"component", kComponent}, {"error", cleaned.error()}});
    // Writing into a folder that was not emptied could mix these records with those of an earlier,
    // longer dump.
    return;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    // File names count from 1, so the first record is 1.json.
    spi::WriteDebugRawJSON(*dir, fmt::format("{}.json", i + 1), records[i].Data);
  }
}

// Takes the records by value because the conversion changes their tool inputs and the changed copy
// is then encoded into RawData.
std::optional<spi::AgentChatSession> convertToAgentChatSession(std::string_view session_id,
                                                               std::vector<JSONLRecord> records,
                                                               std::string_view workspace_root,
                                                               bool debug_raw,
                                                               std::string_view debug_root) {
  if (records.empty()) return std::nullopt;
  // The dump comes before the checks below, so a session they refuse still leaves its files, and
  // the tool inputs are written without "_cwd".
  if (debug_raw) writeDebugRawFiles(debug_root, session_id, records);

  // A session can open with a warm-up side conversation; it is no exchange.
  size_t first = 0;
  while (first < records.size() && fields::IsTrue(records[first].Data, "isSidechain")) ++first;
  if (first == records.size()) {
    quirn::log::Debug("Skipping warmup-only session",
                      {{"component", kComponent}, {"sessionId", session_id}});
    return std::nullopt;
  }
  // The pointer tells a missing timestamp from an empty one. An empty text is accepted and becomes
  // CreatedAt as it stands, whereas GenerateAgentSession replaces it by the current time.
  const std::string* created_at = fields::Text(records[first].Data, "timestamp");
  if (created_at == nullptr) {
    quirn::log::Warn("convertToAgentChatSession: No timestamp found in root record",
                     {{"component", kComponent}, {"sessionId", session_id}});
    return std::nullopt;
  }

  spi::AgentChatSession chat;
  chat.SessionID = std::string(session_id);
  chat.CreatedAt = *created_at;
  // A view and not a copy: the "_cwd" keys written through it must land in the records encoded
  // below. Only leading side records are cut off; later ones stay in.
  std::span<JSONLRecord> remaining(records.data() + first, records.size() - first);
  chat.Slug = FileSlugFromRootRecord(session_id, remaining);
  quirn::Result<schema::SessionData> data =
      GenerateAgentSession(session_id, remaining, workspace_root);
  if (!data) return std::nullopt;  // not reached: `remaining` is not empty
  chat.SessionData = std::make_shared<schema::SessionData>(std::move(*data));

  // Runs over all records, including the skipped warm-up, and after GenerateAgentSession so that
  // the "_cwd" keys are in the text. Each record ends with a newline, the last one too.
  for (const JSONLRecord& record : records) {
    chat.RawData += quirn::base::json::Encode(record.Data);
    chat.RawData += '\n';
  }
  return chat;
}

}  // namespace tarnwick::claudecode
