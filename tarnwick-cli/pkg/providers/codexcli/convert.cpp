/*
 * Turns the records of one session file into exchanges of messages and joins each tool call to its
 * later output. processSessionToAgentChat reads the file and passes the records to
 * GenerateAgentSession, which checks the header, feeds one ExchangeBuilder in file order, then
 * numbers the exchanges and formats the tools. The order matters, since the builder carries the
 * session id, working directory, model and waiting calls from one record to the next. Formatting
 * comes last because an output can arrive after its exchange was closed. Text fields of the wrong
 * JSON type read as empty instead of raising an error.
 */
#include "tarnwick-cli/pkg/providers/codexcli/convert.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/codexcli/tool_format.h"
#include "tarnwick-cli/pkg/spi/debug_dump.h"
#include "tarnwick-cli/pkg/spi/path_hints.h"
#include "tarnwick-cli/pkg/spi/slug.h"

namespace tarnwick::codexcli {
namespace {

constexpr std::string_view kComponent = "codexcli";

// Records are generic maps: keys are looked up exactly.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  // The result points into `object` and is valid only while that stays alive and unchanged. A key
  // holding JSON null gives a non-null pointer, so callers still test the type.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing key, a null and a non-string all give "", which lets callers treat them alike with one
// empty test.
std::string text(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Fractions are cut towards zero, so 2.9 counts as 2; a missing or non-numeric value counts as 0.
int64_t counter(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr) return 0;
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // NaN would pass through the clamp unchanged, and casting it to an integer is undefined.
    if (!std::isfinite(d)) return 0;
    // The bounds lie just inside the int64_t range, about 9.223e18, so the cast of a huge double
    // stays defined.
    return static_cast<int64_t>(std::clamp(d, -9.2e18, 9.2e18));
  }
  return 0;
}

// The linear search keeps the order of first appearance, which a sorted set would lose.
void addUnique(std::vector<std::string>& paths, std::string path) {
  if (path.empty()) return;
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
}

// Decodes a tool's arguments or output: an object as it is, null as absent,
// anything else kept as text under "raw".
nlohmann::json decodeObjectOrRaw(const std::string& text_value, std::string* error) {
  // `error` is written only on the "raw" path, so a non-empty error tells the caller that the text
  // was not an object. The text [1,2] parses but still becomes {"raw": "[1,2]"}.
  auto parsed = quirn::base::json::Parse(text_value);
  if (parsed && parsed->is_null()) return nullptr;
  if (parsed && parsed->is_object()) return std::move(*parsed);
  if (error != nullptr) {
    *error = parsed ? fmt::format("value of type {} is not an object", parsed->type_name())
                    : parsed.error().message();
  }
  return nlohmann::json{{"raw", text_value}};
}

// A tool call waiting for its output: where its message sits. Closed
// exchanges keep their positions, and the open one becomes the next closed
// one, so a position stays valid across exchanges.
struct PendingToolCall {
  // The index the exchange has, or will have once closed, in closed_.
  size_t exchange = 0;
  size_t message = 0;
  std::string timestamp;
};

// Holds at most one open exchange; a user prompt closes it and opens the next. Records must be
// added in file order, and Finish moves the result out, so it is called once at the end.
class ExchangeBuilder {
 public:
  ExchangeBuilder(const std::string& workspace_root, log::ProblemLog* problems)
      : root_(workspace_root), problems_(problems) {}

  void Add(size_t index, const nlohmann::json& record) {
    const nlohmann::json* payload = member(record, "payload");
    if (payload == nullptr || !payload->is_object()) return;
    const std::string type = text(record, "type");
    const std::string ts = text(record, "timestamp");
    if (type == "session_meta") {
      // The header sets both fields even to "", while a later turn_context replaces the folder
      // only when it names one.
      session_id_ = text(*payload, "id");
      cwd_ = text(*payload, "cwd");
    } else if (type == "turn_context") {
      // A turn without a string model keeps the earlier one. The new model applies to messages
      // added from here on; those already built keep theirs.
      if (const nlohmann::json* model = member(*payload, "model"); model && model->is_string()) {
        model_ = model->get<std::string>();
        quirn::log::Debug("Updated current model", {{"component", kComponent}, {"model", model_}});
      }
      if (std::string cwd = text(*payload, "cwd"); !cwd.empty()) cwd_ = std::move(cwd);
    } else if (type == "response_item") {
      AddResponseItem(index, *payload, ts);
    } else if (type == "event_msg") {
      AddEvent(index, *payload, ts);
    }
  }

