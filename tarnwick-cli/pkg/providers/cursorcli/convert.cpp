/*
 * Converts the blob records of one Cursor CLI session into the shared session schema.
 * GenerateAgentSession first has the exchanges built in a single pass over the records, then
 * numbers them, formats their tool calls, fills in the session's fields and last sets the times.
 * During the pass, tool calls wait in a map under their call id until a tool record brings the
 * result. Parts and records of the wrong shape are skipped one by one, so a bad one does not fail
 * the session.
 */
#include "tarnwick-cli/pkg/providers/cursorcli/convert.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/cursorcli/tool_format.h"
#include "tarnwick-cli/pkg/spi/path_hints.h"

namespace tarnwick::cursorcli {
namespace {

namespace json = quirn::base::json;

constexpr std::string_view kComponent = "cursorcli";

// A member read as text: absent and null give "", any other non-text fails.
bool ReadText(const OrderedJson& object, std::string_view key, std::string& out) {
  const OrderedJson* value = json::Find(object, key);
  // The output is left untouched here, so the caller must pass in an empty string for a missing
  // member to read as "".
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// One content part, decoded by itself; none when a member has the wrong type.
struct Part {
  std::string type;
  std::string text;
  std::string tool_name;
  std::string tool_call_id;
  std::string result;
  // Points into the raw part, so it must not be used after the records are gone.
  const OrderedJson* args = nullptr;  // absent when missing
};

// The result is looked at only on request, for tool records, so a result of another type does not
// discard a part elsewhere.
std::optional<Part> DecodePart(const OrderedJson& raw, bool with_result) {
  Part part;
  // A null part decodes to an empty Part, whose type "" matches no branch of the callers, so it is
  // passed over.
  if (raw.is_null()) return part;
  if (!raw.is_object()) return std::nullopt;
  if (!ReadText(raw, "type", part.type) || !ReadText(raw, "text", part.text) ||
      !ReadText(raw, "toolName", part.tool_name) ||
      !ReadText(raw, "toolCallId", part.tool_call_id)) {
    return std::nullopt;
  }
  if (with_result && !ReadText(raw, "result", part.result)) return std::nullopt;
  // A missing member gives a null pointer, while an explicit JSON null gives a pointer to a null
  // value. The tool-call branch depends on that difference.
  part.args = json::Find(raw, "args");
  return part;
}

// A user blob whose first part is a <user_info> block is context, not a turn.
bool IsUserContext(const OrderedJson& first_part) {
  std::optional<Part> part = DecodePart(first_part, false);
  return part && part->type == "text" &&
         quirn::base::TrimSpace(part->text).starts_with("<user_info>");
}

// The message is returned even when no text is left in it, so a user turn holding only an image
// still opens an exchange.
schema::Message buildUserMessageFromBlob(const OrderedJson& parts, int64_t row_id) {
  schema::Message message;
  message.ID = fmt::format("row-{}", row_id);
  message.Role = "user";
  for (const OrderedJson& raw : parts) {
    std::optional<Part> part = DecodePart(raw, false);
    if (!part || part->type != "text" || part->text.empty()) continue;
    std::string text = stripUserQueryTags(part->text);
    if (!text.empty()) message.Content.push_back({"text", std::move(text)});
  }
  return message;
}

// Text and reasoning parts are gathered into one message that goes before the tool messages,
// whatever their order in the blob. A blob with a call followed by a text gives "row-5" first and
// then "row-5-tool-0".
std::vector<schema::Message> buildAgentMessagesFromBlob(const OrderedJson& parts, int64_t row_id,
                                                        std::string_view workspace_root) {
  std::vector<schema::ContentPart> content;
  std::vector<schema::Message> tools;
  for (const OrderedJson& raw : parts) {
    std::optional<Part> part = DecodePart(raw, false);
    if (!part) continue;
    if (part->type == "text" && !part->text.empty()) {
      content.push_back({"text", std::move(part->text)});
    } else if (part->type == "reasoning" && !part->text.empty()) {
      content.push_back({"thinking", std::move(part->text)});
    } else if (part->type == "tool-call") {
      // A call without args, or with args that are text, a number or a list, is dropped. One with
      // null args is kept, and its Input stays null.
      if (part->args == nullptr || !(part->args->is_object() || part->args->is_null())) continue;
      schema::Message message;
      // The number counts the calls kept so far, so a dropped call leaves no gap: if the second of
      // three calls is dropped, the third gets "-tool-1".
      message.ID = fmt::format("row-{}-tool-{}", row_id, tools.size());
      message.Role = "agent";
      schema::ToolInfo tool;
      tool.Name = part->tool_name;
      tool.Type = CursorToolType(part->tool_name);
      tool.UseID = part->tool_call_id;
      if (part->args->is_object()) tool.Input = nlohmann::json(*part->args);
      // The hints are read from the tool's input, so this has to come before the tool is moved
      // into the message.
      message.PathHints = extractCursorPathHints(tool.Input, workspace_root);
      message.Tool = std::move(tool);
      tools.push_back(std::move(message));
    }
  }
  std::vector<schema::Message> messages;
  // A blob that gave neither content nor calls still yields one agent message with empty content,
  // so the returned list is never empty.
  if (!content.empty() || tools.empty()) {
    schema::Message text;
    text.ID = fmt::format("row-{}", row_id);
    text.Role = "agent";
    text.Content = std::move(content);
    messages.push_back(std::move(text));
  }
  for (schema::Message& tool : tools) messages.push_back(std::move(tool));
  return messages;
}

void mergeToolResultIntoMessage(schema::Exchange& exchange, size_t message_idx,
                                std::string_view call_id, std::string result,
                                std::string_view tool_name) {
  if (message_idx >= exchange.Messages.size()) return;
  schema::Message& message = exchange.Messages[message_idx];
  // The id is compared again so that a wrong index cannot put the result on another call.
  if (!message.Tool || message.Tool->UseID != call_id) return;
  if (tool_name == "TodoWrite") {
    if (result.starts_with("Invalid arguments:")) return;
    result = cleanTodoResult(result);
  }
  message.Tool->Output = nlohmann::json::object({{"content", std::move(result)}});
}

// Where a call waiting for its result sits. Indices are kept rather than pointers because both
// vectors grow during the pass and may move their elements.
struct PendingTool {
  size_t exchange_idx;
  size_t message_idx;
};

}  // namespace

quirn::base::Time MessageTimestampCache::Stamp(std::string_view session_id,
                                               std::string_view message_id) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(std::string(session_id), std::string(message_id));
  // The entry goes in with a placeholder time and the clock is read only if it is new. The lock
  // covers both steps, so another thread cannot see the placeholder.
  auto [it, inserted] = first_seen_.try_emplace(std::move(key), quirn::base::Time());
  if (inserted) it->second = clock_.Now();
  return it->second;
}

std::string CursorToolType(std::string_view tool_name) {
  static const std::unordered_map<std::string_view, std::string_view> kTypes = {
      {"Write", "write"},           {"Delete", "write"}, {"StrReplace", "write"},
      {"MultiStrReplace", "write"}, {"Read", "read"},    {"Glob", "search"},
      {"Grep", "search"},           {"Shell", "shell"},  {"LS", "shell"},
      {"TodoWrite", "task"},
  };
  // The match is exact and case-sensitive: "Read" gives "read", but "read" gives "unknown".
  const auto found = kTypes.find(tool_name);
  return std::string(found != kTypes.end() ? found->second : "unknown");
}

std::vector<std::string> extractCursorPathHints(const nlohmann::json& args,
                                                std::string_view workspace_root) {
  std::vector<std::string> hints;
  // Adds a hint unless it is empty or already there, so the hints keep the order in which they
  // were first found.
  auto add = [&hints](std::string hint) {
    if (hint.empty()) return;
    for (const std::string& existing : hints) {
      if (existing == hint) return;
    }
    hints.push_back(std::move(hint));
  };
  if (!args.is_object()) return hints;
  auto text_of = [](const nlohmann::json& object, const char* key) -> std::string {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return "";
    return found->get<std::string>();
  };
  // The single members come first, then the "paths" list, then the shell command; this fixes the
  // order of the result.
  for (const char* key : {"path", "file_path"}) {
    const std::string path = text_of(args, key);
    if (!path.empty()) add(spi::NormalizePath(path, workspace_root));
  }
  if (const auto paths = args.find("paths"); paths != args.end() && paths->is_array()) {
    for (const nlohmann::json& element : *paths) {
      if (!element.is_object()) continue;
      const std::string path = text_of(element, "file_path");
      if (!path.empty()) add(spi::NormalizePath(path, workspace_root));
    }
  }
  const std::string command = text_of(args, "command");
  if (!command.empty()) {
    for (std::string& hint : spi::ExtractShellPathHints(command, workspace_root, workspace_root)) {
      add(std::move(hint));
    }
  }
  return hints;
}

std::vector<schema::Exchange> buildExchangesFromBlobs(const std::vector<BlobRecord>& records,
                                                      std::string_view workspace_root) {
  std::vector<schema::Exchange> exchanges;
  std::optional<schema::Exchange> current;
  std::unordered_map<std::string, PendingTool> pending;
  // Moves the open exchange to the finished ones. The reset is needed because an optional that was
  // moved from still counts as holding a value, and the next assistant record would then be added
  // to it.
  auto close_current = [&] {
    if (current && !current->Messages.empty()) exchanges.push_back(std::move(*current));
    current.reset();
  };

  for (const BlobRecord& record : records) {
    const OrderedJson& data = record.Data;
    std::string role;
    const OrderedJson* content = json::Find(data, "content");
    // A role that is not text, or content that is neither a list nor null, is logged and skipped.
    // Missing, null or empty content passes this test and is skipped without a log line just
    // below.
    if (!data.is_object() || !ReadText(data, "role", role) ||
        (content != nullptr && !content->is_null() && !content->is_array())) {
      quirn::log::Debug("Failed to parse blob record",
                        {{"component", kComponent},
                         {"rowid", record.RowID},
                         {"error", "record is not a message object"}});
      continue;
    }
    if (content == nullptr || !content->is_array() || content->empty()) continue;

    if (role == "user") {
      // Tested before the open exchange is closed, so a context blob in mid-conversation does not
      // split the turn.
      if (IsUserContext(content->front())) continue;
      close_current();
      current.emplace();
      current->Messages.push_back(buildUserMessageFromBlob(*content, record.RowID));
    } else if (role == "assistant") {
      // Agent records before the first user turn get an exchange of their own, without a user
      // message.
      if (!current) current.emplace();
      for (schema::Message& message :
           buildAgentMessagesFromBlob(*content, record.RowID, workspace_root)) {
        // A call without an id keeps its message but cannot be matched to a result.
        if (message.Tool && !message.Tool->UseID.empty()) {
          // The open exchange will land at index exchanges.size() once closed, so that index is
          // already right for it. With two finished exchanges, a call in the open one is stored
          // under 2. A repeated call id replaces the earlier entry, so the result goes to the
          // latest call.
          pending.insert_or_assign(message.Tool->UseID,
                                   PendingTool{exchanges.size(), current->Messages.size()});
        }
        current->Messages.push_back(std::move(message));
      }
    } else if (role == "tool") {
      // Once an exchange has been opened, one stays open until the end of the pass, so the use of
      // the current exchange below is valid.
      if (!current) continue;
      for (const OrderedJson& raw : *content) {
        std::optional<Part> part = DecodePart(raw, true);
        if (!part || part->type != "tool-result" || part->tool_call_id.empty()) continue;
        const auto found = pending.find(part->tool_call_id);
        if (found == pending.end()) continue;
        // A result that arrives after the next user turn still belongs to the
        // call's own exchange, which is closed by then.
        schema::Exchange& target = found->second.exchange_idx < exchanges.size()
                                       ? exchanges[found->second.exchange_idx]
                                       : *current;
        mergeToolResultIntoMessage(target, found->second.message_idx, part->tool_call_id,
                                   std::move(part->result), part->tool_name);
        // The first result for a call is the one that counts; a second with the same id finds no
        // entry and is dropped.
        pending.erase(found);
      }
    }
  }
  close_current();
  return exchanges;
}

void assignTimestamps(schema::SessionData& session, MessageTimestampCache* cache) {
  if (cache == nullptr) return;
  for (schema::Exchange& exchange : session.Exchanges) {
    for (schema::Message& message : exchange.Messages) {
      // A time that is already set is kept.
      if (message.Timestamp.empty()) {
        message.Timestamp = quirn::base::FormatRFC3339(cache->Stamp(session.SessionID, message.ID));
      }
    }
    if (exchange.Messages.empty()) continue;
    // Taken from the messages, so they must have been stamped first. The end is the time of the
    // last message in order, not the latest time.
    if (exchange.StartTime.empty()) exchange.StartTime = exchange.Messages.front().Timestamp;
    if (exchange.EndTime.empty()) exchange.EndTime = exchange.Messages.back().Timestamp;
  }
}

quirn::Result<std::shared_ptr<schema::SessionData>> GenerateAgentSession(
    const std::vector<BlobRecord>& records, std::string_view workspace_root,
    std::string_view session_id, std::string_view created_at, std::string_view slug,
    MessageTimestampCache* cache) {
  quirn::log::Info(
      "GenerateAgentSession: Starting",
      {{"component", kComponent}, {"sessionID", session_id}, {"blobCount", records.size()}});
  if (records.empty()) return quirn::Fail("no blob records to process");

  auto session = std::make_shared<schema::SessionData>();
  session->Exchanges = buildExchangesFromBlobs(records, workspace_root);
  // The ids count from zero: the first exchange of session "sess-1" is "sess-1:0".
  for (size_t i = 0; i < session->Exchanges.size(); ++i) {
    session->Exchanges[i].ExchangeID = fmt::format("{}:{}", session_id, i);
  }
  quirn::log::Info("GenerateAgentSession: Built exchanges",
                   {{"component", kComponent}, {"count", session->Exchanges.size()}});
  // Runs once the exchanges are complete, so the formatter sees each tool with any result already
  // merged. An empty summary or markdown leaves its field unset.
  for (schema::Exchange& exchange : session->Exchanges) {
    for (schema::Message& message : exchange.Messages) {
      if (!message.Tool) continue;
      auto [summary, markdown] = formatCursorToolWithSummary(*message.Tool);
      if (!summary.empty()) message.Tool->Summary = std::move(summary);
      if (!markdown.empty()) message.Tool->FormattedMarkdown = std::move(markdown);
    }
  }
  session->SchemaVersion = schema::kSchemaVersion;
  session->Provider = {kProviderID, kProviderName, kProviderVersion};
  session->SessionID = std::string(session_id);
  session->CreatedAt = std::string(created_at);
  session->Slug = std::string(slug);
  session->WorkspaceRoot = std::string(workspace_root);
  // Has to follow the setting of SessionID, which is half of the cache's key.
  assignTimestamps(*session, cache);
  return session;
}

}  // namespace tarnwick::cursorcli
