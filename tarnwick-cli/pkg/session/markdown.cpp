/*
 * Turns one session record into a Markdown document: a generator comment, a title made from a
 * time, a comment naming the provider and session, then the messages of the exchanges in order.
 * Each message becomes a role line followed by its text parts and, if it has one, a collapsible
 * tool block. The only state carried from message to message is the previous role, which decides
 * where a rule is drawn, also across exchanges. The rest depends on the record, the two flags and,
 * for local times, the process's time zone.
 */
#include "tarnwick-cli/pkg/session/markdown.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "pkg/base/format.h"
#include "pkg/base/time.h"

namespace tarnwick::session {
namespace {

using schema::ContentPart;
using schema::Message;
using schema::SessionData;
using schema::ToolInfo;

// Text that does not parse as RFC 3339, or that the C library cannot convert, is returned
// unchanged, so a bad time never fails the document.
std::string formatTimestamp(const std::string& text, bool use_utc) {
  quirn::Result<quirn::base::Time> parsed = quirn::base::ParseRFC3339(text);
  if (!parsed) return text;
  // Rounds down rather than towards zero, so a fraction of a second before 1970 also falls into
  // the second it belongs to.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(*parsed);
  const std::time_t unix_seconds = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm tm{};
  if (use_utc ? gmtime_r(&unix_seconds, &tm) == nullptr
              : localtime_r(&unix_seconds, &tm) == nullptr) {
    return text;
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (use_utc) return out + "Z";
  // tm_gmtoff is in seconds east of UTC. The sign is taken apart from the size so that division
  // and remainder stay positive: -12600 gives -210 minutes, then 210 / 60 = 3 and 210 % 60 = 30,
  // printed as -0330.
  const long offset_minutes = tm.tm_gmtoff / 60;
  const long magnitude = std::labs(offset_minutes);
  return out + fmt::format("{}{:02d}{:02d}", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                           magnitude % 60);
}

// The title is the start of the first exchange; the session's creation time stands in when there
// is no exchange or its start is empty.
std::string generateTitle(const SessionData& session, bool use_utc) {
  if (!session.Exchanges.empty() && !session.Exchanges.front().StartTime.empty()) {
    return formatTimestamp(session.Exchanges.front().StartTime, use_utc);
  }
  return formatTimestamp(session.CreatedAt, use_utc);
}

// True only for a JSON boolean true. The type is checked first because get<bool> throws on other
// types, so a string "true" counts as false.
bool IsSidechain(const Message& message) {
  if (!message.Metadata.is_object()) return false;
  const auto it = message.Metadata.find("isSidechain");
  return it != message.Metadata.end() && it->is_boolean() && it->get<bool>();
}

// Any role other than user is shown as Agent. Model and time are each left out when empty, and
// every form ends in two newlines, which renderMessage relies on.
std::string renderRoleHeader(const Message& message, bool use_utc) {
  const char* marker = IsSidechain(message) ? " - sidechain" : "";
  const std::string time =
      message.Timestamp.empty() ? "" : formatTimestamp(message.Timestamp, use_utc);
  if (message.Role == "user") {
    if (!time.empty()) return fmt::format("_**User{} ({})**_\n\n", marker, time);
    return fmt::format("_**User{}**_\n\n", marker);
  }
  if (!message.Model.empty() && !time.empty()) {
    return fmt::format("_**Agent{} ({} {})**_\n\n", marker, message.Model, time);
  }
  if (!message.Model.empty()) return fmt::format("_**Agent{} ({})**_\n\n", marker, message.Model);
  if (!time.empty()) return fmt::format("_**Agent{} ({})**_\n\n", marker, time);
  return fmt::format("_**Agent{}**_\n\n", marker);
}

// Parts of a type other than text and thinking are skipped.
std::string renderContentParts(const std::vector<ContentPart>& parts) {
  std::string out;
  for (const ContentPart& part : parts) {
    if (part.Type == "text") {
      out += part.Text;
      out += "\n\n";
    } else if (part.Type == "thinking") {
      out += "<think><details><summary>Thought Process</summary>\n";
      out += part.Text;
      // The closing tags must start on a line of their own, but text that already ends in a
      // newline should not gain a blank line.
      if (!part.Text.ends_with('\n')) out += '\n';
      out += "</details></think>\n\n";
    }
  }
  return out;
}

// The tool name comes from the agent's records; keep it from closing the
// attribute or the element.
std::string EscapeAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Every JSON number is shown as a 64-bit float would print, so 1000000
// reads 1e+06 whether it was stored as an integer or not.
nlohmann::json NumbersAsFloats(const nlohmann::json& value) {
  // Integers above 2^53 can lose their last digits in this conversion.
  if (value.is_number()) return nlohmann::json(value.get<double>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(NumbersAsFloats(element));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, element] : value.items()) out[key] = NumbersAsFloats(element);
    return out;
  }
  return value;
}

// The fallback for a tool without ready-made Markdown: its input as a list, then the text of its
// output.
std::string renderGenericTool(const ToolInfo& tool) {
  std::string out = "\n";
  if (tool.Input.is_object() && !tool.Input.empty()) {
    out += "**Input:**\n\n";
    for (const auto& [key, value] : tool.Input.items()) {
      // Keys that begin with an underscore are kept out of the list.
      if (key.starts_with('_')) continue;
      out += fmt::format("- {}: `{}`\n", key, quirn::base::FormatValue(NumbersAsFloats(value)));
    }
    out += "\n";
  }
  if (tool.Output.is_object()) {
    const auto is_error = tool.Output.find("is_error");
    // Only a boolean true marks a failure; a missing flag or one of another type gives the Result
    // heading.
    const bool failed =
        is_error != tool.Output.end() && is_error->is_boolean() && is_error->get<bool>();
    out += failed ? "**Error:**\n\n" : "**Result:**\n\n";
    const auto content = tool.Output.find("content");
    if (content != tool.Output.end() && content->is_string()) {
      out += "```\n";
      out += content->get<std::string>();
      out += "\n```\n";
    }
  }
  return out;
}

// A non-empty summary replaces the default line with the tool's name, and non-empty formatted
// Markdown replaces the generic rendering. The two choices are independent.
std::string renderToolInfo(const ToolInfo& tool) {
  std::string out =
      fmt::format("<tool-use data-tool-type=\"{}\" data-tool-name=\"{}\"><details>\n",
                  tool.Type.empty() ? "generic" : tool.Type, EscapeAttribute(tool.Name));
  if (tool.Summary && !tool.Summary->empty()) {
    out += fmt::format("<summary>{}</summary>\n", *tool.Summary);
  } else {
    out += fmt::format("<summary>Tool use: **{}**</summary>\n", tool.Name);
  }
  if (tool.FormattedMarkdown && !tool.FormattedMarkdown->empty()) {
    out += *tool.FormattedMarkdown;
    if (!tool.FormattedMarkdown->ends_with('\n')) out += '\n';
  } else {
    out += renderGenericTool(tool);
  }
  out += "</details></tool-use>\n";
  return out;
}

std::string renderMessage(const std::string& previous_role, const Message& message,
                          bool include_message_ids, bool use_utc) {
  std::string out;
  // The rule is drawn only where the role changes, so a run of agent messages stays together, and
  // the first message has none above it.
  if (!previous_role.empty() && previous_role != message.Role) out += "---\n\n";
  std::string header = renderRoleHeader(message, use_utc);
  if (include_message_ids && !message.ID.empty()) {
    // The header ends in two newlines; dropping one puts the id comment directly under the role
    // line, and the comment then brings the blank line itself.
    header.pop_back();
    out += header;
    out += fmt::format("<!-- message-id: {} -->\n\n", message.ID);
  } else {
    out += header;
  }
  if (!message.Content.empty()) out += renderContentParts(message.Content);
  if (message.Tool) {
    out += renderToolInfo(*message.Tool);
    out += "\n";
  }
  return out;
}

}  // namespace

quirn::Result<std::string> GenerateMarkdownFromAgentSession(const SessionData* session,
                                                            bool include_message_ids,
                                                            bool use_utc) {
  if (session == nullptr) return quirn::Fail("sessionData is nil");
  std::string out = "<!-- Generated by Tarnwick, Markdown v2.1.0 -->\n\n";
  const std::string title = generateTitle(*session, use_utc);
  out += fmt::format("# {}\n\n", title);
  out += fmt::format("<!-- {} Session {} ({}) -->\n\n", session->Provider.Name, session->SessionID,
                     title);
  std::string previous_role;
  for (const schema::Exchange& exchange : session->Exchanges) {
    for (const Message& message : exchange.Messages) {
      out += renderMessage(previous_role, message, include_message_ids, use_utc);
      // Set even when the message printed nothing but its header, and not reset between exchanges.
      previous_role = message.Role;
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // With the trailing newlines stripped above, the document ends in exactly one, whatever the last
  // message left behind.
  out += '\n';
  return out;
}

}  // namespace tarnwick::session