  std::vector<schema::Exchange> Finish() {
    // The last exchange has no following prompt to close it, so it is closed here.
    CloseCurrent();
    return std::move(closed_);
  }

 private:
  void AddResponseItem(size_t index, const nlohmann::json& payload, const std::string& ts) {
    const std::string kind = text(payload, "type");
    if (kind == "function_call" || kind == "custom_tool_call") {
      const bool custom = kind == "custom_tool_call";
      // Runs before the name check, so even a nameless call opens an exchange and fixes its start
      // time, although it adds no message.
      EnsureCurrent(ts);
      const std::string name = text(payload, "name");
      if (name.empty()) return;
      schema::ToolInfo tool;
      tool.Name = name;
      tool.Type = toolTypeFor(name);
      tool.UseID = text(payload, "call_id");
      std::vector<std::string> hints;
      if (custom) {
        const std::string input = text(payload, "input");
        // Custom tools send free text rather than JSON. Wrapping it keeps Input an object, and the
        // same text is passed on unwrapped for the path search.
        tool.Input = nlohmann::json{{"input", input}};
        hints = extractPathHints(name, tool.Input, input, root_, cwd_);
      } else {
        const std::string arguments = text(payload, "arguments");
        // No arguments is a normal call with an empty object, not a parse failure, so nothing is
        // logged.
        if (arguments.empty()) {
          tool.Input = nlohmann::json::object();
        } else {
          std::string error;
          tool.Input = decodeObjectOrRaw(arguments, &error);
          // The subject joins session id and record index, such as "arguments:s1:2", so two bad
          // calls in one session are tracked apart. Without a problem log the warning is written
          // each time.
          if (!error.empty() &&
              (problems_ == nullptr ||
               problems_->Report(fmt::format("arguments:{}:{}", session_id_, index), error))) {
            quirn::log::Warn(
                "Failed to parse function call arguments",
                {{"component", kComponent}, {"error", error}, {"arguments", arguments}});
          }
        }
        hints = extractPathHints(name, tool.Input, "", root_, cwd_);
      }
      schema::Message message;
      // The number is the record's index in the file, not a message count: a function call in
      // record 2 is "t_2". Converting the same records again therefore gives the same IDs.
      message.ID = fmt::format("{}_{}", custom ? "ct" : "t", index);
      message.Timestamp = ts;
      message.Role = "agent";
      message.Model = model_;
      message.PathHints = std::move(hints);
      // Copied before the tool is moved into the message, since the id is still needed below.
      const std::string call_id = tool.UseID;
      message.Tool = std::move(tool);
      current_->Messages.push_back(std::move(message));
      current_->EndTime = ts;
      // A call without an id cannot be matched to an output, so it is not remembered. For others,
      // closed_.size() is the index the open exchange will take: with one exchange closed and this
      // call as the second message, the position is 1, 1. A repeated id replaces the earlier
      // waiting call.
      if (!call_id.empty()) {
        pending_[call_id] = PendingToolCall{closed_.size(), current_->Messages.size() - 1, ts};
      }
    } else if (kind == "function_call_output" || kind == "custom_tool_call_output") {
      const std::string call_id = text(payload, "call_id");
      const std::string output = text(payload, "output");
      // An empty output leaves the call waiting, so a later output with text can still fill it.
      if (call_id.empty() || output.empty()) return;
      auto it = pending_.find(call_id);
      if (it == pending_.end()) return;
      // An index equal to closed_.size() means the call's exchange is still open. current_ is set
      // in that case, because an exchange with messages leaves it only by moving into closed_.
      schema::Exchange& exchange =
          it->second.exchange < closed_.size() ? closed_[it->second.exchange] : *current_;
      exchange.Messages[it->second.message].Tool->Output = decodeObjectOrRaw(output, nullptr);
      // Once filled, the call is forgotten, so a second output with the same id finds nothing and
      // changes nothing.
      pending_.erase(it);
    }
  }

