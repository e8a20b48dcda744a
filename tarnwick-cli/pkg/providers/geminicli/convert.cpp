/*
 * Converts a merged Gemini CLI session into the provider-neutral session data.
 * GenerateAgentSession passes the messages in order to buildExchangesFromMessages, which starts an
 * exchange at each real prompt and adds the replies that follow. A prompt is split from the file
 * contents pasted into it, and a reply is broken into thinking, tool calls and text. Tool results
 * may arrive in a later message and are matched by id within the open exchange. Exchange ids and
 * tool Markdown therefore come last, once the exchanges are complete.
 */
#include "tarnwick-cli/pkg/providers/geminicli/convert.h"

#include <algorithm>

#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/geminicli/tool_format.h"
#include "tarnwick-cli/pkg/spi/path_hints.h"

namespace tarnwick::geminicli {
namespace {

using nlohmann::json;
using quirn::base::TrimSpace;
constexpr std::string_view kComponent = "geminicli";
constexpr std::string_view kMarker = "--- Content from referenced files ---";

// Trims only newlines and spaces, and only at the end; tabs and leading blanks stay.
std::string_view trimRightNewlinesAndSpaces(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again.
// Bytes of multi-byte characters pass through unchanged.
std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Keeps the first occurrence and the order in which hints were found.
void addHint(std::vector<std::string>& hints, std::string hint) {
  if (std::find(hints.begin(), hints.end(), hint) == hints.end()) hints.push_back(std::move(hint));
}

// The result of a tool call whose reply was recorded before it finished.
void attachToolResponses(schema::Exchange& exchange,
                         const std::vector<GeminiFunctionResponse>& responses) {
  for (const GeminiFunctionResponse& response : responses) {
    // An empty id would match any tool call that also lacks one, so such a response is skipped.
    if (response.ID.empty() || !response.Response.is_object()) continue;
    for (schema::Message& message : exchange.Messages) {
      // Only a null output is filled: a result recorded with the call itself wins, and so does the
      // first of several responses with the same id.
      if (message.Tool && message.Tool->UseID == response.ID && message.Tool->Output.is_null()) {
        message.Tool->Output = response.Response;
      }
    }
  }
}

}  // namespace

// Names are compared exactly, apart from the "tracker_" prefix; a name not listed gives "unknown".
std::string toolTypeOf(std::string_view name) {
  if (name == "read_file" || name == "read_many_files" || name == "web_fetch") return "read";
  if (name == "write_file" || name == "replace" || name == "smart_edit") return "write";
  // grep_search is today's name of search_file_content.
  if (name == "glob" || name == "search_file_content" || name == "grep_search" ||
      name == "google_web_search") {
    return "search";
  }
  if (name == "run_shell_command" || name == "list_directory") return "shell";
  // Plans, topics and the task tracker are the agent's own bookkeeping.
  if (name == "write_todos" || name == "enter_plan_mode" || name == "exit_plan_mode" ||
      name == "update_topic" || name.starts_with("tracker_")) {
    return "task";
  }
  if (name == "save_memory" || name == "delegate_to_agent" || name == "codebase_investigator" ||
      name == "invoke_agent" || name == "ask_user" || name == "activate_skill") {
    return "generic";
  }
  return "unknown";
}

// Not the same set as the "search" type: list_directory is included although its type is "shell",
// and google_web_search is left out because it names no folder.
bool searchesFolders(std::string_view name) {
  return name == "glob" || name == "search_file_content" || name == "grep_search" ||
         name == "list_directory";
}

// Each pass takes out one marker and the section after it, so the loop ends. With M for the
// marker, "Fix it\nM a.go M b.go" first yields "a.go" and leaves "Fix itM b.go", then yields
// "b.go" and leaves "Fix it".
std::pair<std::string, std::vector<std::string>> extractReferencedSections(std::string_view input) {
  std::string text(input);
  std::vector<std::string> sections;
  for (size_t at; (at = text.find(kMarker)) != std::string::npos;) {
    // Both parts are copies because text is overwritten from them below.
    const std::string before(trimRightNewlinesAndSpaces(std::string_view(text).substr(0, at)));
    const std::string after = text.substr(at + kMarker.size());
    std::string section;
    if (const size_t next = after.find(kMarker); next != std::string::npos) {
      section = std::string(TrimSpace(std::string_view(after).substr(0, next)));
      // The next marker stays in the text, where the following pass finds it.
      text = std::string(TrimSpace(before + after.substr(next)));
    } else {
      section = std::string(TrimSpace(after));
      text = before;
    }
    if (!section.empty()) sections.push_back(std::move(section));
  }
  return {std::string(TrimSpace(text)), std::move(sections)};
}

std::string formatReferencedFilesMarkdown(std::string_view section) {
  if (section.empty()) return "";
  return "\n\n<pre><code>" + escapeHTML(section) + "</code></pre>\n";
}

schema::Message buildReferencedFilesMessage(std::string_view section, std::string_view timestamp) {
  schema::Message message;
  message.Role = "agent";
  message.Timestamp = std::string(timestamp);
  schema::ToolInfo tool;
  tool.Name = "referenced_files";
  tool.Type = "read";
  tool.UseID = "ref_" + std::string(timestamp);
  tool.Input = json{{"content", std::string(section)}};
  // GenerateAgentSession later replaces this with what formatToolAsMarkdown returns for the tool.
  tool.FormattedMarkdown = formatReferencedFilesMarkdown(section);
  message.Tool = std::move(tool);
  return message;
}

// The user message is returned even when nothing but file sections was sent; it then has no
// content, but still opens the exchange.
std::pair<schema::Message, std::vector<schema::Message>> buildUserMessageWithReferences(
    const GeminiMessage& source) {
  auto [prompt, sections] = extractReferencedSections(userPromptText(source));
  schema::Message message;
  message.ID = source.ID;
  message.Timestamp = source.Timestamp;
  message.Role = "user";
  if (!prompt.empty()) message.Content.push_back({"text", prompt});
  std::vector<schema::Message> references;
  for (const std::string& section : sections) {
    references.push_back(buildReferencedFilesMessage(section, source.Timestamp));
  }
  return {std::move(message), std::move(references)};
}

schema::Message buildThinkingMessage(const GeminiMessage& source) {
  std::string text;
  for (const GeminiThought& thought : listOrEmpty(source.Thoughts)) {
    std::string subject(TrimSpace(thought.Subject));
    std::string description(TrimSpace(thought.Description));
    if (subject.empty()) subject = "Thought";
    if (description.empty()) description = "(no description)";
    text += "- **" + subject + "** \u2014 " + description + "\n";
  }
  // Drops the newline after the last bullet.
  if (!text.empty()) text.pop_back();
  schema::Message message;
  message.ID = source.ID;
  message.Timestamp = source.Timestamp;
  message.Role = "agent";
  message.Model = source.Model;
  message.Content.push_back({"thinking", std::move(text)});
  return message;
}

schema::ToolInfo convertToolCall(const GeminiToolCall& call) {
  schema::ToolInfo tool;
  tool.Name = call.Name;
  tool.Type = toolTypeOf(call.Name);
  tool.UseID = call.ID;
  tool.Input = call.Args;
  // Only the first result entry is considered, and only if its response is an object; otherwise
  // the display text is wrapped as {"output": ...}. With neither, the output is not set here,
  // which lets attachToolResponses fill a null one later.
  if (call.Result && !call.Result->empty() && call.Result->front().FunctionResponse &&
      call.Result->front().FunctionResponse->Response.is_object()) {
    tool.Output = call.Result->front().FunctionResponse->Response;
  } else if (std::string display = resultDisplayString(call.ResultDisplay); !display.empty()) {
    tool.Output = json{{"output", std::move(display)}};
  }
  return tool;
}

std::vector<std::string> extractPathHintsFromTool(std::string_view workspace_root,
                                                  const GeminiToolCall& call,
                                                  std::string_view agent_root) {
  std::vector<std::string> hints;
  // A folder searched or listed is no path the tool changed.
  if (searchesFolders(call.Name)) return hints;
  // Gemini CLI takes relative paths in the folder it was started in, which
  // may lie below the project.
  const std::string_view base = agent_root.empty() ? workspace_root : agent_root;
  for (const char* key : {"file_path", "dir_path", "path"}) {
    const std::string value = inputAsString(call.Args, key);
    if (!value.empty()) addHint(hints, spi::ResolveToolPath(value, base, workspace_root));
  }
  if (const std::string command = inputAsString(call.Args, "command"); !command.empty()) {
    // The folder the command runs in decides what its relative paths mean. With agent root
    // "/w/p/sub", a dir_path of "src" gives "/w/p/sub/src", an absolute one is used as it is, and
    // none gives "/w/p/sub".
    std::string dir = inputAsString(call.Args, "dir_path");
    if (dir.empty()) {
      dir = std::string(base);
    } else if (!dir.starts_with('/')) {
      dir = quirn::base::path::Join(base, dir);
    }
    for (std::string& hint : spi::ExtractShellPathHints(command, dir, workspace_root)) {
      addHint(hints, std::move(hint));
    }
  }
  return hints;
}

schema::Message buildToolMessage(std::string_view workspace_root, const GeminiMessage& source,
                                 const GeminiToolCall& call, std::string_view agent_root) {
  schema::Message message;
  // The id and timestamp come from the call, not the surrounding message, while the model is known
  // only from the message.
  message.ID = call.ID;
  message.Timestamp = call.Timestamp;
  message.Role = "agent";
  message.Model = source.Model;
  message.Tool = convertToolCall(call);
  message.PathHints = extractPathHintsFromTool(workspace_root, call, agent_root);
  return message;
}

// The order is fixed: thinking, then the tool calls, then the reply text. Thinking and reply share
// the source message's id. A message with none of the three gives an empty list.
std::vector<schema::Message> buildAgentMessages(std::string_view workspace_root,
                                                const GeminiMessage& source,
                                                std::string_view agent_root) {
  std::vector<schema::Message> messages;
  if (source.Thoughts && !source.Thoughts->empty())
    messages.push_back(buildThinkingMessage(source));
  for (const GeminiToolCall& call : listOrEmpty(source.ToolCalls)) {
    messages.push_back(buildToolMessage(workspace_root, source, call, agent_root));
  }
  if (const std::string text(TrimSpace(contentText(source))); !text.empty()) {
    schema::Message reply;
    reply.ID = source.ID;
    reply.Timestamp = source.Timestamp;
    reply.Role = "agent";
    reply.Model = source.Model;
    reply.Content.push_back({"text", text});
    messages.push_back(std::move(reply));
  }
  // The counts cover the whole source message, so they go on its last part only; putting them on
  // each part would count them several times in a sum.
  if (source.Tokens && !messages.empty()) {
    schema::Usage usage;
    usage.InputTokens = source.Tokens->Input;
    usage.OutputTokens = source.Tokens->Output;
    usage.CachedTokens = source.Tokens->Cached;
    usage.ThoughtTokens = source.Tokens->Thoughts;
    usage.ToolTokens = source.Tokens->Tool;
    messages.back().Usage = usage;
  }
  return messages;
}

// At most one exchange is open at a time. User, gemini, gemini, user gives two exchanges: the
// first holds the prompt and both replies, the second only its prompt. Messages of other types are
// passed over.
std::vector<schema::Exchange> buildExchangesFromMessages(const std::vector<GeminiMessage>& messages,
                                                         std::string_view workspace_root,
                                                         std::string_view agent_root) {
  std::vector<schema::Exchange> exchanges;
  std::optional<schema::Exchange> open;
  for (const GeminiMessage& message : messages) {
    if (message.Type == "user") {
      // Context Gemini CLI injected on its own is no prompt.
      if (isContextOnly(message)) continue;
      // Tool results sent back to the model belong to the open exchange.
      if (auto responses = toolResponsesOf(message)) {
        // Results that arrive before any exchange is open have no call to match and are dropped.
        if (open) attachToolResponses(*open, *responses);
        continue;
      }
      // Moving out leaves the optional engaged with a moved-from exchange, so the emplace below is
      // what gives the new prompt a clean one.
      if (open && !open->Messages.empty()) exchanges.push_back(std::move(*open));
      open.emplace();
      open->StartTime = message.Timestamp;
      auto [prompt, references] = buildUserMessageWithReferences(message);
      open->Messages.push_back(std::move(prompt));
      for (schema::Message& reference : references) open->Messages.push_back(std::move(reference));
    } else if (message.Type == "gemini") {
      // A session may begin with a reply; its exchange then has no user message and starts at the
      // reply's time.
      if (!open) {
        open.emplace();
        open->StartTime = message.Timestamp;
      }
      for (schema::Message& m : buildAgentMessages(workspace_root, message, agent_root)) {
        open->Messages.push_back(std::move(m));
      }
      // Moves on with each reply, so the end is the timestamp of the last one; an exchange without
      // a reply gets no end time.
      open->EndTime = message.Timestamp;
    }
  }
  if (open && !open->Messages.empty()) exchanges.push_back(std::move(*open));
  return exchanges;
}

quirn::Result<schema::SessionData> GenerateAgentSession(const GeminiSession& session,
                                                        std::string_view workspace_root,
                                                        std::string_view agent_root) {
  quirn::log::Info("GenerateAgentSession: Starting", {{"component", kComponent},
                                                      {"sessionID", session.ID},
                                                      {"messageCount", session.Messages.size()}});
  // Only a session with no messages at all fails. One whose messages are all passed over succeeds
  // with no exchanges.
  if (session.Messages.empty()) return quirn::Fail("session has no messages");
  schema::SessionData data;
  data.Provider = {kProviderID, kProviderName, kProviderVersion};
  data.SessionID = session.ID;
  data.CreatedAt = session.StartTime.empty() ? session.LastUpdated : session.StartTime;
  data.WorkspaceRoot = std::string(workspace_root);
  data.Exchanges = buildExchangesFromMessages(session.Messages, workspace_root, agent_root);
  for (size_t i = 0; i < data.Exchanges.size(); ++i) {
    // The id is the position in the finished list, such as "abc:0" and "abc:1" for session "abc",
    // so it changes if an earlier exchange is added or removed.
    data.Exchanges[i].ExchangeID = session.ID + ":" + std::to_string(i);
  }
  quirn::log::Info("GenerateAgentSession: Built exchanges",
                   {{"component", kComponent}, {"count", data.Exchanges.size()}});
  // Must follow the building of the exchanges: attachToolResponses can fill an output long after
  // its tool message was made, and Markdown formatted earlier would lack it.
  for (schema::Exchange& exchange : data.Exchanges) {
    for (schema::Message& message : exchange.Messages) {
      if (message.Tool) message.Tool->FormattedMarkdown = formatToolAsMarkdown(&*message.Tool);
    }
  }
  return data;
}

}  // namespace tarnwick::geminicli
