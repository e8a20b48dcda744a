/*
 * Turns a parsed session into the shared schema. GenerateAgentSession settles the root folder and
 * hands the blocks to buildExchanges, which walks them once in order, builds a message from each
 * block that has something to say and groups the messages into exchanges. Tool messages also pass
 * through convertToolCallToInfo, formatToolCall and extractPathHints, the last of which reads the
 * input decoded by the first. Ids, token usage and the session's times are filled in afterwards,
 * because they depend on the finished list.
 */
#include "tarnwick-cli/pkg/providers/droidcli/convert.h"

#include <algorithm>

#include "pkg/base/path.h"
#include "tarnwick-cli/pkg/providers/droidcli/tool_format.h"
#include "tarnwick-cli/pkg/spi/path_hints.h"

namespace tarnwick::droidcli {
namespace {

using nlohmann::json;

// Makes a timestamp usable inside an id: "10:20:30Z" becomes "102030Z".
std::string withoutColons(std::string text) {
  std::erase(text, ':');
  return text;
}

// A missing key, a value that is not a string and an input that is not an object all read as "",
// so callers can chain fallbacks on empty().
std::string textOf(const json& input, std::string_view key) {
  if (!input.is_object()) return "";
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// `dir` is `folder` or lies inside it, compared component by component.
bool insideFolder(std::string_view dir, std::string_view folder) {
  const std::string d = quirn::base::path::Clean(dir);
  const std::string f = quirn::base::path::Clean(folder);
  // The slash test keeps "/w/pkg2" out of "/w/pkg". A folder of "/" already ends in the slash, so
  // there the prefix alone decides. Equal paths are settled first, which leaves d longer than f
  // when d[f.size()] is read.
  return d == f || (d.starts_with(f) && (f == "/" || d[f.size()] == '/'));
}

// Fills what the agent-side messages share; Model is left to the builders that want it.
schema::Message agentMessage(const fdBlock& block) {
  schema::Message message;
  message.Role = "agent";
  message.ID = std::string(trimSpace(block.MessageID));
  message.Timestamp = std::string(trimSpace(block.Timestamp));
  return message;
}

}  // namespace

// The role is compared without regard to case, so "User" opens an exchange as "user" does. Blocks
// of another kind are not the user's, whatever role they carry.
bool isUserBlock(const fdBlock& block) {
  if (block.Kind != fdBlockText) return false;
  std::string role(trimSpace(block.Role));
  std::transform(role.begin(), role.end(), role.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return role == "user";
}

std::optional<schema::Message> buildAgentTextMessage(const fdBlock& block) {
  const std::string_view text = trimSpace(block.Text);
  if (text.empty()) return std::nullopt;
  schema::Message message = agentMessage(block);
  message.Model = std::string(trimSpace(block.Model));
  message.Content.push_back({block.IsReasoning ? "thinking" : "text", std::string(text)});
  return message;
}

std::optional<schema::ToolInfo> convertToolCallToInfo(const fdToolCall* call) {
  if (call == nullptr) return std::nullopt;
  schema::ToolInfo info;
  info.Name = std::string(trimSpace(call->Name));
  // The default has to be in place before toolType reads the name.
  if (info.Name.empty()) info.Name = "tool";
  info.Type = toolType(info.Name);
  info.UseID = std::string(trimSpace(call->ID));
  // Stands in for a missing id, so calls without one that share an invocation time also share this
  // id.
  if (info.UseID.empty()) info.UseID = "tool-" + withoutColons(call->InvokedAt);
  info.Input = decodeInput(call->Input);
  // A finished call has its output even when it printed nothing: `cp a b`
  // writes b all the same.
  if (call->Result) {
    info.Output = json{{"content", std::string(trimSpace(call->Result->Content))},
                       {"isError", call->Result->IsError}};
  }
  // Droid writes the risk inside the Execute tool's input.
  std::string level = call->RiskLevel;
  std::string reason = call->RiskReason;
  // The call's own level comes first, and the input's reason is consulted only when the level is
  // missing from the call. A call with level "high" and no reason gives just "Risk level: high",
  // even if the input holds a riskLevelReason.
  if (level.empty()) {
    level = textOf(info.Input, "riskLevel");
    if (reason.empty()) reason = textOf(info.Input, "riskLevelReason");
  }
  // A reason without a level is dropped.
  if (!level.empty()) {
    std::string summary = "Risk level: " + level;
    if (const std::string_view why = trimSpace(reason); !why.empty()) {
      summary += " \u2014 " + std::string(why);
    }
    info.Summary = std::move(summary);
  }
  return info;
}

void addPathHint(std::vector<std::string>& hints, std::string_view path, std::string_view root,
                 std::string_view base) {
  const std::string_view trimmed = trimSpace(path);
  if (trimmed.empty()) return;
  std::string normalized = spi::ResolveToolPath(trimmed, base, root);
  // Compared after resolving, so two spellings of one file count once: with root "/w", "/w/x" and
  // "x" both end as "x".
  if (std::find(hints.begin(), hints.end(), normalized) == hints.end()) {
    hints.push_back(std::move(normalized));
  }
}

std::vector<std::string> extractPathHints(const json& input, std::string_view root,
                                          std::string_view session_cwd) {
  std::vector<std::string> hints;
  if (!input.is_object()) return hints;
  // The order of this list sets the order of the hints, whatever order the input has. Array items
  // that are not strings are skipped.
  for (const char* key :
       {"path", "file_path", "filePath", "dir", "directory", "workdir", "cwd", "target"}) {
    auto it = input.find(key);
    if (it == input.end()) continue;
    if (it->is_string()) {
      addPathHint(hints, it->get_ref<const std::string&>(), root, session_cwd);
    } else if (it->is_array()) {
      for (const json& item : *it) {
        if (item.is_string()) {
          addPathHint(hints, item.get_ref<const std::string&>(), root, session_cwd);
        }
      }
    }
  }
  // The folder for patches and commands is the first non-empty one of workdir, cwd, the session's
  // folder and the root.
  std::string cwd = textOf(input, "workdir");
  if (cwd.empty()) cwd = textOf(input, "cwd");
  if (cwd.empty()) cwd = std::string(session_cwd.empty() ? root : session_cwd);
  // ApplyPatch names its files only inside the patch text.
  for (const char* key : {"patch", "input"}) {
    const std::string patch = textOf(input, key);
    if (patch.empty()) continue;
    for (const std::string& path : spi::ExtractPathsFromPatch(patch, root, cwd)) {
      addPathHint(hints, path, root);
    }
  }
  std::string command = textOf(input, "command");
  if (command.empty()) command = textOf(input, "cmd");
  if (!command.empty()) {
    for (const std::string& path : spi::ExtractShellPathHints(command, cwd, root)) {
      // The path has been taken in cwd by the extractor, so no base is passed: with root "/w" and
      // workdir "/w/sub", b.txt arrives as "sub/b.txt" and must not get the subfolder twice.
      addPathHint(hints, path, root);
    }
  }
  return hints;
}

std::optional<schema::Message> buildToolMessage(std::string_view root, const fdBlock& block,
                                                std::string_view session_cwd) {
  // Past this check the conversion has a call to work on and returns a value, which is why info is
  // dereferenced without a test.
  if (!block.Tool) return std::nullopt;
  std::optional<schema::ToolInfo> info = convertToolCallToInfo(block.Tool.get());
  if (std::string markdown = formatToolCall(block.Tool.get()); !markdown.empty()) {
    info->FormattedMarkdown = std::move(markdown);
  }
  schema::Message message = agentMessage(block);
  message.Model = std::string(trimSpace(block.Model));
  // Must run before info is moved into the message on the next line.
  message.PathHints = extractPathHints(info->Input, root, session_cwd);
  message.Tool = std::move(info);
  return message;
}

json todoItemsToMap(const std::vector<fdTodoItem>& items) {
  json list = json::array();
  for (const fdTodoItem& item : items) {
    list.push_back({{"description", std::string(trimSpace(item.Description))},
                    {"status", std::string(trimSpace(item.Status))}});
  }
  return list;
}

std::optional<schema::Message> buildTodoMessage(const fdBlock& block) {
  // An empty list gives no message, so it cannot keep an otherwise empty exchange alive.
  if (!block.Todo || block.Todo->Items.empty()) return std::nullopt;
  schema::Message message = agentMessage(block);
  schema::ToolInfo tool;
  tool.Name = "todo_state";
  tool.Type = "task";
  tool.UseID = "todo_" + withoutColons(block.Timestamp);
  tool.Input = json{{"items", todoItemsToMap(block.Todo->Items)}};
  if (std::string markdown = formatTodoUpdate(block.Todo.get()); !markdown.empty()) {
    tool.FormattedMarkdown = std::move(markdown);
  }
  message.Tool = std::move(tool);
  return message;
}

std::optional<schema::Message> buildSummaryMessage(const fdBlock& block) {
  // The body decides: a title alone gives no message, a body alone gets the title "Summary".
  if (!block.Summary || trimSpace(block.Summary->Body).empty()) return std::nullopt;
  schema::Message message = agentMessage(block);
  std::string title(trimSpace(block.Summary->Title));
  if (title.empty()) title = "Summary";
  message.Content.push_back(
      {"thinking", "**" + title + "**\n\n" + std::string(trimSpace(block.Summary->Body))});
  return message;
}

std::pair<std::vector<schema::Exchange>, std::string> buildExchanges(const fdSession& session,
                                                                     std::string_view root,
                                                                     std::string_view session_cwd) {
  std::vector<schema::Exchange> exchanges;
  std::optional<schema::Exchange> current;
  // True while user messages follow one another, so that they share an exchange. Any block that is
  // not the user's ends the run, even one that gives no message.
  bool user_run = false;
  std::string last_time;
  // Ends the open exchange, if there is one. One without messages is dropped, so the exchanges
  // returned have at least one message each.
  auto close = [&] {
    if (!current) return;
    if (!current->Messages.empty()) {
      if (current->StartTime.empty()) current->StartTime = current->Messages.front().Timestamp;
      if (current->EndTime.empty()) current->EndTime = current->Messages.back().Timestamp;
      exchanges.push_back(std::move(*current));
    }
    current.reset();
  };
  auto append = [&](schema::Message message, const std::string& t) {
    current->Messages.push_back(std::move(message));
    // A message without a time leaves the end at the last known one.
    if (!t.empty()) current->EndTime = t;
  };
  for (const fdBlock& block : session.Blocks) {
    const std::string t(trimSpace(block.Timestamp));
    if (isUserBlock(block)) {
      std::string text = cleanUserText(block.Text);
      // A user message of reminders alone changes neither the exchange nor the run; just its time
      // still counts below.
      if (!text.empty()) {
        if (!user_run) {
          close();
          current.emplace();
          current->StartTime = t;
        }
        schema::Message message;
        message.Role = "user";
        message.ID = std::string(trimSpace(block.MessageID));
        message.Timestamp = t;
        message.Content.push_back({"text", std::move(text)});
        append(std::move(message), t);
        user_run = true;
      }
    } else {
      // Agent blocks ahead of the first prompt, such as a compaction summary, get an exchange of
      // their own.
      if (!current) {
        current.emplace();
        current->StartTime = t;
      }
      std::optional<schema::Message> message;
      switch (block.Kind) {
        case fdBlockText:
          message = buildAgentTextMessage(block);
          break;
        case fdBlockToolCall:
          message = buildToolMessage(root, block, session_cwd);
          break;
        case fdBlockTodo:
          message = buildTodoMessage(block);
          break;
        case fdBlockSummary:
          message = buildSummaryMessage(block);
          break;
      }
      if (message) append(std::move(*message), t);
      user_run = false;
    }
    // Taken from blocks without a message as well, so this can be later than the last exchange's
    // end.
    if (!t.empty()) last_time = t;
  }
  close();
  return {std::move(exchanges), std::move(last_time)};
}

quirn::Result<schema::SessionData> GenerateAgentSession(const fdSession* session,
                                                        std::string_view workspace_root) {
  if (session == nullptr) return quirn::Fail("session is nil");
  const std::string cwd(trimSpace(session->WorkspaceRoot));
  std::string root = cwd;
  // A session started in a project subfolder: its hints are the project's
  // paths, its relative paths and commands taken in the subfolder.
  if (const std::string project(trimSpace(workspace_root));
      root.empty() || (!project.empty() && insideFolder(cwd, project))) {
    // With project "/w", a session in "/w/pkg" gets root "/w" and one in "/x" keeps "/x". cwd
    // stays as it was for resolving relative paths.
    root = project;
  }
  auto [exchanges, last_time] = buildExchanges(*session, root, cwd);
  if (exchanges.empty()) return quirn::Fail("session contains no conversational exchanges");
  for (size_t i = 0; i < exchanges.size(); ++i) {
    exchanges[i].ExchangeID = session->ID + ":" + std::to_string(i);
  }
  if (const auto& usage = session->TokenUsage) {
    schema::Usage u;
    u.InputTokens = usage->InputTokens;
    u.OutputTokens = usage->OutputTokens;
    u.CacheCreationInputTokens = usage->CacheCreationTokens;
    u.CacheReadInputTokens = usage->CacheReadTokens;
    u.ThinkingTokens = usage->ThinkingTokens;
    // Both back() calls have an element: no exchanges was an error above, and empty ones were
    // dropped.
    exchanges.back().Messages.back().Usage = u;
  }
  schema::SessionData data;
  data.Provider = {kProviderID, kProviderName, kProviderVersion};
  data.SessionID = session->ID;
  data.CreatedAt = std::string(trimSpace(session->CreatedAt));
  // Falls back to the first exchange's start, then to the last block time. This reads exchanges,
  // so it must stay ahead of the move below.
  if (data.CreatedAt.empty()) data.CreatedAt = exchanges.front().StartTime;
  if (data.CreatedAt.empty()) data.CreatedAt = last_time;
  data.UpdatedAt = last_time.empty() ? data.CreatedAt : last_time;
  data.Slug = session->Slug;
  data.WorkspaceRoot = root;
  data.Exchanges = std::move(exchanges);
  return data;
}

}  // namespace tarnwick::droidcli