  void AddEvent(size_t index, const nlohmann::json& payload, const std::string& ts) {
    const std::string kind = text(payload, "type");
    if (kind == "user_message") {
      const std::string message_text = text(payload, "message");
      // An empty prompt is ignored before anything is closed, so it does not split the running
      // exchange.
      if (message_text.empty()) return;
      CloseCurrent();
      current_.emplace();
      // EndTime stays unset here; only replies, reasoning and tool calls move it, so a prompt
      // without an answer has none.
      current_->StartTime = ts;
      schema::Message message;
      message.ID = fmt::format("u_{}", index);
      message.Timestamp = ts;
      message.Role = "user";
      message.Content.push_back({"text", message_text});
      current_->Messages.push_back(std::move(message));
    } else if (kind == "agent_message" || kind == "agent_reasoning") {
      const bool reasoning = kind == "agent_reasoning";
      // The two kinds keep their text under different keys but otherwise build the same message.
      const std::string message_text = text(payload, reasoning ? "text" : "message");
      if (message_text.empty()) return;
      EnsureCurrent(ts);
      schema::Message message;
      message.ID = fmt::format("{}_{}", reasoning ? "r" : "a", index);
      message.Timestamp = ts;
      message.Role = "agent";
      message.Model = model_;
      message.Content.push_back({reasoning ? "thinking" : "text", message_text});
      current_->Messages.push_back(std::move(message));
      current_->EndTime = ts;
    } else if (kind == "token_count") {
      if (!current_ || current_->Messages.empty()) return;
      std::optional<schema::Usage> usage = extractUsageFromTokenCount(payload);
      if (!usage) return;
      // Searches backwards for the newest agent message, which may be a tool call since those have
      // the same role. If the exchange holds only the prompt, the count is dropped.
      for (auto it = current_->Messages.rbegin(); it != current_->Messages.rend(); ++it) {
        if (it->Role != "agent") continue;
        // Overwrites instead of adding: counts of 10 and then 20 with no new message between them
        // leave 20.
        it->Usage = usage;
        quirn::log::Debug("Attached token usage to agent message",
                          {{"component", kComponent},
                           {"messageID", it->ID},
                           {"inputTokens", usage->InputTokens},
                           {"outputTokens", usage->OutputTokens},
                           {"cachedInputTokens", usage->CachedInputTokens},
                           {"reasoningOutputTokens", usage->ReasoningOutputTokens}});
        break;
      }
    }
  }

  // An exchange already open keeps its start time; only replies or calls without a preceding
  // prompt open one here.
  void EnsureCurrent(const std::string& ts) {
    if (current_) return;
    current_.emplace();
    current_->StartTime = ts;
  }

  // An exchange that never received a message is dropped.
  void CloseCurrent() {
    if (current_ && !current_->Messages.empty()) closed_.push_back(std::move(*current_));
    // Needed even after the move, because a moved-from optional still holds a value and
    // EnsureCurrent would reuse that emptied exchange. Dropping an empty exchange breaks no
    // waiting position, since no call sits in it.
    current_.reset();
  }

  // Only a reference: the string must outlive the builder.
  const std::string& root_;
  log::ProblemLog* const problems_;
  std::string session_id_;
  // The session's working directory: relative paths of its tools are there.
  std::string cwd_;
  // Stamped on agent messages and tool calls; user messages carry no model.
  std::string model_;
  std::optional<schema::Exchange> current_;
  std::vector<schema::Exchange> closed_;
  // Keyed by call id and kept when an exchange closes, so late outputs still reach their call.
  std::map<std::string, PendingToolCall> pending_;
};

}  // namespace

// The comparison is exact and case-sensitive: "shell" is known, "Shell" gives "unknown".
std::string toolTypeFor(std::string_view name) {
  if (name == "shell" || name == "exec_command" || name == "shell_command") return "shell";
  if (name == "view_image") return "read";
  if (name == "apply_patch") return "write";
  if (name == "update_plan") return "task";
  if (name == "read_mcp_resource" || name == "list_mcp_resources" ||
      name == "list_mcp_resource_templates") {
    return "generic";
  }
  return "unknown";
}

std::vector<std::string> extractPathHints(std::string_view name, const nlohmann::json& input,
                                          std::string_view raw_input,
                                          std::string_view workspace_root, std::string_view cwd) {
  // The call's own folder comes first, then the session's. Both may be empty.
  std::string workdir = text(input, "workdir");
  if (workdir.empty()) workdir = std::string(cwd);
  if (name == "apply_patch") {
    // Custom calls bring the patch as raw text; function calls bring it in the "input" field,
    // which is read next.
    if (!raw_input.empty()) return spi::ExtractPathsFromPatch(raw_input, workspace_root, workdir);
    const std::string patch = text(input, "input");
    if (const nlohmann::json* value = member(input, "input"); value && value->is_string()) {
      return spi::ExtractPathsFromPatch(patch, workspace_root, workdir);
    }
    // A patch tool without patch text yields nothing, even if the input has a "path".
    return {};
  }
  std::vector<std::string> paths;
  // This list, not the order in the input, sets the order of the hints.
  for (const char* key : {"path", "file", "filename", "file_path"}) {
    const std::string value = text(input, key);
    if (!value.empty()) addUnique(paths, spi::ResolveToolPath(value, workdir, workspace_root));
  }
  // A list of words is not a string and reads as "", so "cmd" is tried next and the list only when
  // both are empty.
  std::string command = text(input, "command");
  if (command.empty()) command = text(input, "cmd");
  if (const nlohmann::json* words = member(input, "command"); command.empty() && words) {
    if (std::optional<ArgvCommand> argv = commandFromArgv(*words)) {
      // A patch gives its paths directly and leaves `command` empty, so the shell search below is
      // skipped; a script goes on to that search.
      if (argv->kind == ArgvCommand::Kind::kPatch) {
        for (std::string& path : spi::ExtractPathsFromPatch(argv->text, workspace_root, workdir)) {
          addUnique(paths, std::move(path));
        }
      } else {
        command = argv->text;
      }
    }
  }
  if (!command.empty()) {
    // The shell search gets a definite folder: the workspace root when neither the call nor the
    // session names one.
    const std::string shell_dir = workdir.empty() ? std::string(workspace_root) : workdir;
    for (std::string& path : spi::ExtractShellPathHints(command, shell_dir, workspace_root)) {
      addUnique(paths, std::move(path));
    }
    // A script that feeds apply_patch its patch through a heredoc: the
    // shell hints skip heredoc bodies, the patch names the files.
    if (command.find("apply_patch") != std::string::npos &&
        command.find("*** Begin Patch") != std::string::npos) {
      // Files already found by the shell search are not repeated, as addUnique drops them.
      for (std::string& path : spi::ExtractPathsFromPatch(command, workspace_root, workdir)) {
        addUnique(paths, std::move(path));
      }
    }
  }
  return paths;
}

std::optional<schema::Usage> extractUsageFromTokenCount(const nlohmann::json& payload) {
  const nlohmann::json* info = member(payload, "info");
  // A count with "info" null or without "last_token_usage" gives no usage at all, which leaves an
  // earlier value on the message in place. Single counters that are missing become 0 instead.
  if (info == nullptr || !info->is_object()) return std::nullopt;
  const nlohmann::json* last = member(*info, "last_token_usage");
  if (last == nullptr || !last->is_object()) return std::nullopt;
  schema::Usage usage;
  usage.InputTokens = counter(*last, "input_tokens");
  usage.OutputTokens = counter(*last, "output_tokens");
  usage.CachedInputTokens = counter(*last, "cached_input_tokens");
  usage.ReasoningOutputTokens = counter(*last, "reasoning_output_tokens");
  return usage;
}

// Applies the same tests as the builder's user_message branch, so the text found here is the
// prompt of the first exchange opened by a prompt.
std::string findFirstUserMessage(const std::vector<nlohmann::json>& records) {
  for (const nlohmann::json& record : records) {
    if (text(record, "type") != "event_msg") continue;
    const nlohmann::json* payload = member(record, "payload");
    if (payload == nullptr || !payload->is_object()) continue;
    if (text(*payload, "type") != "user_message") continue;
    std::string message = text(*payload, "message");
    if (message.empty()) continue;
    // Only the logged text is cut to 100 bytes; the whole message is returned.
    quirn::log::Debug(
        "findFirstUserMessage: Found first user message",
        {{"component", kComponent}, {"message", std::string_view(message).substr(0, 100)}});
    return message;
  }
  quirn::log::Debug("findFirstUserMessage: No user message found in session",
                    {{"component", kComponent}});
  return "";
}

quirn::Result<SessionMetadataFields> extractSessionMetadata(
    const std::vector<nlohmann::json>& records) {
  // Must precede front(), which is undefined on an empty vector.
  if (records.empty()) return quirn::Fail("no records to extract metadata from");
  const nlohmann::json& first = records.front();
  const std::string type = text(first, "type");
  if (type != "session_meta") return quirn::Failf("first record is not session_meta: {}", type);
  const nlohmann::json* payload = member(first, "payload");
  if (payload == nullptr || !payload->is_object()) {
    return quirn::Fail("session_meta payload is missing or invalid");
  }
  SessionMetadataFields fields{text(*payload, "id"), text(*payload, "timestamp"),
                               text(*payload, "cwd")};
  // The id is the one required field, as the exchange IDs are built from it. An empty cwd is
  // accepted.
  if (fields.session_id.empty()) return quirn::Fail("session_meta is missing session ID");
  // The payload's own time wins; the time of the enclosing record is the fallback and may be empty
  // too.
  if (fields.created_at.empty()) fields.created_at = text(first, "timestamp");
  return fields;
}

std::vector<schema::Exchange> buildExchangesFromRecords(const std::vector<nlohmann::json>& records,
                                                        const std::string& workspace_root,
                                                        log::ProblemLog* problems) {
  ExchangeBuilder builder(workspace_root, problems);
  // The index passed here ends up in the message IDs, so filtering the records beforehand would
  // change them.
  for (size_t i = 0; i < records.size(); ++i) builder.Add(i, records[i]);
  return builder.Finish();
}

quirn::Result<schema::SessionData> GenerateAgentSession(const std::vector<nlohmann::json>& records,
                                                        const std::string& workspace_root,
                                                        log::ProblemLog* problems) {
  quirn::log::Info("GenerateAgentSession: Starting",
                   {{"component", kComponent}, {"recordCount", records.size()}});
  if (records.empty()) return quirn::Fail("no records provided");
  auto metadata = extractSessionMetadata(records);
  if (!metadata) {
    return quirn::Fail(quirn::Wrap(metadata.error(), "failed to extract session metadata"));
  }
  schema::SessionData session;
  session.Provider = {kProviderID, kProviderName, kProviderVersion};
  session.SessionID = metadata->session_id;
  session.CreatedAt = metadata->created_at;
  session.WorkspaceRoot = workspace_root.empty() ? metadata->cwd : workspace_root;
  quirn::log::Info("GenerateAgentSession: Session metadata",
                   {{"component", kComponent},
                    {"sessionID", session.SessionID},
                    {"createdAt", session.CreatedAt},
                    {"workspaceRoot", session.WorkspaceRoot}});

  // Uses the resolved root, not the parameter, so that hints are relative to the header's cwd when
  // no root was given. The builder refers to this string, which lives in `session` throughout the
  // call.
  session.Exchanges = buildExchangesFromRecords(records, session.WorkspaceRoot, problems);
  for (size_t i = 0; i < session.Exchanges.size(); ++i) {
    schema::Exchange& exchange = session.Exchanges[i];
    // Numbered after empty exchanges were dropped, so the numbers have no gaps: "s1:0", "s1:1" and
    // so on.
    exchange.ExchangeID = fmt::format("{}:{}", session.SessionID, i);
    for (schema::Message& message : exchange.Messages) {
      if (!message.Tool) continue;
      // By now every output that was found is attached, so the formatter sees the finished call.
      auto [summary, body] = formatToolWithSummary(*message.Tool, session.WorkspaceRoot);
      // An empty summary or body leaves its field untouched instead of storing an empty string.
      if (!summary.empty()) message.Tool->Summary = std::move(summary);
      if (!body.empty()) message.Tool->FormattedMarkdown = std::move(body);
    }
  }
  quirn::log::Info("GenerateAgentSession: Built exchanges",
                   {{"component", kComponent}, {"count", session.Exchanges.size()}});
  return session;
}

quirn::Status writeDebugRawFiles(const std::string& project_root, const std::string& session_id,
                                 const std::vector<nlohmann::json>& records) {
  auto dir = spi::GetDebugDir(project_root, session_id);
  if (!dir) return quirn::Fail(quirn::Wrap(dir.error(), "failed to create debug directory"));
  // Failing to get the folder is returned as an error; failures of single records below are only
  // logged, and the rest are still written.
  if (auto made = spi::MakeDebugDir(*dir); !made) {
    return quirn::Fail(quirn::Wrap(made.error(), "failed to create debug directory"));
  }
  for (size_t i = 0; i < records.size(); ++i) {
    // File names count from 1 while message IDs count from 0: the prompt "u_1" comes from the
    // record in 2.json.
    const std::string path = quirn::base::path::Join(*dir, fmt::format("{}.json", i + 1));
    std::string encoded;
    try {
      encoded = spi::EncodeDebugJSON(records[i]);
    } catch (const std::exception& e) {
      quirn::log::Debug("writeDebugRawFiles: Failed to marshal record to JSON",
                        {{"component", kComponent}, {"index", i}, {"error", e.what()}});
      continue;
    }
    if (auto written = spi::WriteDebugFile(path, encoded); !written) {
      quirn::log::Debug("writeDebugRawFiles: Failed to write debug file",
                        {{"component", kComponent}, {"path", path}, {"error", written.error()}});
      continue;
    }
    quirn::log::Debug("writeDebugRawFiles: Wrote debug file",
                      {{"component", kComponent}, {"path", path}, {"index", i}});
  }
  return quirn::Ok();
}

quirn::Result<std::optional<spi::AgentChatSession>> processSessionToAgentChat(
    const codexSessionInfo& info, const std::string& workspace_root, bool debug_raw,
    log::ProblemLog* problems) {
  auto data = readSessionRawData(info.SessionPath, problems);
  if (!data) return quirn::Fail(quirn::Wrap(data.error(), "failed to read session data"));
  // Success with an empty optional, so callers can tell a file without records from one that
  // failed.
  if (data->records.empty()) return std::optional<spi::AgentChatSession>();

  // Taken from the session info, not from the converted session, and "" when the info has no
  // header data.
  const std::string created_at = info.Meta ? info.Meta->Timestamp : "";
  const std::string slug =
      spi::GenerateFilenameFromUserMessage(findFirstUserMessage(data->records));
  if (!slug.empty()) {
    quirn::log::Debug("processSessionToAgentChat: Generated slug from user message",
                      {{"component", kComponent}, {"sessionID", info.SessionID}, {"slug", slug}});
  } else {
    quirn::log::Debug("processSessionToAgentChat: No user message for slug yet",
                      {{"component", kComponent}, {"sessionID", info.SessionID}});
  }

  auto session = GenerateAgentSession(data->records, workspace_root, problems);
  // Keyed by file path, so a failure in one session file does not hide one in another.
  const std::string subject = "generate:" + info.SessionPath;
  if (!session) {
    if (problems == nullptr || problems->Report(subject, session.error().message())) {
      quirn::log::Error(
          "Failed to generate SessionData",
          {{"component", kComponent}, {"sessionId", info.SessionID}, {"error", session.error()}});
    }
    return quirn::Fail(quirn::Wrap(session.error(), "failed to generate SessionData"));
  }
  // A successful conversion withdraws the problem kept for this file.
  if (problems != nullptr) problems->Clear(subject);
  if (debug_raw) {
    // Runs before the session is moved below, since it still needs the id. A failed dump is logged
    // and does not fail the conversion.
    if (auto dumped = writeDebugRawFiles(workspace_root, session->SessionID, data->records);
        !dumped) {
      quirn::log::Debug(
          "processSessionToAgentChat: Failed to write debug files",
          {{"component", kComponent}, {"sessionID", info.SessionID}, {"error", dumped.error()}});
    }
  }
  spi::AgentChatSession chat;
  // The id comes from the caller's info, while SessionData carries the one in the header.
  chat.SessionID = info.SessionID;
  chat.CreatedAt = created_at;
  chat.Slug = slug;
  chat.SessionData = std::make_shared<schema::SessionData>(std::move(*session));
  chat.RawData = std::move(data->raw);
  return std::optional<spi::AgentChatSession>(std::move(chat));
}

}  // namespace tarnwick::codexcli
